#pragma once

// jack-out's players, one for each region the bus's name led to while it ran (a sender that started
// after a clean-up makes the region anew; receive::RegionFollower finds it). Only the newest is
// played; an earlier one is freed, with its view of the region, as soon as no thread can still be
// inside it.

#include "tools/jack/Player.h"
#include "voicebus/RegionView.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace TonquillBus::jack
{
class PlayerHandover
{
    struct PlayedRegion; // a region's view and its player

    // A hazard pointer: what one thread is inside. A player a hazard names is not freed.
    struct Hazard
    {
        std::atomic<bool> claimed{false};
        std::atomic<PlayedRegion*> names{nullptr};
    };

public:
    PlayerHandover(VoiceBus::RegionView&& first, double outputRate, PlayerSettings playerSettings);
    ~PlayerHandover();
    PlayerHandover(const PlayerHandover&) = delete;
    PlayerHandover& operator=(const PlayerHandover&) = delete;

    /** The newest player, kept from being freed for as long as this lives: how the JACK callbacks and
        the arrival watch reach it, anew each time. No lock, no allocation, no system call. Any thread;
        more threads at once than there are hazards would wait for one to be free. */
    class InUse
    {
    public:
        explicit InUse(PlayerHandover& players) noexcept;
        ~InUse();
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;

        Player& operator*() const noexcept { return *player; }
        Player* operator->() const noexcept { return player; }

    private:
        Hazard& hazard;
        Player* player = nullptr;
    };

    InUse inUse() noexcept { return InUse(*this); }

    /** Main thread only (it is the one that frees players): the newest player. */
    Player& current() noexcept;

    /** Main thread: plays the region `view` shows from the next period on. */
    void play(VoiceBus::RegionView&& view);

    /** Main thread, every few milliseconds: frees the players no thread is inside any more. */
    void freeUnused();

    /** Main thread only: the newest player's view. */
    const VoiceBus::RegionView& view() const noexcept;

    /** One of the counters the status line shows (underruns, skipped, lost, nonFinite), summed over
        every player since the start, freed ones included. */
    uint64_t total(std::atomic<uint64_t> Player::*counter) const;

private:
    static constexpr std::array<std::atomic<uint64_t> Player::*, 4> summed{
        &Player::underruns, &Player::skipped, &Player::lost, &Player::nonFinite};

    bool inside(const PlayedRegion* entry) const noexcept;
    Hazard& claimHazard() noexcept;

    const double rate;
    const PlayerSettings settings;
    std::unique_ptr<PlayedRegion> played; // the newest, owned here; `newest` hands it to the other threads
    std::vector<std::unique_ptr<PlayedRegion>> retired;
    std::array<uint64_t, summed.size()> freedTotals{};

    std::atomic<PlayedRegion*> newest{nullptr}; // `played`, as the other threads find it
    // More than the threads that use players at once (the process thread, JACK's notification
    // thread, the arrival watch), so that each finds one free.
    std::array<Hazard, 8> hazards;
};
} // namespace TonquillBus::jack
