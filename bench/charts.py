"""Draws the benchmark's charts as SVG from one run's Google Benchmark JSON
(veltrano_bench --benchmark_out=FILE --benchmark_out_format=json): the
throughput of the transform and of the command beside their peers, the
command's -j against `xargs -P` running the peers, CPU seconds a GiB, short
messages with and without a prepared key, and many files. Only what the run
measured is drawn: a bar, point or group whose figure it lacks (age not
installed, fewer cores) is left out. Each bar says what ran, on how many
threads where that differs from its peers; each chart names its machine,
the command that measured it and the date.

    /usr/bin/python3 bench/charts.py RUN.json OUTDIR --command TEXT
        [--cores LIST] [--file-mib N] [--large-mib N] [--small-files N] [--wide-mib N]

Needs Debian's python3-matplotlib.
"""

import argparse
import json
import os

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

# Text stays text, and ids and metadata stay put from run to run, so that a
# new chart's diff is its figures.
plt.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "veltrano", "font.size": 9})
SVG_METADATA = {"Date": None, "Creator": None}

PEERS = [  # the process peers: their rows' names and labels
    ("openssl-enc/aes-256-ctr", "openssl enc\nAES-256-CTR"),
    ("openssl-enc/chacha20", "openssl enc\nChaCha20"),
    ("age", "age"),
]


def medians(path):
    """Each row's figures by name: the median of repeated runs, or the one run."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        # The wall-clock rows carry the timing in their names; the table's
        # names do not.
        name = name.removesuffix("/real_time")
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                rows[name] = b
        elif b.get("repetitions", 1) <= 1:
            rows.setdefault(name, b)
    return rows, data.get("context", {})


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def core_count(cores):
    """How many cores a list such as "11-14" or "3,5-6" names, or None."""
    count = 0
    try:
        for part in cores.split(","):
            first, _, last = part.partition("-")
            count += int(last or first) - int(first) + 1
    except ValueError:
        return None
    return count


class Charts:
    def __init__(self, rows, context, args):
        self.rows = rows
        self.args = args
        date = context.get("date", "")[:10]
        cores = f"{os.cpu_count()} cores"
        if args.cores:
            cores += f", rows on {args.cores} unless they name their cores"
        self.caption = f"{cpu_model()}, {cores}\n{args.command}, {date}"
        count = core_count(args.cores) if args.cores else None
        self.free_cores = f"{count} cores" if count else "the run's cores"

    def mbps(self, name):
        row = self.rows.get(name)
        return row["bytes_per_second"] / 1e6 if row and "bytes_per_second" in row else None

    def micros(self, name):
        row = self.rows.get(name)
        if not row:
            return None
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[row["time_unit"]]
        return row["real_time"] * scale

    def cpu_per_gib(self, name):
        row = self.rows.get(name)
        return row.get("cpu_s_per_GiB") if row else None

    def save(self, fig, stem):
        fig.text(0.01, 0.01, self.caption, fontsize=7, color="0.35", va="bottom")
        fig.tight_layout(rect=(0, 0.08, 1, 1))
        path = os.path.join(self.args.outdir, stem + ".svg")
        fig.savefig(path, metadata=SVG_METADATA)
        plt.close(fig)
        print(path)

    @staticmethod
    def bars(ax, labels, series, unit, fmt="{:.0f}", outside=False):
        """Grouped bars: series is [(legend, [value or None for each label])].
        A group with no value, and a series with none, are left out. The
        legend goes inside, above the bars, or outside on the right."""
        keep = [i for i in range(len(labels)) if any(values[i] is not None for _, values in series)]
        labels = [labels[i] for i in keep]
        series = [(legend, [values[i] for i in keep]) for legend, values in series]
        series = [(legend, values) for legend, values in series if any(v is not None for v in values)]
        if not series:
            return
        width = 0.8 / len(series)
        for i, (legend, values) in enumerate(series):
            xs = [x + (i - (len(series) - 1) / 2) * width for x in range(len(labels))]
            kept = [(x, v) for x, v in zip(xs, values) if v is not None]
            bars = ax.bar([x for x, _ in kept], [v for _, v in kept], width, label=legend)
            ax.bar_label(bars, labels=[fmt.format(v) for _, v in kept], fontsize=7, padding=2)
        ax.set_xticks(range(len(labels)), labels)
        ax.set_ylabel(unit)
        if len(series) > 1 and outside:
            ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.01, 1))
        elif len(series) > 1:
            # Room above the tallest bar for the legend, a line a series.
            ax.margins(y=0.15 + 0.12 * len(series))
            ax.legend(fontsize=7, loc="upper right")
        else:
            ax.margins(y=0.15)

    @staticmethod
    def hbars(ax, entries, unit, fmt="{:.0f}"):
        """One bar a line, top to bottom: entries is [(label, value or None)]."""
        entries = [(label, v) for label, v in entries if v is not None][::-1]
        bars = ax.barh([label for label, _ in entries], [v for _, v in entries])
        ax.bar_label(bars, labels=[fmt.format(v) for _, v in entries], fontsize=7, padding=2)
        ax.set_xlabel(unit)
        ax.margins(x=0.15)

    def throughput(self):
        fig, (memory, files) = plt.subplots(1, 2, figsize=(11, 4.2), width_ratios=(1, 1.25))
        self.hbars(memory, [
            ("veltrano, one stream", self.mbps("TransformWords/encrypt")),
            ("veltrano, two streams\non the one core", self.mbps("TransformWordPair/encrypt")),
            ("RC4", self.mbps("RC4/stream")),
            ("ChaCha20", self.mbps("ChaCha20/stream")),
            ("AES-256-CTR", self.mbps("AES-256-CTR/stream")),
        ], "MB/s")
        memory.set_title("In memory, 1 MiB warm, one core, one thread")
        programs = [("Tool", "veltrano")] + PEERS
        per_core = [self.cpu_per_gib(p + "/file") for p, _ in programs]
        self.bars(files, [label for _, label in programs], [
            (f"on {self.free_cores}: veltrano reads, transforms and writes\n"
             "on three threads, each peer runs on one",
             [self.mbps(p + "/file") for p, _ in programs]),
            ("on one core, all in turn", [self.mbps(p + "/file/cores:1") for p, _ in programs]),
            ("a GiB over its CPU seconds", [(1 << 30) / 1e6 / c if c else None for c in per_core]),
        ], "MB/s")
        files.set_title(f"The command and its peers, one file of {self.args.file_mib} MiB on tmpfs")
        self.save(fig, "bench-throughput")

    def scaling(self):
        fig, ax = plt.subplots(figsize=(7, 4.2))
        files = 8
        lines = [("veltrano -j N", lambda n: f"Tool/files:{files}/jobs:{n}/cores:{n}")]
        lines += [(f"xargs -P N {label.replace(chr(10), ' ')}",
                   lambda n, p=p: f"xargs/{p}/files:{files}/procs:{n}/cores:{n}") for p, label in PEERS]
        measured = set()
        for legend, name in lines:
            points = [(n, self.mbps(name(n))) for n in (1, 2, 4, 7)]
            points = [(n, v) for n, v in points if v is not None]
            if points:
                ax.plot([n for n, _ in points], [v for _, v in points], marker="o", label=legend)
                measured.update(n for n, _ in points)
        cores = sorted(measured)
        ax.set_xscale("log", base=2)
        ax.set_xticks(cores, [str(n) for n in cores])
        ax.minorticks_off()
        ax.set_xlabel("N cores (pinned), N jobs or processes")
        ax.set_ylabel("MB/s")
        ax.set_ylim(bottom=0)
        ax.set_title(f"{files} files of {self.args.file_mib / files:g} MiB "
                     f"(the {self.args.file_mib} MiB file cut in {files}) on tmpfs")
        ax.legend(fontsize=7)
        ax.grid(alpha=0.3)
        self.save(fig, "bench-scaling")

    def cpu(self):
        fig, ax = plt.subplots(figsize=(8, 3.6))
        entries = [
            (f"veltrano, one {self.args.large_mib} MiB file", self.cpu_per_gib("Tool/file/large")),
            (f"veltrano, {self.args.file_mib} MiB file", self.cpu_per_gib("Tool/file")),
        ]
        entries += [(f"{label.replace(chr(10), ' ')}, {self.args.file_mib} MiB file",
                     self.cpu_per_gib(p + "/file")) for p, label in PEERS]
        transform = self.cpu_per_gib("TransformWords/encrypt")
        copy = self.cpu_per_gib("FileCopy/file")
        if transform is not None and copy is not None:
            # The command's floor: the transform, and the kernel's copy into a
            # new file, which no program that writes the file escapes.
            entries.append(("the transform and the copy into a new file", transform + copy))
        entries.append((f"the copy alone, {self.args.file_mib} MiB file", copy))
        entries.append(("the transform in memory", transform))
        self.hbars(ax, entries, "CPU seconds (user and system) per GiB", "{:.2f}")
        ax.set_title("CPU time a GiB: the command against the transform")
        self.save(fig, "bench-cpu")

    def short(self):
        fig, ax = plt.subplots(figsize=(11, 4.2))
        sizes = [64, 1024]
        series = [("veltrano, key setup each message", [self.micros(f"OneShot/{n}") for n in sizes])]
        series += [(f"{c}, a fresh context each message", [self.micros(f"{c}/init+{n}") for n in sizes])
                   for c in ("RC4", "ChaCha20", "AES-256-CTR")]
        series.append(("veltrano, a prepared key (veltrano::Key)", [self.micros(f"Key/encrypt/{n}") for n in sizes]))
        series += [(f"{c}, one context keyed once, a new IV each message",
                    [self.micros(f"{c}/reused+{n}") for n in sizes]) for c in ("ChaCha20", "AES-256-CTR")]
        self.bars(ax, ["64 bytes", "1 KiB"], series, "microseconds a message (log)", "{:.2f}", outside=True)
        ax.set_yscale("log")
        ax.set_title("Short messages: key setup each time, and a key or context prepared once")
        self.save(fig, "bench-short")

    def files(self):
        fig, (small, batch) = plt.subplots(1, 2, figsize=(11, 4.2), width_ratios=(1, 1.25))
        count = self.args.small_files

        def per_file(name):
            us = self.micros(name)
            return us / count if us is not None else None

        self.hbars(small, [
            ("veltrano -j 1, one core", per_file("Tool/small-files/jobs:1/cores:1")),
            ("cp -r, one core", per_file("cp-r/small-files/cores:1")),
            ("veltrano -j 7, seven cores", per_file("Tool/small-files/jobs:7/cores:7")),
            ("cp -r, seven cores", per_file("cp-r/small-files/cores:7")),
        ], "microseconds a file", "{:.1f}")
        small.set_title(f"{count:,} files of 4 KiB on tmpfs")
        groups = [(5, 2), (9, 4), (15, 7)]
        labels = [f"{files} files, -j {jobs}\non {jobs} cores" for files, jobs in groups]
        tool = [f"Tool/files:{files}/jobs:{jobs}/cores:{jobs}" for files, jobs in groups]
        self.bars(batch, labels, [
            ("veltrano -j N", [self.mbps(t) for t in tool]),
            ("veltrano -j N --one-file-per-thread", [self.mbps(t + "/one-per-thread") for t in tool]),
            ("xargs -P N openssl enc AES-256-CTR",
             [self.mbps(f"xargs/openssl-enc/aes-256-ctr/files:{files}/procs:{jobs}/cores:{jobs}")
              for files, jobs in groups]),
        ], "MB/s")
        sets = f"the {self.args.file_mib} MiB file cut in 5 and 9"
        if self.mbps(tool[-1]) is not None:
            sets += f", 15 files of {self.args.wide_mib} MiB"
        batch.set_title(f"One file more than a multiple of -j: {sets}", fontsize=8)
        self.save(fig, "bench-files")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json")
    parser.add_argument("outdir")
    parser.add_argument("--command", default="veltrano_bench", help="what measured it, for the captions")
    parser.add_argument("--cores", default="", help="the cores of the rows that name none, as 11-14")
    parser.add_argument("--file-mib", type=int, default=256)
    parser.add_argument("--large-mib", type=int, default=1024)
    parser.add_argument("--small-files", type=int, default=20000)
    parser.add_argument("--wide-mib", type=int, default=64)
    args = parser.parse_args()
    rows, context = medians(args.json)
    charts = Charts(rows, context, args)
    for draw in (charts.throughput, charts.scaling, charts.cpu, charts.short, charts.files):
        draw()


if __name__ == "__main__":
    main()
