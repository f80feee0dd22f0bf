// two_clocks: a voice carried between two machines that each run on a sound card's clock of their
// own, through the engine made for that. On machine A (TwoMachines.h) a JACK client publishes a 1 kHz
// sine on A's bus A in its process callback, as a DAW's plug-in does; `tonquill-bus jack-out A` plays
// it into zita-j2n, which sends it over UDP to machine B; there zita-n2j resamples it to B's server
// and `tonquill-bus jack-in A` publishes it on B's bus A. This program reads B's bus as its receiver
// and tells what a listener on B would hear: breaks and silences in the sine once zita-n2j has locked
// on, the level, and the delay from A's bus to B's.
//
// The delay is read off the sine's swell: A's client swells the sine by +-20% over 2 s of
// CLOCK_MONOTONIC, which both machines share, rising through its middle level at every even second.
// The moment B's bus carries such a rise, less the even second it was made at, is the delay from bus
// to bus. A sample's moment on either bus is when its block was published there, less a sample for
// each one after it in the block. `--calibrate` reads A's own bus instead of B's: the delay found
// must be 0 (it was 0.04 ms here).
//
// `--engine netjack2` carries it over NetJACK2 instead: B's server is then driven by A's over the
// network (jack-out A plays into B's port on A's server, jack-in A takes B's capture port), so B has
// no card and no clock of its own, and --card-ppm does not apply.
//
// `--engine rtp` carries it over PipeWire's RTP modules (MachinePipeWire.h): each machine runs a
// PipeWire daemon of its own instead of a JACK server, A's with the RTP sink that sends to B's address
// and announces the stream there by SAP, B's with the RTP source that makes a source of the stream and
// resamples it to B's graph with a loop of its own. The voice, jack-out and jack-in are JACK clients of
// their machine's graph through PipeWire's libjack (pw-jack). B's source takes many seconds to settle
// its loop: the lock waits until it has (Rtp::settled, from the buffer's error and the correction its
// debug log tells every cycle), and the time it took is told. --buffer sets its sess.latency.msec,
// --packet the samples in each RTP packet, --stream-rate the stream's rate; both graphs run on periods
// of 256 unless --period says otherwise (see Options).
//
// The two sound cards: both dummy JACK servers (or PipeWire's dummy drivers) run on the host's clock,
// so B's server runs at 48000 (1 + PPM / 10^6) frames a second, rounded, to play a card that far off
// A's (+1000: 48048). zita-n2j (or RTP's source) then resamples 48000 to B's pace with its own loop,
// as it would between two real cards; B's bus says B's rate. Both paces are measured from the buses (frames
// published a second of CLOCK_MONOTONIC), not taken as asked.
//
// Usage: two_clocks [--engine zita|netjack2|rtp] [--seconds N] [--card-ppm PPM] [--period FRAMES]
//                   [--buffer MS] [--packet FRAMES] [--stream-rate HZ] [--calibrate]
// What breaks where a server missed periods (its log tells of an xrun, PipeWire of a client too slow,
// or a bus's blocks stopped for three periods while this program looked) is the server's, which no path can
// hide: it is counted apart, from a second before to five seconds after, and longer while the engine keeps
// breaking as it re-syncs. The delay may differ after such an event; it must hold within its band between
// them. zita-n2j's loop, thrown by an xrun, walks its buffer back over tens of seconds, the delay with
// it: the event's window stays open until the loop has settled again (ZitaLoop).
//
// Exit code 0: nothing broke after the lock but where a server missed periods, the level is right
// and the delay held within its band; 1 otherwise; 77 where this machine cannot run it (no
// namespaces, or the engine's programs missing: jackd, zita-njbridge, PipeWire and its RTP modules).
//
// The voice is this program itself, started again on machine A as `two_clocks --voice PREFIX FD`
// (under pw-jack for RTP, so that its libjack is PipeWire's): it publishes on the run's own buses and
// tells on FD once its client runs.

#include "MachinePipeWire.h"
#include "NetworkSignal.h"
#include "SoakAnalysis.h"
#include "TwoMachines.h"
#include "support/BusToolHarness.h"
#include "support/TestEnvironment.h"
#include "voicebus/Endpoint.h"
#include "voicebus/Receiver.h"
#include "voicebus/Region.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <jack/jack.h>
#include <limits>
#include <memory>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using Soak::Incident;
using Soak::SineWatch;
using Soak::Spread;

namespace
{
constexpr double rateA = 48000.0;
constexpr double toneHz = 1000.0;
constexpr float level = 0.5f; // -6 dBFS, the swell's middle
constexpr double swellDepth = 0.2;
constexpr double swellSeconds = 2.0;
constexpr int busA = 0;
constexpr const char* udpPort = "41952";
// zita-n2j locks on within seconds; what comes before is its start, not what a listener keeps hearing.
constexpr double lockSeconds = 15.0;
constexpr int notRunnable = 77;

volatile std::sig_atomic_t stopSignal = 0;
void onStopSignal(int)
{
    stopSignal = 1;
}

double monotonicSeconds()
{
    return static_cast<double>(NetworkSignal::nowNs()) * 1.0e-9;
}

struct Options
{
    std::string engine = "zita"; // or "netjack2", "rtp"
    double seconds = 90.0;
    double cardPpm = 1000.0;
    // PipeWire's RTP source reads how full its buffer is at the start of B's cycles, whatever part of
    // one of A's periods has arrived by then: its loop holds the buffer only where that part is small
    // beside the 2 ms it allows its error, so RTP runs on periods of 256 unless told otherwise.
    std::optional<int> periodFrames;
    std::optional<int> bufferMs;      // zita-n2j's --buff (50 unless given), RTP's sess.latency.msec (100)
    std::optional<int> packetSamples; // in an RTP packet: a period's, up to 256, unless given
    int streamRate = 48000;           // of the RTP stream between the graphs
    bool calibrate = false;           // reads A's own bus: the delay found must be 0

    int period() const { return periodFrames.value_or(engine == "rtp" ? 256 : 1024); }
    int buffer() const { return bufferMs.value_or(engine == "rtp" ? 100 : 50); }
    int packet() const { return packetSamples.value_or(std::clamp(period(), 48, 256)); }
};

std::optional<Options> parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--calibrate")
        {
            options.calibrate = true;
            continue;
        }
        if (i + 1 >= argc)
            return std::nullopt;
        if (word == "--engine")
        {
            options.engine = argv[++i];
            if (options.engine != "zita" && options.engine != "netjack2" && options.engine != "rtp")
                return std::nullopt;
            continue;
        }
        char* end = nullptr;
        const double value = std::strtod(argv[++i], &end);
        if (end == argv[i] || *end != '\0' || !std::isfinite(value))
            return std::nullopt;
        if (word == "--seconds" && value > lockSeconds)
            options.seconds = value;
        else if (word == "--card-ppm" && std::abs(value) <= 10000.0)
            options.cardPpm = value;
        else if (word == "--period" && value >= 16.0 && value <= 4096.0)
            options.periodFrames = static_cast<int>(value);
        else if (word == "--buffer" && value >= 0.0 && value <= 1000.0)
            options.bufferMs = static_cast<int>(value);
        else if (word == "--stream-rate" && value >= 8000.0 && value <= 192000.0)
            options.streamRate = static_cast<int>(value);
        else if (word == "--packet" && value >= 48.0 && value <= 480.0) // 1 ms to a packet of 1500 bytes
            options.packetSamples = static_cast<int>(value);
        else
            return std::nullopt;
    }
    return options;
}

//==============================================================================
/** The voice on machine A: a JACK client of A's server (or graph) that publishes the swelling sine on
    A's bus in its process callback, in A's periods and on A's clock, as a plug-in in a DAW does. This
    program started again on the machine in its voice mode, under `launcher` (pw-jack where A runs
    PipeWire), so that the JACK library it loads is the one A's server speaks; it dies with this
    program. */
class SwellingVoice
{
public:
    SwellingVoice(const Machine& machine, const std::vector<std::string>& launcher)
        : logPath(machine.folder + "/voice.log")
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        auto command = launcher;
        command.insert(command.end(),
                       {thisProgram(), "--voice", VoiceBus::namePrefix(), std::to_string(ready[1])});
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0)
        {
            ::close(ready[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL); // kept through exec: the voice dies with this program
            if (::getppid() != parent)
                ::_exit(1);
            const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (!machine.enter())
                ::_exit(1);
            std::vector<char*> argv;
            for (auto& word : command)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            std::perror(argv[0]);
            ::_exit(127);
        }
        ::close(ready[1]);
        char reply = 0;
        started = pid > 0 && ::read(ready[0], &reply, 1) == 1 && reply == 1;
        ::close(ready[0]);
    }

    ~SwellingVoice()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    SwellingVoice(const SwellingVoice&) = delete;
    SwellingVoice& operator=(const SwellingVoice&) = delete;

    std::string log() const { return BusToolHarness::slurp(logPath); }

    /** The voice mode, on the machine: publishes on the bus named with `prefix` from its JACK
        client's process callback, and writes 1 to the descriptor `ready` once that runs. */
    [[noreturn]] static void run(const std::string& prefix, int ready)
    {
        static State state;
        VoiceBus::setNamePrefix(prefix);
        state.endpoint.senderId = 0x7a17a17a17a17a17ull;
        state.endpoint.open(busA);
        state.client = jack_client_open("voice", JackNoStartServer, nullptr);
        const char reply = state.endpoint.region != nullptr && state.client != nullptr &&
                           jack_set_process_callback(state.client, process, &state) == 0 &&
                           jack_activate(state.client) == 0;
        [[maybe_unused]] const auto written = ::write(ready, &reply, 1);
        ::close(ready);
        if (reply == 0)
            ::_exit(1);
        for (;;)
            ::pause();
    }

    bool started = false;

private:
    struct State
    {
        jack_client_t* client = nullptr;
        VoiceBus::Endpoint endpoint;
        double phase = 0.0;
        double jackToMonotonic = 0.0; // seconds
        uint64_t periods = 0;
        std::vector<float> block = std::vector<float>(8192);
    };

    static std::string thisProgram()
    {
        char path[4096];
        const auto length = ::readlink("/proc/self/exe", path, sizeof path - 1);
        return std::string(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    }

    /** The sample at CLOCK_MONOTONIC `seconds`, its sine at `phase`. */
    static float sample(double seconds, double phase)
    {
        const double swell =
            1.0 + swellDepth * std::sin(2.0 * M_PI * std::fmod(seconds, swellSeconds) / swellSeconds);
        return static_cast<float>(level * swell * std::sin(phase));
    }

    static int process(jack_nframes_t frames, void* arg)
    {
        auto& state = *static_cast<State*>(arg);
        frames = std::min<jack_nframes_t>(frames, static_cast<jack_nframes_t>(state.block.size()));
        jack_nframes_t first = 0;
        jack_time_t now = 0, next = 0;
        float periodUsecs = 0.0f;
        // Where the period began and where the next begins, in JACK's microseconds of
        // CLOCK_MONOTONIC: each sample's moment lies between them.
        if (jack_get_cycle_times(state.client, &first, &now, &next, &periodUsecs) != 0 || next <= now)
            return 0;
        // JACK's microseconds are not CLOCK_MONOTONIC's (jackd 1.9.21 here: 0.2 s apart, same
        // pace): the two are read together every period, and the difference, low-passed, puts the
        // period on CLOCK_MONOTONIC.
        timespec monotonic{};
        ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
        const double apart = static_cast<double>(monotonic.tv_sec) +
                             static_cast<double>(monotonic.tv_nsec) * 1.0e-9 -
                             static_cast<double>(jack_get_time()) * 1.0e-6;
        state.jackToMonotonic =
            state.periods++ == 0 ? apart : state.jackToMonotonic + 0.01 * (apart - state.jackToMonotonic);
        const double begin = static_cast<double>(now) * 1.0e-6 + state.jackToMonotonic;
        const double step = static_cast<double>(next - now) * 1.0e-6 / frames;
        const double advance = 2.0 * M_PI * toneHz / rateA;
        for (jack_nframes_t i = 0; i < frames; ++i)
        {
            // Each sample's moment as a reader of the bus sees it: the block is published as the
            // period begins, its last sample then and the others one sample earlier each.
            state.block[i] = sample(begin + (static_cast<double>(i) + 1.0 - frames) * step, state.phase);
            state.phase = std::fmod(state.phase + advance, 2.0 * M_PI);
        }
        state.endpoint.publish(state.block.data(), static_cast<int>(frames), rateA);
        return 0;
    }

    std::string logPath;
    pid_t pid = -1;
};

//==============================================================================
/** A machine's bus, mapped from outside the machine through its holder's root. */
class MappedBus
{
public:
    MappedBus(const Machine& machine, int bus)
        : path(machine.pathInside("/dev/shm" + VoiceBus::objectName(bus)))
    {
    }

    ~MappedBus()
    {
        if (region != nullptr)
            ::munmap(region, VoiceBus::regionSize);
    }

    MappedBus(const MappedBus&) = delete;
    MappedBus& operator=(const MappedBus&) = delete;

    /** The region once it exists with this layout, else null. Mapped for reading and writing: this
        program is the bus's receiver on B. */
    VoiceBus::Region* get()
    {
        if (region == nullptr)
        {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            struct stat file
            {
            };
            if (fd >= 0 && ::fstat(fd, &file) == 0 &&
                file.st_size >= static_cast<off_t>(VoiceBus::regionSize))
            {
                void* mapping =
                    ::mmap(nullptr, VoiceBus::regionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (mapping != MAP_FAILED)
                    region = static_cast<VoiceBus::Region*>(mapping);
            }
            if (fd >= 0)
                ::close(fd);
        }
        return region != nullptr && VoiceBus::shared(region->magic).load() == VoiceBus::layoutMagic ? region
                                                                                                    : nullptr;
    }

private:
    std::string path;
    VoiceBus::Region* region = nullptr;
};

//==============================================================================
/** A bus's pace: the least-squares line through (position, moment seen) of every look that found new
    samples, so frames a second of CLOCK_MONOTONIC; and where a position was published, from the
    earliest any look of the last seconds saw it (a look comes after the publishing, never before). */
class Pace
{
public:
    void seen(double position, double seconds)
    {
        if (n == 0)
            origin = {position, seconds};
        const double x = position - origin.first, y = seconds - origin.second;
        ++n;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        recent.emplace_back(position, seconds);
        while (recent.size() > 2 && recent.back().second - recent.front().second > windowSeconds)
            recent.pop_front();
    }

    /** Seconds a sample lasts, from the fit; 0 until there are enough looks. */
    double secondsPerSample() const
    {
        const double denominator = n * sxx - sx * sx;
        return n >= 20 && denominator > 0.0 ? (n * sxy - sx * sy) / denominator : 0.0;
    }

    double framesPerSecond() const
    {
        const double slope = secondsPerSample();
        return slope > 0.0 ? 1.0 / slope : 0.0;
    }

    /** When `position` was published, in CLOCK_MONOTONIC seconds; nullopt while the pace is unknown. */
    std::optional<double> publishedAt(double position) const
    {
        const double slope = secondsPerSample();
        if (!(slope > 0.0) || recent.empty())
            return std::nullopt;
        double earliest = std::numeric_limits<double>::infinity();
        for (const auto& [p, t] : recent)
            earliest = std::min(earliest, t - p * slope);
        return earliest + position * slope;
    }

private:
    static constexpr double windowSeconds = 2.0;
    std::pair<double, double> origin;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    std::deque<std::pair<double, double>> recent;
};

/** What a listener on B hears, from the samples as they come: breaks and silences in the sine after
    the lock, the swell's range, and the delay at each rise of the swell through its middle. The lock
    comes lockSeconds after the sine was first heard, and where the engine's receiver tells when its
    loop has settled (`awaitReceiver`), not before that either. */
class Listener
{
public:
    Listener(double busRate, bool awaitReceiver)
        : rate(busRate),
          watch(SineWatch::Settings{busRate, toneHz, 1.0e-3, 32, 480, static_cast<uint64_t>(busRate)}),
          twoCos(2.0 * std::cos(2.0 * M_PI * toneHz / busRate)),
          sinSquared(std::pow(std::sin(2.0 * M_PI * toneHz / busRate), 2)),
          recentChunks(static_cast<std::size_t>(1.5 * swellSeconds * busRate / chunkLength))
    {
        if (!awaitReceiver)
            settledFrom = 0;
    }

    /** `count` samples from bus position `position` on (unwrapped); `gap`: samples lost before them. */
    void feed(const float* samples, std::size_t count, double position, uint64_t gap, const Pace& pace)
    {
        if (gap > 0)
        {
            const float nan = std::numeric_limits<float>::quiet_NaN();
            watch.feed(&nan, 1);
            chunk.clear();
        }
        for (std::size_t i = 0; i < count; ++i)
        {
            if (!heardFrom && std::abs(samples[i]) > 0.05f)
                heardFrom = watch.samplesSeen();
            chunk.push_back(samples[i]);
            if (chunk.size() == chunkLength)
            {
                amplitudeOf(position + static_cast<double>(i) - chunkLength / 2.0, pace);
                chunk.clear();
            }
        }
        watch.feed(samples, count);
        for (const auto& incident : watch.takeFinished())
            if (const auto from = lockedFrom(); from && incident.at >= *from)
                awaiting.push_back(incident);
        // A server's xrun reaches its log, and a stall this program's eyes, up to tens of
        // milliseconds after the sound broke: what was heard is judged once the window an event
        // opens before itself has passed it.
        const auto judgedBefore = static_cast<uint64_t>(xrunBeforeSeconds * rate);
        judge(watch.samplesSeen() > judgedBefore ? watch.samplesSeen() - judgedBefore : 0);
    }

    /** Judges all that was heard and not judged yet: at the end. */
    void judgeAll() { judge(std::numeric_limits<uint64_t>::max()); }

    /** A server told of an xrun just now, or a bus's blocks stopped for `lastedSeconds` and came
        again (its log is read every few hundredths of a second, the sound comes a delay later): what
        breaks around here is the server's. The delays read from here on are another stretch: an
        engine that re-synced may hold another delay from then on. */
    void serverMissedPeriods(const char* how, double lastedSeconds = 0.0)
    {
        openWindow(watch.samplesSeen(), lastedSeconds);
        ++stretch;
        told.push_back(formatted("%s at %.2f s%s", how, seconds(watch.samplesSeen()),
                                 lastedSeconds > 0.0 ? formatted(", %.3f s", lastedSeconds).c_str() : ""));
    }

    /** The engine's loop has not settled again since a server's event: the event's window stays open
        meanwhile, for the delay it holds while its loop walks back is the event's too. */
    void engineResettling()
    {
        if (xrunWindows.empty() || watch.samplesSeen() >= xrunWindows.back().second)
            return;
        const auto until = watch.samplesSeen() + static_cast<uint64_t>(xrunBeforeSeconds * rate);
        if (until > xrunWindows.back().second)
        {
            // However long the event's own silence, a loop that has not found its way back a minute
            // after it is stuck: the path broke, whatever the sine says.
            if (seconds(watch.samplesSeen() - xrunWindows.back().first) > resettleSeconds + xrunBeforeSeconds)
                neverResettled = true;
            if (!resettling)
                told.push_back(
                    formatted("the engine's loop still settling at %.2f s", seconds(watch.samplesSeen())));
            resettling = true;
            xrunWindows.back().second = until;
        }
    }

private:
    /** Judges the incidents and delay readings from before `until`. */
    void judge(uint64_t until)
    {
        while (!awaiting.empty() && awaiting.front().at < until)
        {
            judgeIncident(awaiting.front());
            awaiting.pop_front();
        }
        while (!readings.empty() && readings.front().at < until)
        {
            const auto reading = readings.front();
            readings.pop_front();
            if (nearXrun(reading.at))
                continue;
            delayLog.push_back(reading.delay);
            stretchLog.push_back(reading.stretch);
            timeLog.push_back(seconds(reading.at));
            middles.push_back(reading.middle);
            depths.push_back(reading.depth);
        }
    }

    void judgeIncident(const Incident& incident)
    {
        // A gap is this program falling behind the bus, not the path breaking; a break where a
        // server missed periods is the server's, which no path can hide.
        if (incident.kind == Incident::Kind::gap)
        {
            ++gaps;
            return;
        }
        const bool servers = nearXrun(incident.at);
        if (servers)
        {
            // An engine that lost its stream re-syncs, and its loop may take a while to settle
            // again: what breaks meanwhile, up to the end of a long silence and after it, still
            // belongs to the server's event.
            ++atXruns;
            openWindow(incident.at + incident.length, 0.0);
        }
        else
            (incident.kind == Incident::Kind::silence ? silences : breaks)++;
        told.push_back(formatted(
            "%s at %.2f s, %.3f s long%s", incident.kind == Incident::Kind::silence ? "silence" : "break",
            seconds(incident.at), seconds(incident.length), servers ? " (a server's)" : ""));
    }

public:
    /** What was told since the last call: each break and silence after the lock, each server event. */
    std::vector<std::string> takeTold() { return std::exchange(told, {}); }

    bool nearXrun(uint64_t at) const
    {
        return std::any_of(xrunWindows.begin(), xrunWindows.end(),
                           [&](const auto& window) { return at >= window.first && at < window.second; });
    }

    uint64_t atXruns = 0;

    /** The engine's receiver has settled: the lock may come from here on. */
    void receiverSettled()
    {
        if (!settledFrom)
            settledFrom = watch.samplesSeen();
    }

    bool locked() const
    {
        const auto from = lockedFrom();
        return from && watch.samplesSeen() >= *from;
    }

    /** A whole swell was heard since the lock: its middle is known. */
    bool swellKnown() const
    {
        const auto from = lockedFrom();
        return from && watch.samplesSeen() >= *from + static_cast<uint64_t>(1.5 * swellSeconds * rate);
    }

    uint64_t breaks = 0, silences = 0, gaps = 0;
    std::vector<double> middles, depths; // the swell's, at each rise
    std::vector<double> delayLog;        // every reading, in order
    std::vector<std::size_t> stretchLog; // the stretch between server events each reading belongs to
    std::vector<double> timeLog;         // when each reading was heard, seconds of the recording

private:
    static constexpr std::size_t chunkLength = 48;

    double seconds(uint64_t samples) const { return static_cast<double>(samples) / rate; }

    template <typename... Args>
    static std::string formatted(const char* format, Args... args)
    {
        char text[160];
        std::snprintf(text, sizeof text, format, args...);
        return text;
    }

    void openWindow(uint64_t at, double lastedSeconds)
    {
        const auto before = static_cast<uint64_t>((xrunBeforeSeconds + lastedSeconds) * rate);
        xrunWindows.emplace_back(at > before ? at - before : 0,
                                 at + static_cast<uint64_t>(xrunAfterSeconds * rate));
        resettling = false;
    }

    /** The sine's amplitude over the chunk (exact for a sine: from each pair of neighbours), at its
        middle's `position`; a rise through the swell's middle gives a delay. */
    void amplitudeOf(double position, const Pace& pace)
    {
        double sum = 0.0;
        for (std::size_t k = 0; k + 1 < chunk.size(); ++k)
        {
            const double x0 = chunk[k], x1 = chunk[k + 1];
            sum += (x0 * x0 + x1 * x1 - twoCos * x0 * x1) / sinSquared;
        }
        const double amplitude = std::sqrt(std::max(0.0, sum / static_cast<double>(chunk.size() - 1)));
        if (!std::isfinite(amplitude))
            return;
        // The middle as the last swell and a half showed it (gains on the way would move a fixed
        // one, and with it the moment of the rise, by milliseconds); a break's spike leaves it as
        // the swell moves on.
        recent.push_back(amplitude);
        if (recent.size() > recentChunks)
            recent.pop_front();
        const auto [low, high] = std::minmax_element(recent.begin(), recent.end());
        const double middle = swellKnown() ? (*low + *high) / 2.0 : level;
        const auto at = pace.publishedAt(position);
        if (previous && at && previous->amplitude < middle && amplitude >= middle && swellKnown())
        {
            const double fraction = (middle - previous->amplitude) / (amplitude - previous->amplitude);
            const double rise = previous->seconds + fraction * (*at - previous->seconds);
            const double delay = rise - swellSeconds * std::floor(rise / swellSeconds);
            // Kept once no server event is found around it (judge()).
            readings.push_back(
                {watch.samplesSeen(), delay, stretch, middle, (*high - *low) / (*high + *low)});
        }
        previous = at ? std::optional<Reading>({amplitude, *at}) : std::nullopt;
    }

    struct Reading
    {
        double amplitude;
        double seconds;
    };

    double rate;
    SineWatch watch;
    double twoCos, sinSquared;
    /** The sample from which on what breaks counts; nullopt while unknown. */
    std::optional<uint64_t> lockedFrom() const
    {
        if (!heardFrom || !settledFrom)
            return std::nullopt;
        return std::max(*heardFrom + static_cast<uint64_t>(lockSeconds * rate), *settledFrom);
    }

    std::optional<uint64_t> heardFrom;   // the first sample of the sine
    std::optional<uint64_t> settledFrom; // where the receiver had settled
    std::vector<float> chunk;
    std::optional<Reading> previous;
    static constexpr double xrunBeforeSeconds = 1.0, xrunAfterSeconds = 5.0;
    std::vector<std::pair<uint64_t, uint64_t>> xrunWindows; // samples of the recording
    bool resettling = false; // the last window was held open for the engine's loop
    static constexpr double resettleSeconds = 60.0;

public:
    bool neverResettled = false; // the engine's loop was still unsettled a minute after an event

private:
    std::size_t stretch = 0;
    std::vector<std::string> told;
    std::deque<Incident> awaiting; // heard, not judged yet
    struct DelayReading
    {
        uint64_t at;
        double delay;
        std::size_t stretch;
        double middle, depth;
    };
    std::deque<DelayReading> readings; // read, not judged yet
    std::size_t recentChunks = 1;
    std::deque<double> recent; // amplitudes of the last swell and a half
};

/** Tells when a bus's blocks stopped for longer than its server's periods explain while this program
    kept looking: the server there (or the client publishing) missed periods, whether or not its log
    says so. A stop this program slept through is not told: it may have been this program's own. */
class StallWatch
{
public:
    explicit StallWatch(double longestGapSeconds) : longestGap(longestGapSeconds) {}

    /** At every look: whether new blocks came. Returns how long they had stopped, when they come
        again after a stall. */
    std::optional<double> look(bool arrived, double now)
    {
        if (now - lastLook > lookedWithinSeconds)
            blind = true;
        lastLook = now;
        if (!arrived)
            return std::nullopt;
        const double gap = now - lastArrival;
        const bool stalled = lastArrival > 0.0 && !blind && gap > longestGap;
        lastArrival = now;
        blind = false;
        return stalled ? std::optional<double>(gap) : std::nullopt;
    }

private:
    static constexpr double lookedWithinSeconds = 0.010;
    double longestGap;
    double lastLook = 0.0, lastArrival = 0.0;
    bool blind = true;
};

/** The log's last line. */
std::string lastLine(const std::string& log)
{
    const auto end = log.find_last_not_of('\n');
    if (end == std::string::npos)
        return {};
    const auto begin = log.rfind('\n', end);
    const auto from = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(from, end - from + 1);
}

/** jack-out's last status line, from its latency on. */
std::string statusOf(const std::string& log)
{
    const auto line = lastLine(log);
    const auto at = line.find("latency");
    return at == std::string::npos ? line : line.substr(at);
}

std::size_t countOf(const std::string& text, const std::string& word)
{
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++count;
    return count;
}

double toDb(double amplitude)
{
    return 20.0 * std::log10(amplitude);
}

/** The log without PipeWire's debug lines (B's daemon writes one every cycle), for a message. */
std::string withoutDebugLines(const std::string& log)
{
    std::string kept;
    for (std::size_t line = 0; line < log.size();)
    {
        const auto end = std::min(log.find('\n', line), log.size() - 1) + 1;
        if (log.compare(line, 3, "[D]") != 0)
            kept.append(log, line, end - line);
        line = end;
    }
    return kept;
}

/** A program's log read as it grows, whole lines at a time: the servers' logs are looked at twenty
    times a second, and B's PipeWire daemon writes a line every cycle. */
class LogTail
{
public:
    explicit LogTail(std::string logPath) : path(std::move(logPath)) {}

    /** The whole lines written since the last call. */
    std::string newLines()
    {
        std::string text;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return text;
        char chunk[1 << 16];
        for (ssize_t got;
             (got = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset + text.size()))) > 0;)
            text.append(chunk, static_cast<std::size_t>(got));
        ::close(fd);
        const auto end = text.rfind('\n');
        text.resize(end == std::string::npos ? 0 : end + 1);
        offset += text.size();
        return text;
    }

private:
    std::string path;
    std::size_t offset = 0;
};

/** B's RTP source's rate loop, from the corrections its log tells every cycle: when it settled
    (Rtp::settled, on the daemon's clock), how far its correction swung from then on, and how often it
    lost its settling again. */
class ReceiverLoop
{
public:
    void feed(const std::vector<Rtp::Correction>& corrections)
    {
        for (const auto& c : corrections)
        {
            if (!begun)
                begun = c.seconds;
            if (settledAfter)
                largestSwing = std::max(largestSwing, std::abs(c.correction - 1.0));
            recent.push_back(c);
            if (c.seconds >= nextKept)
            {
                perSecond.push_back(c);
                nextKept = c.seconds + 1.0;
            }
            latest = c;
        }
        if (recent.empty())
            return;
        // The last settledSeconds, and one before them to tell that they are all there.
        const auto from = std::find_if(recent.begin(), recent.end(),
                                       [&](const Rtp::Correction& c)
                                       { return c.seconds > latest.seconds - Rtp::settledSeconds; });
        recent.erase(recent.begin(), from == recent.begin() ? from : from - 1);
        const bool settledNow = Rtp::settled(recent);
        if (!settledAfter && settledNow)
            settledAfter = latest.seconds - *begun;
        else if (settledAfter && wasSettled && !settledNow)
            ++unsettled;
        wasSettled = settledNow;
    }

    bool settled() const { return settledAfter.has_value(); }

    std::optional<double> settledAfter; // seconds from its first correction
    double largestSwing = 0.0;          // of the correction from 1, once settled
    std::size_t unsettled = 0;          // times it left its settling again
    Rtp::Correction latest;
    std::vector<Rtp::Correction> perSecond;

private:
    std::optional<double> begun;
    std::vector<Rtp::Correction> recent;
    bool wasSettled = false;
    double nextKept = 0.0;
};

/** zita-n2j's loop, from the lines its --info prints four times a second: the second number on each is
    how far its buffer is from where the loop holds it. Steady it stays within a few units; a server's
    xrun throws it by a hundred or more, and the loop walks it back over tens of seconds, moving the
    delay by milliseconds meanwhile. */
class ZitaLoop
{
public:
    explicit ZitaLoop(std::string logPath) : tail(std::move(logPath)) {}

    void read()
    {
        std::istringstream lines(tail.newLines());
        for (std::string line; std::getline(lines, line);)
        {
            int group = 0, fill = 0;
            double error = 0.0, ratio = 0.0;
            if (std::sscanf(line.c_str(), "%d %lf %lf %d", &group, &error, &ratio, &fill) != 4)
                continue;
            recent.push_back(error);
            if (recent.size() > settledLines)
                recent.pop_front();
        }
    }

    /** Its last two seconds of lines all within the band. */
    bool settled() const
    {
        return recent.size() == settledLines &&
               std::all_of(recent.begin(), recent.end(),
                           [](double e) { return std::abs(e) <= settledError; });
    }

    static constexpr std::size_t settledLines = 8;
    static constexpr double settledError = 10.0;

private:
    LogTail tail;
    std::deque<double> recent;
};

/** A server of the engine (a JACK server, a PipeWire daemon), its log read as it grows, and the word
    with which it tells of a period it missed. */
struct ServerLog
{
    LogTail tail;
    std::string missedWord;
    std::size_t missed = 0;
    bool tellsReceiverLoop = false; // B's PipeWire daemon, which logs its RTP source's loop
};

/** The engine between the machines, running: its programs (and PipeWire daemons, where it runs on
    PipeWire), where jack-out on A plays into it and where jack-in on B takes from it, and the rate
    B's server runs at. */
struct Engine
{
    std::vector<std::unique_ptr<MachinePipeWire>> graphs;
    std::vector<std::unique_ptr<MachineProcess>> programs;
    std::vector<ServerLog> servers;
    std::optional<ReceiverLoop> receiverLoop; // RTP's source on B
    std::optional<ZitaLoop> zitaLoop;         // zita-n2j on B
    std::string intoPort, outOfPort;
    double rateB = rateA;
    std::string problem;
    bool notRunnableHere = false; // a part of the engine is not installed

    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    /** The programs end in the reverse order of their start: a server last, after its clients. */
    ~Engine()
    {
        while (!programs.empty())
            programs.pop_back();
        while (!graphs.empty())
            graphs.pop_back();
    }

    MachineProcess& start(const Machine& machine, const std::vector<std::string>& args)
    {
        programs.push_back(std::make_unique<MachineProcess>(&machine, args));
        if (args.front() == "jackd")
            servers.push_back({LogTail(programs.back()->logFile()), "XRun"});
        return *programs.back();
    }

    /** A PipeWire daemon on the machine with `module`, its graph on `clock`. */
    MachinePipeWire& startGraph(const Machine& machine, const std::string& module, GraphClock clock,
                                const std::string& logLevels = "2")
    {
        graphs.push_back(std::make_unique<MachinePipeWire>(machine, module, logLevels, clock));
        // PipeWire tells of a cycle that a node had not finished when the next began, as JACK tells
        // of an xrun.
        servers.push_back({LogTail(graphs.back()->process().logFile()), "client too slow"});
        return *graphs.back();
    }

    /** The command as a JACK client of the machine's server: through PipeWire's libjack where the
        machine runs PipeWire. */
    std::vector<std::string> jackClient(const Machine& machine, const std::vector<std::string>& command) const
    {
        const auto* graph = graphOf(machine);
        return graph != nullptr ? graph->jackClient(command) : command;
    }

    /** Whether the machine's server lists the port. */
    bool lists(const Machine& machine, const std::string& port) const
    {
        const auto* graph = graphOf(machine);
        return graph != nullptr ? graph->hasPort("-i", port) || graph->hasPort("-o", port)
                                : hasPort(machine, port);
    }

    /** Waits until the machine's server lists the port while the program runs. */
    bool shows(const Machine& machine, const std::string& port, MachineProcess& program)
    {
        if (BusToolHarness::waitUntil([&] { return lists(machine, port) || !program.running(); }) &&
            program.running())
            return true;
        problem = program.command + " did not come up:\n" + withoutDebugLines(program.log());
        return false;
    }

    /** Reads what the servers logged since the last look: the periods they missed so far, all told. */
    std::size_t missedPeriods()
    {
        std::size_t missed = 0;
        for (auto& server : servers)
        {
            const auto text = server.tail.newLines();
            server.missed += countOf(text, server.missedWord);
            if (server.tellsReceiverLoop && receiverLoop)
                receiverLoop->feed(Rtp::corrections(text));
            missed += server.missed;
        }
        return missed;
    }

    /** The periods each server missed so far, A's first: " 3 5". */
    std::string missedByServer() const
    {
        std::string text;
        for (const auto& server : servers)
        {
            text += ' ';
            text += std::to_string(server.missed);
        }
        return text;
    }

    /** Every process of the engine, its daemons' too, to watch whether they still run. */
    std::vector<MachineProcess*> processes() const
    {
        std::vector<MachineProcess*> all;
        for (const auto& graph : graphs)
            all.push_back(&graph->process());
        for (const auto& program : programs)
            all.push_back(program.get());
        return all;
    }

    /** What the receiving end says of itself, for the line every 10 s: zita-n2j's loop, B's JACK
        server, or RTP's source's loop. */
    std::string account() const
    {
        if (!receiverLoop)
            return programs.empty() ? std::string() : lastLine(programs.back()->log());
        char text[128];
        const auto& loop = *receiverLoop;
        if (loop.settledAfter)
            std::snprintf(
                text, sizeof text, "source: corr %.6f, settled after %.1f s, swung %.0f ppm, unsettled %zu",
                loop.latest.correction, *loop.settledAfter, loop.largestSwing * 1e6, loop.unsettled);
        else
            std::snprintf(text, sizeof text, "source: corr %.6f, settling", loop.latest.correction);
        return text;
    }

private:
    const MachinePipeWire* graphOf(const Machine& machine) const
    {
        for (const auto& graph : graphs)
            if (&graph->machine == &machine)
                return graph.get();
        return nullptr;
    }
};

std::vector<std::string> jackd(const std::vector<std::string>& driver)
{
    std::vector<std::string> words{"jackd"};
    if (BusToolHarness::realtimeAllowed())
        words.insert(words.end(), {"-R", "-P", "40"});
    else
        words.push_back("--no-realtime");
    words.insert(words.end(), driver.begin(), driver.end());
    return words;
}

std::vector<std::string> dummyCard(double rate, int period)
{
    return {"-d", "dummy", "-r", std::to_string(static_cast<int>(rate)), "-p", std::to_string(period)};
}

/** zita-njbridge: each machine's server on its own card; zita-n2j resamples to B's. */
bool startZita(Engine& engine, const Machine& a, const Machine& b, const Options& options)
{
    engine.rateB = std::round(rateA * (1.0 + options.cardPpm * 1.0e-6));
    auto& serverA = engine.start(a, jackd(dummyCard(rateA, options.period())));
    auto& serverB = engine.start(b, jackd(dummyCard(engine.rateB, options.period())));
    if (!engine.shows(a, "system:playback_1", serverA) || !engine.shows(b, "system:playback_1", serverB))
        return false;
    auto& sendOver = engine.start(a, {"zita-j2n", "--chan", "1", "--float", TwoMachines::addressB, udpPort});
    // --info: four lines a second of its loop, for the account at the end and for ZitaLoop, line by
    // line (into a file its output would come in blocks of 4 KB, half a minute late).
    auto& receive = engine.start(b, {"stdbuf", "-oL", "zita-n2j", "--info", "--chan", "1", "--buff",
                                     std::to_string(options.buffer()), TwoMachines::addressB, udpPort});
    engine.zitaLoop.emplace(receive.logFile());
    engine.intoPort = "zita-j2n:in_1";
    engine.outOfPort = "zita-n2j:out_1";
    return engine.shows(a, engine.intoPort, sendOver) && engine.shows(b, engine.outOfPort, receive);
}

/** NetJACK2: B's server is driven by A's over the network (it has no card, so no clock, of its own). */
bool startNetJack(Engine& engine, const Machine& a, const Machine& b, const Options& options)
{
    auto& serverA = engine.start(a, jackd(dummyCard(rateA, options.period())));
    if (!engine.shows(a, "system:playback_1", serverA))
        return false;
    // netmanager offers A to slaves at A's own address (by default it listens on a multicast group).
    const auto loaded =
        runOn(&a, {"jack_load", "-i", std::string("-a ") + TwoMachines::addressA, "netmanager"});
    if (loaded.exitCode != 0)
    {
        engine.problem = "jack_load netmanager failed:\n" + loaded.output;
        return false;
    }
    auto& serverB = engine.start(
        b, jackd({"-d", "net", "-a", TwoMachines::addressA, "-n", "machineB", "-C", "1", "-P", "1"}));
    engine.intoPort = "machineB:to_slave_1";
    engine.outOfPort = "system:capture_1";
    return engine.shows(a, engine.intoPort, serverB) && engine.shows(b, engine.outOfPort, serverB);
}

/** PipeWire's RTP modules: each machine's graph on a card of its own, A's RTP sink sending to B and
    announcing the stream there, B's RTP source resampling it to B's graph. B's source port appears
    once B heard the announcement of a stream that plays. */
bool startRtp(Engine& engine, const Machine& a, const Machine& b, const Options& options)
{
    engine.rateB = std::round(rateA * (1.0 + options.cardPpm * 1.0e-6));
    auto& graphA = engine.startGraph(a, Rtp::sinkModule(options.packet(), options.streamRate),
                                     {static_cast<unsigned>(rateA), options.period()});
    auto& graphB =
        engine.startGraph(b, Rtp::sourceModule(options.buffer()),
                          {static_cast<unsigned>(engine.rateB), options.period()}, Rtp::sourceLogLevels);
    engine.servers.back().tellsReceiverLoop = true;
    engine.receiverLoop.emplace();
    engine.intoPort = Rtp::sinkPort;
    engine.outOfPort = Rtp::sourcePort;
    for (auto* graph : {&graphA, &graphB})
        if (!graph->running())
        {
            engine.notRunnableHere = graph->moduleMissing();
            engine.problem = "PipeWire on " + graph->machine.name + " did not come up:\n" + graph->log();
            return false;
        }
    return engine.shows(a, engine.intoPort, graphA.process());
}

/** The engine's name and settings, for the first line. */
std::string describe(const Options& options)
{
    if (options.engine == "zita")
        return "zita-njbridge (zita-n2j --buff " + std::to_string(options.buffer()) + ")";
    if (options.engine == "rtp")
        return "PipeWire RTP (rtp-source sess.latency.msec " + std::to_string(options.buffer()) +
               ", packets of " + std::to_string(options.packet()) + ", stream at " +
               std::to_string(options.streamRate) + " Hz)";
    return "NetJACK2";
}

/** The programs the engine needs, and the Debian packages that bring them. */
std::pair<std::vector<const char*>, const char*> neededFor(const std::string& engine)
{
    if (engine == "rtp")
        return {{"pipewire", "pw-jack", "pw-link", "env"}, "pipewire, pipewire-bin and pipewire-jack"};
    if (engine == "zita")
        return {{"jackd", "jack_lsp", "zita-j2n", "zita-n2j"}, "jackd2 and zita-njbridge"};
    return {{"jackd", "jack_lsp", "jack_load"}, "jackd2"};
}

int carry(const Options& options)
{
    const bool zita = options.engine == "zita", rtp = options.engine == "rtp";
    const auto [programsNeeded, packages] = neededFor(options.engine);
    for (const char* program : programsNeeded)
        if (!onPath(program))
        {
            std::printf("two_clocks: %s is not installed (Debian's %s bring them)\n", program, packages);
            return notRunnable;
        }
    TwoMachines machines;
    if (!machines.problem.empty())
    {
        std::printf("two_clocks: cannot make two machines of namespaces here: %s\n",
                    machines.problem.c_str());
        return notRunnable;
    }
    const Machine& a = machines.a;
    const Machine& b = machines.b;
    Engine engine;
    const bool started = zita  ? startZita(engine, a, b, options)
                         : rtp ? startRtp(engine, a, b, options)
                               : startNetJack(engine, a, b, options);
    std::printf("two_clocks: %s, %.0f s; A's card at %.0f Hz, B's %s, periods of %d, %s\n",
                describe(options).c_str(), options.seconds, rateA,
                zita || rtp ? (std::to_string(static_cast<int>(engine.rateB)) + " Hz").c_str()
                            : "driven by A's",
                options.period(), BusToolHarness::realtimeAllowed() ? "real-time" : "no real-time");
    std::fflush(stdout);
    if (!started)
    {
        std::printf("two_clocks: %s\n", engine.problem.c_str());
        return engine.notRunnableHere ? notRunnable : 1;
    }
    SwellingVoice voice(a, engine.jackClient(a, {}));
    if (!voice.started)
    {
        std::printf("two_clocks: the voice on A could not open its bus or its JACK client:\n%s",
                    voice.log().c_str());
        return 1;
    }
    MachineProcess jackOut(
        &a, engine.jackClient(a, NetworkSignal::tool({"jack-out", "A", "--connect", engine.intoPort})));
    // RTP's source shows on B once B heard the announcement of the stream that jack-out plays into;
    // the other engines' ports are there from their start.
    if (!BusToolHarness::waitUntil([&] { return engine.lists(b, engine.outOfPort) || !jackOut.running(); }) ||
        !jackOut.running())
    {
        std::printf("two_clocks: %s did not show on B\n%s", engine.outOfPort.c_str(), jackOut.log().c_str());
        for (auto* program : engine.processes())
            std::printf("--- %s\n%s", program->command.c_str(), withoutDebugLines(program->log()).c_str());
        return 1;
    }
    MachineProcess jackIn(
        &b, engine.jackClient(b, NetworkSignal::tool({"jack-in", "A", "--connect", engine.outOfPort})));
    const double rateB = engine.rateB;

    MappedBus busOnA(a, busA), busOnB(b, busA);
    if (!BusToolHarness::waitUntil([&] { return busOnB.get() != nullptr || !jackIn.running(); }) ||
        !jackIn.running())
    {
        std::printf("two_clocks: jack-in on B did not publish\n%s", jackIn.log().c_str());
        return 1;
    }
    VoiceBus::Receiver receiver(options.calibrate ? *busOnA.get() : *busOnB.get());
    Pace paceA, paceB;
    // The cards' paces as a listener keeps hearing them: from the lock on, past the servers' start.
    Pace cardA, cardB;
    Listener listener(rateB, engine.receiverLoop.has_value());
    std::vector<float> samples(VoiceBus::ringLength);
    double position = receiver.readPosition();
    const double start = monotonicSeconds();
    double nextLine = start + 10.0;
    std::size_t delaysShown = 0;
    std::size_t xrunsTold = 0;
    double nextXrunLook = start;
    // Both buses get a block every period of their server: three periods without one is a stall.
    const double longestGap = 3.0 * options.period() / rateA + 0.010;
    StallWatch stallsOnA(longestGap), stallsOnB(longestGap);
    std::size_t stallsSeen = 0;
    uint32_t lastWriteA = 0;
    double positionA = 0.0;
    bool aStarted = false;
    std::vector<MachineProcess*> programs{&jackOut, &jackIn};
    for (auto* program : engine.processes())
        programs.push_back(program);
    std::string died;
    while (stopSignal == 0 && monotonicSeconds() - start < options.seconds)
    {
        const timespec millisecond{0, 1000000};
        ::nanosleep(&millisecond, nullptr);
        const double now = monotonicSeconds();
        const auto arrival = receiver.read(samples.data(), static_cast<uint32_t>(samples.size()));
        if (arrival.layoutLost)
        {
            died = "B's bus was made anew";
            break;
        }
        if (const auto stopped = stallsOnB.look(arrival.read > 0, now))
        {
            listener.serverMissedPeriods("B's bus stalled", *stopped);
            ++stallsSeen;
        }
        if (arrival.read > 0)
        {
            position += static_cast<double>(arrival.lost);
            // The look saw up to here: what it read last was published before it.
            paceB.seen(position + arrival.read, now);
            if (listener.locked())
                cardB.seen(position + arrival.read, now);
            listener.feed(samples.data(), arrival.read, position, arrival.lost, paceB);
            position += arrival.read;
        }
        if (now >= nextXrunLook)
        {
            nextXrunLook = now + 0.05;
            const std::size_t xruns = engine.missedPeriods();
            if (xruns > xrunsTold)
                listener.serverMissedPeriods("an xrun logged");
            xrunsTold = xruns;
            if (engine.receiverLoop && engine.receiverLoop->settled())
                listener.receiverSettled();
            if (engine.zitaLoop)
            {
                engine.zitaLoop->read();
                if (!engine.zitaLoop->settled())
                    listener.engineResettling();
            }
        }
        if (auto* regionA = busOnA.get())
        {
            const uint32_t write = VoiceBus::shared(regionA->writePos).load(std::memory_order_acquire);
            if (const auto stopped = stallsOnA.look(aStarted && write != lastWriteA, now))
            {
                listener.serverMissedPeriods("A's bus stalled", *stopped);
                ++stallsSeen;
            }
            if (aStarted && write != lastWriteA)
            {
                positionA += static_cast<double>(write - lastWriteA);
                paceA.seen(positionA, now);
                if (listener.locked())
                    cardA.seen(positionA, now);
            }
            aStarted = true;
            lastWriteA = write;
        }
        for (auto* program : programs)
            if (!program->running())
                died = program->command;
        if (!died.empty())
            break;
        if (now >= nextLine)
        {
            nextLine += 10.0;
            // The delays read in these 10 s, and what each program on the way says of itself: the
            // servers' xruns so far, jack-out's and jack-in's status, zita-n2j's loop.
            double lowest = std::numeric_limits<double>::infinity(), highest = 0.0;
            for (std::size_t d = delaysShown; d < listener.delayLog.size(); ++d)
            {
                lowest = std::min(lowest, listener.delayLog[d]);
                highest = std::max(highest, listener.delayLog[d]);
            }
            delaysShown = listener.delayLog.size();
            std::printf("[%4.0f s] %s | breaks %llu silences %llu | delay %.2f..%.2f ms | xruns A, B:%s | "
                        "A %.1f frames/s, B %.1f | out: %s | %s\n",
                        now - start, listener.locked() ? "locked" : "locking",
                        static_cast<unsigned long long>(listener.breaks),
                        static_cast<unsigned long long>(listener.silences), lowest * 1e3, highest * 1e3,
                        engine.missedByServer().c_str(), paceA.framesPerSecond(), paceB.framesPerSecond(),
                        statusOf(jackOut.log()).c_str(), engine.account().c_str());
            for (const auto& line : listener.takeTold())
                std::printf("         %s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    if (!died.empty())
    {
        std::printf("two_clocks: stopped: %s\n", died.c_str());
        for (auto* program : programs)
            std::printf("--- %s\n%s", program->command.c_str(), withoutDebugLines(program->log()).c_str());
        return 1;
    }

    // The swell's middle is the level (-6 dBFS) and its depth the one made, if nothing on the way
    // changed the gain; the delay holds within the band if no loop on the way wanders.
    const auto medianOf = [](std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    listener.judgeAll();
    const double middle = medianOf(listener.middles);
    const double depth = medianOf(listener.depths);
    const double measuredPpm = (cardB.framesPerSecond() / cardA.framesPerSecond() - 1.0) * 1.0e6;
    constexpr double levelWithinDb = 0.1, bandMs = 2.0;
    const bool levelRight =
        std::abs(toDb(middle) - toDb(level)) < levelWithinDb && std::abs(depth - swellDepth) < 0.01;
    Spread delays;
    for (const double delay : listener.delayLog)
        delays.add(delay);
    // The band is judged within each stretch between the servers' events: an engine that re-synced
    // after one may hold another delay from then on, as steadily.
    double widestBand = 0.0;
    std::size_t stretches = 0;
    for (std::size_t first = 0; first < listener.delayLog.size();)
    {
        std::size_t end = first;
        double lowest = listener.delayLog[first], highest = lowest;
        while (end < listener.delayLog.size() && listener.stretchLog[end] == listener.stretchLog[first])
        {
            lowest = std::min(lowest, listener.delayLog[end]);
            highest = std::max(highest, listener.delayLog[end]);
            ++end;
        }
        widestBand = std::max(widestBand, highest - lowest);
        if ((highest - lowest) * 1e3 > bandMs)
            std::printf("two_clocks: the delay moved by %.2f ms between %.0f s and %.0f s\n",
                        (highest - lowest) * 1e3, listener.timeLog[first], listener.timeLog[end - 1]);
        ++stretches;
        first = end;
    }
    const bool steady = delays.count() >= 3 && widestBand * 1e3 <= bandMs;
    const bool clean =
        listener.breaks == 0 && listener.silences == 0 && listener.locked() && !listener.neverResettled;
    if (listener.neverResettled)
        std::printf("two_clocks: the engine's loop had not settled again a minute after a server's event\n");
    auto sorted = listener.delayLog;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    std::printf(
        "two_clocks: B's card ran %+.1f ppm off A's (A %.2f, B %.2f frames a second); after the lock: "
        "%llu breaks, %llu silences (and %llu where a server missed periods: %zu xruns logged, %zu stalls "
        "seen); level %.2f dBFS, swell %.1f%%; delay %.2f ms median, %.2f..%.2f (sd %.3f ms) over %zu "
        "rises, within %.2f ms in each of %zu stretches between the servers' events (band %.1f ms): %s\n",
        measuredPpm, cardA.framesPerSecond(), cardB.framesPerSecond(),
        static_cast<unsigned long long>(listener.breaks), static_cast<unsigned long long>(listener.silences),
        static_cast<unsigned long long>(listener.atXruns), xrunsTold, stallsSeen, toDb(middle), depth * 100.0,
        median * 1e3, delays.min() * 1e3, delays.max() * 1e3, delays.stddev() * 1e3, delays.count(),
        widestBand * 1e3, stretches, bandMs, clean && levelRight && steady ? "held" : "FAILED");
    std::printf("two_clocks: jack-out on A last said: %s\ntwo_clocks: jack-in on B last said: %s\n",
                lastLine(jackOut.log()).c_str(), lastLine(jackIn.log()).c_str());
    if (zita)
    {
        // zita-n2j's own account, four lines a second: its periods, its loop's error in frames, its
        // ratio's correction and the fewest frames its buffer held.
        const auto told = engine.programs.back()->log();
        std::printf("two_clocks: zita-n2j said, first and last:\n%s...\n%s", told.substr(0, 1200).c_str(),
                    told.substr(told.size() > 600 ? told.size() - 600 : 0).c_str());
    }
    if (const auto& loop = engine.receiverLoop)
    {
        // B's RTP source's own account: how long its rate loop took to settle, how far its correction
        // swung from then on, and the correction once a second over the first minute.
        if (loop->settledAfter)
            std::printf(
                "two_clocks: B's RTP source settled %.1f s after its loop began (over %.0f s: correction "
                "within %.0f ppm of 1, buffer within %.0f samples of its target, on average); from "
                "then on its correction swung by up to %.0f ppm, and it lost its settling %zu times\n",
                *loop->settledAfter, Rtp::settledSeconds, Rtp::settledBand * 1e6, Rtp::settledErrorSamples,
                loop->largestSwing * 1e6, loop->unsettled);
        else
            std::printf("two_clocks: B's RTP source never settled\n");
        const auto firstMinute = std::min<std::size_t>(60, loop->perSecond.size());
        std::printf("two_clocks: its correction once a second:%s\n",
                    Rtp::everySecond({loop->perSecond.begin(),
                                      loop->perSecond.begin() + static_cast<std::ptrdiff_t>(firstMinute)})
                        .c_str());
    }
    if (listener.delayLog.size() <= 60) // a minute's readings, one by one
    {
        std::printf("two_clocks: delays (ms):");
        for (const double delay : listener.delayLog)
            std::printf(" %.2f", delay * 1e3);
        std::printf("\n");
    }
    if (!(clean && levelRight && steady))
        for (auto* program : programs)
            std::printf("--- %s\n%s", program->command.c_str(), withoutDebugLines(program->log()).c_str());
    return clean && levelRight && steady ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    // The voice, started again on machine A by SwellingVoice: the run's bus prefix and the descriptor
    // to tell on once it runs.
    if (argc == 4 && std::string(argv[1]) == "--voice")
        SwellingVoice::run(argv[2], std::atoi(argv[3]));
    const auto options = parseOptions(argc, argv);
    if (!options)
    {
        std::fprintf(stderr,
                     "usage: two_clocks [--engine zita|netjack2|rtp] [--seconds N] [--card-ppm PPM] "
                     "[--period FRAMES] [--buffer MS] [--packet FRAMES] [--stream-rate HZ] [--calibrate]\n");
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
    const int code = carry(*options);
    TestEnvironment::leave();
    return code;
}
