#include "table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace bench {
namespace {

struct Unit {
    const char* name;
    const char* format;
    int decimals;  // as the format shows it
    bool higherIsBetter;
};
constexpr Unit kUnits[kMeasures] = {
    {"MB/s", "%.0f MB/s", 0, true},
    {"us", "%.2f us", 2, false},
    {"KiB", "%.0f KiB", 0, false},
    {"s/GiB", "%.2f s/GiB", 2, false},
};
constexpr int kRatioDecimals = 2;  // "%.2fx"

// A figure made from two throughputs: the rate of doing both in turn.
struct Serial {
    std::string name, first, second;
};

// One table row: a figure in one measure, its peer and the least ratio to
// it, or the most the figure itself may be (0: no such target), and what
// must have fed the run for the row to apply.
struct Row {
    // Kept so that faults found after parsing, and figures missing after the run, can still point
    // at the row's line.
    int line = 0;
    std::string name;
    Measure measure = kThroughput;
    std::string peer;  // "": none
    double leastRatio = 0;
    double most = 0;
    std::vector<std::string> from;
    std::string note;
};

struct Targets {
    std::set<std::string> sources;  // declared
    std::vector<Serial> serials;
    std::vector<Row> rows;
};

// Fields split at runs of tabs, so that the file may be aligned with them.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        // The last field has no tab after it: find gives npos, min cuts that to the line's size,
        // and the loop then ends. Two tabs in a row make an empty piece, which is skipped, so
        // "a\t\tb" gives two fields and an empty column has to be written as "-".
        const std::size_t end = std::min(line.find('\t', at), line.size());
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

// "-", a number, or a quotient "a/b" where the target reads best as one.
bool Number(const std::string& text, double& value) {
    value = 0;
    if (text == "-") return true;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // For "1/2.2" the first strtod stops at the slash and the second moves end past the divisor,
    // giving about 0.45. The final test thus covers both forms: something was read, nothing trails
    // it, and the value is above 0.
    if (*end == '/') {
        const char* divisor = end + 1;
        const double d = std::strtod(divisor, &end);
        if (end == divisor || d == 0) return false;
        value /= d;
    }
    return end != text.c_str() && *end == '\0' && value > 0;
}

// "cores:4" sets count to 4. "cores:x" or "cores:0" is no core count, so the callers look it up as
// an ordinary source name.
bool IsCores(const std::string& source, int& count) {
    if (source.rfind("cores:", 0) != 0) return false;
    count = std::atoi(source.c_str() + 6);
    return count > 0;
}

bool ReadTargets(const std::string& path, Targets& targets) {
    std::ifstream file(path);
    if (!file) {
        std::fprintf(stderr, "bench: cannot read the targets %s\n", path.c_str());
        return false;
    }
    bool ok = true;
    // Reports and carries on, so one pass shows every fault in the file.
    const auto bad = [&](int line, const std::string& why) {
        std::fprintf(stderr, "bench: %s:%d: %s\n", path.c_str(), line, why.c_str());
        ok = false;
    };
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = Fields(line);
        if (f[0] == "source" && f.size() == 3) {
            targets.sources.insert(f[1]);
        } else if (f[0] == "serial" && f.size() == 4) {
            targets.serials.push_back({f[1], f[2], f[3]});
        } else if (f[0] == "row" && (f.size() == 7 || f.size() == 8)) {
            Row row;
            row.line = number;
            row.name = f[1];
            int m = 0;
            while (m < kMeasures && f[2] != kUnits[m].name) ++m;
            if (m == kMeasures) bad(number, "unknown unit " + f[2]);
            // With an unknown unit m is kMeasures here, which is no index into kUnits. The row is
            // still stored, but ok is already false and both callers then leave the rows unused.
            row.measure = static_cast<Measure>(m);
            row.peer = f[3] == "-" ? "" : f[3];
            if (!Number(f[4], row.leastRatio) || !Number(f[5], row.most))
                bad(number, "a target is neither - nor a positive number");
            std::istringstream from(f[6]);
            for (std::string source; std::getline(from, source, ',');) row.from.push_back(source);
            row.note = f.size() == 8 ? f[7] : "";
            targets.rows.push_back(std::move(row));
        } else {
            bad(number, "not a source, serial or row line of the right fields");
        }
    }
    // Done after the whole file is read, so a source line may come after the rows that name it.
    for (const Row& row : targets.rows) {
        for (const std::string& source : row.from) {
            int cores = 0;
            if (!IsCores(source, cores) && targets.sources.count(source) == 0)
                bad(row.line, "undeclared source " + source);
        }
    }
    return ok;
}

// Figures that other programs measured: "name value unit" lines, with the
// lowest and highest over their rounds after them where a program has them,
// and a "source NAME" line for each program that fed them.
void ReadFigures(const std::string& path, Figures& figures, Spreads& spreads, std::set<std::string>& sources) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string name, value, unit;
        if (!(fields >> name >> value)) continue;
        if (name == "source" && !(fields >> unit)) {
            sources.insert(value);
            continue;
        }
        if (!(fields >> unit)) continue;
        double low = 0, high = 0;
        const bool spread = static_cast<bool>(fields >> low >> high);
        for (int m = 0; m < kMeasures; ++m) {
            if (unit != kUnits[m].name) continue;
            const auto at = static_cast<std::size_t>(m);
            figures[name][at] = std::atof(value.c_str());
            if (spread) {
                spreads.low[name][at] = low;
                spreads.high[name][at] = high;
            }
        }
    }
}

std::string Show(const Figure& f, Measure m) {
    char text[32];
    std::snprintf(text, sizeof text, kUnits[m].format, f[m]);
    return text;
}

std::string Met(bool met) { return met ? "met" : "MISSED"; }

// A value in units of its last shown decimal. The table judges a target by
// the figures it shows, so that a ratio shown at its target is met.
long long InShownUnits(double value, int decimals) {
    return std::llround(value * std::pow(10.0, decimals));
}

}  // namespace

double Lowest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double Highest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred) continue;
        const bool aggregate = run.run_type == Run::RT_Aggregate;
        // A rate's lowest round has the longest time, and the other way
        // round: each measure is kept the way round it is read.
        Figures* into = &figures;
        if (aggregate && (run.aggregate_name == "lowest" || run.aggregate_name == "highest"))
            into = run.aggregate_name == "lowest" ? &spreads.low : &spreads.high;
        else if (aggregate && run.aggregate_name != "median")
            continue;
        if (run.run_type == Run::RT_Iteration && run.repetitions > 1) continue;
        Figure f{};
        const auto counter = [&](const char* name) {
            const auto it = run.counters.find(name);
            return it != run.counters.end() ? it->second.value : 0.0;
        };
        f[kThroughput] = counter("bytes_per_second") / 1e6;
        f[kTime] = run.GetAdjustedRealTime() * (1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit));
        f[kCpuPerGiB] = counter("cpu_s_per_GiB");
        (*into)[run.run_name.function_name] = f;
    }
}

bool CheckTargets(const std::string& path) {
    Targets targets;
    return ReadTargets(path, targets);
}

bool PrintTable(Figures figures, Spreads spreads, const TableRun& run) {
    Targets targets;
    if (!ReadTargets(run.targetsPath, targets)) return false;
    std::set<std::string> sources = run.sources;
    if (!run.figuresPath.empty()) ReadFigures(run.figuresPath, figures, spreads, sources);
    // The figure's lowest and highest over the rounds, in measure m, or
    // nothing when it was not repeated.
    const auto spreadOf = [&](const std::string& name, Measure m) -> std::optional<std::pair<double, double>> {
        const auto low = spreads.low.find(name), high = spreads.high.find(name);
        if (low == spreads.low.end() || high == spreads.high.end()) return std::nullopt;
        const double a = low->second[m], b = high->second[m];
        if (a <= 0 || b <= 0) return std::nullopt;
        return std::pair(std::min(a, b), std::max(a, b));
    };

    for (const Serial& s : targets.serials) {
        const auto first = figures.find(s.first), second = figures.find(s.second);
        if (first == figures.end() || second == figures.end()) continue;
        const double a = first->second[kThroughput], b = second->second[kThroughput];
        if (a > 0 && b > 0) figures[s.name][kThroughput] = 1 / (1 / a + 1 / b);
        // Done in turn, their CPU times add up.
        const double ca = first->second[kCpuPerGiB], cb = second->second[kCpuPerGiB];
        if (ca > 0 && cb > 0) figures[s.name][kCpuPerGiB] = ca + cb;
    }
    const auto find = [&](const std::string& name, Measure m) -> const Figure* {
        const auto it = figures.find(name);
        return it != figures.end() && it->second[m] > 0 ? &it->second : nullptr;
    };
    const auto applies = [&](const Row& row) {
        for (const std::string& source : row.from) {
            int cores = 0;
            if (IsCores(source, cores) ? cores > run.cores : sources.count(source) == 0) return false;
        }
        return true;
    };

    bool complete = true;
    int leftOut = 0, unfed = 0;
    std::printf("\n| figure | value | peer | peer value | ratio | target | note |\n");
    std::printf("|---|---:|---|---:|---:|---|---|\n");
    for (const Row& row : targets.rows) {
        if (!applies(row)) {
            ++unfed;
            continue;
        }
        const Measure m = row.measure;
        const Figure* mine = find(row.name, m);
        const Figure* peer = row.peer.empty() ? nullptr : find(row.peer, m);
        if (mine == nullptr || (!row.peer.empty() && peer == nullptr)) {
            // A filtered run leaves rows out on purpose; a full one must
            // have every figure its sources give.
            if (!run.filtered) {
                std::fprintf(stderr, "bench: %s:%d: row %s (%s) against %s: no figure for %s\n",
                             run.targetsPath.c_str(), row.line, row.name.c_str(), kUnits[m].name,
                             row.peer.empty() ? "-" : row.peer.c_str(),
                             mine == nullptr ? row.name.c_str() : row.peer.c_str());
                complete = false;
            }
            ++leftOut;
            continue;
        }
        std::string ratio = "-";
        std::vector<std::string> marks;
        char text[64];
        const auto spread = spreadOf(row.name, m);
        if (peer != nullptr) {
            const auto over = [&](double value) {
                return kUnits[m].higherIsBetter ? value / (*peer)[m] : (*peer)[m] / value;
            };
            const double r = over((*mine)[m]);
            std::snprintf(text, sizeof text, "%.2fx", r);
            ratio = text;
            if (row.leastRatio > 0) {
                const long long least = InShownUnits(row.leastRatio, kRatioDecimals);
                std::snprintf(text, sizeof text, ">= %.2fx ", row.leastRatio);
                std::string mark = text + Met(InShownUnits(r, kRatioDecimals) >= least);
                // The figure's spread against the peer's median, where the
                // rounds fall on both sides of the target.
                if (spread) {
                    const double a = over(spread->first), b = over(spread->second);
                    const double lo = std::min(a, b), hi = std::max(a, b);
                    if (InShownUnits(lo, kRatioDecimals) < least && InShownUnits(hi, kRatioDecimals) >= least) {
                        std::snprintf(text, sizeof text, " (%.2fx-%.2fx over the rounds)", lo, hi);
                        mark += text;
                    }
                }
                marks.push_back(mark);
            }
        }
        if (row.most > 0) {
            const long long most = InShownUnits(row.most, kUnits[m].decimals);
            std::snprintf(text, sizeof text, "<= %g %s ", row.most, kUnits[m].name);
            std::string mark = text + Met(InShownUnits((*mine)[m], kUnits[m].decimals) <= most);
            if (spread && InShownUnits(spread->first, kUnits[m].decimals) <= most &&
                InShownUnits(spread->second, kUnits[m].decimals) > most) {
                Figure low{}, high{};
                low[m] = spread->first;
                high[m] = spread->second;
                mark += " (" + Show(low, m) + "-" + Show(high, m) + " over the rounds)";
            }
            marks.push_back(mark);
        }
        std::string target;
        for (const auto& t : marks) target += (target.empty() ? "" : ", ") + t;
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.name.c_str(), Show(*mine, m).c_str(),
                    row.peer.empty() ? "-" : row.peer.c_str(),
                    peer != nullptr ? Show(*peer, m).c_str() : "-", ratio.c_str(),
                    target.empty() ? "-" : target.c_str(), row.note.c_str());
    }
    std::printf("\nRatios: throughput over the peer's, or the peer's time, memory or CPU time over "
                "ours; above 1 is better. File rows: %s. Cores: %s.\n",
                run.files.c_str(), run.coresText.c_str());
    if (unfed > 0)
        std::printf("Rows left out: %d, whose sources this run did not have (see %s).\n", unfed,
                    run.targetsPath.c_str());
    if (leftOut > 0 && run.filtered)
        std::printf("Rows left out by the filter: %d.\n", leftOut);
    return complete;
}

}  // namespace bench
