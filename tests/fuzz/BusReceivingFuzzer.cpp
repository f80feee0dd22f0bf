// The receiving side of tonquill-bus on a bus whose header and ring change under it: listen and record
// (a Receiver polled into a Recorder, round by round as Reception drives them), jack-out (a Player's
// process, observe and maintain, on a server clock the script advances) and a Receiver read with a bounded
// capacity. The region is plain memory of this process. The input is a script; its first byte picks who is on
// the other side:
//
//   a hostile peer      any value into magic, writePos, sampleRate, blockCounter and senderId, any bit
//                       pattern into ring slots, and well-formed blocks at any rate;
//   a well-behaved      only well-formed blocks, whose rate it changes between blocks, to audio rates
//   sender              and to values no audio uses. Every sample it publishes is its own sequence
//                       number (1, 2, 3, ... as exact floats), and the rate each run of them was
//                       published at is kept.
//
// A record round is three moves (rate before, poll, rate after and write), so that the other side
// can act between them as it would from its own thread. Our side's moves may come in any order.
//
// With either peer: nothing crashes or hangs; a read hands over no more than its capacity; jack-out
// fills every sample of every period with a finite value and resamples only from audio rates; the
// finished file's header matches its length, states an audio rate, and covers exactly the samples
// the writes accepted, bit for bit.
// With the well-behaved sender also: every receiver hands over the published samples in order, each
// once, with those it skipped reported as lost; every sample in the file was published at the rate
// the file states; a write refused for a rate change writes nothing, and nothing is written after it.

#include "tools/jack/Player.h"
#include "tools/receive/Recorder.h"
#include "voicebus/Receiver.h"
#include "voicebus/Region.h"
#include "voicebus/RegionView.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
using VoiceBus::Region;
using VoiceBus::shared;

// Bounds that keep every input to a few milliseconds.
constexpr int maxMoves = 256;
constexpr uint32_t maxBlock = 40000;        // longer than the ring: a block may overwrite itself
constexpr uint64_t maxPublished = 1u << 20; // per input; also keeps sequence numbers exact as floats
constexpr uint32_t maxPeriod = 8192;
constexpr uint64_t maxPlayed = 1u << 16; // output samples per input: resampling from 768 kHz is costly
constexpr int maxMaintains = 32;         // each new rate prepares a resampler

void require(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "bus receiving invariant violated: %s\n", what);
        std::abort();
    }
}

struct Script
{
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint64_t bytes(int count)
    {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i)
            value = (value << 8) | byte();
        return value;
    }
    uint16_t u16() { return static_cast<uint16_t>(bytes(2)); }
    uint32_t u32() { return static_cast<uint32_t>(bytes(4)); }
    uint64_t u64() { return bytes(8); }
};

float floatFromBits(uint32_t bits)
{
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double doubleFromBits(uint64_t bits)
{
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Rates a sender may state: the first ones are audio rates, the rest are not.
const double senderRates[] = {48000.0,
                              44100.0,
                              96000.0,
                              8000.0,
                              22050.0,
                              192000.0,
                              768000.0,
                              44100.5,
                              0.0,
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              -48000.0,
                              7999.999,
                              768000.5,
                              1e9,
                              std::numeric_limits<double>::denorm_min()};

double senderRate(uint8_t pick)
{
    return senderRates[pick % std::size(senderRates)];
}

const double outputRates[] = {48000.0, 44100.0, 96000.0};

Region& theRegion()
{
    static auto* const region = new Region;
    return *region;
}

const std::string& recordingPath()
{
    static const std::string path = []
    {
        const char* tmp = std::getenv("TMPDIR");
        auto name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tq-bus-receiving-" +
                    std::to_string(::getpid()) + ".wav";
        std::atexit([] { ::unlink(recordingPath().c_str()); });
        return name;
    }();
    return path;
}

/** Publishes one block as an endpoint does: header first, then the samples, then the write position
    with release, so that whoever sees the position also sees the samples. */
void publish(Region& region, const float* samples, uint32_t count, double rate, uint64_t senderId)
{
    shared(region.senderId).store(senderId, std::memory_order_relaxed);
    shared(region.sampleRate).store(rate, std::memory_order_relaxed);
    shared(region.blockCounter).fetch_add(1);
    const uint32_t start = shared(region.writePos).load(std::memory_order_relaxed);
    VoiceBus::writeRing(region, start, samples, static_cast<int>(count));
    shared(region.writePos).store(start + count, std::memory_order_release);
}

/** What the well-behaved sender published: sample n (from 1) is the float n, and `runs` holds the
    first sample of each run published at one rate, with that rate. */
struct Sequence
{
    uint64_t count = 0;
    std::vector<std::pair<uint64_t, double>> runs;

    bool isSample(float value) const
    {
        return value >= 1.0f && value <= static_cast<float>(count) && value == std::floor(value);
    }

    double rateOf(float sample) const
    {
        const auto n = static_cast<uint64_t>(sample);
        const auto after = std::upper_bound(
            runs.begin(), runs.end(), n, [](uint64_t value, const auto& run) { return value < run.first; });
        require(after != runs.begin(), "every sample belongs to a run");
        return std::prev(after)->second;
    }
};

/** A receiver attached before the first block must hand over every sample once, in order, except
    the ones it reports lost, which come first. */
struct InOrder
{
    uint64_t next = 1;

    void check(const VoiceBus::Arrival& arrival, const float* samples)
    {
        require(!arrival.layoutLost, "a well-behaved sender keeps the layout");
        next += arrival.lost;
        for (uint32_t i = 0; i < arrival.read; ++i, ++next)
            require(samples[i] == static_cast<float>(next),
                    "samples arrive in order, each once, none lost unsaid");
    }
};

struct WavHeader
{
    uint32_t rate = 0;
    uint64_t samples = 0;
    size_t dataOffset = 0;
};

uint32_t get32(const std::vector<unsigned char>& file, size_t at)
{
    require(at + 4 <= file.size(), "the header fits in the file");
    uint32_t value = 0;
    std::memcpy(&value, file.data() + at, 4);
    return value;
}

uint64_t get64(const std::vector<unsigned char>& file, size_t at)
{
    return get32(file, at) | uint64_t{get32(file, at + 4)} << 32;
}

bool tagAt(const std::vector<unsigned char>& file, size_t at, const char* tag)
{
    return at + 4 <= file.size() && std::memcmp(file.data() + at, tag, 4) == 0;
}

/** Reads the file's chunks as a WAV reader would and requires the sizes they state to agree with one
    another and with the file's length. */
WavHeader parseWav(const std::vector<unsigned char>& file)
{
    const bool rf64 = tagAt(file, 0, "RF64");
    require(rf64 || tagAt(file, 0, "RIFF"), "the file starts with RIFF or RF64");
    require(tagAt(file, 8, "WAVE"), "a WAVE file");

    std::optional<uint64_t> riffSize, dataSize, factCount;
    uint64_t ds64Riff = 0, ds64Data = 0, ds64Count = 0;
    WavHeader header;
    bool format = false;
    for (size_t at = 12; !dataSize;)
    {
        require(at + 8 <= file.size(), "a data chunk");
        const uint32_t size = get32(file, at + 4);
        const size_t body = at + 8;
        if (tagAt(file, at, "ds64"))
        {
            require(rf64 && at == 12 && size >= 24, "ds64 comes first, in RF64 only");
            ds64Riff = get64(file, body);
            ds64Data = get64(file, body + 8);
            ds64Count = get64(file, body + 16);
        }
        else if (tagAt(file, at, "fmt "))
        {
            require(size >= 16, "a whole fmt chunk");
            require((get32(file, body) & 0xFFFF) == 3 && get32(file, body) >> 16 == 1, "mono IEEE float");
            header.rate = get32(file, body + 4);
            require(get32(file, body + 8) == header.rate * 4, "bytes per second match the rate");
            require(get32(file, body + 12) == (32u << 16 | 4u), "4-byte frames of 32 bits");
            format = true;
        }
        else if (tagAt(file, at, "fact"))
        {
            require(size >= 4, "a whole fact chunk");
            const uint32_t count = get32(file, body);
            factCount = rf64 && count == UINT32_MAX ? ds64Count : count;
        }
        else if (tagAt(file, at, "data"))
        {
            dataSize = rf64 && size == UINT32_MAX ? ds64Data : size;
            header.dataOffset = body;
        }
        at = body + size + (size & 1);
    }
    riffSize = rf64 && get32(file, 4) == UINT32_MAX ? ds64Riff : get32(file, 4);

    require(format && factCount, "fmt and fact chunks before the data");
    require(*riffSize == file.size() - 8, "the RIFF size matches the file's length");
    require(header.dataOffset + *dataSize == file.size(), "the data chunk ends where the file ends");
    require(*dataSize % 4 == 0, "whole samples");
    header.samples = *dataSize / 4;
    require(*factCount == header.samples, "the fact count matches the data");
    require(VoiceBus::isAudioRate(header.rate), "the file states an audio rate");
    return header;
}

std::vector<unsigned char> readFile(const std::string& path)
{
    std::vector<unsigned char> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    require(file != nullptr, "the recording exists");
    unsigned char chunk[65536];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    return bytes;
}

class Session
{
public:
    Session(Script& s, bool sendsWell)
        : script(s), wellBehaved(sendsWell), region(theRegion()), sendersRate(senderRate(s.byte())),
          limit(startRegion(s)), recorder(recordingPath(), limit), listener(region), reader(region),
          player(region, outputRates[s.byte() % std::size(outputRates)]), block(maxBlock)
    {
        ::unlink(recordingPath().c_str());
        const auto problem = recorder.open();
        require(!problem, "the recording can be created");
        recorder.attached(listener.sampleRate());
        if (wellBehaved && sendersRate == 0.0)
            sendersRate = 48000.0; // a sender states a rate from its first block on
    }

    void run()
    {
        for (int move = 0; move < maxMoves && !script.done(); ++move)
        {
            if (wellBehaved)
                senderMove();
            else
                peerMove();
        }
        while (phase != 0)
            recordStep();
        checkRecording();
    }

private:
    /** The header as a sender leaves it before our side attaches; returns the recording's length. */
    std::optional<double> startRegion(Script& s)
    {
        VoiceBus::initialise(region);
        shared(region.writePos).store(s.u32()); // anywhere, also just short of the 32-bit wrap
        const uint8_t seconds = s.byte();
        return seconds == 0 ? std::nullopt : std::optional<double>(seconds / 1000.0);
    }

    void peerMove()
    {
        switch (script.byte() % 16)
        {
        case 0:
            shared(region.magic).store(script.u32());
            break;
        case 1:
            shared(region.magic).store(VoiceBus::layoutMagic);
            break;
        case 2:
            shared(region.writePos).store(script.u32());
            break;
        case 3:
            shared(region.writePos).fetch_add(static_cast<uint32_t>(static_cast<int16_t>(script.u16())));
            break;
        case 4:
            shared(region.sampleRate).store(doubleFromBits(script.u64()));
            break;
        case 5:
            shared(region.sampleRate).store(senderRate(script.byte()));
            break;
        case 6:
            shared(region.blockCounter).store(script.u64());
            break;
        case 7:
            shared(region.senderId).store(script.u64());
            break;
        case 8:
        {
            // A run of raw bit patterns in the ring, alternating in sign when asked: the largest
            // floats of both signs in turn are what a resampler's sums overflow on.
            const uint32_t slot = script.u16() & VoiceBus::ringMask;
            const uint8_t count = script.byte();
            const uint32_t bits = script.u32();
            const bool alternate = (count & 1) != 0;
            for (uint32_t i = 0; i < count; ++i)
                region.ring[(slot + i) & VoiceBus::ringMask] =
                    floatFromBits(alternate && (i & 1) != 0 ? bits ^ 0x80000000u : bits);
            break;
        }
        case 9:
        {
            // A well-formed block of one bit pattern (alternating in sign when bit 1 is set); bit 0
            // picks a raw rate over one from the table.
            const uint8_t how = script.byte();
            const double rate =
                (how & 1) != 0 ? doubleFromBits(script.u64()) : senderRate(static_cast<uint8_t>(how >> 2));
            const uint32_t count = publishable(script.u16());
            const uint32_t bits = script.u32();
            for (uint32_t i = 0; i < count; ++i)
                block[i] = floatFromBits((how & 2) != 0 && (i & 1) != 0 ? bits ^ 0x80000000u : bits);
            publish(region, block.data(), count, rate, script.u64());
            break;
        }
        default:
            ourMove(script.byte() % 7);
            break;
        }
    }

    void senderMove()
    {
        switch (script.byte() % 8)
        {
        case 0:
        {
            // Takes effect with the next block, as a sender's rate does. A sender changes its rate by
            // restarting its audio engine, far more slowly than our rounds come: never twice between
            // two of the recorder's looks at the header, which holds one rate, so that no receiver
            // could tell the samples of the middle one. And it never publishes at 0, the header's
            // "no rate yet" before the first block.
            const double rate = senderRate(script.byte());
            if ((recorderSawRate || recordingEnded) && rate != 0.0)
            {
                sendersRate = rate;
                newRun = true;
            }
            break;
        }
        case 1:
        case 2:
        {
            const uint32_t count = publishable(script.u16());
            if (count == 0)
                break;
            if (newRun || sequence.runs.empty())
            {
                sequence.runs.emplace_back(sequence.count + 1, sendersRate);
                recorderSawRate = false;
            }
            newRun = false;
            for (uint32_t i = 0; i < count; ++i)
                block[i] = static_cast<float>(sequence.count + 1 + i);
            sequence.count += count;
            publish(region, block.data(), count, sendersRate, 0x5EDu);
            break;
        }
        default:
            ourMove(script.byte() % 7);
            break;
        }
    }

    uint32_t publishable(uint16_t wanted)
    {
        // Asked for up to 65535: everything from maxBlock on is a block longer than the ring, so such
        // blocks come up often.
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(
            std::min<uint32_t>(wanted, maxBlock), maxPublished - std::min(published, maxPublished)));
        published += count;
        return count;
    }

    void ourMove(int which)
    {
        switch (which)
        {
        case 0:
            readStep(script.u16());
            break;
        case 1:
            recordStep();
            break;
        case 2:
            // A whole round, as Reception takes one when nothing comes between.
            do
                recordStep();
            while (phase != 0);
            break;
        case 3:
        case 4:
            processStep(script.u16() % (maxPeriod + 1));
            break;
        case 5:
            // The observing thread notes arrivals somewhere within the period being played.
            player.observe((frame + script.u16() % (maxPeriod + 1)) / 48000.0);
            break;
        default:
            if (maintains < maxMaintains)
            {
                ++maintains;
                player.maintain();
            }
            break;
        }
    }

    void readStep(uint32_t capacity)
    {
        // Exactly `capacity` floats, so that the address sanitizer sees a sample past the end.
        const std::unique_ptr<float[]> out(new float[capacity]);
        const auto arrival = reader.read(out.get(), capacity);
        require(arrival.read <= capacity, "a read hands over no more than its capacity");
        if (wellBehaved)
            readerOrder.check(arrival, out.get());
    }

    void processStep(uint32_t count)
    {
        if (played >= maxPlayed)
            return;
        played += count;
        // NaN to start with: a sample that process leaves unwritten fails the finiteness check.
        const std::unique_ptr<float[]> out(new float[count]);
        std::fill_n(out.get(), count, std::numeric_limits<float>::quiet_NaN());
        // Every other period with the server's clock, as JACK gives it, the rest without.
        if ((count & 1) != 0)
            player.process(out.get(), count, TonquillBus::jack::Player::CycleTime{frame / 48000.0});
        else
            player.process(out.get(), count);
        frame += count;

        for (uint32_t i = 0; i < count; ++i)
            require(std::isfinite(out[i]), "jack-out plays only finite samples");
        const double inUse = player.rateInUse();
        require(inUse == 0.0 || VoiceBus::isAudioRate(inUse), "resampled only from an audio rate");
    }

    /** One third of Reception's round: the rate, then the poll, then the rate again and the write. */
    void recordStep()
    {
        if (recordingEnded)
            return;
        if (phase == 0)
        {
            roundSamples.clear();
            rateBefore = listener.sampleRate();
            recorderSawRate = true;
            phase = 1;
            return;
        }
        if (phase == 1)
        {
            const auto arrival = listener.poll(roundSamples);
            require(arrival.read == roundSamples.size(), "a poll appends what it reports");
            if (wellBehaved)
                listenerOrder.check(arrival, roundSamples.data());
            // Reception stops at a lost layout, before writing anything more.
            recordingEnded = arrival.layoutLost;
            phase = recordingEnded ? 0 : 2;
            return;
        }
        phase = 0;
        const double rateAfter = listener.sampleRate();
        recorderSawRate = true;
        const int64_t before = recorder.samplesWritten();
        const auto result = recorder.write(roundSamples, rateBefore, rateAfter);
        const int64_t added = recorder.samplesWritten() - before;
        require(added >= 0 && added <= static_cast<int64_t>(roundSamples.size()),
                "a write adds at most the samples it is given");
        require(result != TonquillBus::receive::Recorder::Result::failed, "writing the scratch file works");
        if (result == TonquillBus::receive::Recorder::Result::rateChanged)
        {
            require(added == 0, "samples refused for their rate are not written");
            writtenWhenRefused = recorder.samplesWritten();
        }
        accepted.insert(accepted.end(), roundSamples.begin(), roundSamples.begin() + added);
        // Like Reception, the recording ends with the first result other than going.
        recordingEnded = result != TonquillBus::receive::Recorder::Result::going;
    }

    void checkRecording()
    {
        require(recorder.finish(listener.sampleRate()), "the recording is finished");
        const auto file = readFile(recorder.path());
        const auto header = parseWav(file);
        require(header.samples == static_cast<uint64_t>(recorder.samplesWritten()),
                "the header covers the samples written");
        require(header.samples == accepted.size() &&
                    (accepted.empty() ||
                     std::memcmp(file.data() + header.dataOffset, accepted.data(), accepted.size() * 4) == 0),
                "the file holds the accepted samples, bit for bit");
        if (writtenWhenRefused)
            require(recorder.samplesWritten() == *writtenWhenRefused,
                    "nothing is written after a rate change");
        if (limit && recorder.rate() > 0.0)
            require(recorder.samplesWritten() <= std::max<int64_t>(1, std::llround(*limit * recorder.rate())),
                    "a recording of given length stops there");

        if (!wellBehaved)
            return;
        float last = 0.0f;
        for (const float sample : accepted)
        {
            require(sequence.isSample(sample) && sample > last, "the file holds the bus's samples in order");
            last = sample;
            const double sentAt = sequence.rateOf(sample);
            if (sentAt != recorder.rate())
                std::fprintf(stderr, "sample %.0f was published at %g Hz into a file at %g Hz\n",
                             static_cast<double>(sample), sentAt, recorder.rate());
            require(sentAt == recorder.rate(), "every sample was published at the file's rate");
        }
        if (!accepted.empty())
            require(static_cast<double>(header.rate) == std::round(recorder.rate()),
                    "the header states that rate");
    }

    Script& script;
    const bool wellBehaved;
    Region& region;
    double sendersRate;
    bool newRun = false;
    bool recorderSawRate = true; // the recorder read the header since a block at a new rate came
    Sequence sequence;
    uint64_t published = 0;

    const std::optional<double> limit;
    TonquillBus::receive::Recorder recorder;
    VoiceBus::Receiver listener;
    VoiceBus::Receiver reader;
    TonquillBus::jack::Player player;
    std::vector<float> block;

    int phase = 0;
    double rateBefore = 0.0;
    std::vector<float> roundSamples;
    bool recordingEnded = false;
    std::vector<float> accepted;
    std::optional<int64_t> writtenWhenRefused;

    InOrder readerOrder, listenerOrder;
    uint64_t played = 0;
    double frame = 0.0; // the server's clock, in output samples
    int maintains = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Script script{data, size};
    const bool wellBehaved = (script.byte() & 1) != 0;
    Session(script, wellBehaved).run();
    return 0;
}
