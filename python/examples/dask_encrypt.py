#!/usr/bin/env python3
"""Encrypts many files on a Dask cluster, one task per file.

A single stream cannot be split, so the unit of parallel work is a whole
file. veltrano's functions pickle by reference and keep no state in the
process, so every worker imports the package and runs them on its own.

    python3 dask_encrypt.py KEY_FILE OUT_DIR FILE...

writes each FILE to OUT_DIR under its name + ".vt", and says how many it
encrypted and how many already held their ciphertext. It needs Dask's
distributed package (Debian: python3-distributed). It starts a local
cluster of two worker processes; pass a scheduler address in DASK_SCHEDULER
to use a running cluster instead. The key never travels in a task: each
task carries KEY_FILE's path and the worker reads the key from it, so the
workers must be able to read KEY_FILE, the inputs and OUT_DIR at the same
paths as here (the paths are made absolute first).

Reruns are safe. Dask runs a task again when the worker that held its
result is lost, and a batch may be run again after a failure. An output
that already exists is never replaced: the rerun reads it back, compares
it with the ciphertext of its input under the key (the bytes are
deterministic), and counts it as already done when they match. An output
that differs fails its task with FileExistsError and is left as it is. Two
inputs with one name would write one output: the batch refuses them before
it submits anything.
"""

import errno
import functools
import os
import pathlib
import stat
import sys

try:
    from distributed import Client, LocalCluster
except ImportError as error:
    raise SystemExit(f"dask_encrypt.py: needs Dask's distributed package ({error}); "
                     "on Debian: apt-get install python3-distributed") from None

import veltrano

# How much of a file a rerun compares at a time.
CHUNK_BYTES = 1 << 20


def plan(sources, out_dir):
    """(source, output) pairs with absolute paths; ValueError when two sources share an output."""
    out_dir = os.path.abspath(out_dir)
    pairs, writer = [], {}
    for source in sources:
        source = os.path.abspath(source)
        output = os.path.join(out_dir, os.path.basename(source) + ".vt")
        if output in writer:
            raise ValueError(f"{writer[output]} and {source} would both be written to {output}")
        writer[output] = source
        pairs.append((source, output))
    return pairs


def holds_ciphertext(output, source, key):
    """Whether output holds exactly source's ciphertext under key, read a chunk at a time."""
    # Non-blocking, so that a FIFO at the name cannot stall the worker.
    fd = os.open(output, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(fd, "rb") as existing, open(source, "rb") as plain, veltrano.Stream(key) as stream:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        while chunk := plain.read(CHUNK_BYTES):
            if existing.read(len(chunk)) != stream.encrypt(chunk):
                return False
        return existing.read(1) == b""


def encrypt_one(key_file, source, output):
    """The task for one file, run on a worker: reads the key, writes output or recognises it.
    True when it wrote output, False when output already held the ciphertext."""
    key = veltrano.Key(pathlib.Path(key_file).read_bytes())
    try:
        veltrano.encrypt_file(source, output, key)
    except FileExistsError as error:
        if not holds_ciphertext(output, source, key):
            raise FileExistsError(errno.EEXIST, f"exists and is not the ciphertext of {source}",
                                  output) from error
        return False
    return True


def encrypt_files(client, key_file, sources, out_dir):
    """Encrypts each source into out_dir under its own name + ".vt"; returns (output, written)
    for each, written False where the output already held its ciphertext."""
    pairs = plan(sources, out_dir)  # before anything is submitted
    # client.map's own key= names the tasks, so the key file goes in a partial.
    task = functools.partial(encrypt_one, os.path.abspath(key_file))
    futures = client.map(task, [s for s, _ in pairs], [o for _, o in pairs], pure=False)
    written = client.gather(futures)  # re-raises the first worker's error
    return [(o, w) for (_, o), w in zip(pairs, written)]


def n_files(count):
    return f"{count} file" if count == 1 else f"{count} files"


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: dask_encrypt.py KEY_FILE OUT_DIR FILE...")
    key_file, out_dir, *sources = argv
    try:
        plan(sources, out_dir)  # before a cluster is started for nothing
    except ValueError as error:
        sys.exit(f"dask_encrypt.py: {error}")
    os.makedirs(out_dir, exist_ok=True)
    address = os.environ.get("DASK_SCHEDULER")
    if address:
        with Client(address) as client:
            outputs = encrypt_files(client, key_file, sources, out_dir)
    else:
        # Its HTTP servers too on the loopback only (by default they listen everywhere).
        with LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                          dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0") as cluster, \
                Client(cluster) as client:
            outputs = encrypt_files(client, key_file, sources, out_dir)
    written = sum(w for _, w in outputs)
    report = f"{n_files(written)} encrypted into {out_dir}"
    if written < len(outputs):
        # A rerun, or a task run again after a lost worker: those were done before.
        report += f"; {n_files(len(outputs) - written)} already held their ciphertext"
    print(report)


if __name__ == "__main__":
    main(sys.argv[1:])
