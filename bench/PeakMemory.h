#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>

// Reports the process's peak resident memory so far as the counter
// "peak_rss_MiB", for the comparison table. Every benchmark of a program that
// reports it must: the CSV output refuses runs that lack a counter an earlier
// run had, and interleaved repetitions come in any order.
inline void ReportPeakMemory(benchmark::State& state)
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
}
