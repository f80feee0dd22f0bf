// jack_soak: `tonquill-bus jack-out` played for MINUTES (default 60) on a JACK server of its own while
// the server and the sender do everything they do to it, one event every 20 s in turn: new buffer
// sizes, freewheeling, xruns, a sender that jumps ahead and a sender's clock that changes its drift.
// The sender is a thread of this program on a clock of its own (CLOCK_MONOTONIC, off by a ppm it
// sets), publishing a 1 kHz sine on a private bus; a JACK client here records what jack-out plays
// into a ring that the main thread analyses as it comes, so an hour takes no more memory than a
// minute. It tells what a user would hear: breaks in the sine and silences, each inside an event's
// own window (its re-prime or fade) or outside, jack-out's counters, the distance it held and the
// drift it found against the drift made, measured against the server's frames.
//
// Usage: jack_soak [MINUTES] [--seconds SECONDS] [--latency MS] [--status-log FILE]
// Exit code 0: no break or silence outside the events' windows and jack-out never died; 1 otherwise.

#include "JackOutStatus.h"
#include "SoakAnalysis.h"
#include "support/BusToolHarness.h"
#include "support/JackTestServer.h"
#include "support/TestEnvironment.h"
#include "tools/cli/ExitCodes.h"
#include "voicebus/Endpoint.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <jack/jack.h>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Tool = ::TonquillBus::cli; // tonquill-bus's exit codes

using BusToolHarness::ToolProcess;

namespace
{
constexpr double serverRate = 48000.0;
constexpr double toneHz = 1000.0;
constexpr uint32_t senderBlock = 512;
constexpr int soakBus = 0; // A
constexpr const char* recorderName = "soak-ears";
constexpr const char* playerPort = "tonquill-out-A:out";
// An event's own effect on the sound (a re-prime, a fade, the loop taking up a new drift, the
// distance taken anew after xruns: a hold, a baseline taken again three seconds on, a low-pass that
// settles after it) is over this long after the event: the window in which breaks and silences are
// the event's.
constexpr double windowTailSeconds = 8.0;
// What the soak only sees happen shows in jack-out at once when it is the sender's thread held up:
// its window is short, so that it hides no more than it must. A server that stalled or missed
// periods has jack-out take the distance anew, as after the xruns the soak makes, and gets as long.
constexpr double seenTailSeconds = 2.0;
// The pitch heard this far from the drift made (1.7 cents) is noted.
constexpr double pitchOffPpm = 1000.0;
constexpr double firstEventAt = 25.0; // jack-out settled on the sender first
constexpr double eventEvery = 20.0;
// jack-out prints its status once a second to a file: a line tells of the second before it was read.
constexpr double statusLagSeconds = 2.0;
constexpr double statusSilentLimit = 30.0; // no status line for this long: jack-out hangs
// The server's frame clock read once a second wobbles by tens of microseconds: losing more than this
// against CLOCK_MONOTONIC is a stall.
constexpr double serverStallMs = 1.0;

volatile std::sig_atomic_t stopSignal = 0;

double monotonicSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1.0e-9;
}

std::string clockText(double seconds)
{
    const auto whole = static_cast<long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%04.1f", whole / 3600, whole / 60 % 60,
                  seconds - static_cast<double>(whole / 60 * 60));
    return text;
}

//==============================================================================
/** What the recorder heard, handed from JACK's thread to the main thread without a lock. When the
    main thread falls so far behind that a period does not fit, the period is dropped and a NaN marks
    the place, so that the analysis never takes the gap for jack-out's. */
class SampleRing
{
public:
    explicit SampleRing(std::size_t capacityPowerOfTwo)
        : buffer(capacityPowerOfTwo), mask(capacityPowerOfTwo - 1)
    {
    }

    /** JACK's thread. */
    void push(const float* samples, uint32_t count) noexcept
    {
        uint64_t at = written.load(std::memory_order_relaxed);
        const uint64_t free = buffer.size() - (at - taken.load(std::memory_order_acquire));
        if (free < count + 1u)
        {
            gapPending = true;
            dropped.fetch_add(count, std::memory_order_relaxed);
            return;
        }
        if (gapPending)
            buffer[at++ & mask] = std::numeric_limits<float>::quiet_NaN();
        gapPending = false;
        for (uint32_t i = 0; i < count; ++i)
            buffer[(at + i) & mask] = samples[i];
        written.store(at + count, std::memory_order_release);
    }

    /** The index the next sample recorded will have. */
    uint64_t writtenSoFar() const noexcept { return written.load(std::memory_order_acquire); }
    uint64_t droppedSamples() const noexcept { return dropped.load(std::memory_order_relaxed); }

    /** The main thread: hands up to `most` waiting samples to consume(pointer, count). */
    template <typename Consume>
    void drain(std::size_t most, Consume&& consume)
    {
        const uint64_t end = written.load(std::memory_order_acquire);
        uint64_t from = taken.load(std::memory_order_relaxed);
        while (from < end && most > 0)
        {
            const std::size_t start = from & mask;
            const std::size_t count =
                std::min({static_cast<std::size_t>(end - from), buffer.size() - start, most});
            consume(buffer.data() + start, count);
            from += count;
            most -= count;
        }
        taken.store(from, std::memory_order_release);
    }

private:
    std::vector<float> buffer;
    const std::size_t mask;
    std::atomic<uint64_t> written{0}, taken{0}, dropped{0};
    bool gapPending = false; // JACK's thread only
};

//==============================================================================
/** A JACK client of this program, closed on destruction unless the server went away under it
    (libjack may then wait for good). */
class OwnClient
{
public:
    explicit OwnClient(const char* name)
    {
        jack_status_t status{};
        handle = jack_client_open(name, JackNoStartServer, &status);
        if (handle != nullptr)
            jack_on_shutdown(
                handle, [](void* arg) { static_cast<OwnClient*>(arg)->gone = true; }, this);
    }
    ~OwnClient()
    {
        if (handle != nullptr && !gone.load())
        {
            jack_deactivate(handle);
            jack_client_close(handle);
        }
    }
    OwnClient(const OwnClient&) = delete;
    OwnClient& operator=(const OwnClient&) = delete;

    jack_client_t* handle = nullptr;
    std::atomic<bool> gone{false};
};

/** Records what jack-out plays into the ring, and tells the server's xruns and freewheeling. */
class Recorder
{
public:
    explicit Recorder(SampleRing& into) : ring(into)
    {
        if (client.handle == nullptr)
            return;
        input = jack_port_register(client.handle, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client.handle, process, this);
        jack_set_xrun_callback(client.handle, countXrun, this);
        jack_set_freewheel_callback(client.handle, freewheelChanged, this);
        ready = input != nullptr && jack_activate(client.handle) == 0;
    }

    bool opened() const { return ready; }
    bool connected() const { return jack_port_connected(input) > 0; }
    jack_client_t* handle() const { return client.handle; }
    static std::string portName() { return std::string(recorderName) + ":in"; }

    uint64_t xruns() const { return xrunCount.load(); }
    bool freewheeling() const { return freewheelOn.load(); }
    jack_nframes_t period() const { return jack_get_buffer_size(client.handle); }
    /** The server's frame clock now, as JACK estimates it between periods. */
    jack_nframes_t frameTime() const { return jack_frame_time(client.handle); }

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<Recorder*>(arg);
        self.ring.push(static_cast<const float*>(jack_port_get_buffer(self.input, frames)), frames);
        return 0;
    }
    static int countXrun(void* arg)
    {
        static_cast<Recorder*>(arg)->xrunCount.fetch_add(1);
        return 0;
    }
    static void freewheelChanged(int starting, void* arg)
    {
        static_cast<Recorder*>(arg)->freewheelOn = starting != 0;
    }

    SampleRing& ring;
    OwnClient client{recorderName};
    jack_port_t* input = nullptr;
    bool ready = false;
    std::atomic<uint64_t> xrunCount{0};
    std::atomic<bool> freewheelOn{false};
};

/** A client that, on request, holds the cycle up for three periods, as an overloaded plug-in does:
    the server misses periods. Its busy wait is the point of it. */
class Staller
{
public:
    Staller()
    {
        if (client.handle != nullptr)
            ready = jack_set_process_callback(client.handle, process, this) == 0 &&
                    jack_activate(client.handle) == 0;
    }

    bool opened() const { return ready; }
    void stallOnce() { wanted.fetch_add(1); }
    bool stalling() const { return wanted.load() > 0; }

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<Staller*>(arg);
        if (self.wanted.load(std::memory_order_relaxed) == 0)
            return 0;
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::microseconds(static_cast<long>(3.0e6 * frames / serverRate));
        while (std::chrono::steady_clock::now() < until)
        {
        }
        self.wanted.fetch_sub(1);
        return 0;
    }

    OwnClient client{"soak-staller"};
    bool ready = false;
    std::atomic<int> wanted{0};
};

//==============================================================================
/** The sender, on a clock of its own: a thread that publishes a 1 kHz sine of amplitude 0.5 in
    blocks of 512 whenever its clock has finished one. Its clock is CLOCK_MONOTONIC run `ppm` fast;
    the main thread retunes it and makes its write position jump. Where the sender is at any moment
    is known exactly (positionAt), which is what the drift made is measured by. */
class PacedSine
{
public:
    explicit PacedSine(int bus)
    {
        endpoint.senderId = 0x50a1;
        endpoint.open(bus);
        pace.since = monotonicSeconds();
        publishPace(pace);
        thread = std::thread([this] { run(); });
        BusToolHarness::scheduleAsSoundCard(thread);
    }
    ~PacedSine()
    {
        stop = true;
        thread.join();
    }
    PacedSine(const PacedSine&) = delete;
    PacedSine& operator=(const PacedSine&) = delete;

    bool opened() const { return endpoint.region != nullptr; }

    /** Main thread: from `now` on, the clock runs `ppm` off CLOCK_MONOTONIC. */
    void setPpm(double ppm, double now)
    {
        pace = Pace{now, positionAt(now), ppm};
        publishPace(pace);
    }
    double ppm() const { return pace.ppm; }

    /** Main thread: samples the sender's clock has counted by `seconds` of CLOCK_MONOTONIC. */
    double positionAt(double seconds) const { return pace.positionAt(seconds); }

    /** How late the latest block came after its clock had finished it, at worst since the last call:
        a sender's thread held up (here by the machine) is no fault of jack-out's. */
    double takeWorstLateness() { return lateness.exchange(0.0); }

    /** Adds `samples` to the bus's write position before the next block. */
    void jumpAhead(uint32_t samples) { jumpBy.store(samples); }
    bool jumpPending() const { return jumpBy.load() != 0; }

private:
    struct Pace
    {
        double since = 0.0, position = 0.0, ppm = 0.0;
        double rate() const { return serverRate * (1.0 + ppm * 1.0e-6); }
        double positionAt(double seconds) const { return position + (seconds - since) * rate(); }
    };

    // The pace passes to the sender's thread by a sequence lock: odd while written.
    void publishPace(const Pace& p)
    {
        const uint32_t s = sequence.load(std::memory_order_relaxed);
        sequence.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        sharedSince.store(p.since, std::memory_order_relaxed);
        sharedPosition.store(p.position, std::memory_order_relaxed);
        sharedPpm.store(p.ppm, std::memory_order_relaxed);
        sequence.store(s + 2, std::memory_order_release);
    }
    Pace sharedPace() const
    {
        for (;;)
        {
            const uint32_t s = sequence.load(std::memory_order_acquire);
            const Pace p{sharedSince.load(std::memory_order_relaxed),
                         sharedPosition.load(std::memory_order_relaxed),
                         sharedPpm.load(std::memory_order_relaxed)};
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((s & 1u) == 0 && sequence.load(std::memory_order_relaxed) == s)
                return p;
        }
    }

    void run()
    {
        std::vector<float> block(senderBlock);
        uint64_t sent = 0;
        while (!stop)
        {
            const Pace p = sharedPace();
            const double now = monotonicSeconds();
            const double due = p.positionAt(now);
            while (static_cast<double>(sent + senderBlock) <= due)
            {
                const double dueAt =
                    p.since + (static_cast<double>(sent + senderBlock) - p.position) / p.rate();
                if (const double late = now - dueAt; late > lateness.load(std::memory_order_relaxed))
                    lateness.store(late, std::memory_order_relaxed);
                for (uint32_t k = 0; k < senderBlock; ++k)
                    block[k] = static_cast<float>(
                        0.5 * std::sin(2.0 * M_PI * toneHz * static_cast<double>(sent + k) / serverRate));
                if (const uint32_t jump = jumpBy.exchange(0); jump != 0)
                    VoiceBus::shared(endpoint.region->writePos).fetch_add(jump);
                endpoint.publish(block.data(), static_cast<int>(senderBlock), serverRate);
                sent += senderBlock;
            }
            // Asleep until the next block is due, and never so long that a retune waits.
            const double next = p.since + (static_cast<double>(sent + senderBlock) - p.position) / p.rate();
            const double wake = std::min(next, monotonicSeconds() + 0.005);
            timespec at{};
            at.tv_sec = static_cast<time_t>(wake);
            at.tv_nsec = static_cast<long>((wake - static_cast<double>(at.tv_sec)) * 1.0e9);
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR)
            {
            }
        }
    }

    VoiceBus::Endpoint endpoint;
    Pace pace; // the main thread's
    std::atomic<uint32_t> sequence{0};
    std::atomic<double> sharedSince{0.0}, sharedPosition{0.0}, sharedPpm{0.0};
    std::atomic<uint32_t> jumpBy{0};
    std::atomic<double> lateness{0.0}; // seconds
    std::atomic<bool> stop{false};
    std::thread thread;
};

//==============================================================================
/** The status lines a tool printed since the last look. */
class StatusFeed
{
public:
    explicit StatusFeed(const ToolProcess& tool) : source(tool) {}

    std::vector<StatusLine> takeNew()
    {
        const std::string text = source.outputSoFar();
        const auto lastEnd = text.rfind('\n');
        if (lastEnd == std::string::npos || lastEnd + 1 <= consumed)
            return {};
        const auto fresh = text.substr(consumed, lastEnd + 1 - consumed);
        consumed = lastEnd + 1;
        return statusLines(fresh);
    }

private:
    const ToolProcess& source;
    std::size_t consumed = 0;
};

//==============================================================================
/** The middle of a series: a second in which the server stalled a little, too little to be seen as a
    stall, or JACK's estimate of its frame clock caught up after one, moves it no more than any other. */
double median(std::vector<double> values)
{
    const auto middle = values.begin() + static_cast<long>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

/** One stretch of the run at one drift asked of the sender: what was made of it, measured against
    the server's frames, and what jack-out said it found. */
struct DriftSegment
{
    double askedPpm = 0.0;
    double startSeconds = 0.0;
    double endSeconds = 0.0;
    std::vector<double> madeEachSecond; // ppm, the sender against the server's frames, for each second
                                        // outside every window

    struct Reading
    {
        double seconds;
        bool resampling;
        double ppm;
    };
    std::vector<Reading> found; // outside every window

    struct Heard
    {
        double seconds;
        double ppm;
    };
    std::vector<Heard> heard; // the pitch of each clean second outside every window

    std::optional<double> madePpm() const
    {
        if (madeEachSecond.size() < 5)
            return std::nullopt;
        return median(madeEachSecond);
    }

    /** What jack-out said in the segment's second half, where it has had time to settle, and the
        pitch it played there. */
    struct Found
    {
        Soak::Spread drift; // lines that showed a drift
        std::size_t bitForBit = 0;
        std::vector<double> heard;
    };
    Found settled() const
    {
        Found result;
        const double from = startSeconds + (endSeconds - startSeconds) / 2.0;
        for (const auto& r : found)
        {
            if (r.seconds < from)
                continue;
            if (r.resampling)
                result.drift.add(r.ppm);
            else
                ++result.bitForBit;
        }
        for (const auto& h : heard)
            if (h.seconds >= from)
                result.heard.push_back(h.ppm);
        return result;
    }
};

/** The distance jack-out holds while one period is in force, from its status lines outside every
    window. A new period sets it anew: each reading is held against the set of its stretch, the first
    reading after the period took effect. */
struct DistanceRecord
{
    Soak::Spread setMs; // where each stretch at this period was set
    Soak::Spread offMs; // readings less the set of their stretch
    double worstOff = 0.0, worstAt = 0.0;
    std::string worstAfter;
};

/** What one kind of event did inside its windows: one the soak made, or one it saw happen (the
    server stalling or missing periods, the sender's thread held up: a busy machine's doing). */
struct EventKindRecord
{
    bool seen = false;
    int windows = 0;
    int departures = 0, silences = 0;
    double longestSilenceMs = 0.0;
    uint64_t underruns = 0, skipped = 0, lost = 0;
    double worstMs = 0.0; // seen: the time the server lost, or how late the sender was, at worst
};

struct Options
{
    double seconds = 3600.0;
    std::optional<std::string> latencyMs;
    std::optional<std::string> statusLog;
};

struct ScheduledEvent
{
    const char* kind; // how the per-kind table groups them
    std::string name;
    std::function<void()> make;
};

//==============================================================================
class SoakRun
{
public:
    explicit SoakRun(const Options& options) : settings(options) {}

    int run()
    {
        if (!setUp())
            return 1;
        const auto schedule = events();
        std::size_t next = 0;
        double nextAt = firstEventAt;
        while (!mustStop() && now() < settings.seconds)
        {
            if (now() >= nextAt)
            {
                make(schedule[next]);
                next = (next + 1) % schedule.size();
                nextAt = std::max(nextAt + eventEvery, now());
            }
            else
                rest();
        }
        return finish();
    }

private:
    struct PaceMark
    {
        double seconds = 0.0;
        jack_nframes_t frames = 0;
        double senderPosition = 0.0;
        uint64_t sample = 0; // where the recording was
        uint64_t xruns = 0;
    };
    struct Closing
    {
        std::size_t id;
        double at;
    };
    struct SeenLine
    {
        StatusLine line;
        double seconds;
        jack_nframes_t period; // in force when it was read
        int stretch;           // periodStretch then
    };

    double now() const { return monotonicSeconds() - startedAt; }
    bool mustStop() const { return stopSignal != 0 || died; }

    bool setUp()
    {
        BusToolHarness::clearBuses();
        server = std::make_unique<JackServer>(JackServer::Scheduling::realtimeWhereAllowed);
        if (!server->running())
            return setUpFailed("jackd did not start:\n" + server->log());
        recorder = std::make_unique<Recorder>(ring);
        staller = std::make_unique<Staller>();
        if (!recorder->opened() || !staller->opened())
            return setUpFailed("this program's JACK clients could not join the server");
        sender = std::make_unique<PacedSine>(soakBus);
        if (!sender->opened())
            return setUpFailed("the sender could not open bus A");
        if (!BusToolHarness::waitUntil([] { return BusToolHarness::objectExists(soakBus); }))
            return setUpFailed("bus A's region never appeared");

        std::vector<std::string> args{"jack-out", "A", "--connect", Recorder::portName()};
        if (settings.latencyMs)
            args.insert(args.end(), {"--latency", *settings.latencyMs});
        tool = std::make_unique<ToolProcess>(args);
        status = std::make_unique<StatusFeed>(*tool);
        if (!BusToolHarness::waitUntil([&] { return recorder->connected(); }))
        {
            const auto result = tool->finish();
            return setUpFailed("jack-out never connected to " + Recorder::portName() + " (exit code " +
                               std::to_string(result.exitCode) + "): " + result.err);
        }
        startedAt = monotonicSeconds();
        startUpWindow = openWindow("start-up", "start-up", 0.0, 0, false);
        drifts.push_back(segmentFrom(0.0, 0.0));
        paceMark = PaceMark{0.0, recorder->frameTime(), sender->positionAt(startedAt), 0, recorder->xruns()};
        std::printf("jack_soak: %s of `tonquill-bus jack-out A` on JACK server %s (dummy backend, %.0f Hz, "
                    "periods of %u, %s); the sender runs on CLOCK_MONOTONIC in blocks of %u; one event every "
                    "%.0f s from %.0f s on, each with a window to %.0f s after it\n",
                    clockText(settings.seconds).c_str(), server->name.c_str(), serverRate, recorder->period(),
                    server->realtime() ? "real-time" : "not real-time (this process may not use SCHED_FIFO)",
                    senderBlock, eventEvery, firstEventAt, windowTailSeconds);
        std::fflush(stdout);
        return true;
    }

    bool setUpFailed(const std::string& why)
    {
        std::printf("jack_soak: FAILED before the run: %s\n", why.c_str());
        return false;
    }

    // The events in turn: the period goes 256 -> 1024 -> 256 -> 128 -> 256, the sender's drift 0 ->
    // +300 -> -500 -> 0 ppm, and the server's own events come in between, so that a short run (two
    // and a half minutes) already sees a new period, a drift, xruns, a jump and freewheeling.
    std::vector<ScheduledEvent> events()
    {
        const auto period = [this](jack_nframes_t frames)
        {
            return ScheduledEvent{"period", "period " + std::to_string(frames),
                                  [this, frames]
                                  {
                                      jack_set_buffer_size(recorder->handle(), frames);
                                      waitFor([&] { return recorder->period() == frames; });
                                      ++periodStretch;
                                  }};
        };
        const auto drift = [this](double ppm)
        {
            char name[32];
            std::snprintf(name, sizeof name, "drift %+.0f ppm", ppm);
            return ScheduledEvent{"drift", name, [this, ppm] { retune(ppm); }};
        };
        const ScheduledEvent xruns{"xruns", "xruns",
                                   [this]
                                   {
                                       for (int i = 0; i < 5 && !mustStop(); ++i)
                                       {
                                           staller->stallOnce();
                                           waitFor([&] { return !staller->stalling(); });
                                           runFor(0.5);
                                       }
                                   }};
        const ScheduledEvent jump{"jump", "jump +1000000",
                                  [this]
                                  {
                                      sender->jumpAhead(1000000);
                                      waitFor([&] { return !sender->jumpPending(); });
                                  }};
        const ScheduledEvent freewheel{"freewheel", "freewheel 3 s",
                                       [this]
                                       {
                                           jack_set_freewheel(recorder->handle(), 1);
                                           runFor(3.0);
                                           jack_set_freewheel(recorder->handle(), 0);
                                           waitFor([&] { return !recorder->freewheeling(); });
                                       }};
        return {period(1024), drift(300.0), period(256),   xruns,       jump,
                freewheel,    period(128),  drift(-500.0), period(256), drift(0.0)};
    }

    void make(const ScheduledEvent& event)
    {
        const uint64_t xrunsBefore = recorder->xruns();
        const double startSeconds = now();
        const std::size_t id = openWindow(event.kind, event.name, startSeconds, ring.writtenSoFar(), true);
        event.make();
        const double endedAt = now();
        madeSpans.emplace_back(startSeconds, endedAt);
        closing.push_back({id, endedAt + windowTailSeconds});
        std::string line = "[" + clockText(startSeconds) + "] " + event.name;
        line += " (" + formatted("%.1f", endedAt - startSeconds) + " s)";
        if (recorder->xruns() > xrunsBefore)
            line += ": the server reported " + std::to_string(recorder->xruns() - xrunsBefore) + " xruns";
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    static DriftSegment segmentFrom(double ppm, double seconds)
    {
        DriftSegment segment;
        segment.askedPpm = ppm;
        segment.startSeconds = seconds;
        return segment;
    }

    void retune(double ppm)
    {
        const double at = monotonicSeconds();
        sender->setPpm(ppm, at);
        drifts.back().endSeconds = at - startedAt;
        drifts.push_back(segmentFrom(ppm, at - startedAt));
    }

    //==========================================================================
    // Windows: the soak's own events', and those of what it saw happen.

    std::size_t openWindow(const std::string& kind, const std::string& name, double seconds, uint64_t sample,
                           bool made)
    {
        const std::size_t id = eventLog.open(name, seconds, sample);
        entryKind.push_back(kind);
        entryMade.push_back(made);
        auto& record = kinds[kind];
        record.seen = !made && id != startUpWindow;
        record.windows++;
        if (made)
            ++eventsMade;
        return id;
    }

    /** Whether an event the soak made was under way between `from` and `to`, or had ended less than a
        second before: what the server's clock does then is the event's. In the tail of its window,
        where jack-out settles, the server's clock is its own again, and what it does there is seen. */
    bool madeEventOverlaps(double from, double to) const
    {
        for (const auto& [start, end] : madeSpans)
            if (start <= to && from < end + 1.0)
                return true;
        return false;
    }

    /** Something that happened since the last mark and that the soak did not make: a window from that
        mark on, or the one still open for the same kind stretched. */
    void seen(const std::string& kind, const std::string& name, double amountMs)
    {
        auto& record = kinds[kind];
        record.worstMs = std::max(record.worstMs, amountMs);
        const double until = now() + (kind == "sender late" ? seenTailSeconds : windowTailSeconds);
        if (const auto open = openSeen.find(kind); open != openSeen.end())
            for (auto& c : closing)
                if (c.id == open->second)
                {
                    c.at = until;
                    return;
                }
        const std::size_t id = openWindow(kind, name, paceMark.seconds, paceMark.sample, false);
        openSeen[kind] = id;
        closing.push_back({id, until});
        std::printf("[%s] seen: %s\n", clockText(paceMark.seconds).c_str(), name.c_str());
        std::fflush(stdout);
    }

    //==========================================================================
    // The main thread's turn, between and during events.

    void rest()
    {
        turn();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    /** Turns until `seconds` more of the run have passed, or the run must stop. */
    void runFor(double seconds)
    {
        const double until = now() + seconds;
        while (!mustStop() && now() < until)
            rest();
    }

    void waitFor(const std::function<bool()>& condition)
    {
        while (!mustStop() && !condition())
            rest();
    }

    void turn()
    {
        analyse();
        const double t = now();
        for (auto it = closing.begin(); it != closing.end();)
            if (t >= it->at)
            {
                eventLog.close(it->id, t, ring.writtenSoFar());
                it = closing.erase(it);
            }
            else
                ++it;
        if (t >= nextStatusAt)
        {
            nextStatusAt = t + 0.5;
            readStatus(t);
        }
        if (t >= nextPaceAt)
        {
            nextPaceAt = t + 1.0;
            markPace();
        }
        watchTool(t);
        if (t >= nextProgressAt)
        {
            if (nextProgressAt > 0.0)
                progress();
            nextProgressAt += 60.0;
        }
    }

    void analyse()
    {
        // Bounded, so that a flood of freewheeled periods never holds the turn up for long.
        ring.drain(1u << 20, [&](const float* samples, std::size_t count) { watch.feed(samples, count); });
        for (const auto& incident : watch.takeFinished())
            pendingIncidents.push_back(incident);
        for (const auto& pitch : watch.takePitches())
            pendingPitches.push_back(pitch);
    }

    /** Once a second: the server's frames and the sender's position against CLOCK_MONOTONIC, for the
        drift made; what happened that the soak did not make; and where the recording is. What was
        heard and shown up to here is judged only now, once every window that may hold it is open. */
    void markPace()
    {
        const double at = monotonicSeconds();
        const PaceMark mark{at - startedAt, recorder->frameTime(), sender->positionAt(at),
                            ring.writtenSoFar(), recorder->xruns()};
        sampleMarks.emplace_back(mark.sample, mark.seconds);
        // 32-bit frame count: the difference wraps correctly.
        const double frames = static_cast<double>(static_cast<jack_nframes_t>(mark.frames - paceMark.frames));
        const double elapsed = mark.seconds - paceMark.seconds;
        if (!madeEventOverlaps(paceMark.seconds, mark.seconds))
        {
            // The dummy backend keeps time by sleeping: on a busy machine a period comes late and its
            // frame clock loses that time for good, without an xrun.
            const double expected = elapsed * serverRate * (1.0 + serverPpm().value_or(0.0) * 1.0e-6);
            if (const double lostMs = (expected - frames) / serverRate * 1000.0; lostMs > serverStallMs)
            {
                seen("server stall", "the server's clock lost " + formatted("%.1f", lostMs) + " ms", lostMs);
                stallLostMs += lostMs;
            }
            if (mark.xruns > paceMark.xruns)
                seen("server xrun", "xruns the soak did not make", 0.0);
        }
        const double periodMs = recorder->period() / serverRate * 1000.0;
        const double lateMs = sender->takeWorstLateness() * 1000.0;
        worstSenderLateMs = std::max(worstSenderLateMs, lateMs);
        if (lateMs > periodMs) // beyond the period jack-out leaves for a sender's thread that runs late
            seen("sender late", "the sender's thread " + formatted("%.1f", lateMs) + " ms late", lateMs);
        if (!eventLog.overlapsSeconds(paceMark.seconds, mark.seconds) && frames > 0.0)
        {
            drifts.back().madeEachSecond.push_back(
                ((mark.senderPosition - paceMark.senderPosition) / frames - 1.0) * 1.0e6);
            serverEachSecond.push_back((frames / (elapsed * serverRate) - 1.0) * 1.0e6);
        }
        paceMark = mark;
        watch.setPitchPpm(drifts.back().madePpm().value_or(sender->ppm() - serverPpm().value_or(0.0)));
        judgeUpTo(mark.sample, mark.seconds);
    }

    /** The server's frame clock against CLOCK_MONOTONIC, in ppm. */
    std::optional<double> serverPpm() const
    {
        if (serverEachSecond.size() < 5)
            return std::nullopt;
        return median(serverEachSecond);
    }

    void judgeUpTo(uint64_t sample, double seconds)
    {
        std::sort(pendingIncidents.begin(), pendingIncidents.end(),
                  [](const Soak::Incident& a, const Soak::Incident& b) { return a.at < b.at; });
        std::size_t judged = 0;
        for (; judged < pendingIncidents.size() && pendingIncidents[judged].at < sample; ++judged)
            classify(pendingIncidents[judged]);
        pendingIncidents.erase(pendingIncidents.begin(),
                               pendingIncidents.begin() + static_cast<long>(judged));

        std::size_t heard = 0;
        for (; heard < pendingPitches.size() &&
               pendingPitches[heard].at + pendingPitches[heard].length <= sample;
             ++heard)
            hear(pendingPitches[heard]);
        pendingPitches.erase(pendingPitches.begin(), pendingPitches.begin() + static_cast<long>(heard));

        std::size_t taken = 0;
        for (; taken < pendingLines.size() && pendingLines[taken].seconds <= seconds; ++taken)
            takeStatus(pendingLines[taken]);
        pendingLines.erase(pendingLines.begin(), pendingLines.begin() + static_cast<long>(taken));
    }

    void classify(const Soak::Incident& incident)
    {
        using Kind = Soak::Incident::Kind;
        const bool inside = eventLog.containsSample(incident.at);
        const double ms = static_cast<double>(incident.length) / serverRate * 1000.0;
        if (incident.kind == Kind::departure)
            ++(inside ? breaksInside : breaksOutside);
        else if (incident.kind == Kind::silence)
            ++(inside ? silencesInside : silencesOutside);
        else
            ++(inside ? gapsInside : gapsOutside);
        const auto* preceding = eventLog.precedingSample(incident.at);
        if (const auto* window = eventLog.holding(incident.at))
        {
            auto& kind = kindOf(*window);
            if (incident.kind == Kind::departure)
                kind.departures++;
            if (incident.kind == Kind::silence)
            {
                kind.silences++;
                kind.longestSilenceMs = std::max(kind.longestSilenceMs, ms);
            }
            return;
        }
        std::string what;
        if (incident.kind == Kind::departure)
            what =
                "a break of " + formatted("%.1f", ms) + " ms, residual " + formatted("%.3g", incident.worst);
        else if (incident.kind == Kind::silence)
            what = "a silence of " + formatted("%.1f", ms) + " ms";
        else
            what = "the recorder lost samples (it fell behind)";
        note(sampleTime(incident.at), what + " at sample " + std::to_string(incident.at), preceding);
    }

    /** The pitch of a clean second, held against the drift made where no window covers it. */
    void hear(const Soak::Pitch& pitch)
    {
        if (eventLog.overlapsSamples(pitch.at, pitch.at + pitch.length))
        {
            offPitch = false;
            return;
        }
        const double seconds = sampleTime(pitch.at);
        auto& segment = segmentAt(seconds);
        segment.heard.push_back({seconds, pitch.ppm});
        const double made = segment.madePpm().value_or(segment.askedPpm - serverPpm().value_or(0.0));
        const bool off = std::abs(pitch.ppm - made) > pitchOffPpm;
        if (off)
        {
            ++offPitchSeconds;
            if (std::abs(pitch.ppm - made) > std::abs(worstPitchOff))
            {
                worstPitchOff = pitch.ppm - made;
                worstPitchAt = seconds;
            }
            if (!offPitch)
                note(seconds,
                     "jack-out plays " + formatted("%+.0f ppm", pitch.ppm) +
                         " off pitch, the drift made is " + formatted("%+.1f ppm", made),
                     eventLog.precedingSample(pitch.at));
        }
        offPitch = off;
    }

    DriftSegment& segmentAt(double seconds)
    {
        for (auto it = drifts.rbegin(); it != drifts.rend(); ++it)
            if (it->startSeconds <= seconds)
                return *it;
        return drifts.front();
    }

    /** Something outside every window, said at once with what came before it. */
    void note(double seconds, const std::string& what, const Soak::EventLog::Entry* preceding)
    {
        std::string line = "[" + clockText(seconds) + "] OUTSIDE the windows: " + what + "; last event: ";
        line += preceding != nullptr ? preceding->name + " at " + clockText(preceding->startSeconds) : "none";
        line += "; status: " + shownStatus.text;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        if (outsideNotes.size() < 40)
            outsideNotes.push_back(line);
    }

    EventKindRecord& kindOf(const Soak::EventLog::Entry& entry)
    {
        return kinds[entryKind[static_cast<std::size_t>(&entry - eventLog.entries().data())]];
    }

    /** Seconds of the run at which sample `index` was recorded, to the second. */
    double sampleTime(uint64_t index) const
    {
        for (auto it = sampleMarks.rbegin(); it != sampleMarks.rend(); ++it)
            if (it->first <= index)
                return it->second;
        return 0.0;
    }

    void readStatus(double t)
    {
        for (const auto& line : status->takeNew())
        {
            pendingLines.push_back({line, t, recorder->period(), periodStretch});
            shownStatus = line;
            lastStatusAt = t;
        }
        if (lastStatusAt > 0.0 && t - lastStatusAt > statusSilentLimit && !died)
        {
            died = true;
            deathNote = "jack-out printed no status line for " + formatted("%.0f", t - lastStatusAt) +
                        " s (last: " + shownStatus.text + ")";
        }
        if (lastStatusAt == 0.0)
            lastStatusAt = t;
    }

    void takeStatus(const SeenLine& seen)
    {
        const StatusLine& line = seen.line;
        const double t = seen.seconds;
        if (line.latencyMs < 0.0 && line.text.find("latency ") != std::string::npos)
        {
            // A distance below zero is never one played: whatever the window, it is noted.
            ++statusAnomalies;
            note(t, "jack-out showed a latency below zero: " + line.text, eventLog.precedingSeconds(t));
        }
        const bool outside = !eventLog.overlapsSeconds(t - statusLagSeconds, t);
        const auto* preceding = eventLog.precedingSeconds(t);
        if (judgedStatus)
        {
            const uint64_t underruns = line.underruns - std::min(line.underruns, judgedStatus->underruns);
            const uint64_t skipped = line.skipped - std::min(line.skipped, judgedStatus->skipped);
            const uint64_t lost = line.lost - std::min(line.lost, judgedStatus->lost);
            if (outside && underruns + skipped + lost > 0)
            {
                countersOutside += underruns + skipped + lost;
                note(t, "jack-out's counters moved: " + line.text, preceding);
            }
            else if (preceding != nullptr)
            {
                auto& kind = kindOf(*preceding);
                kind.underruns += underruns;
                kind.skipped += skipped;
                kind.lost += lost;
            }
        }
        judgedStatus = line;
        if (line.latencyMs < 0.0)
            return;
        if (!firstPlayingAt)
        {
            firstPlayingAt = t;
            closing.push_back({startUpWindow, t + windowTailSeconds});
        }
        if (!outside)
            return;
        drifts.back().found.push_back({t, line.resampling, line.driftPpm});
        auto& distance = distances[seen.period];
        if (!stretchSet || stretchSet->first != seen.stretch)
        {
            stretchSet = std::make_pair(seen.stretch, line.latencyMs);
            distance.setMs.add(line.latencyMs);
        }
        const double off = line.latencyMs - stretchSet->second;
        distance.offMs.add(off);
        if (std::abs(off) > distance.worstOff)
        {
            distance.worstOff = std::abs(off);
            distance.worstAt = t;
            distance.worstAfter = preceding != nullptr ? preceding->name : "none";
        }
    }

    void watchTool(double t)
    {
        if (died || recorder->connected())
            return;
        if (stopSignal != 0)
            return; // Ctrl-C reached jack-out too
        died = true;
        const bool portGone = jack_port_by_name(recorder->handle(), playerPort) == nullptr;
        deathNote = std::string(portGone ? "jack-out died" : "jack-out's port was disconnected") + " at " +
                    clockText(t);
        if (portGone)
        {
            const auto result = tool->finish();
            toolEnded = true;
            toolOutput = result.out;
            deathNote += " with exit code " + std::to_string(result.exitCode) + " (" + result.err + ")";
        }
        deathNote += "; last status: " + shownStatus.text;
        if (const auto* preceding = eventLog.precedingSeconds(t))
            deathNote += "; last event: " + preceding->name + " at " + clockText(preceding->startSeconds);
        std::printf("[%s] %s\n", clockText(t).c_str(), deathNote.c_str());
        std::fflush(stdout);
    }

    void progress()
    {
        const auto made = drifts.back().madePpm();
        std::printf(
            "[%s] %d events made, %zu seen | breaks %d in / %d out | silences %d in / %d out | %s | drift "
            "asked %+.0f, made %s ppm\n",
            clockText(now()).c_str(), eventsMade,
            eventLog.entries().size() - 1 - static_cast<std::size_t>(eventsMade), breaksInside, breaksOutside,
            silencesInside, silencesOutside, shownStatus.text.c_str(), sender->ppm(),
            made ? formatted("%+.1f", *made).c_str() : "(measuring)");
        std::fflush(stdout);
    }

    //==========================================================================
    int finish()
    {
        const bool interrupted = stopSignal != 0;
        const double ranFor = now();
        drifts.back().endSeconds = ranFor;
        // Everything recorded up to here is judged before jack-out is stopped: its stop is no break.
        do
            analyse();
        while (ring.writtenSoFar() > watch.samplesSeen());
        watch.finish();
        analyse();
        readStatus(now());
        markPace();
        judgeUpTo(std::numeric_limits<uint64_t>::max(), std::numeric_limits<double>::infinity());

        if (!toolEnded)
        {
            tool->signal(SIGINT);
            const auto result = tool->finish();
            toolOutput = result.out;
            if (result.exitCode != Tool::success && !died && !interrupted)
            {
                died = true;
                deathNote = "jack-out ended with exit code " + std::to_string(result.exitCode) +
                            " when stopped: " + result.err;
            }
        }
        if (settings.statusLog)
            if (auto* file = std::fopen(settings.statusLog->c_str(), "w"))
            {
                std::fputs(toolOutput.c_str(), file);
                std::fclose(file);
            }
        summarise(ranFor);
        return verdict(interrupted, ranFor);
    }

    int verdict(bool interrupted, double ranFor) const
    {
        std::vector<std::string> reasons;
        if (interrupted)
            reasons.push_back("interrupted after " + clockText(ranFor) + " of " +
                              clockText(settings.seconds));
        if (died)
            reasons.push_back(deathNote);
        if (breaksOutside > 0)
            reasons.push_back(std::to_string(breaksOutside) + " breaks in the sine outside the windows");
        if (silencesOutside > 0)
            reasons.push_back(std::to_string(silencesOutside) + " silences outside the windows");
        if (gapsOutside > 0)
            reasons.push_back("the recorder fell behind outside the windows (" + std::to_string(gapsOutside) +
                              " times): those samples were not checked");
        if (reasons.empty())
        {
            std::printf(
                "jack_soak: PASSED: no break and no silence outside the windows, jack-out ran throughout "
                "and ended cleanly\n");
            return 0;
        }
        std::printf("jack_soak: FAILED:\n");
        for (const auto& reason : reasons)
            std::printf("  - %s\n", reason.c_str());
        return 1;
    }

    void summarise(double ranFor) const
    {
        std::printf("\n== jack_soak: %s of jack-out, %d events made; the server reported %llu xruns; the "
                    "recorder dropped %llu samples\n",
                    clockText(ranFor).c_str(), eventsMade, static_cast<unsigned long long>(recorder->xruns()),
                    static_cast<unsigned long long>(ring.droppedSamples()));
        std::printf("%-28s %8s %8s\n", "", "inside", "outside");
        std::printf("%-28s %8d %8d\n", "breaks in the sine", breaksInside, breaksOutside);
        std::printf("%-28s %8d %8d\n", "silences (> 32 zeros)", silencesInside, silencesOutside);
        std::printf("%-28s %8d %8d\n", "recorder gaps", gapsInside, gapsOutside);
        std::printf(
            "jack-out's counters at the end: underruns %llu  skipped %llu  lost %llu (moved outside the "
            "windows: %llu)\n",
            static_cast<unsigned long long>(judgedStatus ? judgedStatus->underruns : 0),
            static_cast<unsigned long long>(judgedStatus ? judgedStatus->skipped : 0),
            static_cast<unsigned long long>(judgedStatus ? judgedStatus->lost : 0),
            static_cast<unsigned long long>(countersOutside));
        std::printf(
            "the sender's thread was %.2f ms late at worst; the server's clock lost %.1f ms in stalls\n",
            worstSenderLateMs, stallLostMs);
        std::printf("seconds heard more than %.0f ppm off the drift made, outside the windows: %d",
                    pitchOffPpm, offPitchSeconds);
        if (offPitchSeconds > 0)
            std::printf(" (at worst %+.0f ppm, at %s)", worstPitchOff, clockText(worstPitchAt).c_str());
        std::printf("; status lines with a latency below zero: %d\n", statusAnomalies);

        std::printf(
            "\ninside each kind's windows (\"seen\": happened, not made):\n%-19s %7s %7s %9s %9s %10s %8s "
            "%8s %9s\n",
            "event", "windows", "breaks", "silences", "longest", "underruns", "skipped", "lost", "worst");
        for (const auto& [kind, r] : kinds)
            std::printf("%-19s %7d %7d %9d %6.1f ms %10llu %8llu %8llu %s\n",
                        (kind + (r.seen ? " (seen)" : "")).c_str(), r.windows, r.departures, r.silences,
                        r.longestSilenceMs, static_cast<unsigned long long>(r.underruns),
                        static_cast<unsigned long long>(r.skipped), static_cast<unsigned long long>(r.lost),
                        r.seen ? formatted("%6.1f ms", r.worstMs).c_str() : "");

        std::printf(
            "\ndistance held (status \"latency\", outside the windows), per period; each new period sets "
            "it anew:\n%-7s %-15s %-28s %6s  %s\n",
            "period", "set (ms)", "off the set: min max sd (ms)", "lines", "farthest");
        for (const auto& [period, d] : distances)
            std::printf("%-7u %6.2f..%-6.2f %+8.2f %+8.2f %8.3f   %6zu  %.2f ms at %s, after %s\n", period,
                        d.setMs.min(), d.setMs.max(), d.offMs.min(), d.offMs.max(), d.offMs.stddev(),
                        d.offMs.count(), d.worstOff, clockText(d.worstAt).c_str(), d.worstAfter.c_str());

        const auto pace = serverPpm();
        std::printf(
            "\ndrift (the server's frame clock ran %s ppm against CLOCK_MONOTONIC); found: jack-out's status "
            "lines, heard: the pitch it played, both outside the windows in each stretch's second half:\n"
            "%-10s %9s %9s  %-30s %-12s %s\n",
            pace ? formatted("%+.1f", *pace).c_str() : "(not measured)", "from", "asked", "made",
            "found: mean min..max", "heard", "bit for bit (lines)");
        for (const auto& segment : drifts)
        {
            const auto made = segment.madePpm();
            const auto found = segment.settled();
            const std::string foundText = found.drift.count() == 0
                                              ? "-"
                                              : formatted("%+.1f ", found.drift.mean()) +
                                                    formatted("%+.1f..", found.drift.min()) +
                                                    formatted("%+.1f", found.drift.max());
            const std::string heardText = found.heard.empty() ? "-" : formatted("%+.1f", median(found.heard));
            std::printf("%-10s %+9.0f %9s  %-30s %-12s %zu\n", clockText(segment.startSeconds).c_str(),
                        segment.askedPpm, made ? formatted("%+.1f", *made).c_str() : "-", foundText.c_str(),
                        heardText.c_str(), found.bitForBit);
        }
        if (!outsideNotes.empty())
        {
            std::printf("\noutside the windows:\n");
            for (const auto& line : outsideNotes)
                std::printf("  %s\n", line.c_str());
        }
        std::printf("\n");
        std::fflush(stdout);
    }

    static std::string formatted(const char* format, double value)
    {
        char text[48];
        std::snprintf(text, sizeof text, format, value);
        return text;
    }

    //==========================================================================
    const Options settings;
    // Declared in the order they start; they stop in reverse: jack-out, the sender, the clients, the
    // server last, so that it never goes away under a client that is still attached.
    SampleRing ring{1u << 23}; // three minutes of 48 kHz
    std::unique_ptr<JackServer> server;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<Staller> staller;
    std::unique_ptr<PacedSine> sender;
    std::unique_ptr<ToolProcess> tool;
    std::unique_ptr<StatusFeed> status;

    double startedAt = 0.0;
    double nextStatusAt = 0.0, nextPaceAt = 1.0, nextProgressAt = 0.0;

    // The windows.
    Soak::EventLog eventLog;
    std::vector<std::string> entryKind; // per entry of the log
    std::vector<bool> entryMade;
    std::size_t startUpWindow = 0;
    std::vector<Closing> closing;
    std::vector<std::pair<double, double>> madeSpans; // seconds: each made event's start and end
    std::map<std::string, std::size_t> openSeen;      // kind: its latest window
    int eventsMade = 0;

    // The sound, and the status lines, until the windows that may hold them are known.
    Soak::SineWatch watch{Soak::SineWatch::Settings{}};
    std::vector<Soak::Incident> pendingIncidents;
    std::vector<Soak::Pitch> pendingPitches;
    std::vector<SeenLine> pendingLines;
    std::vector<std::pair<uint64_t, double>> sampleMarks; // the recording's index against seconds of the run
    PaceMark paceMark;

    // What was found.
    StatusLine shownStatus{-1.0, false, false, 0.0, 0, 0, 0, "(none yet)"}; // the latest line read
    std::optional<StatusLine> judgedStatus;                                 // the latest line judged
    double lastStatusAt = 0.0;
    std::optional<double> firstPlayingAt;
    int periodStretch = 0;                            // new periods so far
    std::optional<std::pair<int, double>> stretchSet; // the distance as set in that stretch, ms
    int breaksInside = 0, breaksOutside = 0, silencesInside = 0, silencesOutside = 0;
    int gapsInside = 0, gapsOutside = 0;
    uint64_t countersOutside = 0;
    std::vector<std::string> outsideNotes;
    std::map<std::string, EventKindRecord> kinds;
    std::map<jack_nframes_t, DistanceRecord> distances;
    std::vector<DriftSegment> drifts;
    std::vector<double> serverEachSecond; // ppm, the server's frame clock against CLOCK_MONOTONIC
    double worstSenderLateMs = 0.0, stallLostMs = 0.0;
    int offPitchSeconds = 0, statusAnomalies = 0;
    bool offPitch = false; // the latest second heard was
    double worstPitchOff = 0.0, worstPitchAt = 0.0;

    bool died = false, toolEnded = false;
    std::string deathNote, toolOutput;
};

//==============================================================================
bool parseNumber(const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value) && value > 0.0;
}

std::optional<Options> parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        double value = 0.0;
        if (word == "--seconds" && i + 1 < argc && parseNumber(argv[i + 1], value))
            options.seconds = value, ++i;
        else if (word == "--latency" && i + 1 < argc && parseNumber(argv[i + 1], value))
            options.latencyMs = argv[++i];
        else if (word == "--status-log" && i + 1 < argc)
            options.statusLog = argv[++i];
        else if (word[0] != '-' && parseNumber(argv[i], value))
            options.seconds = value * 60.0;
        else
            return std::nullopt;
    }
    return options;
}

void onStopSignal(int)
{
    stopSignal = 1;
}
} // namespace

int main(int argc, char** argv)
{
    const auto options = parseOptions(argc, argv);
    if (!options)
    {
        std::fprintf(stderr,
                     "usage: jack_soak [MINUTES] [--seconds SECONDS] [--latency MS] [--status-log FILE]\n"
                     "  MINUTES: how long jack-out plays (default 60), or --seconds;\n"
                     "  --latency: passed to jack-out (its own default otherwise);\n"
                     "  --status-log: where to keep jack-out's output (its status line once a second)\n");
        return 2;
    }
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    TestEnvironment::enter(argv[0]);
    int code = 1;
    {
        SoakRun soak(*options);
        code = soak.run();
    }
    BusToolHarness::clearBuses();
    TestEnvironment::leave();
    return code;
}
