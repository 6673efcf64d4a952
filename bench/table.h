// The table at the end of a run: each figure with its peer, their ratio and
// its target, from the rows of targets.tsv (see the comments there).
#ifndef VELTRANO_BENCH_TABLE_H
#define VELTRANO_BENCH_TABLE_H

#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace bench {

// What a figure measures, in which unit, and which way is better.
enum Measure { kThroughput, kTime, kMemory, kCpuPerGiB, kMeasures };

// Each figure by name, in every measure it has (0 where it has none).
using Figure = std::array<double, kMeasures>;
using Figures = std::map<std::string, Figure>;

// The lowest and the highest of each figure over the rounds of a repeated
// run (or over another program's rounds, from its figures file).
struct Spreads {
    Figures low, high;
};

// Keeps every run's figures (the median, when runs are repeated, and their
// spread) while the console reporter prints them as usual.
class TableReporter : public benchmark::ConsoleReporter {
public:
    Figures figures;
    Spreads spreads;

    TableReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override;
};

struct TableRun {
    std::string targetsPath;
    std::string figuresPath;        // other programs' figures, "" for none
    std::set<std::string> sources;  // what fed this run, besides the figures file's
    int cores = 1;                  // the cores the run may use (for "cores:N" sources)
    bool filtered = false;          // --benchmark_filter left rows out
    std::string files;              // the file rows' size and place, for the footnote
    std::string coresText;          // which cores the rows ran on, for the footnote
};

// Reads the targets, so that a malformed file fails before the run; false,
// with a message on stderr for each fault, when it is.
bool CheckTargets(const std::string& path);

// Statistics over a repeated run's rounds, beside its median, for a
// target that a median alone would show as a point.
double Lowest(const std::vector<double>& values);
double Highest(const std::vector<double>& values);

// Prints the table. False, with a message on stderr naming each, when the
// targets are malformed or a row that applies to this run has no figure. A
// target that some rounds met and others missed shows the spread of its
// figure over them.
bool PrintTable(Figures figures, Spreads spreads, const TableRun& run);

}  // namespace bench

#endif
