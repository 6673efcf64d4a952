"""Writes one run's figures into the documents, between their marks, so that
every figure they show comes from that run: the performance page's opening
figures and its latest run (the machine, the charts and the table), and the
README's ratios. Marks are HTML comments, so they do not show:

    <!-- bench:NAME -->what this script writes<!-- /bench:NAME -->

A mark may stand inside a paragraph or around whole lines; what lies
outside the marks is the reader's to keep true, and holds no figures.

    /usr/bin/python3 bench/pages.py ROOT --table LOG --header FILE --date DAY
        [--charts NAME...]

ROOT holds README.md and docs/performance.md (the project, or a scratch copy
of both); LOG is the run's output, whose lines that begin with "|" are the
table; FILE holds the lines that describe the run.
"""

import argparse
import os
import re
import sys
import textwrap

MARK = re.compile(r"<!-- bench:(?P<name>[a-z-]+) -->(?P<body>.*?)<!-- /bench:(?P=name) -->", re.S)

# The one-core rows the opening figures quote: the command against each peer
# command, over the same file on the same core.
ONE_CORE = [
    ("openssl-enc/aes-256-ctr/file/cores:1", "`openssl enc` with AES-256-CTR"),
    ("openssl-enc/chacha20/file/cores:1", "`openssl enc` with ChaCha20"),
    ("age/file/cores:1", "age"),
]
# The same over every core of the run's machine, where the command reads,
# transforms and writes on threads of their own and the peers do not.
ALL_CORES = [(peer.removesuffix("/cores:1"), label) for peer, label in ONE_CORE]
IN_MEMORY = [("ChaCha20/stream", "ChaCha20"), ("AES-256-CTR/stream", "AES-256-CTR")]


def read_table(path):
    """The table's rows by (figure, peer, unit): (value, peer value, ratio), as shown."""
    rows = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not line.startswith("|") or len(cells) < 5 or cells[0] in ("figure", "---"):
                continue
            figure, value, peer, peer_value, ratio = cells[:5]
            rows[(figure, peer, value.split()[-1])] = (value, peer_value, ratio)
    return rows


def listed(items):
    """"a, b and c"."""
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def throughputs(rows, figure, peers):
    """The figure's value, and its ratio to each peer the table has with that
    peer's value: (value, [("0.88x that of age", "851 MB/s")])."""
    found = [(rows[(figure, p, "MB/s")], label) for p, label in peers if (figure, p, "MB/s") in rows]
    value = found[0][0][0] if found else None
    return value, [(f"{row[2]} that of {label}", row[1]) for row, label in found]


def ratios_sentence(rows, date):
    """The README's sentences: ratios only, in the page's words."""
    _, quoted = throughputs(rows, "Tool/file/cores:1", ONE_CORE)
    if not quoted:
        return f"The latest `scripts/bench` run ({date}) had none of the peer commands to set the command against."
    text = (f"In the latest `scripts/bench` run ({date}), on one core, the command's speed on one "
            f"file was {listed([q for q, _ in quoted])}.")
    _, spread = throughputs(rows, "Tool/file", ALL_CORES)
    if spread:
        text += (f" With all the cores the run had, where the command reads, transforms and writes on "
                 f"threads of their own, it was {listed([q for q, _ in spread])}.")
    return text


def summary(rows, date):
    """The page's opening figures: the README's sentences, then the values."""
    text = ratios_sentence(rows, date)
    mine, quoted = throughputs(rows, "Tool/file/cores:1", ONE_CORE)
    if quoted:
        values = f"on one core {mine} against {listed([v for _, v in quoted])}"
        mine, spread = throughputs(rows, "Tool/file", ALL_CORES)
        if spread:
            values += f"; with all of them {mine} against {listed([v for _, v in spread])}"
        text = text[:-1] + f" ({values})."
    transform, memory = throughputs(rows, "TransformWords/encrypt", IN_MEMORY)
    if memory:
        text += (f" In memory, on one core, the cipher itself runs at "
                 f"{listed([q for q, _ in memory])} ({transform} against {listed([v for _, v in memory])}).")
    return text


def inline(text, indent):
    """A block inside a paragraph: from the line after the opening mark, at
    the page's width, the closing mark right after its last word."""
    # A value and its unit stay on one line.
    text = re.sub(r"(\d) (MB/s)", "\\1\u00a0\\2", text)
    lines = textwrap.wrap(text, width=76 - len(indent), break_long_words=False, break_on_hyphens=False)
    return "".join("\n" + indent + line.replace("\u00a0", " ") for line in lines)


def replace(path, blocks):
    """Writes each named block between its marks; every name must have a mark."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    seen = set()

    def fill(match):
        name = match.group("name")
        if name not in blocks:
            return match.group(0)
        seen.add(name)
        return f"<!-- bench:{name} -->{blocks[name]}<!-- /bench:{name} -->"

    text = MARK.sub(fill, text)
    missing = set(blocks) - seen
    if missing:
        sys.exit(f"pages.py: {path} has no marks for {', '.join(sorted(missing))}")
    with open(path, "w", encoding="utf-8") as f:  # in place: the file keeps its mode
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--table", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--date", required=True)
    parser.add_argument("--charts", nargs="*", default=[])
    args = parser.parse_args()
    rows = read_table(args.table)
    if not rows:
        sys.exit(f"pages.py: no table in {args.table}")
    with open(args.header, encoding="utf-8") as f:
        header = f.read().strip()
    with open(args.table, encoding="utf-8") as f:
        table = "".join(line for line in f if line.startswith("|"))
    run = "\n" + header + "\n\n" + "".join(f"![{c}](bench-{c}.svg)\n\n" for c in args.charts) + table
    replace(os.path.join(args.root, "docs", "performance.md"),
            {"summary": inline(summary(rows, args.date), ""), "run": run})
    replace(os.path.join(args.root, "README.md"), {"choosing": inline(ratios_sentence(rows, args.date), "  ")})


if __name__ == "__main__":
    main()
