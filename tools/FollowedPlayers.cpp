#include "tools/FollowedPlayers.h"

#include <algorithm>

namespace BusTool
{
using VoiceBus::RegionState;
using VoiceBus::RegionView;

struct FollowedPlayers::Followed
{
    Followed(RegionView&& regionView, double outputRate, PlayerSettings playerSettings)
        : view(std::move(regionView)), player(*view.region, outputRate, playerSettings)
    {
    }

    RegionView view; // first: the player reads through it until it is gone
    Player player;
};

// Every load and store of `newest` and of a hazard's name is sequentially consistent: once the
// hazard names a player that is then still the newest, follow() cannot have found the hazard empty
// after retiring that player, so it keeps it.
FollowedPlayers::InUse::InUse(FollowedPlayers& players) noexcept : hazard(players.claimHazard())
{
    Followed* followed = players.newest.load();
    for (;;)
    {
        hazard.names.store(followed);
        Followed* const now = players.newest.load();
        if (now == followed)
            break;
        followed = now;
    }
    player = &followed->player;
}

FollowedPlayers::InUse::~InUse()
{
    hazard.names.store(nullptr);
    hazard.claimed.store(false, std::memory_order_release);
}

FollowedPlayers::FollowedPlayers(int busIndex, RegionView&& first, double outputRate,
                                 PlayerSettings playerSettings)
    : bus(busIndex), rate(outputRate), settings(playerSettings)
{
    add(std::move(first));
}

// By now no callback runs and the arrival watch has ended: nothing is inside any player.
FollowedPlayers::~FollowedPlayers() = default;

Player& FollowedPlayers::current() noexcept
{
    return played->player;
}

const RegionView& FollowedPlayers::view() const noexcept
{
    return played->view;
}

void FollowedPlayers::follow()
{
    freeUnused();
    if (Clock::now() < nextLook)
        return;
    nextLook = Clock::now() + lookAgain;
    if (current().playing())
        return;
    auto fresh = RegionView::open(bus, RegionView::Access::readWrite);
    if (fresh.state == RegionState::current && fresh.identity != played->view.identity)
        add(std::move(fresh));
}

uint64_t FollowedPlayers::total(std::atomic<uint64_t> Player::*counter) const
{
    const auto which = std::find(summed.begin(), summed.end(), counter);
    uint64_t sum = which != summed.end() ? freedTotals[static_cast<std::size_t>(which - summed.begin())] : 0;
    sum += (played->player.*counter).load(std::memory_order_relaxed);
    for (const auto& followed : retired)
        sum += (followed->player.*counter).load(std::memory_order_relaxed);
    return sum;
}

void FollowedPlayers::add(RegionView&& view)
{
    auto fresh = std::make_unique<Followed>(std::move(view), rate, settings);
    fresh->player.maintain(); // a resampler for the bus's current rate, before its first period
    newest.store(fresh.get());
    if (played != nullptr)
        retired.push_back(std::move(played));
    played = std::move(fresh);
}

void FollowedPlayers::freeUnused()
{
    for (auto followed = retired.begin(); followed != retired.end();)
    {
        if (inside(followed->get()))
        {
            ++followed;
            continue;
        }
        // Its counts are final: the status line goes on counting them.
        for (std::size_t i = 0; i < summed.size(); ++i)
            freedTotals[i] += ((*followed)->player.*summed[i]).load(std::memory_order_relaxed);
        followed = retired.erase(followed); // the player, then its view: unmapped and no longer watched
    }
}

bool FollowedPlayers::inside(const Followed* followed) const noexcept
{
    return std::any_of(hazards.begin(), hazards.end(),
                       [&](const Hazard& hazard) { return hazard.names.load() == followed; });
}

FollowedPlayers::Hazard& FollowedPlayers::claimHazard() noexcept
{
    for (;;)
        for (auto& hazard : hazards)
            if (!hazard.claimed.load(std::memory_order_relaxed) &&
                !hazard.claimed.exchange(true, std::memory_order_acquire))
                return hazard;
}
} // namespace BusTool
