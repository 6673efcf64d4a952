// Throughput and latency of the engine, the exports, the C++ interface and
// the command, beside the peers a user would otherwise pick: OpenSSL's RC4,
// ChaCha20 and AES-256-CTR, the `openssl enc` command and age, `cp -r`, and
// memcpy as the ceiling. At the end it prints one table, each figure with its
// ratio to its peer or its limit, from the rows of targets.tsv; it exits
// non-zero when a row that applies to the run has no figure.
//
//   veltrano_bench [benchmark flags]
//
// Environment:
//   VELTRANO_BENCH_FILE_MIB     size of the file the file rows use (default 256)
//   VELTRANO_BENCH_LARGE_MIB    size of the one large file, for the command's
//                               CPU time (default 1024)
//   VELTRANO_BENCH_SMALL_FILES  how many files of 4 KiB the small-file rows
//                               take (default 20000)
//   VELTRANO_BENCH_WIDE_MIB     size of each of the 15 files of the rows at
//                               -j 7 (default 64)
//   VELTRANO_BENCH_DIR          where those files go (default /dev/shm, so that
//                               they stay in the page cache; else TMPDIR or /tmp)
//   VELTRANO_BENCH_FIGURES      a file of figures measured by other programs, one
//                               "name value unit" a line (unit MB/s, us, KiB or
//                               s/GiB), and a "source NAME" line for each program
//                               that fed it; the table's rows may name them
//   VELTRANO_BENCH_TARGETS      the table's rows (default: bench/targets.tsv in
//                               the source tree)
//
// Rows pin themselves to cores (bench.h, OnCores): the run may be given
// more cores than any row uses, and rows for more cores than it may use are
// left out.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench.h"
#include "table.h"

int main(int argc, char** argv) {
    const int defaultCores = bench::PinToDefaultCores();
    bench::Rows rows;
    for (auto* subject : {bench::EngineRows, bench::ExportRows, bench::CppRows, bench::PeerRows,
                          bench::FileRows, bench::CommandRows})
        for (bench::Row& row : subject()) rows.push_back(std::move(row));
    for (const bench::Row& row : rows) {
        auto* b = benchmark::RegisterBenchmark(row.name.c_str(), row.body)
                      ->Unit(row.unit)
                      ->ComputeStatistics("lowest", bench::Lowest)
                      ->ComputeStatistics("highest", bench::Highest);
        if (row.realTime) b->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    bench::TableRun run;
    run.sources = {"bench"};
    if (!bench::CommandRows().empty()) run.sources.insert("command");
    for (const std::string& source : bench::PeerSources()) run.sources.insert(source);
    run.cores = bench::AllowedCores();
    run.coresText = std::to_string(run.cores) + " allowed (" + bench::CoreList(run.cores) +
                    "); rows on the last " + std::to_string(defaultCores) + " (" +
                    bench::CoreList(defaultCores) + "), a row for N cores (cores:N) on the last N";
    const std::string filter = benchmark::GetBenchmarkFilter();
    run.filtered = !filter.empty() && filter != "." && filter != "all";
    const char* targets = std::getenv("VELTRANO_BENCH_TARGETS");
    run.targetsPath = targets != nullptr ? targets : VELTRANO_BENCH_TARGETS;
    if (const char* figures = std::getenv("VELTRANO_BENCH_FIGURES")) run.figuresPath = figures;
    if (!bench::CheckTargets(run.targetsPath)) return 1;

    bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const bench::FileSetup* f = bench::FilesIfMade())
        run.files = std::to_string(f->bytes >> 20) + " MiB in " + f->base + f->SetsMade();
    else
        run.files = "-";
    const bool complete = bench::PrintTable(std::move(reporter.figures), std::move(reporter.spreads), run);
    benchmark::Shutdown();
    bench::DeleteFiles();
    return complete ? 0 : 1;
}
