"""Draws the benchmark's charts as SVG from one run's Google Benchmark JSON
(veltrano_bench --benchmark_out=FILE --benchmark_out_format=json): the
throughput of the transform and of the command beside their peers, the
command's -j against `xargs -P` running the peers, CPU seconds a GiB, and
short messages with and without a prepared key. A bar or line whose figure
the run lacks (age not installed, fewer cores) is left out. Each chart names
its machine, the command that measured it and the date.

    /usr/bin/python3 bench/charts.py RUN.json OUTDIR --command TEXT
        [--cores TEXT] [--file-mib N] [--large-mib N]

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


class Charts:
    def __init__(self, rows, context, args):
        self.rows = rows
        self.args = args
        date = context.get("date", "")[:10]
        cores = f"{os.cpu_count()} cores"
        if args.cores:
            cores += f", run on {args.cores}"
        self.caption = f"{cpu_model()}, {cores}\n{args.command}, {date}"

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
    def bars(ax, labels, series, unit, fmt="{:.0f}"):
        """Grouped bars: series is [(legend, [value or None for each label])]."""
        width = 0.8 / len(series)
        for i, (legend, values) in enumerate(series):
            xs = [x + (i - (len(series) - 1) / 2) * width for x in range(len(labels))]
            kept = [(x, v) for x, v in zip(xs, values) if v is not None]
            if not kept:
                continue
            bars = ax.bar([x for x, _ in kept], [v for _, v in kept], width, label=legend)
            ax.bar_label(bars, labels=[fmt.format(v) for _, v in kept], fontsize=7, padding=2)
        ax.set_xticks(range(len(labels)), labels)
        ax.set_ylabel(unit)
        ax.margins(y=0.15)
        if len(series) > 1:
            ax.legend(fontsize=7)

    def throughput(self):
        fig, (memory, files) = plt.subplots(1, 2, figsize=(10, 4.2), width_ratios=(1, 1.2))
        labels = ["veltrano\none stream", "veltrano\ntwo streams", "RC4", "ChaCha20", "AES-256-CTR"]
        names = ["TransformWords/encrypt", "TransformWordPair/encrypt", "RC4/stream",
                 "ChaCha20/stream", "AES-256-CTR/stream"]
        self.bars(memory, labels, [("", [self.mbps(n) for n in names])], "MB/s")
        memory.set_title("In memory, 1 MiB warm, on one core")
        programs = [("Tool", "veltrano")] + PEERS
        per_core = [self.cpu_per_gib(p + "/file") for p, _ in programs]
        self.bars(files, [label for _, label in programs], [
            ("one file, free", [self.mbps(p + "/file") for p, _ in programs]),
            ("one file on one core", [self.mbps(p + "/file/cores:1") for p, _ in programs]),
            ("per CPU second", [(1 << 30) / 1e6 / c if c else None for c in per_core]),
        ], "MB/s")
        files.set_title(f"The command and its peers, one file of {self.args.file_mib} MiB on tmpfs")
        self.save(fig, "bench-throughput")

    def scaling(self):
        fig, ax = plt.subplots(figsize=(7, 4.2))
        cores = [1, 2, 4, 8]
        files = 8
        lines = [("veltrano -j N", lambda n: f"Tool/files:{files}/jobs:{n}/cores:{n}")]
        lines += [(f"xargs -P N {label.replace(chr(10), ' ')}",
                   lambda n, p=p: f"xargs/{p}/files:{files}/procs:{n}/cores:{n}") for p, label in PEERS]
        for legend, name in lines:
            points = [(n, self.mbps(name(n))) for n in cores]
            points = [(n, v) for n, v in points if v is not None]
            if points:
                ax.plot([n for n, _ in points], [v for _, v in points], marker="o", label=legend)
        ax.set_xscale("log", base=2)
        ax.set_xticks(cores, [str(n) for n in cores])
        ax.set_xlabel("N cores (pinned), N jobs or processes")
        ax.set_ylabel("MB/s")
        ax.set_ylim(bottom=0)
        ax.set_title(f"{files} files of {self.args.file_mib // files} MiB on tmpfs")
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
        entries = [(label, v) for label, v in entries if v is not None]
        bars = ax.barh([label for label, _ in entries][::-1], [v for _, v in entries][::-1])
        ax.bar_label(bars, labels=[f"{v:.2f}" for _, v in entries][::-1], fontsize=7, padding=2)
        ax.set_xlabel("CPU seconds (user and system) per GiB")
        ax.margins(x=0.15)
        ax.set_title("CPU time a GiB: the command against the transform")
        self.save(fig, "bench-cpu")

    def short(self):
        fig, ax = plt.subplots(figsize=(8, 4))
        sizes = [64, 1024]
        series = [
            ("veltrano, key setup each time", [self.micros(f"OneShot/{n}") for n in sizes]),
            ("veltrano, prepared key", [self.micros(f"Key/encrypt/{n}") for n in sizes]),
        ]
        series += [(f"{c}, fresh context", [self.micros(f"{c}/init+{n}") for n in sizes])
                   for c in ("RC4", "ChaCha20", "AES-256-CTR")]
        self.bars(ax, ["64 bytes", "1 KiB"], series, "microseconds a message (log)", "{:.2f}")
        ax.set_yscale("log")
        ax.set_title("Short messages, with and without a prepared key")
        self.save(fig, "bench-short")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json")
    parser.add_argument("outdir")
    parser.add_argument("--command", default="veltrano_bench", help="what measured it, for the captions")
    parser.add_argument("--cores", default="", help="the cores the run was pinned to")
    parser.add_argument("--file-mib", type=int, default=256)
    parser.add_argument("--large-mib", type=int, default=1024)
    args = parser.parse_args()
    rows, context = medians(args.json)
    charts = Charts(rows, context, args)
    for draw in (charts.throughput, charts.scaling, charts.cpu, charts.short):
        draw()


if __name__ == "__main__":
    main()
