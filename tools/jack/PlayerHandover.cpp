#include "tools/jack/PlayerHandover.h"

#include <algorithm>

namespace TonquillBus::jack
{
using VoiceBus::RegionView;

struct PlayerHandover::PlayedRegion
{
    PlayedRegion(RegionView&& regionView, double outputRate, PlayerSettings playerSettings)
        : view(std::move(regionView)), player(*view.region, outputRate, playerSettings)
    {
    }

    RegionView view; // first: the player reads through it until it is gone
    Player player;
};

// Every load and store of `newest` and of a hazard's name is sequentially consistent: once the
// hazard names a player that is then still the newest, freeUnused() cannot have found the hazard
// empty after play() retired that player, so it keeps it.
PlayerHandover::InUse::InUse(PlayerHandover& players) noexcept : hazard(players.claimHazard())
{
    PlayedRegion* entry = players.newest.load();
    for (;;)
    {
        hazard.names.store(entry);
        PlayedRegion* const now = players.newest.load();
        if (now == entry)
            break;
        entry = now;
    }
    player = &entry->player;
}

PlayerHandover::InUse::~InUse()
{
    hazard.names.store(nullptr);
    hazard.claimed.store(false, std::memory_order_release);
}

PlayerHandover::PlayerHandover(RegionView&& first, double outputRate, PlayerSettings playerSettings)
    : rate(outputRate), settings(playerSettings)
{
    play(std::move(first));
}

// By now no callback runs and the arrival watch has ended: nothing is inside any player.
PlayerHandover::~PlayerHandover() = default;

Player& PlayerHandover::current() noexcept
{
    return played->player;
}

const RegionView& PlayerHandover::view() const noexcept
{
    return played->view;
}

uint64_t PlayerHandover::total(std::atomic<uint64_t> Player::*counter) const
{
    const auto which = std::find(summed.begin(), summed.end(), counter);
    uint64_t sum = which != summed.end() ? freedTotals[static_cast<std::size_t>(which - summed.begin())] : 0;
    sum += (played->player.*counter).load(std::memory_order_relaxed);
    for (const auto& entry : retired)
        sum += (entry->player.*counter).load(std::memory_order_relaxed);
    return sum;
}

void PlayerHandover::play(RegionView&& view)
{
    auto fresh = std::make_unique<PlayedRegion>(std::move(view), rate, settings);
    fresh->player.maintain(); // a resampler for the bus's current rate, before its first period
    newest.store(fresh.get());
    if (played != nullptr)
        retired.push_back(std::move(played));
    played = std::move(fresh);
}

void PlayerHandover::freeUnused()
{
    for (auto entry = retired.begin(); entry != retired.end();)
    {
        if (inside(entry->get()))
        {
            ++entry;
            continue;
        }
        // Its counts are final: the status line goes on counting them.
        for (std::size_t i = 0; i < summed.size(); ++i)
            freedTotals[i] += ((*entry)->player.*summed[i]).load(std::memory_order_relaxed);
        entry = retired.erase(entry); // the player, then its view: unmapped and no longer watched
    }
}

bool PlayerHandover::inside(const PlayedRegion* entry) const noexcept
{
    return std::any_of(hazards.begin(), hazards.end(),
                       [&](const Hazard& hazard) { return hazard.names.load() == entry; });
}

PlayerHandover::Hazard& PlayerHandover::claimHazard() noexcept
{
    for (;;)
        for (auto& hazard : hazards)
            if (!hazard.claimed.load(std::memory_order_relaxed) &&
                !hazard.claimed.exchange(true, std::memory_order_acquire))
                return hazard;
}
} // namespace TonquillBus::jack
