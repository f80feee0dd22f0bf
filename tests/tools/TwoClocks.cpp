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
// The two sound cards: both dummy JACK servers run on the host's clock, so B's server runs at
// 48000 (1 + PPM / 10^6) frames a second to play a card that far off A's (+1000: 48048). zita-n2j
// then resamples 48000 to B's pace with its own loop, as it would between two real cards; B's bus
// says B's rate. Both paces are measured from the buses (frames published a second of
// CLOCK_MONOTONIC), not taken as asked.
//
// Usage: two_clocks [--engine zita|netjack2] [--seconds N] [--card-ppm PPM] [--period FRAMES]
//                   [--buffer MS] [--calibrate]
// What breaks where a server missed periods (its log tells of an xrun, or a bus's blocks stopped for
// three periods while this program looked) is the server's, which no path can hide: it is counted
// apart, from a second before to five seconds after, and longer while the engine keeps breaking as it
// re-syncs. The delay may differ after such an event; it must hold within its band between them.
//
// Exit code 0: nothing broke after the lock but where a server missed periods, the level is right
// and the delay held within its band; 1 otherwise; 77 where this machine cannot run it (no
// namespaces, jackd or zita-njbridge missing).

#include "BusToolHarness.h"
#include "NetworkSignal.h"
#include "SoakAnalysis.h"
#include "TwoMachines.h"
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
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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
    std::string engine = "zita"; // or "netjack2"
    double seconds = 90.0;
    double cardPpm = 1000.0;
    int period = 1024;
    int bufferMs = 50;
    bool calibrate = false; // reads A's own bus: the delay found must be 0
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
            if (options.engine != "zita" && options.engine != "netjack2")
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
            options.period = static_cast<int>(value);
        else if (word == "--buffer" && value >= 0.0 && value <= 1000.0)
            options.bufferMs = static_cast<int>(value);
        else
            return std::nullopt;
    }
    return options;
}

//==============================================================================
/** The voice on machine A: a JACK client of A's server that publishes the swelling sine on A's bus in
    its process callback, in A's periods and on A's clock, as a plug-in in a DAW does. A child process
    that enters the machine; it dies with this program. */
class SwellingVoice
{
public:
    explicit SwellingVoice(const Machine& machine)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0)
        {
            ::close(ready[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(1);
            run(machine, ready[1]);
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

    [[noreturn]] static void run(const Machine& machine, int ready)
    {
        static State state;
        char reply = 0;
        if (machine.enter())
        {
            state.endpoint.senderId = 0x7a17a17a17a17a17ull;
            state.endpoint.open(busA);
            state.client = jack_client_open("voice", JackNoStartServer, nullptr);
            if (state.endpoint.region != nullptr && state.client != nullptr &&
                jack_set_process_callback(state.client, process, &state) == 0 &&
                jack_activate(state.client) == 0)
                reply = 1;
        }
        [[maybe_unused]] const auto written = ::write(ready, &reply, 1);
        ::close(ready);
        if (reply == 0)
            ::_exit(1);
        for (;;)
            ::pause();
    }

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
    the lock, the swell's range, and the delay at each rise of the swell through its middle. */
class Listener
{
public:
    explicit Listener(double busRate)
        : rate(busRate),
          watch(SineWatch::Settings{busRate, toneHz, 1.0e-3, 32, 480, static_cast<uint64_t>(busRate)}),
          twoCos(2.0 * std::cos(2.0 * M_PI * toneHz / busRate)),
          sinSquared(std::pow(std::sin(2.0 * M_PI * toneHz / busRate), 2)),
          recentChunks(static_cast<std::size_t>(1.5 * swellSeconds * busRate / chunkLength))
    {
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
            if (!lockedFrom && std::abs(samples[i]) > 0.05f)
                lockedFrom = watch.samplesSeen() + static_cast<uint64_t>(lockSeconds * rate);
            chunk.push_back(samples[i]);
            if (chunk.size() == chunkLength)
            {
                amplitudeOf(position + static_cast<double>(i) - chunkLength / 2.0, pace);
                chunk.clear();
            }
        }
        watch.feed(samples, count);
        for (const auto& incident : watch.takeFinished())
            if (lockedFrom && incident.at >= *lockedFrom)
            {
                // A gap is this program falling behind the bus, not the path breaking; a break
                // where a server missed periods is the server's, which no path can hide.
                if (incident.kind == Incident::Kind::gap)
                    ++gaps;
                else if (nearXrun(incident.at))
                {
                    // An engine that lost its stream re-syncs, and its loop may take a while to
                    // settle again: what breaks meanwhile still belongs to the server's event.
                    ++atXruns;
                    openWindow(incident.at, 0.0);
                }
                else
                    (incident.kind == Incident::Kind::silence ? silences : breaks)++;
            }
    }

    /** A server told of an xrun just now, or a bus's blocks stopped for `lastedSeconds` and came
        again (its log is read every few hundredths of a second, the sound comes a delay later): what
        breaks around here is the server's. The delays read from here on are another stretch: an
        engine that re-synced may hold another delay from then on. */
    void serverMissedPeriods(double lastedSeconds = 0.0)
    {
        openWindow(watch.samplesSeen(), lastedSeconds);
        ++stretch;
    }

    bool nearXrun(uint64_t at) const
    {
        return std::any_of(xrunWindows.begin(), xrunWindows.end(),
                           [&](const auto& window) { return at >= window.first && at < window.second; });
    }

    uint64_t atXruns = 0;

    bool locked() const { return lockedFrom && watch.samplesSeen() >= *lockedFrom; }

    /** A whole swell was heard since the lock: its middle is known. */
    bool swellKnown() const
    {
        return lockedFrom &&
               watch.samplesSeen() >= *lockedFrom + static_cast<uint64_t>(1.5 * swellSeconds * rate);
    }

    uint64_t breaks = 0, silences = 0, gaps = 0;
    std::vector<double> middles, depths; // the swell's, at each rise
    std::vector<double> delayLog;        // every reading, in order
    std::vector<std::size_t> stretchLog; // the stretch between server events each reading belongs to

private:
    static constexpr std::size_t chunkLength = 48;

    void openWindow(uint64_t at, double lastedSeconds)
    {
        const auto before = static_cast<uint64_t>((xrunBeforeSeconds + lastedSeconds) * rate);
        xrunWindows.emplace_back(at > before ? at - before : 0,
                                 at + static_cast<uint64_t>(xrunAfterSeconds * rate));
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
        if (previous && at && previous->amplitude < middle && amplitude >= middle && swellKnown() &&
            !nearXrun(watch.samplesSeen()))
        {
            const double fraction = (middle - previous->amplitude) / (amplitude - previous->amplitude);
            const double rise = previous->seconds + fraction * (*at - previous->seconds);
            const double delay = rise - swellSeconds * std::floor(rise / swellSeconds);
            delayLog.push_back(delay);
            stretchLog.push_back(stretch);
            middles.push_back(middle);
            depths.push_back((*high - *low) / (*high + *low));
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
    std::optional<uint64_t> lockedFrom;
    std::vector<float> chunk;
    std::optional<Reading> previous;
    static constexpr double xrunBeforeSeconds = 1.0, xrunAfterSeconds = 5.0;
    std::vector<std::pair<uint64_t, uint64_t>> xrunWindows; // samples of the recording
    std::size_t stretch = 0;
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

/** The engine between the machines, running: its programs, where jack-out on A plays into it and
    where jack-in on B takes from it, and the rate B's server runs at. */
struct Engine
{
    std::vector<std::unique_ptr<MachineProcess>> programs;
    std::string intoPort, outOfPort;
    double rateB = rateA;
    std::string problem;

    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    /** The programs end in the reverse order of their start: a server last, after its clients. */
    ~Engine()
    {
        while (!programs.empty())
            programs.pop_back();
    }

    MachineProcess& start(const Machine& machine, const std::vector<std::string>& args)
    {
        programs.push_back(std::make_unique<MachineProcess>(&machine, args));
        return *programs.back();
    }

    /** Waits until jack_lsp on the machine lists the port while the program runs. */
    bool shows(const Machine& machine, const std::string& port, MachineProcess& program)
    {
        if (BusToolHarness::waitUntil([&] { return hasPort(machine, port) || !program.running(); }) &&
            program.running())
            return true;
        problem = program.command + " did not come up:\n" + program.log();
        return false;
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
    auto& serverA = engine.start(a, jackd(dummyCard(rateA, options.period)));
    auto& serverB = engine.start(b, jackd(dummyCard(engine.rateB, options.period)));
    if (!engine.shows(a, "system:playback_1", serverA) || !engine.shows(b, "system:playback_1", serverB))
        return false;
    auto& sendOver = engine.start(a, {"zita-j2n", "--chan", "1", "--float", TwoMachines::addressB, udpPort});
    // --info: four lines a second of its loop, for the account at the end.
    auto& receive = engine.start(b, {"zita-n2j", "--info", "--chan", "1", "--buff",
                                     std::to_string(options.bufferMs), TwoMachines::addressB, udpPort});
    engine.intoPort = "zita-j2n:in_1";
    engine.outOfPort = "zita-n2j:out_1";
    return engine.shows(a, engine.intoPort, sendOver) && engine.shows(b, engine.outOfPort, receive);
}

/** NetJACK2: B's server is driven by A's over the network (it has no card, so no clock, of its own). */
bool startNetJack(Engine& engine, const Machine& a, const Machine& b, const Options& options)
{
    auto& serverA = engine.start(a, jackd(dummyCard(rateA, options.period)));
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

int carry(const Options& options)
{
    const bool zita = options.engine == "zita";
    for (const char* program :
         {"jackd", "jack_lsp", "jack_load", zita ? "zita-j2n" : "jackd", zita ? "zita-n2j" : "jackd"})
        if (!onPath(program))
        {
            std::printf("two_clocks: %s is not installed (Debian's jackd2 and zita-njbridge bring them)\n",
                        program);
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
    const bool started = zita ? startZita(engine, a, b, options) : startNetJack(engine, a, b, options);
    std::printf("two_clocks: %s, %.0f s; A's card at %.0f Hz, B's %s, periods of %d, %s\n",
                zita ? ("zita-njbridge (zita-n2j --buff " + std::to_string(options.bufferMs) + ")").c_str()
                     : "NetJACK2",
                options.seconds, rateA,
                zita ? (std::to_string(static_cast<int>(engine.rateB)) + " Hz").c_str() : "driven by A's",
                options.period, BusToolHarness::realtimeAllowed() ? "real-time" : "no real-time");
    std::fflush(stdout);
    if (!started)
    {
        std::printf("two_clocks: %s\n", engine.problem.c_str());
        return 1;
    }
    SwellingVoice voice(a);
    if (!voice.started)
    {
        std::printf("two_clocks: the voice on A could not open its bus or its JACK client\n");
        return 1;
    }
    MachineProcess jackOut(&a, NetworkSignal::tool({"jack-out", "A", "--connect", engine.intoPort}));
    MachineProcess jackIn(&b, NetworkSignal::tool({"jack-in", "A", "--connect", engine.outOfPort}));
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
    Listener listener(rateB);
    std::vector<float> samples(VoiceBus::ringLength);
    double position = receiver.readPosition();
    const double start = monotonicSeconds();
    double nextLine = start + 10.0;
    std::size_t delaysShown = 0;
    std::size_t xrunsTold = 0;
    double nextXrunLook = start;
    // Both buses get a block every period of their server: three periods without one is a stall.
    const double longestGap = 3.0 * options.period / rateA + 0.010;
    StallWatch stallsOnA(longestGap), stallsOnB(longestGap);
    std::size_t stallsSeen = 0;
    uint32_t lastWriteA = 0;
    double positionA = 0.0;
    bool aStarted = false;
    std::vector<MachineProcess*> programs{&jackOut, &jackIn};
    for (const auto& program : engine.programs)
        programs.push_back(program.get());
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
            listener.serverMissedPeriods(*stopped);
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
            std::size_t xruns = 0;
            for (const auto& program : engine.programs)
                if (program->command.rfind("jackd", 0) == 0)
                    xruns += countOf(program->log(), "XRun");
            if (xruns > xrunsTold)
                listener.serverMissedPeriods();
            xrunsTold = xruns;
        }
        if (auto* regionA = busOnA.get())
        {
            const uint32_t write = VoiceBus::shared(regionA->writePos).load(std::memory_order_acquire);
            if (const auto stopped = stallsOnA.look(aStarted && write != lastWriteA, now))
            {
                listener.serverMissedPeriods(*stopped);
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
            std::string xruns;
            for (const auto& program : engine.programs)
                if (program->command.rfind("jackd", 0) == 0)
                    xruns += " " + std::to_string(countOf(program->log(), "XRun"));
            std::printf("[%4.0f s] %s | breaks %llu silences %llu | delay %.2f..%.2f ms | xruns A, B:%s | "
                        "A %.1f frames/s, B %.1f | out: %s | %s\n",
                        now - start, listener.locked() ? "locked" : "locking",
                        static_cast<unsigned long long>(listener.breaks),
                        static_cast<unsigned long long>(listener.silences), lowest * 1e3, highest * 1e3,
                        xruns.c_str(), paceA.framesPerSecond(), paceB.framesPerSecond(),
                        statusOf(jackOut.log()).c_str(), lastLine(engine.programs.back()->log()).c_str());
            std::fflush(stdout);
        }
    }
    if (!died.empty())
    {
        std::printf("two_clocks: stopped: %s\n", died.c_str());
        for (auto* program : programs)
            std::printf("--- %s\n%s", program->command.c_str(), program->log().c_str());
        return 1;
    }

    // The swell's middle is the level (-6 dBFS) and its depth the one made, if nothing on the way
    // changed the gain; the delay holds within the band if no loop on the way wanders.
    const auto medianOf = [](std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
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
        ++stretches;
        first = end;
    }
    const bool steady = delays.count() >= 3 && widestBand * 1e3 <= bandMs;
    const bool clean = listener.breaks == 0 && listener.silences == 0 && listener.locked();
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
    if (listener.delayLog.size() <= 60) // a minute's readings, one by one
    {
        std::printf("two_clocks: delays (ms):");
        for (const double delay : listener.delayLog)
            std::printf(" %.2f", delay * 1e3);
        std::printf("\n");
    }
    if (!(clean && levelRight && steady))
        for (auto* program : programs)
            std::printf("--- %s\n%s", program->command.c_str(), program->log().c_str());
    return clean && levelRight && steady ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    const auto options = parseOptions(argc, argv);
    if (!options)
    {
        std::fprintf(stderr, "usage: two_clocks [--engine zita|netjack2] [--seconds N] [--card-ppm PPM] "
                             "[--period FRAMES] [--buffer MS] [--calibrate]\n");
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
