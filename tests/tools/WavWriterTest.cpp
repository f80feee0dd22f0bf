// The tool's own WAV writer, read back by JUCE's WAV reader, as audio programs will read the files.

#include "tools/bus/WavWriter.h"
#include "support/TestEnvironment.h"

#include <JuceHeader.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

namespace
{
// What JUCE's reader reports for a file, with only the first channel's samples, read as floats.
struct ReadBack
{
    double sampleRate = 0.0;
    unsigned channels = 0, bits = 0;
    bool floatingPoint = false;
    std::vector<float> samples;
};

// Gives no value when JUCE cannot make a reader or the read fails. The `true` argument has JUCE
// delete the stream if opening fails; otherwise the reader owns it.
std::optional<ReadBack> readWithJuce(const std::string& path)
{
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader(
        format.createReaderFor(new juce::FileInputStream(juce::File(path)), true));
    if (reader == nullptr)
        return std::nullopt;
    // The vector is sized from the header's length, so a file whose header claims more samples
    // than it holds makes the read below fail rather than pass short.
    ReadBack back{reader->sampleRate, reader->numChannels, reader->bitsPerSample,
                  reader->usesFloatingPointData,
                  std::vector<float>(static_cast<std::size_t>(reader->lengthInSamples))};
    float* channels[] = {back.samples.data()};
    // A file with no samples skips the read and still yields its sample rate and format.
    if (!back.samples.empty() && !reader->read(channels, 1, 0, static_cast<int>(back.samples.size())))
        return std::nullopt;
    return back;
}

// The floats are compared by their bytes because `==` calls 0.0f and -0.0f equal and would hide a
// lost sign.
bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
} // namespace

TEST(WavWriter, JucesReaderGetsEverySampleBitForBit)
{
    const auto path = TestEnvironment::makeFolder("wav") + "/voice.wav";
    // Signed zeros, a denormal, values past ±1 and both infinities would each change if the writer
    // converted to integers or clipped.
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
    // Three samples first, then the rest, so the data must come out in order across separate
    // writes.
    ASSERT_TRUE(wav.write(sent.data(), 3));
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
    EXPECT_TRUE(emptyBack->samples.empty());

    // What a reader finds if the writer dies after a flush: everything up to the flush.
    const std::vector<float> first(1000, 0.25f), later(500, -0.25f);
    WavWriter wav;
    ASSERT_EQ("", wav.open(folder + "/killed.wav"));
    ASSERT_TRUE(wav.start(48000));
    ASSERT_TRUE(wav.write(first.data(), first.size()));
    ASSERT_TRUE(wav.flush());
    ASSERT_TRUE(wav.write(later.data(), later.size()));
    // A copy taken while the writer is still open stands for what a reader finds if the writer is
    // killed. Only the 1000 flushed samples may show, not the 500 written after the flush.
    std::filesystem::copy_file(folder + "/killed.wav", folder + "/copy.wav");
    const auto back = readWithJuce(folder + "/copy.wav");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(first, back->samples);
}

TEST(WavWriter, ReplacesAnExistingFileAndSaysWhyItCannotWrite)
{
    const auto folder = TestEnvironment::makeFolder("wav");
    const auto path = folder + "/voice.wav";
    // The old file is longer than what is written, so any of its bytes left past the new data
    // would show in the read-back.
    juce::File(path).replaceWithText(std::string(100000, 'x'));
    WavWriter wav;
    ASSERT_EQ("", wav.open(path));
    ASSERT_TRUE(wav.start(48000));
    const float one = 1.0f;
    ASSERT_TRUE(wav.write(&one, 1));
    ASSERT_TRUE(wav.close());
    EXPECT_EQ(std::vector<float>{1.0f}, readWithJuce(path)->samples);

    // `open` returns the text of the error rather than failing silently: a folder as the path, and
    // a path in a missing folder.
    EXPECT_EQ("is a directory", WavWriter().open(folder));
    EXPECT_EQ(std::strerror(ENOENT), WavWriter().open(folder + "/missing/voice.wav"));
}
