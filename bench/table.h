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

// Keeps every run's figures (the median, when runs are repeated) while the
// console reporter prints them as usual.
class TableReporter : public benchmark::ConsoleReporter {
public:
    Figures figures;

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

// Prints the table. False, with a message on stderr naming each, when the
// targets are malformed or a row that applies to this run has no figure.
bool PrintTable(Figures figures, const TableRun& run);

}  // namespace bench

#endif
