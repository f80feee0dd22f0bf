// The fused send path against the step-by-step sequence of JUCE vector operations it replaced, kept
// here as the reference: every sample written to the scratch copy and the ring, and the peak, must
// match it bit for bit, for each instruction set's build in turn.

#include "plugin/SendPath.h"
#include "plugin/VoiceSendProcessor.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace
{
// ---------------------------------------------------------------------------------------------
// The reference: the send path as one JUCE vector operation per step, then a separate peak pass.
namespace StepByStep
{
float absolutePeak(const float* samples, int n) noexcept
{
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 peaks[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    int i = 0;
    for (; i + 16 <= n; i += 16)
        for (int lane = 0; lane < 4; ++lane)
            peaks[lane] = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i + 4 * lane), absMask), peaks[lane]);
    for (; i + 4 <= n; i += 4)
        peaks[0] = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i), absMask), peaks[0]);

    alignas(16) float lanes[16];
    for (int lane = 0; lane < 4; ++lane)
        _mm_store_ps(lanes + 4 * lane, peaks[lane]);
    float peak = 0.0f;
    for (float value : lanes)
        peak = value > peak ? value : peak;
    for (; i < n; ++i)
    {
        const float magnitude = std::abs(samples[i]);
        peak = magnitude > peak ? magnitude : peak;
    }
    return peak;
}

void makeSentCopy(const float* const* in, int channels, int n, float* copy, float gain) noexcept
{
    using FVO = juce::FloatVectorOperations;
    const bool trim = std::abs(gain - 1.0f) > SendPath::unityTolerance;

    if (channels == 1)
    {
        if (trim)
            FVO::copyWithMultiply(copy, in[0], gain, n);
        else
            FVO::copy(copy, in[0], n);
        return;
    }

    FVO::add(copy, in[0], in[1], n);
    for (int ch = 2; ch < channels; ++ch)
        FVO::add(copy, in[ch], n);

    const float average = 1.0f / static_cast<float>(channels);
    const bool powerOfTwo = (channels & (channels - 1)) == 0;
    if (trim && powerOfTwo)
        FVO::multiply(copy, average * gain, n);
    else
    {
        FVO::multiply(copy, average, n);
        if (trim)
            FVO::multiply(copy, gain, n);
    }
}
} // namespace StepByStep

/** The fused pass over the whole block into the copy alone, as a block that publishes nothing runs it:
    returns the copy's peak. */
float copyOnly(const float* const* channels, int numChannels, int n, float* copy, float gain) noexcept
{
    return SendPath::mixRun(channels, SendPath::mixFor(numChannels, gain), 0, n, copy, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Test blocks.

float fromBits(uint32_t bits)
{
    return std::bit_cast<float>(bits);
}

// A prime count, so that the channels' patterns below meet in every combination.
const uint32_t specialBits[] = {
    0x7fc00000, 0xffc00000, 0x7fc12345, 0xffd54321, // quiet NaNs, with and without payloads
    0x7f812345, 0xff800001,                         // signalling NaNs
    0x7f800000, 0xff800000,                         // infinities
    0x00000001, 0x80000001, 0x007fffff, 0x807fffff, // denormals
    0x00400000, 0x00000000, 0x80000000,             // a denormal, signed zeros
    0x00800000, 0x80800000, 0x7f7fffff, 0xff7fffff, // smallest and largest normals
    0x3f800000, 0xbf000000, 0x3e99999a, 0xc0400000, // 1, -0.5, 0.3, -3
};
constexpr uint32_t specialCount = std::size(specialBits);
static_assert(specialCount == 23);

// NaNs, denormals and signed zeros, but nothing that would outweigh an ordinary peak.
const uint32_t quietSpecials[] = {0x7fc00000, 0xffc00000, 0x7fc12345, 0x7f812345, 0x00000001,
                                  0x807fffff, 0x00400000, 0x00000000, 0x80000000};
const uint32_t tinySpecials[] = {0x00000001, 0x80000001, 0x007fffff, 0x807fffff,
                                 0x00400000, 0x00000000, 0x80000000};

enum class Kind
{
    ordinary, // uniform in -1 ... 1: the peak is a real sample
    specials, // every sample special; each pair of channels meets in every combination
    sparse,   // ordinary, with NaNs, denormals and signed zeros among them: NaN must never win
    tiny,     // denormals and signed zeros only: with denormals flushed the peak is 0
};

const char* name(Kind kind)
{
    switch (kind)
    {
    case Kind::ordinary:
        return "ordinary";
    case Kind::specials:
        return "specials";
    case Kind::sparse:
        return "sparse specials";
    case Kind::tiny:
        return "tiny";
    }
    return "?";
}

float sampleFor(Kind kind, int ch, int i, std::mt19937& random)
{
    std::uniform_real_distribution<float> ordinary(-1.0f, 1.0f);
    const auto u = static_cast<uint32_t>(i);
    const auto c = static_cast<uint32_t>(ch);
    switch (kind)
    {
    case Kind::ordinary:
        return ordinary(random);
    case Kind::specials:
        return fromBits(specialBits[(u / specialCount + c * u) % specialCount]);
    case Kind::sparse:
        return (u * 7 + c) % 5 == 0 ? fromBits(quietSpecials[random() % std::size(quietSpecials)])
                                    : ordinary(random);
    case Kind::tiny:
        return fromBits(tinySpecials[random() % std::size(tinySpecials)]);
    }
    return 0.0f;
}

/** Floats starting `offset` floats past a 64-byte boundary, with guard floats on both sides. */
class Floats
{
public:
    static constexpr int guard = 16;
    static constexpr uint32_t guardBits = 0x7fbadbad;

    Floats(int count, int offset)
        : storage(static_cast<std::size_t>(count + offset + 2 * guard + 16)), n(count)
    {
        auto address = reinterpret_cast<std::uintptr_t>(storage.data() + guard);
        address = (address + 63) & ~std::uintptr_t{63};
        start = reinterpret_cast<float*>(address) + offset;
        for (auto& value : storage)
            value = fromBits(guardBits);
    }

    float* data() { return start; }
    const float* data() const { return start; }

    bool guardsIntact() const
    {
        for (int k = 1; k <= guard; ++k)
            if (std::bit_cast<uint32_t>(start[-k]) != guardBits ||
                std::bit_cast<uint32_t>(start[n - 1 + k]) != guardBits)
                return false;
        return true;
    }

private:
    std::vector<float> storage;
    float* start = nullptr;
    int n;
};

/** A block of `channels` channels, each placed at its own offset from 64-byte alignment. */
struct Block
{
    Block(int channels, int length, Kind kind, uint32_t seed, int misalignment) : n(length)
    {
        std::mt19937 random(seed);
        for (int ch = 0; ch < channels; ++ch)
        {
            auto& floats = storage.emplace_back(n, (misalignment + 3 * ch) % 8);
            for (int i = 0; i < n; ++i)
                floats.data()[i] = sampleFor(kind, ch, i, random);
        }
        for (auto& floats : storage)
            pointers.push_back(floats.data());
    }

    int channels() const { return static_cast<int>(pointers.size()); }

    std::vector<Floats> storage;
    std::vector<const float*> pointers;
    int n;
};

struct Reference
{
    std::vector<float> copy;
    float peak = 0.0f;
};

float quieted(float nan)
{
    return fromBits(std::bit_cast<uint32_t>(nan) | 0x00400000u);
}

/** The reference result: the step-by-step sequence on the block as it is, except for one case. An
    x86 addition of two NaNs returns its first operand's, and which operand comes first in JUCE's
    compiled loops is the compiler's choice: GCC swaps them where only one source is aligned, clang
    in its scalar tails. The fused pass keeps the running sum first, so where the sum of a sample is
    NaN the reference takes the NaN that adding in channel order leaves (the factors after the sum
    are never NaN and keep it). */
Reference stepByStep(const Block& block, float gain)
{
    Floats copy(block.n, 0);
    StepByStep::makeSentCopy(block.pointers.data(), block.channels(), block.n, copy.data(), gain);
    Reference result;
    result.copy.assign(copy.data(), copy.data() + block.n);
    result.peak = StepByStep::absolutePeak(copy.data(), block.n);

    if (block.channels() > 1)
        for (int i = 0; i < block.n; ++i)
        {
            float sum = block.pointers[0][i];
            for (std::size_t ch = 1; ch < block.pointers.size(); ++ch)
            {
                const float value = block.pointers[ch][i];
                sum = std::isnan(sum) ? quieted(sum) : std::isnan(value) ? quieted(value) : sum + value;
            }
            if (std::isnan(sum))
                result.copy[static_cast<std::size_t>(i)] = sum;
        }
    return result;
}

std::string hex(float value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", std::bit_cast<uint32_t>(value));
    return text;
}

testing::AssertionResult sameBits(const float* actual, const std::vector<float>& expected)
{
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (std::bit_cast<uint32_t>(actual[i]) != std::bit_cast<uint32_t>(expected[i]))
            return testing::AssertionFailure() << "sample " << i << " of " << expected.size() << " is "
                                               << hex(actual[i]) << ", expected " << hex(expected[i]);
    return testing::AssertionSuccess();
}

testing::AssertionResult sameBits(float actual, float expected)
{
    if (std::bit_cast<uint32_t>(actual) == std::bit_cast<uint32_t>(expected))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << hex(actual) << ", expected " << hex(expected);
}

/** The fused pass over `block` both ways the processor runs it: the whole block into the copy alone,
    and in two runs split at `split` (as where the ring wraps) into the copy and each run's ring
    slots at once. Every copy and slot is placed `offset` floats past 64-byte alignment. */
testing::AssertionResult fusedMatches(const Block& block, float gain, const Reference& expected, int offset,
                                      int split)
{
    const int n = block.n;
    Floats copy(n, offset);
    const float peak = copyOnly(block.pointers.data(), block.channels(), n, copy.data(), gain);
    if (auto same = sameBits(copy.data(), expected.copy); !same)
        return same << " (copy only)";
    if (auto same = sameBits(peak, expected.peak); !same)
        return same << " (peak, copy only)";
    if (!copy.guardsIntact())
        return testing::AssertionFailure() << "wrote outside the copy";

    const SendPath::Mix mix = SendPath::mixFor(block.channels(), gain);
    Floats bothCopy(n, offset);
    float bothPeak = 0.0f;
    for (auto [from, to] : {std::pair{0, split}, std::pair{split, n}})
    {
        if (from == to)
            continue;
        Floats slots(to - from, offset);
        bothPeak = SendPath::largerPeak(
            bothPeak, SendPath::mixRun(block.pointers.data(), mix, from, to, bothCopy.data(), slots.data()));
        const std::vector<float> expectedRun(expected.copy.begin() + from, expected.copy.begin() + to);
        if (auto same = sameBits(slots.data(), expectedRun); !same)
            return same << " (slots of the run from " << from << ")";
        if (!slots.guardsIntact())
            return testing::AssertionFailure() << "wrote outside the slots of the run from " << from;
    }
    if (auto same = sameBits(bothCopy.data(), expected.copy); !same)
        return same << " (copy beside the slots)";
    if (auto same = sameBits(bothPeak, expected.peak); !same)
        return same << " (peak over both runs)";
    if (!bothCopy.guardsIntact())
        return testing::AssertionFailure() << "wrote outside the copy beside the slots";
    return testing::AssertionSuccess();
}

/** Denormal inputs and results flushed to zero, as while processing, or kept. */
class DenormalMode
{
public:
    explicit DenormalMode(bool flush) : saved(_mm_getcsr())
    {
        constexpr unsigned int flushBits = 0x8040; // flush to zero, denormals are zero
        _mm_setcsr(flush ? saved | flushBits : saved & ~flushBits);
    }
    ~DenormalMode() { _mm_setcsr(saved); }
    DenormalMode(const DenormalMode&) = delete;
    DenormalMode& operator=(const DenormalMode&) = delete;

private:
    unsigned int saved;
};

const int blockLengths[] = {1, 3, 4, 7, 8, 15, 16, 17, 64, 511, 512, 513, 4096, 8192};
const Kind kinds[] = {Kind::ordinary, Kind::specials, Kind::sparse, Kind::tiny};

/** Runs each test once per instruction set, forcing it for every processor, and restores the choice. */
class FusedSendPath : public testing::TestWithParam<SendPath::Isa>
{
protected:
    void SetUp() override
    {
        if (!SendPath::isSupported(GetParam()))
            GTEST_SKIP() << "this processor has no " << SendPath::name(GetParam());
        ASSERT_TRUE(SendPath::useIsa(GetParam()));
    }

    void TearDown() override { SendPath::useIsa(chosenAtLoad); }

    const SendPath::Isa chosenAtLoad = SendPath::currentIsa();
};

std::string isaName(const testing::TestParamInfo<SendPath::Isa>& info)
{
    return SendPath::name(info.param);
}
} // namespace

INSTANTIATE_TEST_SUITE_P(EachInstructionSet, FusedSendPath,
                         testing::Values(SendPath::Isa::sse2, SendPath::Isa::avx2), isaName);

TEST_P(FusedSendPath, CopyAndPeakMatchTheStepByStepSequence)
{
    struct GainCase
    {
        const char* what;
        float gain;
    };
    const GainCase gains[] = {
        {"0 dB", 1.0f},
        {"inside the unity tolerance", 1.0005f},
        {"inside the unity tolerance, below", 0.9995f},
        {"outside the unity tolerance", 1.002f},
        {"-3 dB", SendPath::trimGain(-3.0f)},
        {"+24 dB", SendPath::trimGain(24.0f)},
        {"-100 dB", SendPath::trimGain(-100.0f)},
        {"NaN", std::numeric_limits<float>::quiet_NaN()},
        {"infinite", std::numeric_limits<float>::infinity()},
        {"average times gain below the normal range", 1.0e-38f},
    };

    const DenormalMode flushed(true);
    int misalignment = 0;
    for (int channels = 1; channels <= 8; ++channels)
        for (int n : blockLengths)
            for (Kind kind : kinds)
            {
                const Block block(channels, n, kind, static_cast<uint32_t>(channels * 100000 + n),
                                  ++misalignment);
                for (const auto& g : gains)
                {
                    SCOPED_TRACE(testing::Message() << channels << " channels, " << n << " samples, "
                                                    << name(kind) << ", gain " << g.what);
                    ASSERT_TRUE(
                        fusedMatches(block, g.gain, stepByStep(block, g.gain), misalignment % 8, n - n / 3));
                }
            }
}

TEST_P(FusedSendPath, RandomBlocksMatchTheStepByStepSequence)
{
    std::mt19937 random(20240611u + static_cast<uint32_t>(GetParam()));
    std::uniform_int_distribution<int> channelCount(1, 8), length(1, 9000), misalignment(0, 7);
    std::uniform_real_distribution<float> decibels(-110.0f, 30.0f), ordinary(-2.0f, 2.0f);
    for (int round = 0; round < 400; ++round)
    {
        const int channels = channelCount(random);
        const int n = round % 4 == 0 ? length(random) % 40 + 1 : length(random);
        const bool flush = random() % 2 == 0;

        // Any bit pattern at all: NaNs with every payload, infinities, denormals, zeros.
        Block block(channels, n, Kind::ordinary, static_cast<uint32_t>(random()), misalignment(random));
        const unsigned raw = random() % 4; // a quarter ordinary values, the rest more and more raw bits
        for (auto& floats : block.storage)
            for (int i = 0; i < n; ++i)
                floats.data()[i] =
                    random() % 4 < raw ? fromBits(static_cast<uint32_t>(random())) : ordinary(random);

        const float gainChoices[] = {SendPath::trimGain(decibels(random)),
                                     fromBits(static_cast<uint32_t>(random())),
                                     1.0f + (ordinary(random) * 0.001f)};
        const float gain = gainChoices[random() % 3];

        SCOPED_TRACE(testing::Message()
                     << "round " << round << ": " << channels << " channels, " << n << " samples, gain "
                     << hex(gain) << (flush ? ", denormals flushed" : ", denormals kept"));
        const DenormalMode mode(flush);
        const int split = static_cast<int>(random() % static_cast<unsigned>(n + 1));
        ASSERT_TRUE(fusedMatches(block, gain, stepByStep(block, gain), misalignment(random), split));
    }
}

TEST_P(FusedSendPath, TwoNaNsInOneSampleLeaveTheFirstChannelsWhateverTheAlignment)
{
    // x86 keeps the first operand's NaN; adding in channel order keeps the first NaN of the running
    // sum. The payloads tell the channels apart; signalling NaNs come out quieted (bit 22 set).
    const float first = fromBits(0x7fc11111), second = fromBits(0xffd22222),
                signalling = fromBits(0x7f833333);
    struct Case
    {
        std::vector<float> channels; // one sample each
        uint32_t expected;
    };
    const Case cases[] = {
        {{first, second}, 0x7fc11111},
        {{second, first}, 0xffd22222},
        {{1.0f, second, first}, 0xffd22222},
        {{signalling, first}, 0x7fc33333},
        {{0.5f, 0.25f, first, second, signalling}, 0x7fc11111},
        {{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), first},
         0xffc00000},               // the sum is NaN before the first NaN channel comes
        {{signalling}, 0x7f833333}, // one channel at unity is copied, not computed: it stays signalling
    };
    for (const auto& c : cases)
        for (int n : {1, 4, 8, 13, 64})
            for (int alignment = 0; alignment < 8; ++alignment)
            {
                const int channels = static_cast<int>(c.channels.size());
                std::vector<Floats> storage;
                std::vector<const float*> pointers;
                for (int ch = 0; ch < channels; ++ch)
                {
                    // Only the first channel aligned, then only the second, and so on.
                    auto& floats = storage.emplace_back(n, ch == 0 ? alignment : (alignment + 1) % 8);
                    for (int i = 0; i < n; ++i)
                        floats.data()[i] = c.channels[static_cast<std::size_t>(ch)];
                }
                for (auto& floats : storage)
                    pointers.push_back(floats.data());

                Floats copy(n, 0);
                const float peak = copyOnly(pointers.data(), channels, n, copy.data(), 1.0f);
                SCOPED_TRACE(testing::Message()
                             << channels << " channels, " << n << " samples, alignment " << alignment);
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(c.expected, std::bit_cast<uint32_t>(copy.data()[i])) << "sample " << i;
                EXPECT_EQ(0.0f, peak);
            }
}

TEST_P(FusedSendPath, ProcessorPublishesWhatTheStepByStepSequenceWould)
{
    TestEnvironment::removeRegions();
    VoiceSendProcessor processor;
    processor.prepareToPlay(48000.0, 40000);
    ASSERT_NE(nullptr, processor.busEndpoint().region);
    auto& region = *processor.busEndpoint().region;
    constexpr uint32_t ring = VoiceBus::ringLength;

    const auto check = [&](int channels, int n, Kind kind, float db, uint32_t start, bool sending)
    {
        SCOPED_TRACE(testing::Message()
                     << channels << " channels, " << n << " samples, " << name(kind) << ", " << db
                     << " dB, ring position " << start << (sending ? ", sending" : ", paused"));
        const Block source(channels, n, kind, start ^ static_cast<uint32_t>(n * 8 + channels), 0);
        juce::AudioBuffer<float> block(channels, n);
        for (int ch = 0; ch < channels; ++ch)
            std::memcpy(block.getWritePointer(ch), source.pointers[static_cast<std::size_t>(ch)],
                        sizeof(float) * static_cast<std::size_t>(n));
        const juce::AudioBuffer<float> original(block);

        Reference expected;
        {
            const juce::ScopedNoDenormals asWhileProcessing;
            expected = stepByStep(source, SendPath::trimGain(db));
        }
        std::vector<float> expectedRing(region.ring, region.ring + ring);
        if (sending)
            for (int k = 0; k < n; ++k)
                expectedRing[(start + static_cast<uint32_t>(k)) & VoiceBus::ringMask] =
                    expected.copy[static_cast<std::size_t>(k)];
        region.writePos = start;
        const uint64_t blocksBefore = region.blockCounter;

        processor.setTrimDb(db);
        processor.setSending(sending);
        juce::MidiBuffer midi;
        processor.processBlock(block, midi);

        for (int ch = 0; ch < channels; ++ch)
            ASSERT_EQ(0, std::memcmp(original.getReadPointer(ch), block.getReadPointer(ch),
                                     sizeof(float) * static_cast<std::size_t>(n)))
                << "the host's channel " << ch << " was changed";
        ASSERT_TRUE(sameBits(processor.monoCopy().getReadPointer(0), expected.copy)) << "scratch copy";
        ASSERT_TRUE(sameBits(processor.sentPeak(), expected.peak)) << "peak";
        ASSERT_TRUE(sameBits(region.ring, expectedRing)) << "ring";
        ASSERT_EQ(sending ? start + static_cast<uint32_t>(n) : start, region.writePos);
        ASSERT_EQ(blocksBefore + (sending ? 1 : 0), region.blockCounter);
    };

    const float decibels[] = {0.0f, 0.005f, 0.01f, 24.0f, -100.0f, std::numeric_limits<float>::quiet_NaN()};
    std::vector<int> lengths(std::begin(blockLengths), std::end(blockLengths));
    lengths.push_back(40000); // longer than the ring: only its last 32768 samples stay there
    for (int channels = 1; channels <= 8; ++channels)
        for (int n : lengths)
            for (Kind kind : {Kind::ordinary, Kind::specials})
                for (float db : decibels)
                {
                    if (n > static_cast<int>(ring) && (channels > 2 || kind != Kind::specials))
                        continue; // the long block mono and stereo only: it is slow to check
                    // Ending just before the ring's end, straddling it, and crossing the 2^32 wrap
                    // of the position as well.
                    for (uint32_t start : {ring - static_cast<uint32_t>(n), ring - 1,
                                           ring - static_cast<uint32_t>(n + 1) / 2, 0xFFFFFFFFu - 2})
                    {
                        check(channels, n, kind, db, start, true);
                        if (HasFatalFailure())
                            return;
                    }
                    check(channels, n, kind, db, ring - 1, false);
                    if (HasFatalFailure())
                        return;
                }
}
