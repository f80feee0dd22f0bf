// tonquill-bus jack-in and jack-out: a JACK client with one port, bridging a bus and the JACK graph
// (and through it PipeWire, other programs and other machines). The ports (tools/jack/) do what
// JACK's threads do; here the main thread opens, connects, shows the status line and watches for the
// end.

#include "tools/cli/Attaching.h"
#include "tools/cli/Commands.h"
#include "tools/cli/LiveLine.h"
#include "tools/cli/Texts.h"
#include "tools/jack/JackClient.h"
#include "tools/jack/PlayerHandover.h"
#include "tools/jack/PlayingPort.h"
#include "tools/jack/PublishingPort.h"
#include "tools/receive/RegionFollower.h"
#include "voicebus/Liveness.h"
#include "voicebus/MappingGuard.h"

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <random>

namespace TonquillBus::cli
{
namespace
{
using Clock = std::chrono::steady_clock;
using jack::Player;
namespace Liveness = VoiceBus::Liveness;

uint64_t newSenderId()
{
    std::random_device source;
    const uint64_t id = (static_cast<uint64_t>(source()) << 32) ^ source();
    return id | 1u; // odd, as the plug-in's are
}

/** A meter's peak as the status line shows it: taken at most every 100 ms, held in between. */
class ShownLevel
{
public:
    std::string text(jack::PeakMeter& meter)
    {
        if (Clock::now() >= next)
        {
            peak = meter.take();
            next = Clock::now() + std::chrono::milliseconds(100);
        }
        return levelText(peak);
    }

private:
    float peak = 0.0f;
    Clock::time_point next = Clock::now();
};

/** Runs the status line until Ctrl-C, the server's end or `step` (every round's own work) returns
    another code than success; returns the exit code. */
template <typename Step, typename Text>
int watch(Step&& step, Text&& text)
{
    const auto round = [&]() -> std::optional<LiveLine::Ending>
    {
        if (jack::serverGone.load())
            return LiveLine::Ending{jackServerGone};
        if (const int ended = step(); ended != success)
            return LiveLine::Ending{ended};
        return std::nullopt;
    };
    const int code = LiveLine(stdout).run(round, text).code;
    if (code == jackServerGone)
    {
        fail(code, "the JACK server went away: stopped");
        // A client whose server died cannot be closed cleanly: libjack may wait for it for good, in
        // closing the client or in a thread that still asks it the time. Everything else is the
        // kernel's to reclaim, so the tool ends here, with what it printed on its way out.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

int openClient(jack::Client& client, const JackOptions& options)
{
    if (const auto problem = client.open(options.name))
        return fail(noJackServer, *problem);
    return success;
}

template <typename Port>
int connect(jack::Client& client, Port& port, const JackOptions& options)
{
    if (const auto problem = port.connect(options.connect))
        return client.finishingWith(fail(jackPortUnavailable, *problem));
    return success;
}

/** A --latency longer than the ring holds is refused before anything is attached, with the limits at
    the bus's rate (48 kHz while the bus has none yet) and the server's period; the sender's block,
    not known yet, is taken as one period here, and the player keeps to the limits its blocks set. */
int checkLatency(int bus, const VoiceBus::RegionView& view, const JackOptions& options,
                 const jack::Client& client)
{
    if (!options.latencySeconds)
        return success;
    const double busRate = view.region != nullptr ? VoiceBus::shared(view.region->sampleRate).load() : 0.0;
    const double rate = VoiceBus::isAudioRate(busRate) ? busRate : 48000.0;
    const double period = static_cast<double>(client.periodFrames()) * rate / client.sampleRate();
    const auto limits = Player::latencyLimits(period, period);
    const double asked = *options.latencySeconds * rate;
    // Too short a distance is raised to the least that plays once the sender's blocks are known;
    // one the ring cannot hold is no use at all.
    if (asked <= limits.most)
        return success;
    return fail(
        badUsage,
        format("--latency %.1f ms cannot be played on %s: from %.1f to %.1f ms at %.0f Hz with periods of "
               "%u (the ring holds %d samples; a block and a period stay free)",
               *options.latencySeconds * 1000.0, busName(bus).c_str(), limits.least / rate * 1000.0,
               limits.most / rate * 1000.0, rate, client.periodFrames(), VoiceBus::ringLength));
}

/** What jack-in refuses before it publishes anything, as the other commands refuse it. */
int checkBeforeSending(int bus)
{
    const auto view = VoiceBus::RegionView::open(bus, VoiceBus::RegionView::Access::readOnly);
    const auto code = exitCodeFor(view.state, Role::sending);
    return code == success ? success : fail(code, refusal(bus, view, Role::sending));
}
} // namespace

int runJackIn(int bus, const JackOptions& options)
{
    if (const int code = checkBeforeSending(bus); code != success)
        return code;
    installStopHandlers();
    jack::Client client;
    if (const int code = openClient(client, options); code != success)
        return code;

    VoiceBus::Endpoint endpoint;
    endpoint.senderId = newSenderId();
    endpoint.open(bus);
    if (endpoint.region == nullptr || endpoint.versionMismatch.load())
        return client.finishingWith(
            checkBeforeSending(bus) != success
                ? foreignLayout
                : fail(regionUnusable, busName(bus) + ": cannot open its region: not sending"));

    // Its callbacks write into the endpoint's region: it stops them before the endpoint goes.
    jack::PublishingPort port(client, endpoint);
    if (!port.active())
        return fail(failure, "the JACK server refused the client's port");
    if (const int code = connect(client, port, options); code != success)
        return code;

    std::printf("%s publishes on %s as sender %016" PRIx64 " at %s\n", port.name(), busName(bus).c_str(),
                endpoint.senderId, rateText(port.rate()).c_str());
    std::fflush(stdout);

    ShownLevel level;
    const auto line = [&]
    {
        return std::string(1, VoiceBus::busLetter(bus)) + "  " + rateText(port.rate()) + "  " +
               level.text(port.meter()) + format("  blocks %" PRIu64, port.blocksPublished()) +
               (port.freewheeling() ? "  freewheeling" : "");
    };
    Liveness::CollisionWatch others;
    const int code = watch(
        [&]
        {
            if (port.regionShrank())
                return regionShrank;
            return others.anotherSends(endpoint.collisionCount.load(), Liveness::clockMs()) ? anotherSender
                                                                                            : success;
        },
        line);
    if (code == anotherSender)
        fail(code, busName(bus) + ": another sender publishes on it too: stopped");
    if (code == regionShrank)
        fail(code, busName(bus) + "'s region was cut short under us: stopped");
    return client.finishingWith(code);
}

int runJackOut(int bus, const JackOptions& options)
{
    VoiceBus::RegionView view;
    if (const int code = attach(bus, view); code != success)
        return code;
    installStopHandlers();
    jack::Client client;
    if (const int code = openClient(client, options); code != success)
        return code;

    if (const int code = checkLatency(bus, view, options, client); code != success)
        return client.finishingWith(code);
    receive::RegionFollower follower(bus, view.identity);
    jack::PlayerHandover players(std::move(view), client.sampleRate(),
                                 jack::PlayerSettings{options.latencySeconds});
    // Its callbacks and its arrival watch play the players: it stops them before the players go.
    jack::PlayingPort port(client, players);
    if (!port.active())
        return fail(failure, "the JACK server refused the client's port");
    if (const int code = connect(client, port, options); code != success)
        return code;

    const double outputRate = players.current().outputRate;
    const auto distance = options.latencySeconds ? format("%.1f ms", *options.latencySeconds * 1000.0)
                                                 : std::string("one sender block and two periods of ") +
                                                       std::to_string(client.periodFrames()) + " samples";
    std::printf("%s plays %s at %s, %s behind the sender\n", port.name(), busName(bus).c_str(),
                rateText(outputRate).c_str(), distance.c_str());
    std::fflush(stdout);

    ShownLevel level;
    const auto line = [&]
    {
        Player& player = players.current();
        auto text = std::string(1, VoiceBus::busLetter(bus)) + "  " + busRateText(player.busRate());
        if (player.muted())
            text += ": silent";
        else if (player.rateInUse() != 0.0 && player.rateInUse() != outputRate)
            text += " -> " + rateText(outputRate);
        text += "  " + level.text(player.meter);
        if (port.freewheeling())
            text += "  freewheeling";
        if (!player.playing())
            text += "  waiting";
        else
            text += format("  latency %.1f ms", player.latencySeconds() * 1000.0);
        if (const double off = player.beyondReachPpm(); off != 0.0)
            text += format("  sender %.1f%% %s: not followed", std::abs(off) / 1.0e4,
                           off < 0.0 ? "slow" : "fast");
        else if (player.playing())
            text += player.resampling() ? format("  drift %+.1f ppm", player.driftPpm()) : "  bit for bit";
        text += format("  underruns %" PRIu64 "  skipped %" PRIu64 "  lost %" PRIu64,
                       players.total(&Player::underruns), players.total(&Player::skipped),
                       players.total(&Player::lost));
        if (const uint64_t replaced = players.total(&Player::nonFinite); replaced > 0)
            text += format("  non-finite %" PRIu64 " silenced", replaced);
        return text;
    };
    double adjustedTold = 0.0;
    const int code = watch(
        [&]
        {
            players.freeUnused();
            // A live sender on the old region is played to its end: a name that changed says nothing
            // of it. Once it has gone quiet, a region made anew under the name is played instead.
            if (!players.current().playing())
                if (auto fresh = follower.lookAgain())
                    players.play(std::move(*fresh));
            Player& player = players.current();
            player.maintain();
            port.reportLatency(player);
            if (const double adjusted = player.latencyAdjustedTo();
                adjusted != 0.0 && adjusted != adjustedTold)
            {
                adjustedTold = adjusted;
                std::fprintf(stderr,
                             "tonquill-bus: --latency %.1f ms cannot be played with the sender's blocks "
                             "and these periods: playing %.1f ms behind the sender\n",
                             *options.latencySeconds * 1000.0, adjusted * 1000.0);
            }
            if (!player.layoutLost.load())
                return success;
            return VoiceBus::MappingGuard::shrank(players.view().region) ? regionShrank : foreignLayout;
        },
        line);
    if (code == foreignLayout)
        fail(code, busName(bus) + " was laid out afresh by another version: detached");
    if (code == regionShrank)
        fail(code, busName(bus) + "'s region was cut short under us: detached");
    return client.finishingWith(code);
}
} // namespace TonquillBus::cli
