/*
 * RatioReporter gathers timings while Google Benchmark runs and turns them into ratios afterwards.
 * As each run is reported, ReportRuns keeps the fastest real time for every benchmark name, notes
 * any run that stopped with an error, and hands the runs on to the console table. Once the runs
 * end, run() calls printRatios, which prints each pair registered through compare and makes the
 * exit code nonzero if a pair is half missing or a run failed. So compare must be called before
 * run. useOwnBusNames must come before any region is created, so that every region gets a
 * per-process name that is unlinked at exit.
 */
#include "BenchSupport.h"

#include "voicebus/Region.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace BenchSupport
{
void RatioReporter::compare(std::string name, std::string baseline)
{
    // Pairs are kept in call order and printed in that order; the same name may be compared
    // against several baselines.
    comparisons.emplace_back(std::move(name), std::move(baseline));
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    // With --benchmark_repetitions each name comes back several times: keep the fastest, which a
    // busy machine disturbs least.
    for (const auto& run : runs)
        if (run.error_occurred)
            failures.push_back(run.benchmark_name() + ": " + run.error_message);
        else if (run.run_type == Run::RT_Iteration)
        {
            const double realTime = run.GetAdjustedRealTime();
            // A linear search by name; with a few dozen benchmarks this costs nothing next to the
            // runs.
            auto known = std::find_if(times.begin(), times.end(),
                                      [&](const Timing& t) { return t.name == run.benchmark_name(); });
            if (known == times.end())
                times.push_back(
                    {run.benchmark_name(), realTime, benchmark::GetTimeUnitString(run.time_unit)});
            else
                known->realTime = std::min(known->realTime, realTime);
        }
    // Forwarding keeps the usual console table alongside the collected times.
    ConsoleReporter::ReportRuns(runs);
}

bool RatioReporter::printRatios() const
{
    // The pointers returned point into times, which this const method never changes, so they stay
    // valid through the loop.
    const auto find = [this](const std::string& name) -> const Timing*
    {
        for (const auto& timing : times)
            if (timing.name == name)
                return &timing;
        return nullptr;
    };

    bool complete = true;
    std::printf("\nRatios (real time per iteration, same run; the fastest repetition of each):\n");
    for (const auto& [name, baseline] : comparisons)
    {
        const Timing* t = find(name);
        const Timing* b = find(baseline);
        if (t == nullptr || b == nullptr)
        {
            // If both names are missing, a --benchmark_filter left out both and the pair is
            // skipped. If only one is missing, the ratio cannot be formed and the result is marked
            // incomplete.
            complete = complete && (t == nullptr) == (b == nullptr); // both filtered out is fine
            continue;
        }
        // For example, 120.0 ns against a 40.0 ns baseline prints "= 3.00 x".
        std::printf("  %-44s %10.1f %s = %6.2f x %s (%.1f %s)\n", name.c_str(), t->realTime, t->unit.c_str(),
                    t->realTime / b->realTime, baseline.c_str(), b->realTime, b->unit.c_str());
    }
    for (const auto& failure : failures)
        std::printf("  failed: %s\n", failure.c_str());
    return complete && failures.empty();
}

static void removeOwnRegions()
{
    // Every bus name under this process's prefix is unlinked, opened or not; a name that was never
    // created just makes shm_unlink fail, and that result is ignored.
    for (int bus = 0; bus < VoiceBus::numBuses; ++bus)
        ::shm_unlink(VoiceBus::objectName(bus).c_str());
}

void useOwnBusNames()
{
    // The pid keeps two benchmark processes running at once from sharing regions.
    VoiceBus::setNamePrefix("TqBench_" + std::to_string(::getpid()) + "_");
    // atexit handlers run on a normal return from main or on exit(), not when the process dies
    // from a signal.
    std::atexit(removeOwnRegions);
}

int run(int argc, char** argv, RatioReporter& reporter)
{
    benchmark::Initialize(&argc, argv);
    // Stops before running anything, so a mistyped flag never yields a partial table.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Exit status 1 tells a script that some ratio is missing or a run failed.
    return reporter.printRatios() ? 0 : 1;
}
} // namespace BenchSupport
