// tonquill-bus against real buses: the built program, a sender in another process, and the regions
// and files they leave behind.

#include "support/BusToolHarness.h"
#include "support/TestEnvironment.h"
#include "tools/cli/ExitCodes.h"
#include "voicebus/RegionView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Tool = ::TonquillBus::cli; // tonquill-bus's exit codes

using namespace BusToolHarness;

namespace
{
// Bus letters A to H as the harness indexes them, 0 to 7. Tests pass these indices to the harness
// helpers and pass the matching letter to the tool.
constexpr int busA = 0, busB = 1, busC = 2, busD = 3, busE = 4, busF = 5, busG = 6, busH = 7;

// Keys each non-empty line by its first character, which is the bus letter in status output. A
// later line with the same first character replaces an earlier one. Looking up a letter with no
// line through operator[] gives an empty string, so a missing bus fails the comparison instead of
// throwing.
std::map<char, std::string> linesByBus(const std::string& out)
{
    std::map<char, std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines[line[0]] = line;
    return lines;
}

// Counts newline characters only: "" gives 0, and a last line without '\n' is not counted. The
// tests use this to require exactly one terminated line on standard error.
int lineCount(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Compares bit patterns with memcmp instead of ==, so a NaN or a -0.0 that differs from what was
// sent is still caught. It stops at the first mismatch so one shifted stream reports one failure,
// not thousands. The ASSERT_EQ on the count returns from this helper only.
void expectSentSamples(const Wav& wav, std::size_t count)
{
    ASSERT_EQ(count, wav.samples.size());
    for (uint32_t k = 0; k < count; ++k)
    {
        const float sent = sentSample(k);
        if (std::memcmp(&wav.samples[k], &sent, sizeof sent) != 0)
        {
            ADD_FAILURE() << "sample " << k << " is " << wav.samples[k] << ", sent " << sent;
            return;
        }
    }
}

// Checks the header the tool writes: format 3, one channel, 32 bits, and the expected rate. It
// still returns a readable file whose header fields mismatch, so callers also compare the samples.
// An unreadable file gives nullopt, and the callers' `if` then skips the sample check.
std::optional<Wav> expectValidWav(const std::string& path, uint32_t rate)
{
    std::string problem;
    auto wav = readWav(path, problem);
    EXPECT_TRUE(wav) << problem;
    if (wav)
    {
        EXPECT_EQ(3, wav->format) << "IEEE float";
        EXPECT_EQ(1, wav->channels);
        EXPECT_EQ(32, wav->bitsPerSample);
        EXPECT_EQ(rate, wav->sampleRate);
    }
    return wav;
}

// Buses are cleared before and after every test, so regions left by one test never show up in
// another's status output or make objectExists true.
class BusToolProgram : public testing::Test
{
protected:
    void SetUp() override { clearBuses(); }
    void TearDown() override { clearBuses(); }
};

/** Starts the tool with the run's prefix, its standard output on `out` and its standard error in the
    file `errPath`. */
pid_t startTool(const std::vector<std::string>& args, int out, const std::string& errPath)
{
    // The run's prefix goes first, so the tool looks at the same region names the harness creates
    // and never touches buses outside this run.
    std::vector<std::string> words{TONQUILL_BUS_TOOL, "--prefix", VoiceBus::namePrefix()};
    words.insert(words.end(), args.begin(), args.end());
    // The child swaps in /dev/null for standard input, `out` for standard output and the error
    // file for standard error, then execs the tool. The parent gets the child's pid, or -1 if fork
    // failed.
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // The pointers come from `words`, which lives until execv replaces the process. The list
        // ends with nullptr as execv requires, and exit code 127 marks an exec that failed.
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

/** The tool with its standard output on a pipe that the test reads, as `tonquill-bus ... | program`
    runs. A sender made after it would keep the reading end open in its own process, so that the
    tool never finds its reader gone: make senders first. */
class PipedTool
{
public:
    // The static counter gives each piped run its own folder, so standard error files of
    // successive cases never mix.
    explicit PipedTool(const std::vector<std::string>& args)
    {
        static int runs = 0;
        errPath = TestEnvironment::makeFolder("piped-run-" + std::to_string(++runs)) + "/err.txt";
        int ends[2];
        // If the pipe cannot be made, reader and pid stay -1 and no tool is started.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        // The reading end is non-blocking, so readWhatCame drains what is there and returns,
        // letting waitUntil poll.
        reader = ends[0];
        ::fcntl(reader, F_SETFL, O_NONBLOCK);
        // dup2 in the child leaves fd 1 without O_CLOEXEC, so the tool keeps its output across
        // exec. The parent then drops its copy of the write end, so the tool holding it is the
        // only writer and a read returns 0 once the tool closes it or exits.
        pid = startTool(args, ends[1], errPath);
        ::close(ends[1]);
    }

    // Closes the reader first, then kills and reaps a tool that finish() never waited for.
    // finish() sets pid to -1, so an already reaped pid is never killed.
    ~PipedTool()
    {
        closeReader();
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    PipedTool(const PipedTool&) = delete;
    PipedTool& operator=(const PipedTool&) = delete;

    /** Reads until the tool has written `count` bytes, or closed its end. */
    void readAtLeast(std::size_t count)
    {
        // Also returns when the tool closed its end or the reader was closed, so callers must
        // check what `got` holds themselves.
        waitUntil([&] { return !readWhatCame() || got.size() >= count; });
    }

    /** Reads until the tool has written a whole line. */
    void readLine()
    {
        waitUntil([&] { return !readWhatCame() || got.find('\n') != std::string::npos; });
    }

    void readToTheEnd()
    {
        // Returns once a read sees end of file, or any error other than EAGAIN or EINTR.
        waitUntil([&] { return !readWhatCame(); });
    }

    /** As `head` does once it has what it wants. */
    void closeReader()
    {
        // Safe to call twice: a closed reader is marked -1, and the destructor calls this again.
        if (reader >= 0)
            ::close(reader);
        reader = -1;
    }

    /** Waits for the tool to end; `out` is what was read of its standard output. */
    ToolResult finish()
    {
        // Waits for exit before taking `got`. Bytes still sitting in the pipe are not read, so
        // `out` holds only what the read calls already collected. The error file is read after
        // exit, so it holds everything the tool wrote there.
        ToolResult result;
        result.exitCode = waitForExit(pid);
        pid = -1;
        result.out = got;
        result.err = slurp(errPath);
        return result;
    }

private:
    /** False once the tool has closed its end. */
    bool readWhatCame()
    {
        // Reads 64 KiB at a time until read stops giving bytes. It returns true on EAGAIN or EINTR
        // (nothing now, end still open). It returns false on 0 (end of file) or any other error,
        // which includes EBADF once closeReader has run.
        char bytes[65536];
        for (;;)
        {
            const auto now = ::read(reader, bytes, sizeof bytes);
            if (now > 0)
                got.append(bytes, static_cast<std::size_t>(now));
            else
                return now < 0 && (errno == EAGAIN || errno == EINTR);
        }
    }

    pid_t pid = -1;
    int reader = -1;
    std::string errPath;
    std::string got;
};

/** A WAV as streamed to a pipe: the header's RIFF, "fact" and "data" sizes unknown (0xFFFFFFFF), the
    samples running to the end of the bytes. */
std::optional<Wav> readStreamedWav(const std::string& bytes, std::string& problem)
{
    // Copies four bytes in host byte order. This matches WAV's little-endian fields on a
    // little-endian host.
    const auto u32 = [&](std::size_t at)
    {
        uint32_t value = 0;
        std::memcpy(&value, bytes.data() + at, 4);
        return value;
    };
    // Twelve bytes make the RIFF header: "RIFF", a 32-bit size, then "WAVE".
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    {
        problem = "no RIFF/WAVE header";
        return std::nullopt;
    }
    // A stream cannot know its length when the header goes out, so the RIFF size must be
    // UINT32_MAX.
    if (u32(4) != UINT32_MAX)
    {
        problem = "RIFF size " + std::to_string(u32(4)) + ", not unknown";
        return std::nullopt;
    }
    Wav wav;
    // Walks the chunks from offset 12. Each chunk is a 4-byte id, a 4-byte size, then its body.
    for (std::size_t at = 12; at + 8 <= bytes.size();)
    {
        const auto id = bytes.substr(at, 4);
        const auto size = u32(at + 4);
        const auto body = at + 8;
        // "data" is handled before the bounds check because its stated size is unknown: the
        // samples run to the end of the bytes at 4 bytes per float. For example, 38400 bytes after
        // the chunk header give 9600 samples. A fmt chunk must come first, since wav.format stays
        // 0 until one is seen.
        if (id == "data")
        {
            const auto sampleBytes = bytes.size() - body;
            if (size != UINT32_MAX || sampleBytes % 4 != 0 || wav.format == 0)
            {
                problem = "data size " + std::to_string(size) + " not unknown, " +
                          std::to_string(sampleBytes) + " bytes of samples, or no fmt before it";
                return std::nullopt;
            }
            wav.samples.resize(sampleBytes / 4);
            std::memcpy(wav.samples.data(), bytes.data() + body, sampleBytes);
            return wav;
        }
        // Every chunk other than "data" must fit inside the bytes, or the walk would read past the
        // end.
        if (body + size > bytes.size())
        {
            problem = "chunk " + id + " runs past the end";
            return std::nullopt;
        }
        // Reads the standard WAVE fmt fields from the body: format tag at offset 0, channels at 2,
        // sample rate at 4, bits per sample at 14.
        if (id == "fmt " && size >= 16)
        {
            uint16_t format = 0, channels = 0, bits = 0;
            std::memcpy(&format, bytes.data() + body, 2);
            std::memcpy(&channels, bytes.data() + body + 2, 2);
            std::memcpy(&bits, bytes.data() + body + 14, 2);
            wav.format = format;
            wav.channels = channels;
            wav.sampleRate = u32(body + 4);
            wav.bitsPerSample = bits;
        }
        else if (id == "fact" && u32(body) != UINT32_MAX)
        {
            problem = "fact states " + std::to_string(u32(body)) + " samples, not unknown";
            return std::nullopt;
        }
        // Chunk bodies are padded to an even length: a size of 5 moves on by 6 bytes.
        at = body + size + (size & 1);
    }
    problem = "no data chunk";
    return std::nullopt;
}
} // namespace

TEST_F(BusToolProgram, HelpListsTheCommandsAndEveryExitCode)
{
    // --help goes to standard output with success and nothing on standard error.
    const auto result = runTool({"--help"});
    EXPECT_EQ(Tool::success, result.exitCode);
    EXPECT_EQ("", result.err);
    for (const char* command : {"status", "listen BUS", "record BUS FILE.wav [--seconds N]", "--help, -h",
                                "--version", "jack-in BUS [--name NAME] [--connect PORT]...",
                                "jack-out BUS [--name NAME] [--connect PORT]... [--latency MS]"})
        EXPECT_NE(std::string::npos, result.out.find(command)) << command;
    // Each exit code from 0 up to Tool::rateChanged must appear at the start of a line, indented
    // two spaces and padded to a column. Code 3 is found as "\n  3  " and code 12 as "\n  12 ".
    for (int code = 0; code <= Tool::rateChanged; ++code)
        EXPECT_NE(std::string::npos,
                  result.out.find("\n  " + std::to_string(code) + (code < 10 ? "  " : " ")))
            << code;
}

// The version is the project's, from its one source; the manual page and the package take it there too.
TEST_F(BusToolProgram, VersionIsTheProjects)
{
    const auto result = runTool({"--version"});
    EXPECT_EQ(Tool::success, result.exitCode);
    // The whole of standard output must match exactly, trailing newline included.
    EXPECT_EQ(std::string("tonquill-bus ") + TONQUILL_VERSION + " (Tonquill FX)\n", result.out);
}

TEST_F(BusToolProgram, TheManualPageListsEveryCommandAndExitCode)
{
    // The page is read from its template in the source tree. In roff each command's hyphens are
    // escaped as "\-", and each exit code is a ".TP" entry whose tag is the bold number alone on
    // its line.
    const auto page = slurp(TONQUILL_SOURCE_DIR "/packaging/tonquill-bus.1.in");
    for (const char* command :
         {"status", "listen", "record", "jack-in", "jack-out", "\\-\\-help", "\\-\\-version"})
        EXPECT_NE(std::string::npos, page.find(std::string(".B tonquill-bus ") + command)) << command;
    for (int code = 0; code <= Tool::rateChanged; ++code)
        EXPECT_NE(std::string::npos, page.find(".TP\n.B " + std::to_string(code) + "\n")) << code;
}

TEST_F(BusToolProgram, StatusSeesTheSenderTheReceiverAndEveryKindOfRegionWithoutChangingAny)
{
    // The sender's id is chosen so its hex form can be found in B's status line.
    Sender sender(busB, 0x1234abcd5678ef01ull);
    ASSERT_TRUE(sender.opened);
    sender.steady(0.25f, 44100.0);
    ToolProcess listener({"listen", "B"});
    // The heartbeat moving shows the listener is attached before status looks at B.
    ASSERT_TRUE(heartbeatMoves(busB));

    // C carries a foreign tag, and D carries the right tag in only 100 bytes. E is a full-size
    // region of zeros, which status calls never initialised.
    const auto foreign = taggedBytes(0x11111111);
    const auto tooShort = taggedBytes(VoiceBus::layoutMagic, 100);
    const auto neverInitialised = VoiceBus::regionSize;
    writeObject(busC, foreign);
    writeObject(busD, tooShort);
    writeObject(busE, Bytes(neverInitialised));
    // Line F's expected text shows how these arguments appear: 5 as writePos and 3 as blocks, with
    // no sender and no receiver.
    const auto idleFile = currentRegion(22050.0, 5, 3, 0);
    writeFile(fallbackFile(busF), idleFile);
    // A link planted under a fallback name is never followed, not even for reading.
    const auto target = TestEnvironment::makeFolder("target") + "/region";
    // The link target holds a valid region, so finding G unusable shows the link was refused, not
    // its content.
    writeFile(target, currentRegion(96000.0, 1, 1, 1));
    std::filesystem::create_symlink(target, fallbackFile(busG));
    // Nor is a FIFO opened in a way that could block.
    ASSERT_EQ(0, ::mkfifo(fallbackFile(busH).c_str(), 0666));

    // Status watches for 200 ms; on a busy machine one look may miss a round of the sender or the
    // listener, so look again until both show up.
    ToolResult result;
    EXPECT_TRUE(waitUntil(
        [&]
        {
            result = runTool({"status"});
            return result.exitCode != Tool::success ||
                   linesByBus(result.out)['B'].find("receiver attached  blocks arriving") !=
                       std::string::npos;
        }))
        << result.out;
    ASSERT_EQ(Tool::success, result.exitCode) << result.err;
    EXPECT_EQ("", result.err);
    // One line for each of the eight buses, including A, which has nothing.
    EXPECT_EQ(8, lineCount(result.out)) << result.out;
    auto lines = linesByBus(result.out);

    EXPECT_EQ("A  -     no region", lines['A']);
    const auto& b = lines['B'];
    EXPECT_EQ(0u, b.find("B  shm   current  44100 Hz  blocks ")) << b;
    EXPECT_NE(std::string::npos, b.find("  sender 1234abcd5678ef01  receiver attached  blocks arriving"))
        << b;
    EXPECT_EQ("C  shm   foreign layout (tag 0x11111111)", lines['C']);
    EXPECT_EQ("D  shm   too short (100 of 131192 bytes)", lines['D']);
    EXPECT_EQ("E  shm   never initialised", lines['E']);
    EXPECT_EQ(
        "F  file  current  22050 Hz  blocks 3  writePos 5  sender none  no receiver  no blocks arriving",
        lines['F']);
    EXPECT_EQ(0u, lines['G'].find("G  file  unusable (")) << lines['G'];
    EXPECT_EQ("H  file  unusable (not a plain file)", lines['H']);

    // Status must create nothing for A and must leave every planted region and the link's target
    // byte for byte as written.
    EXPECT_FALSE(objectExists(busA));
    EXPECT_FALSE(std::filesystem::exists(fallbackFile(busA)));
    EXPECT_EQ(foreign, readObject(busC));
    EXPECT_EQ(tooShort, readObject(busD));
    EXPECT_EQ(Bytes(neverInitialised), readObject(busE));
    EXPECT_EQ(idleFile, readFile(fallbackFile(busF)));
    EXPECT_EQ(currentRegion(96000.0, 1, 1, 1), readFile(target));

    // SIGINT is the normal way to end listen, and it counts as success.
    listener.signal(SIGINT);
    EXPECT_EQ(Tool::success, listener.finish().exitCode);
}

TEST_F(BusToolProgram, ListenKeepsTheHeartbeatMovingAndShowsTheLevelUntilCtrlC)
{
    Sender sender(busA, 7);
    ASSERT_TRUE(sender.opened);
    sender.steady(0.5f, 48000.0);

    ToolProcess listener({"listen", "A"});
    // Three moves show the listener keeps its heartbeat going instead of beating once.
    EXPECT_TRUE(heartbeatMoves(busA, 3));
    // Half of full scale is -6.0 dBFS.
    EXPECT_TRUE(waitUntil(
        [&] { return listener.outputSoFar().find("A  48000 Hz    -6.0 dBFS [") != std::string::npos; }))
        << listener.outputSoFar();

    listener.signal(SIGINT);
    const auto result = listener.finish();
    EXPECT_EQ(Tool::success, result.exitCode);
    EXPECT_EQ("", result.err);
    // The summary printed on exit reports no lost blocks for a steady sender.
    EXPECT_NE(std::string::npos, result.out.find("lost 0")) << result.out;
}

TEST_F(BusToolProgram, ListenAttachesToTheFallbackFileWhenThereIsNoSharedMemoryObject)
{
    // Only the fallback file exists. The listener must use it and must not create a shared memory
    // object for H.
    writeFile(fallbackFile(busH), currentRegion(48000.0, 0, 0, 0));

    ToolProcess listener({"listen", "H"});
    EXPECT_TRUE(heartbeatMoves(busH, 2));
    EXPECT_FALSE(objectExists(busH));

    // SIGTERM ends listen with success just as SIGINT does.
    listener.signal(SIGTERM);
    EXPECT_EQ(Tool::success, listener.finish().exitCode);
}

TEST_F(BusToolProgram, RecordWritesExactlyTheSentSamplesAndStopsAfterTheRequestedSeconds)
{
    // Start just short of the 32-bit wrap, at a ring position that wraps too after 4096 samples.
    writeObject(busC, currentRegion(0.0, 0xFFFFF000u, 0, 0));
    // The sender attaches to the prepared region, so its writes start from that writePos.
    Sender sender(busC, 99);
    ASSERT_TRUE(sender.opened);

    const auto path = TestEnvironment::makeFolder("record") + "/voice.wav";
    // A longer file already at the path must not leave stale bytes after the new recording.
    writeFile(path, taggedBytes(0x2a2a2a2a, 300000)); // an older, longer file is replaced whole
    // The bus is given as lowercase "c", which the tool accepts for bus C.
    ToolProcess recorder({"record", "c", path, "--seconds", "1"});
    ASSERT_TRUE(heartbeatMoves(busC));

    // 10240 samples are sent but one second at 8000 Hz keeps 8000. The last 2240 fall past the
    // limit, so the file must hold exactly the first 8000.
    sender.burst(10240, 8000.0);
    const auto result = recorder.finish(); // ends by itself after 8000 samples
    EXPECT_EQ(Tool::success, result.exitCode) << result.err;
    EXPECT_EQ("", result.err);
    EXPECT_NE(std::string::npos, result.out.find("recorded 8000 samples (1.00 s at 8000 Hz) to " + path))
        << result.out;

    if (const auto wav = expectValidWav(path, 8000))
        expectSentSamples(*wav, 8000);
}

TEST_F(BusToolProgram, RecordEndedBySignalLeavesACompleteFileWithEverythingReceived)
{
    // Both signals must complete the file. Buses are cleared each round because each round makes a
    // new sender on D.
    for (const int signal : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE(signal);
        clearBuses();
        Sender sender(busD, 5);
        ASSERT_TRUE(sender.opened);
        const auto path = TestEnvironment::makeFolder("signal") + "/voice.wav";
        ToolProcess recorder({"record", "D", path});
        ASSERT_TRUE(heartbeatMoves(busD));

        sender.burst(3000, 22050.0);
        // Two more rounds of the receiver: the second starts only after the first handed on all 3000.
        ASSERT_TRUE(heartbeatMoves(busD, 2));
        recorder.signal(signal);
        const auto result = recorder.finish();
        EXPECT_EQ(Tool::success, result.exitCode) << result.err;

        if (const auto wav = expectValidWav(path, 22050))
            expectSentSamples(*wav, 3000);
    }
}

// Nothing is sent. The file must still be a valid WAV whose header carries the region's 32000 Hz
// and holds no samples.
TEST_F(BusToolProgram, RecordEndedBeforeAnythingArrivedLeavesAValidEmptyFile)
{
    writeObject(busE, currentRegion(32000.0, 0, 0, 0));
    const auto path = TestEnvironment::makeFolder("empty") + "/voice.wav";
    ToolProcess recorder({"record", "E", path});
    ASSERT_TRUE(heartbeatMoves(busE));
    recorder.signal(SIGINT);
    EXPECT_EQ(Tool::success, recorder.finish().exitCode);

    if (const auto wav = expectValidWav(path, 32000))
    {
        EXPECT_TRUE(wav->samples.empty());
    }
}

TEST_F(BusToolProgram, RecordDetachesAndKeepsItsFileWhenAnotherVersionTakesTheBusOver)
{
    Sender sender(busA, 3);
    ASSERT_TRUE(sender.opened);
    const auto path = TestEnvironment::makeFolder("takeover") + "/voice.wav";
    ToolProcess recorder({"record", "A", path});
    ASSERT_TRUE(heartbeatMoves(busA));
    sender.burst(1000, 16000.0);
    ASSERT_TRUE(heartbeatMoves(busA, 2));

    // Changing the magic under an attached recorder makes the region look like another version's.
    // The recorder must detach with foreignLayout, say so in one line, and keep the 1000 samples
    // it already wrote.
    setObjectMagic(busA, 0x22222222);
    const auto result = recorder.finish();
    EXPECT_EQ(Tool::foreignLayout, result.exitCode);
    EXPECT_EQ(1, lineCount(result.err)) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("another version")) << result.err;

    if (const auto wav = expectValidWav(path, 16000))
        expectSentSamples(*wav, 1000);
}

//==============================================================================
namespace
{
// What is made on bus A before an error case runs.
enum class Prepared
{
    nothing,
    current,
    foreign,
    tooShort,
    neverInitialised,
    linkedFile
};

// One bad invocation, with the exit code and the standard error text it must give.
struct ErrorCase
{
    const char* name;
    Prepared busA;
    std::vector<std::string> args; // "OUT" stands for a fresh output path, "DIR" for its folder
    int exitCode;
    // A substring that standard error must contain.
    const char* saying;
};

// Every choice except linkedFile writes bus A's shared memory object. linkedFile writes a region
// into the case's folder and points A's fallback name at it through a symlink.
void prepare(Prepared what, const std::string& folder)
{
    switch (what)
    {
    case Prepared::nothing:
        break;
    case Prepared::current:
        writeObject(busA, currentRegion(48000.0, 0, 0, 0));
        break;
    case Prepared::foreign:
        writeObject(busA, taggedBytes(0x11111111));
        break;
    case Prepared::tooShort:
        writeObject(busA, taggedBytes(VoiceBus::layoutMagic, 4096));
        break;
    case Prepared::neverInitialised:
        writeObject(busA, Bytes(VoiceBus::regionSize));
        break;
    case Prepared::linkedFile:
        writeFile(folder + "/elsewhere", currentRegion(48000.0, 0, 0, 0));
        std::filesystem::create_symlink(folder + "/elsewhere", fallbackFile(busA));
        break;
    }
}

// For the link case the target file is compared, because the fallback name itself is a link.
// Otherwise A's object is read. Before and after go through the same reader, so a bus with nothing
// must read the same both times.
std::optional<Bytes> regionBytes(Prepared what, const std::string& folder)
{
    return what == Prepared::linkedFile ? readFile(folder + "/elsewhere") : readObject(busA);
}
} // namespace

TEST_F(BusToolProgram, BadInputGetsOneLineAndItsExitCodeAndChangesNothing)
{
    // Cases run in order. Each one gets freshly cleared buses, so no case sees another's region or
    // output file.
    const ErrorCase cases[] = {
        {"no command", Prepared::nothing, {}, Tool::badUsage, "no command given"},
        {"unknown command",
         Prepared::nothing,
         {"frobnicate"},
         Tool::badUsage,
         "unknown command 'frobnicate'"},
        {"unknown option",
         Prepared::nothing,
         {"status", "--loud"},
         Tool::badUsage,
         "unknown option '--loud'"},
        {"status with a bus",
         Prepared::nothing,
         {"status", "A"},
         Tool::badUsage,
         "status takes no arguments"},
        {"listen without a bus",
         Prepared::nothing,
         {"listen"},
         Tool::badUsage,
         "listen needs one bus letter"},
        {"listen with two buses", Prepared::nothing, {"listen", "A", "B"}, Tool::badUsage, "listen needs"},
        {"record without a file", Prepared::current, {"record", "A"}, Tool::badUsage, "record needs"},
        {"zero seconds",
         Prepared::current,
         {"record", "A", "OUT", "--seconds", "0"},
         Tool::badUsage,
         "--seconds"},
        {"seconds in words",
         Prepared::current,
         {"record", "A", "OUT", "--seconds", "ten"},
         Tool::badUsage,
         "'ten'"},
        {"seconds without value",
         Prepared::current,
         {"record", "A", "OUT", "--seconds"},
         Tool::badUsage,
         "--seconds needs a value"},
        {"seconds for listen",
         Prepared::current,
         {"listen", "A", "--seconds", "1"},
         Tool::badUsage,
         "record"},
        {"prefix leaving the folder",
         Prepared::nothing,
         {"--prefix", "../x", "status"},
         Tool::badUsage,
         "--prefix"},
        {"JACK name with a colon",
         Prepared::current,
         {"jack-out", "A", "--name", "a:b"},
         Tool::badUsage,
         "without ':'"},
        {"bus past H", Prepared::nothing, {"listen", "I"}, Tool::unknownBus, "unknown bus 'I'"},
        {"bus as a number", Prepared::current, {"record", "1", "OUT"}, Tool::unknownBus, "unknown bus '1'"},
        {"two letters", Prepared::nothing, {"listen", "AB"}, Tool::unknownBus, "buses are A to H"},
        {"listen without a region",
         Prepared::nothing,
         {"listen", "A"},
         Tool::noRegion,
         "bus A has no region"},
        {"record without a region", Prepared::nothing, {"record", "A", "OUT"}, Tool::noRegion, "no region"},
        {"listen on a foreign layout",
         Prepared::foreign,
         {"listen", "A"},
         Tool::foreignLayout,
         "bus A is laid out by another version (tag 0x11111111"},
        {"record on a foreign layout",
         Prepared::foreign,
         {"record", "A", "OUT"},
         Tool::foreignLayout,
         "another version"},
        {"too short", Prepared::tooShort, {"listen", "A"}, Tool::regionUnusable, "too short (4096 of 131192"},
        {"never initialised",
         Prepared::neverInitialised,
         {"listen", "A"},
         Tool::regionUnusable,
         "never initialised"},
        {"fallback name is a link",
         Prepared::linkedFile,
         {"listen", "A"},
         Tool::regionUnusable,
         "cannot use its region"},
        {"output folder missing",
         Prepared::current,
         {"record", "A", "DIR/missing/voice.wav"},
         Tool::outputNotWritable,
         "cannot write"},
        {"output is a folder",
         Prepared::current,
         {"record", "A", "DIR"},
         Tool::outputNotWritable,
         "is a directory"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        clearBuses();
        const auto folder = TestEnvironment::makeFolder("case");
        const auto out = folder + "/voice.wav";
        prepare(c.busA, folder);
        const auto before = regionBytes(c.busA, folder);

        std::vector<std::string> args;
        for (const auto& arg : c.args)
            args.push_back(arg == "OUT" ? out : arg.rfind("DIR", 0) == 0 ? folder + arg.substr(3) : arg);
        const auto result = runTool(args);

        EXPECT_EQ(c.exitCode, result.exitCode);
        // A refused command writes nothing to standard output. Its one error line starts with the
        // program's name.
        EXPECT_EQ("", result.out);
        EXPECT_EQ(1, lineCount(result.err)) << result.err;
        EXPECT_EQ(0u, result.err.find("tonquill-bus: ")) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(c.saying)) << result.err;

        // The command must not change A's region or start a recording. It must not create a region
        // on any other bus, nor on A when A had none.
        EXPECT_EQ(before, regionBytes(c.busA, folder)) << "the region was changed";
        EXPECT_FALSE(std::filesystem::exists(out)) << "a recording was started";
        for (int bus = busB; bus <= busH; ++bus)
            EXPECT_FALSE(objectExists(bus) || std::filesystem::exists(fallbackFile(bus)));
        if (c.busA == Prepared::nothing)
        {
            EXPECT_FALSE(objectExists(busA) || std::filesystem::exists(fallbackFile(busA)));
        }
    }
}

// A region another local user made in advance may have been planted to hear the voice or to feed
// the receiver: status names it, listen and record stay away with their own exit code.
TEST_F(BusToolProgram, ARegionOfAnotherUserIsShownButNeverAttached)
{
    // The same region is planted as A's shared memory object and as B's fallback file. Both are
    // then handed to another user, which needs root, so the test is skipped without it.
    const auto planted = currentRegion(48000.0, 64, 1, 0);
    writeObject(busA, planted);
    writeFile(fallbackFile(busB), planted);
    if (!RegionFiles::giveObjectToAnotherUser(busA) ||
        !RegionFiles::giveFileToAnotherUser(fallbackFile(busB)))
        GTEST_SKIP() << "this process may not give files to another user (not root)";

    const auto status = runTool({"status"});
    ASSERT_EQ(Tool::success, status.exitCode) << status.err;
    auto lines = linesByBus(status.out);
    // Status names the owner's uid instead of describing the region's contents.
    EXPECT_EQ("A  shm   owned by another user (uid 65534)", lines['A']);
    EXPECT_EQ("B  file  owned by another user (uid 65534)", lines['B']);

    const auto out = TestEnvironment::makeFolder("rec") + "/voice.wav";
    // listen reaches A through shared memory and record reaches B through its fallback file. Both
    // must stop with otherOwner, write no recording, and leave both planted regions unchanged.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"listen", "A"}, {"record", "B", out}})
    {
        SCOPED_TRACE(args[0]);
        const auto result = runTool(args);
        EXPECT_EQ(Tool::otherOwner, result.exitCode);
        EXPECT_EQ(1, lineCount(result.err)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("owned by another user")) << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(planted, readObject(busA));
    EXPECT_EQ(planted, readFile(fallbackFile(busB)));
}

// Regions are owner-only, so another user meets one as a region it may not even open: the same
// answer as for one it could open, never "permission denied" from deep inside.
TEST_F(BusToolProgram, AnotherUsersOwnerOnlyRegionIsNamedAsSuchToo)
{
    // The tool is run as another user against a region made by this root process, which the
    // region's owner-only mode keeps that user from opening.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    Sender sender(busA, 11);
    ASSERT_TRUE(sender.opened);
    // No file size limit is set, unlike the full-disk test's RunAs.
    const RunAs nobody{RegionFiles::anotherUser, std::nullopt};

    const auto status = runTool({"status"}, nobody);
    ASSERT_EQ(Tool::success, status.exitCode) << status.err;
    // The region was made by root, so uid 0 is reported.
    EXPECT_EQ("A  shm   owned by another user (uid 0)", linesByBus(status.out)['A']);

    const auto listen = runTool({"listen", "A"}, nobody);
    EXPECT_EQ(Tool::otherOwner, listen.exitCode) << listen.err;
    EXPECT_NE(std::string::npos, listen.err.find("owned by another user (uid 0)")) << listen.err;
}

// A recording must never be written onto a bus's region: emptying it would cut it short under the
// sender, and the host would die of SIGBUS.
TEST_F(BusToolProgram, RecordRefusesAnyPathToABusRegion)
{
    Sender sender(busA, 21);
    ASSERT_TRUE(sender.opened);
    // The burst makes sure A's region holds samples that an overwrite would destroy.
    sender.burst(512, 48000.0);
    writeFile(fallbackFile(busC), currentRegion(48000.0, 0, 0, 0));
    const auto folder = TestEnvironment::makeFolder("refuse");
    const auto object = "/dev/shm/" + VoiceBus::namePrefix() + "A";
    std::filesystem::create_symlink(object, folder + "/link.wav");

    // The candidate paths are A's object by its /dev/shm name, the same name with "./" inside, a
    // symlink to it, and C's fallback file. All of them must be refused by what they point to, not
    // by how they are spelled.
    for (const auto& path :
         {object, "/dev/shm/./" + VoiceBus::namePrefix() + "A", folder + "/link.wav", fallbackFile(busC)})
    {
        SCOPED_TRACE(path);
        const auto regionBefore = readObject(busA);
        const auto fileBefore = readFile(fallbackFile(busC));
        // The regions are read again before each path, so a change made by one attempt is caught
        // at that attempt.
        const auto result = runTool({"record", "A", path, "--seconds", "1"});
        EXPECT_EQ(Tool::outputNotWritable, result.exitCode);
        EXPECT_NE(std::string::npos, result.err.find("it is a voice bus's region")) << result.err;
        EXPECT_EQ(regionBefore, readObject(busA));
        EXPECT_EQ(fileBefore, readFile(fallbackFile(busC)));
    }
}

TEST_F(BusToolProgram, AReaderWhoseRegionIsCutShortDetachesWithItsOwnCode)
{
    for (const bool recording : {false, true})
    {
        SCOPED_TRACE(recording ? "record" : "listen");
        clearBuses();
        Sender sender(busB, 31);
        ASSERT_TRUE(sender.opened);
        const auto path = TestEnvironment::makeFolder("shrunk") + "/voice.wav";
        // Both commands that attach as readers are tried, and each round starts with a new sender
        // on cleared buses.
        ToolProcess tool(recording ? std::vector<std::string>{"record", "B", path}
                                   : std::vector<std::string>{"listen", "B"});
        ASSERT_TRUE(heartbeatMoves(busB));
        sender.burst(2000, 48000.0);
        // Two rounds of the reader ensure the 2000 samples were handed on before the region is
        // cut.
        ASSERT_TRUE(heartbeatMoves(busB, 2));

        const int fd = ::shm_open(VoiceBus::objectName(busB).c_str(), O_RDWR, 0);
        // The object is cut to zero length under the sender and the tool. The tool must notice and
        // detach with regionShrank and the exact message. When recording, it must keep the 2000
        // samples it received.
        ASSERT_EQ(0, ::ftruncate(fd, 0));
        ::close(fd);
        const auto result = tool.finish();
        EXPECT_EQ(Tool::regionShrank, result.exitCode) << result.err;
        EXPECT_EQ("tonquill-bus: bus B's region was cut short under us: detached\n", result.err);
        if (recording)
        {
            if (const auto wav = expectValidWav(path, 48000))
                expectSentSamples(*wav, 2000);
        }
    }
}

// The file's header states one rate; samples at another are never written under it.
TEST_F(BusToolProgram, RecordEndsTheFileBeforeTheRateChangesOrWhenThereIsNoAudioRate)
{
    // A sender's two rates, how many samples the file keeps, the rate its header states, and the
    // message on standard error.
    struct Case
    {
        const char* name;
        double firstRate, secondRate;
        std::size_t samplesKept;
        uint32_t fileRate;
        const char* saying;
    };
    // The first case keeps only the 3000 samples at 44100 Hz. The second keeps 3000 at 48000 Hz
    // and ends at infinity. The third never gets an audio rate, so nothing is kept and the header
    // still has to be valid.
    const Case cases[] = {
        {"44.1 then 48 kHz", 44100.0, 48000.0, 3000, 44100,
         "bus A's sample rate changed from 44100 Hz to 48000 Hz: the recording ends before the change"},
        {"48 kHz then infinity", 48000.0, INFINITY, 3000, 48000, "to inf Hz (no audio rate)"},
        {"no audio rate from the start", 1.0e9, 1.0e9, 0, 48000,
         "bus A carries 1000000000 Hz (no audio rate)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        clearBuses();
        Sender sender(busA, 41);
        ASSERT_TRUE(sender.opened);
        const auto path = TestEnvironment::makeFolder("rates") + "/voice.wav";
        ToolProcess recorder({"record", "A", path});
        ASSERT_TRUE(heartbeatMoves(busA));
        sender.burst(3000, c.firstRate);
        // A first rate that is no audio rate ends the recording at once, so there is no second
        // burst to send.
        if (VoiceBus::isAudioRate(c.firstRate))
        {
            // The receiver must hand on the whole first burst before the rate changes, or the
            // count kept would vary.
            ASSERT_TRUE(heartbeatMoves(busA, 2));
            sender.burst(3000, c.secondRate);
        }

        const auto result = recorder.finish();
        // Ending on a rate change gives rateChanged, yet standard output still reports what was
        // recorded.
        EXPECT_EQ(Tool::rateChanged, result.exitCode);
        EXPECT_NE(std::string::npos, result.err.find(c.saying)) << result.err;
        EXPECT_NE(std::string::npos,
                  result.out.find("recorded " + std::to_string(c.samplesKept) + " samples"))
            << result.out;
        if (const auto wav = expectValidWav(path, c.fileRate))
            expectSentSamples(*wav, c.samplesKept);
    }
}

// A full disk (here a file size limit, which fails writes the same way) leaves a file whose header
// covers exactly the samples on disk, and the tool says how many that is.
TEST_F(BusToolProgram, RecordOnAFullDiskKeepsAnExactFileAndSaysWhatItHolds)
{
    Sender sender(busA, 51);
    ASSERT_TRUE(sender.opened);
    const auto path = TestEnvironment::makeFolder("full") + "/voice.wav";
    // The second RunAs field is the file size limit: 66537 bytes, far less than the 120000 bytes
    // of 30000 float samples.
    ToolProcess recorder({"record", "A", path}, RunAs{std::nullopt, 65536 + 1001});
    ASSERT_TRUE(heartbeatMoves(busA));
    sender.burst(30000, 48000.0);
    ASSERT_TRUE(heartbeatMoves(busA, 2));
    recorder.signal(SIGINT); // what is still buffered meets the limit as the file is completed

    const auto result = recorder.finish();
    EXPECT_EQ(Tool::outputNotWritable, result.exitCode) << result.err;
    std::string problem;
    const auto wav = readWav(path, problem);
    ASSERT_TRUE(wav) << problem;
    // More than 10000 samples must have reached the file before the limit stopped it.
    EXPECT_GT(wav->samples.size(), 10000u);
    // However many samples the file holds, they must be exactly the first ones sent. The count on
    // standard output must match them.
    expectSentSamples(*wav, wav->samples.size());
    EXPECT_NE(std::string::npos,
              result.out.find("recorded " + std::to_string(wav->samples.size()) + " samples"))
        << result.out;
}

TEST_F(BusToolProgram, ListenFollowsARegionThatWasRemovedAndMadeAnew)
{
    // Held through a pointer so the first sender can be destroyed mid-test, before its region is
    // removed.
    auto first = std::make_unique<Sender>(busA, 61);
    ASSERT_TRUE(first->opened);
    ToolProcess listener({"listen", "A"});
    ASSERT_TRUE(heartbeatMoves(busA));

    first.reset();
    // Both region names go away and a second sender makes a new one. The listener must move to the
    // new region: its heartbeat moves there and it shows the second sender's -6.0 dBFS.
    TestEnvironment::removeRegions();
    Sender second(busA, 62);
    ASSERT_TRUE(second.opened);
    second.steady(0.5f, 48000.0);
    EXPECT_TRUE(heartbeatMoves(busA, 2)) << "the listener stayed on the removed region";
    EXPECT_TRUE(waitUntil([&] { return listener.outputSoFar().find("-6.0 dBFS") != std::string::npos; }))
        << listener.outputSoFar();

    listener.signal(SIGINT);
    EXPECT_EQ(Tool::success, listener.finish().exitCode);
}

TEST_F(BusToolProgram, ListenCountsNonFiniteSamplesAndShowsARateThatIsNoAudioRate)
{
    Sender sender(busA, 71);
    ASSERT_TRUE(sender.opened);
    // NaN samples at an infinite rate. listen must describe the rate as no audio rate and count
    // the non-finite samples instead of showing a level.
    sender.steady(NAN, INFINITY);
    ToolProcess listener({"listen", "A"});
    EXPECT_TRUE(waitUntil(
        [&]
        {
            const auto out = listener.outputSoFar();
            return out.find("A  inf Hz (no audio rate)") != std::string::npos &&
                   out.find("non-finite ") != std::string::npos;
        }))
        << listener.outputSoFar();
    listener.signal(SIGINT);
    EXPECT_EQ(Tool::success, listener.finish().exitCode);
}

// `tonquill-bus listen B | head -n 1`: once the reader has gone, every command ends at once, with
// success and without a word on standard error, whether or not it still had anything to write. A
// recording to a file is completed first.
TEST_F(BusToolProgram, EveryCommandEndsQuietlyOnceItsStandardOutputIsClosed)
{
    // How much the reader takes from the pipe before closing it.
    enum class Read
    {
        nothing,
        aLine,
        theHeader
    };
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        bool sending; // a sender publishes; otherwise the bus is there but silent
        Read before;  // what the reader takes before it goes
    };
    const auto file = TestEnvironment::makeFolder("closed") + "/voice.wav";
    // Each case closes standard output at a different point: after a live line, after the amount
    // this case counts as the header (92 bytes), or at once. The cases include a silent bus and
    // status.
    const Case cases[] = {
        {"listen | head -n 1", {"listen", "B"}, true, Read::aLine},
        {"record FILE | head -n 1", {"record", "B", file}, true, Read::aLine},
        {"record - | head -c 92", {"record", "B", "-"}, true, Read::theHeader},
        {"record - on a silent bus, which never writes", {"record", "B", "-"}, false, Read::nothing},
        {"status | true", {"status"}, false, Read::nothing},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        clearBuses();
        std::unique_ptr<Sender> sender;
        if (c.sending)
        {
            // The sender is made before PipedTool, as PipedTool's note requires, so no sender
            // process holds the pipe's reading end.
            sender = std::make_unique<Sender>(busB, 91);
            ASSERT_TRUE(sender->opened);
            sender->steady(0.25f, 48000.0);
        }
        else
            writeObject(busB, currentRegion(48000.0, 0, 0, 0));

        PipedTool tool(c.args);
        if (c.before == Read::aLine)
            tool.readLine();
        else if (c.before == Read::theHeader)
            tool.readAtLeast(92);
        // The reader goes away and the tool must end by itself. If it does not, finish waits on it
        // and the destructor kills it.
        tool.closeReader();
        const auto result = tool.finish();

        EXPECT_EQ(Tool::success, result.exitCode) << "-1: never ended, or killed by a signal";
        // Recording to standard output, the live line goes to standard error: it may have come.
        std::istringstream err(result.err);
        // Every line on standard error must be record-to-standard-output's live line for B. Any
        // other line fails, and for the other commands standard error must be empty.
        for (std::string line; std::getline(err, line);)
            EXPECT_TRUE(c.args[0] == "record" && c.args[2] == "-" && line.rfind("B  48000 Hz", 0) == 0)
                << line;
        // Recording to a file must still complete a valid file when the reader goes away, holding
        // only the 0.25 the sender sent.
        if (c.args[0] == "record" && c.args[2] == file)
        {
            if (const auto wav = expectValidWav(file, 48000))
            {
                EXPECT_TRUE(std::all_of(wav->samples.begin(), wav->samples.end(),
                                        [](float sample) { return sample == 0.25f; }));
            }
        }
    }
}

// `tonquill-bus record B - --seconds 0.2 | cat > file`: the WAV goes down the pipe, the messages to
// standard error, and the stream holds exactly the header and the samples sent.
TEST_F(BusToolProgram, RecordToStandardOutputStreamsAWavAPipeCanTake)
{
    Sender sender(busB, 101);
    ASSERT_TRUE(sender.opened);
    // 0.2 s at 48000 Hz is 9600 samples. The burst of 10240 is more than that, so the limit
    // decides where the stream ends.
    PipedTool recorder({"record", "B", "-", "--seconds", "0.2"});
    ASSERT_TRUE(heartbeatMoves(busB));
    sender.burst(10240, 48000.0);
    // Reads until the tool closes standard output, so `out` holds the whole stream.
    recorder.readToTheEnd();
    const auto result = recorder.finish();

    EXPECT_EQ(Tool::success, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos,
              result.err.find("recorded 9600 samples (0.20 s at 48000 Hz) to standard output\n"))
        << result.err;
    std::string problem;
    const auto wav = readStreamedWav(result.out, problem);
    ASSERT_TRUE(wav) << problem;
    EXPECT_EQ(3, wav->format) << "IEEE float";
    EXPECT_EQ(1, wav->channels);
    EXPECT_EQ(32, wav->bitsPerSample);
    EXPECT_EQ(48000u, wav->sampleRate);
    expectSentSamples(*wav, 9600);
}

// Binary on a terminal helps no one, and standard output sent onto a region (1<>/dev/shm/...) would
// overwrite it under its sender: both are refused before a byte is written.
TEST_F(BusToolProgram, RecordToStandardOutputRefusesATerminalAndABusRegion)
{
    // B's region is planted so the test can show that sending standard output onto it leaves it
    // unchanged.
    const auto planted = currentRegion(48000.0, 0, 0, 0);
    writeObject(busB, planted);
    struct Case
    {
        const char* name;
        int out;
        const char* saying;
    };
    // A pseudo-terminal stands in as a terminal for standard output. Without one the test is
    // skipped.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
        GTEST_SKIP() << "no pseudo-terminal here";
    const int terminalSide = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Both descriptors are close-on-exec. The tool gets them only as its standard output through
    // dup2.
    const int region = ::shm_open(VoiceBus::objectName(busB).c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_LE(0, terminalSide);
    ASSERT_LE(0, region);
    const Case cases[] = {
        {"a terminal", terminalSide, "tonquill-bus: cannot write standard output: is a terminal"},
        {"bus B's region", region, "tonquill-bus: cannot write standard output: it is a voice bus's region"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto errPath = TestEnvironment::makeFolder("refused") + "/err.txt";
        // The tool must refuse before writing: exit with outputNotWritable, one line on standard
        // error, and B's region unchanged.
        const pid_t pid = startTool({"record", "B", "-"}, c.out, errPath);
        EXPECT_EQ(Tool::outputNotWritable, waitForExit(pid));
        const auto err = slurp(errPath);
        EXPECT_EQ(0u, err.find(c.saying)) << err;
        EXPECT_EQ(1, lineCount(err)) << err;
        EXPECT_EQ(planted, readObject(busB));
    }
    ::close(region);
    ::close(terminalSide);
    ::close(terminal);
}

// Numbers are plain decimals within the limits the message states; each option takes one value, so
// the bus is found wherever it stands. Accepted values lead on to the bus, which has no region here.
TEST_F(BusToolProgram, OptionValuesAreTakenOnlyInTheirStatedFormAndRange)
{
    // jack-in opens its JACK client first: under a name no server has.
    ::setenv("JACK_DEFAULT_SERVER", ("tonquill-test-none-" + std::to_string(::getpid())).c_str(), 1);
    // Each expected message ends with the rejected value in quotes, so the value is appended to
    // these texts per case.
    const std::string form =
        ", written as plain decimal digits, optionally with '.' and more digits (such as 30 or 2.5), not '";
    const std::string seconds = "--seconds needs a number of seconds above 0 and at most 10000000" + form;
    const std::string latency = "--latency needs a number of milliseconds from 1 to 2000" + form;
    const std::string prefix = "--prefix needs a name of 1 to 200 characters without '/', not ";
    const std::string noRegion = "tonquill-bus: bus A has no region";
    struct Case
    {
        std::vector<std::string> args;
        int code;
        std::string saying; // empty: nothing on standard error
    };
    std::vector<Case> cases;
    const auto record = [](const std::string& value) {
        return std::vector<std::string>{"record", "A", "voice.wav", "--seconds", value};
    };
    const auto jackOut = [](const std::string& value) {
        return std::vector<std::string>{"jack-out", "A", "--latency", value};
    };
    // Rejected seconds values: exponents, hex, spaces, signs, a leading or trailing '.', a comma,
    // two dots, empty, zero, and values above 10000000, even by 0.001.
    for (const char* value : {"1e8", "100000000", "10000000.001", "0", "0.000", "inf", "nan", "1e3", "0x10",
                              " 5", "5 ", "+5", "-5", ".5", "5.", "1,5", "1.2.3", ""})
        cases.push_back({record(value), Tool::badUsage, seconds + value + "'"});
    // Accepted seconds values get past option parsing and stop at the bus, which has no region
    // after the fixture's clearing: exactly 10000000, 0.001, leading zeros and a trailing zero.
    for (const char* value : {"10000000", "0.001", "007", "2.50"})
        cases.push_back({record(value), Tool::noRegion, noRegion});
    // Rejected latencies include 0.999, just below 1, and 2000.001, just above 2000.
    for (const char* value : {"0x10", " 5", "1e3", "inf", "0.999", "2000.001", "-5", ""})
        cases.push_back({jackOut(value), Tool::badUsage, latency + value + "'"});
    // Accepted latencies: both ends of the range and a decimal.
    for (const char* value : {"1", "2000", "21.3"})
        cases.push_back({jackOut(value), Tool::noRegion, noRegion});
    // Options may come before the bus letter, and --connect may repeat. jack-in opens its client
    // first, so it fails with noJackServer under the unused server name, while jack-out reaches
    // the region check. A second port after one --connect is taken as a second bus. Prefixes of 0
    // or 201 characters and prefixes with '/' are refused, while 200 characters pass and status
    // succeeds silently.
    const Case others[] = {
        {{"jack-out", "--connect", "x:y", "A"}, Tool::noRegion, noRegion},
        {{"jack-out", "A", "--connect", "x:y", "--connect", "z:w", "--latency", "5"},
         Tool::noRegion,
         noRegion},
        {{"jack-in", "--connect", "x:y", "A"}, Tool::noJackServer, "tonquill-bus: no JACK server is running"},
        {{"jack-out", "A", "--connect", "x:y", "z:w"},
         Tool::badUsage,
         "jack-out needs one bus letter, not 'A z:w' (--connect takes one port: give it again for each "
         "further one)"},
        {{"jack-out", "A", "--connect"}, Tool::badUsage, "--connect needs a port name"},
        {{"jack-out", "A", "--connect", ""}, Tool::badUsage, "--connect needs a port name"},
        {{"jack-out", "A", "--name", std::string(61, 'n')},
         Tool::badUsage,
         "--name needs a name of 1 to 60 characters without ':' or control characters"},
        {{"--prefix", std::string(201, 'p'), "status"}, Tool::badUsage, prefix + "one of 201 characters"},
        {{"--prefix", "", "status"}, Tool::badUsage, prefix + "an empty one"},
        {{"--prefix", "a/b", "status"}, Tool::badUsage, prefix + "'a/b'"},
        {{"--prefix", std::string(200, 'p'), "status"}, Tool::success, ""},
    };
    cases.insert(cases.end(), std::begin(others), std::end(others));

    // The cases use only EXPECT checks, so the loop always completes and the server name variable
    // is unset afterwards.
    for (const auto& c : cases)
    {
        std::string line;
        // Each argument is quoted in the trace, so empty values and values with spaces can be told
        // apart.
        for (const auto& arg : c.args)
            line += " '" + arg + "'";
        SCOPED_TRACE(line);
        const auto result = runTool(c.args);
        EXPECT_EQ(c.code, result.exitCode);
        // An empty expected text means standard error must be empty.
        if (c.saying.empty())
        {
            EXPECT_EQ("", result.err);
        }
        else
        {
            EXPECT_NE(std::string::npos, result.err.find(c.saying)) << result.err;
            EXPECT_EQ(1, lineCount(result.err)) << result.err;
        }
    }
    ::unsetenv("JACK_DEFAULT_SERVER");
}
