// The built LV2 bundle in Debian's LV2 tools (package lilv-utils): lv2info describes it, lv2apply
// runs a WAV file through it. The tools find bundles through LV2_PATH, which names the build's
// folder only; they run as children of this program, so in its private /dev/shm and HOME.

#include "devtools/host/PluginHost.h"
#include "support/TestEnvironment.h"
#include "voicebus/RegionView.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace TestEnvironment
{
// Set outside this file; SetUp reads it and skips every test here when this program has no private
// /dev/shm.
extern bool sharedMemoryIsolated;
}

namespace
{
// exitCode stays -1 when the child cannot be started, and output then holds a message naming the
// command.
struct Run
{
    int exitCode = -1;
    juce::String output;
};

Run run(const juce::StringArray& command)
{
    juce::ChildProcess child;
    Run result;
    // Standard output and standard error both go into one output, so a tool's error text shows up
    // in a failed assertion.
    if (!child.start(command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        result.output = "cannot start " + command[0];
        return result;
    }
    // All output is read before the wait, so a child that fills its pipe is drained instead of
    // left blocked.
    result.output = child.readAllProcessOutput();
    // -1 waits with no time limit.
    child.waitForProcessToFinish(-1);
    result.exitCode = static_cast<int>(child.getExitCode());
    return result;
}

class Lv2ToolsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestEnvironment::sharedMemoryIsolated)
            GTEST_SKIP() << "no private /dev/shm here: the bus is left alone";
        // The child tools inherit LV2_PATH, so they find the build's bundle folder and nothing
        // else.
        const auto folder = PluginHost::builtLv2Bundle().getParentDirectory().getFullPathName();
        ::setenv("LV2_PATH", folder.toRawUTF8(), 1);
    }
};

// 32-bit float WAV files, interleaved.
void writeWav(const juce::File& file, int channels, int rate, const std::vector<float>& samples)
{
    juce::MemoryOutputStream out;
    // For 3000 stereo frames this is 6000 floats, or 24000 bytes.
    const auto dataBytes = static_cast<uint32_t>(samples.size() * sizeof(float));
    out.write("RIFF", 4);
    // The RIFF size counts everything after this field: "WAVE" (4), the fmt header and body (8 +
    // 16), the data header (8) and the samples; with 24000 data bytes that is 24036.
    out.writeInt(static_cast<int>(4 + 8 + 16 + 8 + dataBytes));
    out.write("WAVEfmt ", 8);
    out.writeInt(16);
    out.writeShort(3); // IEEE float
    out.writeShort(static_cast<short>(channels));
    out.writeInt(rate);
    // Byte rate and block align: at 48000 Hz in stereo that is 384000 bytes a second and 8 bytes a
    // frame.
    out.writeInt(rate * channels * 4);
    out.writeShort(static_cast<short>(channels * 4));
    out.writeShort(32);
    out.write("data", 4);
    out.writeInt(static_cast<int>(dataBytes));
    out.write(samples.data(), dataBytes);
    ASSERT_TRUE(file.replaceWithData(out.getData(), out.getDataSize())) << file.getFullPathName();
}

// The samples of a float WAV file; empty when it is not one with `channels` channels.
std::vector<float> readWav(const juce::File& file, int channels)
{
    juce::MemoryBlock bytes;
    // Chunks start after the 12-byte RIFF header; the form type at offset 8 is not checked.
    if (!file.loadFileAsData(bytes) || bytes.getSize() < 12 || std::memcmp(bytes.getData(), "RIFF", 4) != 0)
        return {};
    const auto* data = static_cast<const char*>(bytes.getData());
    bool isFloat = false;
    // Each chunk is a 4-byte id, a 4-byte size, then its body; the loop stops when fewer than 8
    // bytes are left.
    for (size_t at = 12; at + 8 <= bytes.getSize();)
    {
        uint32_t size = 0;
        std::memcpy(&size, data + at + 4, 4);
        const char* body = data + at + 8;
        // A chunk that runs past the end of the file makes the whole result empty.
        if (at + 8 + size > bytes.getSize())
            return {};
        if (std::memcmp(data + at, "fmt ", 4) == 0 && size >= 16)
        {
            uint16_t format = 0, count = 0, bits = 0;
            std::memcpy(&format, body, 2);
            std::memcpy(&count, body + 2, 2);
            std::memcpy(&bits, body + 14, 2);
            // Only a fmt chunk with format 3, the requested channel count and 32 bits lets a later
            // data chunk be read; a data chunk that comes before fmt is skipped.
            isFloat = format == 3 && count == channels && bits == 32;
        }
        else if (std::memcmp(data + at, "data", 4) == 0 && isFloat)
        {
            // Samples come back interleaved; a size that is not a whole number of floats loses its
            // last bytes.
            std::vector<float> samples(size / sizeof(float));
            if (!samples.empty())
                std::memcpy(samples.data(), body, samples.size() * sizeof(float));
            return samples;
        }
        // Chunk bodies are padded to an even length, so an odd size skips one byte more.
        at += 8 + size + (size & 1);
    }
    return {};
}

// Noise, and the values a careless copy or a flush to zero would change.
std::vector<float> stereoSignal(int frames)
{
    // A fixed seed gives the same noise on every run.
    juce::Random random(7);
    std::vector<float> samples(static_cast<size_t>(frames * 2));
    for (auto& s : samples)
        s = random.nextFloat() * 2.0f - 1.0f;
    const float special[] = {0.0f,
                             -0.0f,
                             1.0f,
                             -1.0f,
                             std::numeric_limits<float>::denorm_min(),
                             -1.0e-40f,
                             std::numeric_limits<float>::min(),
                             0.5f};
    // The special values fill samples 100 to 107, which are frames 50 to 53 across both channels,
    // so frames must be at least 54.
    for (size_t i = 0; i < std::size(special); ++i)
        samples[100 + i] = special[i];
    return samples;
}

uint32_t writePositionOfBusA()
{
    auto view = VoiceBus::RegionView::open(0, VoiceBus::RegionView::Access::readOnly);
    // Reads 0 when bus A has no region.
    return view.region != nullptr ? view.region->writePos : 0;
}
} // namespace

TEST_F(Lv2ToolsTest, Lv2infoDescribesThePlugInWithItsPorts)
{
    const auto result = run({"lv2info", PluginHost::lv2Uri()});
    ASSERT_EQ(0, result.exitCode) << result.output;
    // lv2info numbers ports from 0, so Port 8 being present and Port 9 absent means exactly nine
    // ports.
    for (const char* expected :
         {"Name:              Tonquill FX", "Author:            Brindlewick", "Symbol:      audio_in_1",
          "Symbol:      audio_in_2", "Symbol:      audio_out_1", "Symbol:      audio_out_2",
          "Symbol:      enabled", "http://lv2plug.in/ns/ext/state#interface",
          "http://lv2plug.in/ns/extensions/ui#X11UI", "Port 8:"})
        EXPECT_TRUE(result.output.contains(expected)) << "missing \"" << expected << "\" in\n"
                                                      << result.output;
    EXPECT_FALSE(result.output.contains("Port 9:")) << result.output;
}

// lilv names a plug-in's class from LV2's schemas (Debian's lv2-dev), which a desktop's LV2_PATH
// holds and which this program's mount namespace hides: lv2info runs in a namespace of its own where
// the system folder is back. Hosts file the plug-in under that class.
TEST_F(Lv2ToolsTest, Lv2infoWithTheSystemsSchemasFilesThePlugInAsAUtility)
{
    const auto bundles = PluginHost::builtLv2Bundle().getParentDirectory().getFullPathName();
    const juce::String schemas = "/usr/lib/lv2";
    // Inside the new mount namespace, umount uncovers the system's schemas folder; exit 77 reports
    // that the schemas are missing, and exec makes lv2info's exit code the shell's.
    const auto script = "umount " + schemas + " 2>/dev/null; test -f " + schemas +
                        "/core.lv2/lv2core.ttl || exit 77; LV2_PATH=\"" + bundles + ":" + schemas +
                        "\" exec lv2info " + PluginHost::lv2Uri();
    // The umount only affects the namespace that unshare creates, not this program's view.
    const auto result = run({"unshare", "--mount", "sh", "-c", script});
    if (result.exitCode == 77)
        GTEST_SKIP() << "LV2's schemas are not in " << schemas << " (scripts/setup.sh installs lv2-dev)";
    ASSERT_EQ(0, result.exitCode) << result.output;
    EXPECT_TRUE(result.output.contains("\tClass:             Utility Plugin\n")) << result.output;
    EXPECT_TRUE(result.output.contains("\tAuthor:            Brindlewick\n")) << result.output;
}

// lv2apply offers no host features at all; the plug-in runs anyway.
TEST_F(Lv2ToolsTest, Lv2applyPassesTheFileBitForBitAndSendsOnBusAUnlessDisabled)
{
    struct Case
    {
        const char* name;
        juce::StringArray controls;
        bool sends;
    };
    // With no -c option the enabled port keeps its default, and the first case expects that
    // default to send.
    const Case cases[] = {
        {"enabled", {}, true},
        {"disabled by the host", {"-c", "enabled", "0"}, false},
    };
    constexpr int frames = 3000;
    const auto in = juce::File(TestEnvironment::makeFolder("lv2apply")).getChildFile("in.wav");
    const auto out = in.getSiblingFile("out.wav");
    const auto signal = stereoSignal(frames);
    writeWav(in, 2, 48000, signal);

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // This is read again for each case because the first case moves the bus's write position.
        const uint32_t before = writePositionOfBusA();
        // Deleting the file stops an out.wav from the earlier case from passing this case.
        out.deleteFile();
        juce::StringArray command{"lv2apply", "-i", in.getFullPathName(), "-o", out.getFullPathName()};
        command.addArray(c.controls);
        command.add(PluginHost::lv2Uri());
        const auto result = run(command);
        ASSERT_EQ(0, result.exitCode) << result.output;

        const auto processed = readWav(out, 2);
        ASSERT_EQ(signal.size(), processed.size()) << "not a stereo float WAV: " << out.getFullPathName();
        // memcmp compares bits, so -0.0 and the subnormals have to come through exactly.
        EXPECT_EQ(0, std::memcmp(signal.data(), processed.data(), signal.size() * sizeof(float)));

        auto view = VoiceBus::RegionView::open(0, VoiceBus::RegionView::Access::readOnly);
        ASSERT_NE(nullptr, view.region) << VoiceBus::describe(view.state);
        if (!c.sends)
        {
            EXPECT_EQ(before, view.region->writePos);
            continue;
        }
        // The write position advances by one per mono frame, so 3000 frames move it by exactly
        // 3000.
        ASSERT_EQ(before + frames, view.region->writePos);
        EXPECT_EQ(48000.0, view.region->sampleRate);
        // The expected values are computed with subnormals flushed: frame 52 holds denorm_min and
        // -1e-40, which average to 0, and frame 53 gives (min + 0.5) * 0.5 = 0.25.
        const juce::ScopedNoDenormals asThePlugInComputes; // the sent copy has subnormals flushed
        for (uint32_t i = 0; i < frames; ++i)
        {
            const float expected = (signal[2 * i] + signal[2 * i + 1]) * 0.5f;
            // The index is masked with ringMask, so a write position past the ring's size wraps
            // around to its start.
            ASSERT_EQ(expected, view.region->ring[(before + i) & VoiceBus::ringMask]) << "frame " << i;
        }
    }
}
