#pragma once

// The exit codes of tonquill-bus. Scripts rely on these numbers: never renumber one.

namespace TonquillBus::cli
{
enum ExitCode : int
{
    success = 0,              // also when listen, record, jack-in or jack-out ends on Ctrl-C
    failure = 1,              // anything unexpected
    badUsage = 2,             // unknown command or option, missing or extra argument, bad value
    unknownBus = 3,           // the bus is not a letter A to H
    noRegion = 4,             // nothing exists for the bus: no sender has opened it
    foreignLayout = 5,        // the region is laid out by another version: not attached
    outputNotWritable = 6,    // the recording cannot be written
    regionUnusable = 7,       // too short, never initialised, not a plain file or not accessible
    otherOwner = 8,           // the region belongs to another user: not attached
    noJackServer = 9,         // jack-in, jack-out: no JACK server runs (none is ever started)
    anotherSender = 10,       // jack-in: another sender publishes on the bus
    jackServerGone = 11,      // jack-in, jack-out: the JACK server went away while running
    jackPortUnavailable = 12, // jack-in, jack-out: a --connect port cannot be connected
    regionShrank = 13,        // listen, record, jack-in, jack-out: the region was cut short under us
    rateChanged = 14          // record: the bus's rate changed or is no audio rate: the file ends before
};
} // namespace TonquillBus::cli
