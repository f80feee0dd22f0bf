// The tool's own WAV writer, read back by JUCE's WAV reader, as audio programs will read the files.

#include "tools/receive/WavWriter.h"
#include "support/TestEnvironment.h"

#include <JuceHeader.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using TonquillBus::receive::WavWriter;

namespace
{
struct ReadBack
{
    double sampleRate = 0.0;
    unsigned channels = 0, bits = 0;
    bool floatingPoint = false;
    std::vector<float> samples;
};

std::optional<ReadBack> readWithJuce(const std::string& path)
{
    // Opens the file with JUCE's WAV format and reads all `lengthInSamples` samples of channel 0
    // into one buffer, returning nullopt when JUCE refuses the file or a read fails, so a test can
    // assert readability apart from content.
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader(
        format.createReaderFor(new juce::FileInputStream(juce::File(path)), true));
    if (reader == nullptr)
        return std::nullopt;
    ReadBack back{reader->sampleRate, reader->numChannels, reader->bitsPerSample,
                  reader->usesFloatingPointData,
                  std::vector<float>(static_cast<std::size_t>(reader->lengthInSamples))};
    float* channels[] = {back.samples.data()};
    // The read is skipped for a file with no samples, as in the empty-file test, where there is
    // nothing to fetch.
    if (!back.samples.empty() && !reader->read(channels, 1, 0, static_cast<int>(back.samples.size())))
        return std::nullopt;
    return back;
}

/** The first `count` samples as JUCE's reader finds them, whatever length the header claims. */
std::optional<std::vector<float>> readFirstWithJuce(const std::string& path, std::size_t count)
{
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader(
        format.createReaderFor(new juce::FileInputStream(juce::File(path)), true));
    // Refuses anything but the 44.1 kHz mono 32-bit float the stream test writes, and any file
    // shorter than `count`; a stream's header claims all-ones sizes, so lengthInSamples can
    // overstate the file and only the first `count` samples are read.
    if (reader == nullptr || reader->sampleRate != 44100.0 || reader->numChannels != 1 ||
        reader->bitsPerSample != 32 || !reader->usesFloatingPointData ||
        reader->lengthInSamples < static_cast<juce::int64>(count))
        return std::nullopt;
    std::vector<float> samples(count);
    float* channels[] = {samples.data()};
    if (!reader->read(channels, 1, 0, static_cast<int>(count)))
        return std::nullopt;
    return samples;
}

bool sameBits(float a, float b)
{
    // Compares raw bits, not values, so -0.0 differs from 0.0 and an infinity matches only itself,
    // where == would call the two zeros equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/** Whether `back` is exactly the first `count` of `sent`. */
bool sameBits(const std::vector<float>& sent, std::size_t count, const std::vector<float>& back)
{
    // An empty vector's data() may be null, which memcmp must not get even for no bytes.
    return back.size() == count &&
           (count == 0 || std::memcmp(sent.data(), back.data(), count * sizeof(float)) == 0);
}

/** Samples that all differ, so a sample lost, doubled or moved shows. */
std::vector<float> numbered(std::size_t count)
{
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>(i) * 0.25f - 1000.0f;
    return samples;
}

// RIFF, JUNK or ds64 (28 bytes), fmt (18), fact (4), data.
constexpr uint64_t headerBytes = 12 + 36 + 26 + 12 + 8;

/** The header's fields as a reader finds them, walking the chunks up to "data". */
struct Layout
{
    std::string form;
    uint32_t riffSize = 0;
    std::vector<std::string> chunks;
    // Read from the chunk after the RIFF header whichever its tag: a plain file should hold zeros
    // there, an RF64 file its 64-bit sizes.
    uint64_t ds64RiffSize = 0, ds64DataSize = 0, ds64Samples = 0; // zeros in JUNK
    uint32_t factSamples = 0, dataSize = 0;
    // dataStart is the offset of the first sample; fileSize is the byte count actually on disk,
    // which the header's sizes are checked against.
    uint64_t dataStart = 0, fileSize = 0;
};

// Parses the header from raw bytes rather than through JUCE, so every size field the writer left
// is checked, even ones a lenient reader ignores.
Layout layoutOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    // Copies `size` bytes into the low end of a zeroed 64-bit value, matching WAV's little-endian
    // fields on a little-endian host; a read past the end yields 0 instead of touching memory
    // beyond the file.
    const auto number = [&](std::size_t at, std::size_t size)
    {
        uint64_t value = 0;
        if (at + size <= bytes.size())
            std::memcpy(&value, bytes.data() + at, size);
        return value;
    };
    // Returns an empty tag past the end, so a truncated file ends the walk with mismatching tags
    // rather than an out-of-bounds read.
    const auto tag = [&](std::size_t at) {
        return at + 4 <= bytes.size() ? std::string(reinterpret_cast<const char*>(bytes.data() + at), 4) : "";
    };

    Layout layout;
    layout.fileSize = bytes.size();
    layout.form = tag(0);
    layout.riffSize = static_cast<uint32_t>(number(4, 4));
    // Without the WAVE form tag no chunk is walked, so the chunk list stays empty and its
    // comparison fails.
    if (tag(8) != "WAVE")
        return layout;
    for (std::size_t at = 12; at + 8 <= bytes.size();)
    {
        const auto id = tag(at);
        const auto size = static_cast<uint32_t>(number(at + 4, 4));
        layout.chunks.push_back(id);
        // Both tags are read at the same offsets, RIFF size at 8, data size at 16 and sample count
        // at 24 from the chunk's start.
        if (id == "JUNK" || id == "ds64")
        {
            layout.ds64RiffSize = number(at + 8, 8);
            layout.ds64DataSize = number(at + 16, 8);
            layout.ds64Samples = number(at + 24, 8);
        }
        else if (id == "fact")
            layout.factSamples = static_cast<uint32_t>(number(at + 8, 4));
        else if (id == "data")
        {
            // The data size is kept as written, all ones for RF64 and streams, not recomputed from
            // the file.
            layout.dataSize = size;
            layout.dataStart = at + 8;
            // The walk stops at data, since everything after it is samples and an all-ones size
            // would jump past the end.
            break;
        }
        // Moves past the 8-byte tag and size, the body, and one pad byte when the size is odd, as
        // RIFF chunks are word-aligned.
        at += 8 + size + (size & 1);
    }
    return layout;
}

/** A plain file's sizes in the 32-bit fields, with the room for ds64 left as JUNK; an RF64 file's in
    ds64, with the 32-bit fields all ones. Either way the file ends with its last sample. */
void expectHeaderCovers(const Layout& layout, uint64_t samples, bool rf64)
{
    // Every sample is a 32-bit float, so 1000 samples make 4000 data bytes.
    const uint64_t dataBytes = samples * 4;
    EXPECT_EQ(headerBytes, layout.dataStart);
    // The file must end exactly at the last sample, with no stale bytes after it.
    EXPECT_EQ(layout.dataStart + dataBytes, layout.fileSize);
    const std::vector<std::string> chunks = {rf64 ? "ds64" : "JUNK", "fmt ", "fact", "data"};
    EXPECT_EQ(chunks, layout.chunks);
    if (rf64)
    {
        EXPECT_EQ("RF64", layout.form);
        EXPECT_EQ(UINT32_MAX, layout.riffSize);
        EXPECT_EQ(UINT32_MAX, layout.factSamples);
        EXPECT_EQ(UINT32_MAX, layout.dataSize);
        // The RIFF size counts everything after the 8-byte tag and size field, hence file size
        // minus 8.
        EXPECT_EQ(layout.fileSize - 8, layout.ds64RiffSize);
        EXPECT_EQ(dataBytes, layout.ds64DataSize);
        EXPECT_EQ(samples, layout.ds64Samples);
    }
    else
    {
        EXPECT_EQ("RIFF", layout.form);
        EXPECT_EQ(layout.fileSize - 8, layout.riffSize);
        EXPECT_EQ(samples, layout.factSamples);
        EXPECT_EQ(dataBytes, layout.dataSize);
        // OR-ing the three fields checks in one step that the reserved JUNK room is all zeros.
        EXPECT_EQ(0u, layout.ds64RiffSize | layout.ds64DataSize | layout.ds64Samples);
    }
}
} // namespace

TEST(WavWriter, JucesReaderGetsEverySampleBitForBit)
{
    const auto path = TestEnvironment::makeFolder("wav") + "/voice.wav";
    // Signed zeros, a denormal, a value above 1 and both infinities come first, so any conversion
    // or clamping by the writer would change a sample's bits.
    std::vector<float> sent = {0.0f,
                               -0.0f,
                               0.5f,
                               -1.0f,
                               1.0e-40f,
                               3.0f,
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()};
    for (int i = 0; i < 1000; ++i)
        sent.push_back(std::sin(static_cast<float>(i) * 0.01f));

    WavWriter wav;
    ASSERT_EQ("", wav.open(path));
    ASSERT_TRUE(wav.start(44100));
    ASSERT_TRUE(wav.write(sent.data(), 3));
    // Splitting into 3 samples and the rest checks that consecutive writes join without a gap or
    // overlap.
    ASSERT_TRUE(wav.write(sent.data() + 3, sent.size() - 3)); // across several writes
    ASSERT_TRUE(wav.close());

    const auto back = readWithJuce(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(44100.0, back->sampleRate);
    EXPECT_EQ(1u, back->channels);
    EXPECT_EQ(32u, back->bits);
    EXPECT_TRUE(back->floatingPoint);
    ASSERT_EQ(sent.size(), back->samples.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        ASSERT_TRUE(sameBits(sent[i], back->samples[i])) << i;
}

TEST(WavWriter, AFileWithoutSamplesAndAKilledWritersFileStayReadable)
{
    const auto folder = TestEnvironment::makeFolder("wav");
    WavWriter empty;
    ASSERT_EQ("", empty.open(folder + "/empty.wav"));
    ASSERT_TRUE(empty.start(8000));
    ASSERT_TRUE(empty.close());
    const auto emptyBack = readWithJuce(folder + "/empty.wav");
    ASSERT_TRUE(emptyBack.has_value());
    EXPECT_EQ(8000.0, emptyBack->sampleRate);
    // A header with no samples must still give JUCE the rate and a length of zero.
    EXPECT_TRUE(emptyBack->samples.empty());

    // What a reader finds if the writer dies after a flush: everything up to the flush.
    const std::vector<float> first(1000, 0.25f), later(500, -0.25f);
    WavWriter wav;
    ASSERT_EQ("", wav.open(folder + "/killed.wav"));
    ASSERT_TRUE(wav.start(48000));
    ASSERT_TRUE(wav.write(first.data(), first.size()));
    // Only the first 1000 samples are flushed; the copy taken next, while the writer still holds
    // the file, must show exactly those and not the later 500.
    ASSERT_TRUE(wav.flush());
    ASSERT_TRUE(wav.write(later.data(), later.size()));
    std::filesystem::copy_file(folder + "/killed.wav", folder + "/copy.wav");
    const auto back = readWithJuce(folder + "/copy.wav");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(first, back->samples);
}

TEST(WavWriter, ReplacesAnExistingFileAndSaysWhyItCannotWrite)
{
    const auto folder = TestEnvironment::makeFolder("wav");
    const auto path = folder + "/voice.wav";
    // A 100000-byte file is put at the path first, so leftover bytes would show if the writer did
    // not truncate.
    juce::File(path).replaceWithText(std::string(100000, 'x'));
    WavWriter wav;
    ASSERT_EQ("", wav.open(path));
    ASSERT_TRUE(wav.start(48000));
    const float one = 1.0f;
    ASSERT_TRUE(wav.write(&one, 1));
    ASSERT_TRUE(wav.close());
    EXPECT_EQ(std::vector<float>{1.0f}, readWithJuce(path)->samples);
    // One sample makes headerBytes + 4 bytes; any remnant of the old text would make the file
    // longer.
    EXPECT_EQ(headerBytes + 4, std::filesystem::file_size(path)); // nothing of the old file is left

    // Open reports failure as text: a fixed phrase for a directory, the system's message for a
    // path whose folder does not exist.
    EXPECT_EQ("is a directory", WavWriter().open(folder));
    EXPECT_EQ(std::strerror(ENOENT), WavWriter().open(folder + "/missing/voice.wav"));
}

TEST(WavWriter, SwitchesToRF64OnceTheFileOutgrowsThePlainSizesAndStaysReadableAtEveryFlush)
{
    // The switch that comes at 4 GiB, brought down to 1000 samples.
    constexpr uint64_t plainSamples = 1000;
    const auto path = TestEnvironment::makeFolder("wav") + "/long.wav";
    const auto sent = numbered(2600);
    WavWriter wav;
    // Lowering the plain limit to the header plus 1000 samples lets the RF64 switch happen without
    // writing gigabytes.
    wav.setLargestPlainSize(headerBytes + plainSamples * 4);
    ASSERT_EQ("", wav.open(path));
    ASSERT_TRUE(wav.start(96000));

    struct Flush
    {
        std::size_t samples;
        bool rf64;
    };
    std::size_t done = 0;
    // Flush points at 0, 999, exactly 1000, 1001 and 2600 samples: exactly the limit still fits a
    // plain header, one sample past it must give RF64; each step writes only the samples since the
    // last point.
    for (const auto& [total, rf64] : {Flush{0, false}, Flush{999, false}, Flush{plainSamples, false},
                                      Flush{plainSamples + 1, true}, Flush{sent.size(), true}})
    {
        SCOPED_TRACE(total);
        ASSERT_TRUE(wav.write(sent.data() + done, total - done));
        ASSERT_TRUE(wav.flush());
        done = total;
        EXPECT_EQ(total, wav.samplesWritten());
        expectHeaderCovers(layoutOf(path), total, rf64);

        const auto back = readWithJuce(path);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(96000.0, back->sampleRate);
        EXPECT_TRUE(back->floatingPoint);
        EXPECT_TRUE(sameBits(sent, total, back->samples));
    }
    ASSERT_TRUE(wav.close());
    expectHeaderCovers(layoutOf(path), sent.size(), true);
}

TEST(WavWriter, AfterAFailedWriteTheHeaderCoversExactlyTheWholeSamplesInTheFile)
{
    // The file size limit makes write() fail with EFBIG, after a partial write that ends at the limit,
    // as a full disk does. The writer runs in a child so the limit is the child's alone.
    enum Stage : int
    {
        none,
        inWrite,
        inFlush,
        inClose
    };
    struct Case
    {
        const char* what;
        uint64_t limit; // bytes
        std::size_t send;
        bool flushAtEnd;
        uint64_t largestPlain;
        Stage failsIn;
        uint64_t kept;
        bool rf64;
    };
    // The third case pairs a 1000-sample plain limit with a 3000-sample file limit, so the file is
    // already RF64 when close fails.
    const Case cases[] = {
        {"a full buffer while writing, mid-sample", headerBytes + 4 * 5000 + 2, 100000, false, UINT32_MAX,
         inWrite, 5000, false},
        {"flushing, at a sample's end", headerBytes + 4 * 3000, 5000, true, UINT32_MAX, inFlush, 3000, false},
        {"closing, mid-sample, in RF64", headerBytes + 4 * 3000 + 3, 5000, false, headerBytes + 4 * 1000,
         inClose, 3000, true},
    };
    const auto sent = numbered(100000);

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto path = TestEnvironment::makeFolder("wav") + "/full.wav";
        // Sent back through the pipe as raw bytes, which works since the child is a fork of this
        // same program and the struct holds only plain fields.
        struct Outcome
        {
            Stage failsIn = none;
            bool writesAfterFailing = true;
            uint64_t samplesAfterFailing = 0;
            uint64_t samplesAfterClose = 0;
        };
        int channel[2];
        ASSERT_EQ(0, ::pipe(channel));
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::signal(SIGXFSZ, SIG_IGN);
            // With SIGXFSZ ignored, passing the limit makes write fail with EFBIG instead of
            // killing the child; soft and hard limits both take the case's size.
            const rlimit limit{c.limit, c.limit};
            WavWriter wav;
            wav.setLargestPlainSize(c.largestPlain);
            // Exit code 2 marks a failed setup, 3 a failed report; the parent accepts only 0.
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || !wav.open(path).empty() || !wav.start(48000))
                ::_exit(2);
            Outcome outcome;
            // Writes blocks of 1000 and stops at the first refusal, recording that it failed while
            // writing.
            for (std::size_t at = 0; at < c.send && outcome.failsIn == none; at += 1000)
                if (!wav.write(sent.data() + at, std::min<std::size_t>(1000, c.send - at)))
                    outcome.failsIn = inWrite;
            if (outcome.failsIn == none && c.flushAtEnd && !wav.flush())
                outcome.failsIn = inFlush;
            if (outcome.failsIn != none)
            {
                outcome.samplesAfterFailing = wav.samplesWritten();
                // After a failure a further write or flush must also fail; flush is tried only
                // when the write was refused.
                outcome.writesAfterFailing = wav.write(sent.data(), 1) || wav.flush();
            }
            // Close runs in every case, but its failure counts only when nothing failed before, so
            // only the third case records inClose.
            if (!wav.close() && outcome.failsIn == none)
                outcome.failsIn = inClose;
            outcome.samplesAfterClose = wav.samplesWritten();
            const bool told = ::write(channel[1], &outcome, sizeof outcome) == sizeof outcome;
            ::_exit(told ? 0 : 3);
        }
        ::close(channel[1]);
        Outcome outcome;
        // The parent closed its write end just before, so a child dying without a report makes
        // read return 0 instead of blocking.
        const bool heard = ::read(channel[0], &outcome, sizeof outcome) == sizeof outcome;
        ::close(channel[0]);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(heard);

        EXPECT_EQ(c.failsIn, outcome.failsIn);
        // When the failure comes in close there is no earlier count to check, only the one after
        // close.
        if (c.failsIn != inClose)
        {
            EXPECT_EQ(c.kept, outcome.samplesAfterFailing);
            EXPECT_FALSE(outcome.writesAfterFailing);
        }
        EXPECT_EQ(c.kept, outcome.samplesAfterClose);
        // Bytes of a partial sample, which the limit let through, must be cut off, leaving only
        // whole samples.
        EXPECT_EQ(headerBytes + 4 * c.kept, std::filesystem::file_size(path));
        expectHeaderCovers(layoutOf(path), c.kept, c.rf64);
        const auto back = readWithJuce(path);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(sameBits(sent, c.kept, back->samples));
    }
}

TEST(WavWriter, RefusesSpecialFilesAtOnceWithoutWritingToThem)
{
    const auto fifo = TestEnvironment::makeFolder("wav") + "/fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // A blocking open would wait here for a reader that never comes.
    EXPECT_EQ("is not a plain file", WavWriter().open(fifo));

    // With a reader attached, opening for writing would no longer block, yet the writer must still
    // refuse.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_LE(0, reader);
    EXPECT_EQ("is not a plain file", WavWriter().open(fifo));
    char byte = 0;
    // A nonblocking FIFO read returns 0 only when no writer holds it open and no bytes wait, so
    // the refused open left nothing behind.
    EXPECT_EQ(0, ::read(reader, &byte, 1)); // the end, with no header or sample sent
    ::close(reader);

    // /dev/null, a character device, is refused the same way.
    EXPECT_EQ("is not a plain file", WavWriter().open("/dev/null"));
}

TEST(WavWriter, AFileTheVetRefusesKeepsItsBytes)
{
    const auto path = TestEnvironment::makeFolder("wav") + "/region";
    // 34 bytes with an embedded NUL, built with its length so the string does not stop at the NUL.
    const std::string precious("bytes another program\0still needs\n", 34);
    std::ofstream(path, std::ios::binary) << precious;
    struct stat onDisk
    {
    };
    ASSERT_EQ(0, ::stat(path.c_str(), &onDisk));

    WavWriter wav;
    struct stat vetted
    {
    };
    // The vet gets the stat of the file open would write; its non-empty answer becomes open's
    // result, and the file is left untouched.
    EXPECT_EQ("is the bus's region", wav.open(path,
                                              [&](const struct stat& info)
                                              {
                                                  vetted = info;
                                                  return std::string("is the bus's region");
                                              }));
    // Matching device and inode show the vet saw this very file, not another by the same name.
    EXPECT_EQ(onDisk.st_dev, vetted.st_dev);
    EXPECT_EQ(onDisk.st_ino, vetted.st_ino);
    // After a refused open, start and close both fail, so nothing can be written later.
    EXPECT_FALSE(wav.start(48000));
    EXPECT_FALSE(wav.close());
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(precious, std::string(std::istreambuf_iterator<char>(in), {}));

    // A vet that passes the file lets it be replaced.
    ASSERT_EQ("", wav.open(path, [](const struct stat&) { return std::string(); }));
    ASSERT_TRUE(wav.start(48000));
    ASSERT_TRUE(wav.close());
    // With no samples written, the replaced file is the header alone.
    EXPECT_EQ(headerBytes, std::filesystem::file_size(path));
}

// A pipe cannot be sought: the header goes out first, once, with its sizes unknown, and the samples
// follow as given, across flushes and a buffer's worth at a time. What comes out of the pipe is a
// file JUCE reads.
TEST(WavWriter, AStreamCarriesTheHeaderWithUnknownSizesAndThenEverySample)
{
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    std::string carried;
    // Drains the pipe on its own thread; without it the writer would block once the pipe's buffer
    // filled.
    std::thread reader(
        [&]
        {
            char bytes[4096];
            for (ssize_t got; (got = ::read(ends[0], bytes, sizeof bytes)) > 0;)
                carried.append(bytes, static_cast<std::size_t>(got));
        });

    const auto sent = numbered(40000); // more than the writer's buffer and the pipe's
    WavWriter wav;
    EXPECT_EQ("", wav.openStream(ends[1]));
    EXPECT_TRUE(wav.start(44100));
    EXPECT_TRUE(wav.write(sent.data(), 1000));
    EXPECT_TRUE(wav.flush());
    EXPECT_TRUE(wav.write(sent.data() + 1000, sent.size() - 1000));
    EXPECT_TRUE(wav.close());
    EXPECT_EQ(sent.size(), wav.samplesWritten());
    // F_GETFD fails on a closed descriptor, so this checks that close left it open.
    EXPECT_NE(-1, ::fcntl(ends[1], F_GETFD)) << "the stream's descriptor is the caller's to close";
    ::close(ends[1]);
    // Joined only after the write end is closed, as the reader loop ends only when read returns 0
    // at end of file.
    reader.join();
    ::close(ends[0]);

    const auto path = TestEnvironment::makeFolder("wav") + "/streamed.wav";
    std::ofstream(path, std::ios::binary) << carried;
    const auto layout = layoutOf(path);
    EXPECT_EQ("RIFF", layout.form);
    // A stream's sizes are all ones as they cannot be filled in later, and the reserved room stays
    // JUNK since the form is RIFF.
    EXPECT_EQ(UINT32_MAX, layout.riffSize);
    EXPECT_EQ((std::vector<std::string>{"JUNK", "fmt ", "fact", "data"}), layout.chunks);
    EXPECT_EQ(UINT32_MAX, layout.factSamples);
    EXPECT_EQ(UINT32_MAX, layout.dataSize);
    EXPECT_EQ(headerBytes, layout.dataStart);
    EXPECT_EQ(headerBytes + 4 * sent.size(), layout.fileSize);

    // The all-ones length overstates the file, so only the sent samples are read and compared.
    const auto back = readFirstWithJuce(path, sent.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(sameBits(sent, sent.size(), *back));
}

// A reader that goes away ends the stream: the writer fails, says why, and counts only the samples
// that went out.
TEST(WavWriter, AStreamWhoseReaderHasGoneFailsAndSaysSo)
{
    ::signal(SIGPIPE, SIG_IGN); // as the tool does: a closed pipe is a failed write, not the end
    struct Case
    {
        const char* what;
        bool beforeTheHeader;
    };
    const auto sent = numbered(1000);
    for (const auto& c : {Case{"before the header", true}, Case{"after the header", false}})
    {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(0, ::pipe(ends));
        // Closing the read end first makes the header's own write fail inside start.
        if (c.beforeTheHeader)
            ::close(ends[0]);
        WavWriter wav;
        EXPECT_EQ("", wav.openStream(ends[1]));
        EXPECT_EQ(!c.beforeTheHeader, wav.start(48000));
        if (!c.beforeTheHeader)
        {
            EXPECT_TRUE(wav.write(sent.data(), sent.size())); // still in the writer's buffer
            ::close(ends[0]);
            // The 1000 buffered samples cannot go out now, so flush fails and none of them count.
            EXPECT_FALSE(wav.flush());
        }
        EXPECT_TRUE(wav.readerGone());
        // Only samples that reached the pipe are counted, none in either case.
        EXPECT_EQ(0u, wav.samplesWritten());
        EXPECT_FALSE(wav.write(sent.data(), 1));
        EXPECT_FALSE(wav.close());
        ::close(ends[1]);
    }
}
