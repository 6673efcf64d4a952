#!/usr/bin/env python3
"""Encrypts a directory tree on a Dask cluster, one task per top-level folder.

    python3 dask_tree.py KEY_FILE SOURCE_DIR OUT_DIR

mirrors SOURCE_DIR under OUT_DIR, each file under its name + ".vt", as
veltrano.encrypt_tree does in one process: each top-level folder of the
source is one task, which runs veltrano.encrypt_tree on it, and the files
directly in SOURCE_DIR are one task more (veltrano.encrypt_files). Links,
devices, FIFOs and sockets are skipped, as the tree call skips them. It
says how many files it encrypted, skipped and failed, each failure on a line
of its own, and exits 1 when any failed.

It needs Dask's distributed package (Debian: python3-distributed), and
starts a local cluster of two worker processes unless DASK_SCHEDULER gives
a scheduler's address. As in dask_encrypt.py, the key never travels in a
task: each carries KEY_FILE's path, and the workers must see KEY_FILE, the
source and OUT_DIR at the same (absolute) paths.

The tree call refuses an OUT_DIR inside SOURCE_DIR or above it, but each
task sees only its own folder, so the whole is checked here first. An
output that exists is never replaced: a rerun, or a task that Dask runs
again after its worker was lost, reports those outputs as existing
(FileExistsError) and leaves them as they are.
"""

import functools
import os
import pathlib
import stat
import sys

try:
    from distributed import Client, LocalCluster
except ImportError as error:
    raise SystemExit(f"dask_tree.py: needs Dask's distributed package ({error}); "
                     "on Debian: apt-get install python3-distributed") from None

import veltrano

SUFFIX = ".vt"


def split(source, out_dir):
    """The tasks' work: (folder pairs, top-level file pairs, top-level skips), absolute paths.
    ValueError for an OUT_DIR inside SOURCE_DIR or holding it."""
    source, out_dir = os.path.realpath(source), os.path.realpath(out_dir)
    if os.path.commonpath([source, out_dir]) in (source, out_dir):
        raise ValueError(f"{out_dir} is inside {source} or holds it")
    folders, files, skipped = [], [], []
    with os.scandir(source) as entries:
        for entry in sorted(entries, key=lambda e: os.fsencode(e.name)):  # the tree call's order
            mode = entry.stat(follow_symlinks=False).st_mode
            if stat.S_ISDIR(mode):
                folders.append((entry.path, os.path.join(out_dir, entry.name)))
            elif stat.S_ISREG(mode):
                files.append((entry.path, os.path.join(out_dir, entry.name + SUFFIX)))
            else:
                skipped.append((entry.path, "symbolic_link" if stat.S_ISLNK(mode) else "special_file"))
    return folders, files, skipped


def outcome(call):
    """call()'s TreeResult, and the (path, error text) of each failure."""
    try:
        return call(), []
    except Exception as error:  # the tree's ExceptionGroup, or its first error before 3.11
        if not hasattr(error, "result"):
            raise
        errors = getattr(error, "exceptions", [error])
        return error.result, [(path, str(e)) for path, e in zip(error.result.failed, errors)]


def encrypt_folder(key_file, source, output):
    """The task for one top-level folder, run on a worker."""
    key = veltrano.Key(pathlib.Path(key_file).read_bytes())
    return outcome(lambda: veltrano.encrypt_tree(source, output, key, suffix=SUFFIX))


def encrypt_top_files(key_file, pairs):
    """The task for the files directly in the source."""
    key = veltrano.Key(pathlib.Path(key_file).read_bytes())
    failures = []
    try:
        veltrano.encrypt_files(pairs, key)
    except Exception as error:  # an ExceptionGroup of OSErrors, or the first
        for e in getattr(error, "exceptions", [error]):
            # Named by its input or its output, as the failure was of either.
            failures.append((next(s for s, d in pairs if e.filename in (s, d)), str(e)))
    failed = {path for path, _ in failures}
    done = [pair for pair in pairs if pair[0] not in failed]
    return veltrano.TreeResult(done, [], [path for path, _ in failures]), failures


def encrypt_tree(client, key_file, source, out_dir):
    """The tree through the cluster: one TreeResult for all of it, and the failures."""
    folders, files, skipped = split(source, out_dir)  # before anything is submitted
    os.makedirs(out_dir, exist_ok=True)
    key_file = os.path.abspath(key_file)
    futures = [client.submit(encrypt_folder, key_file, s, o, pure=False) for s, o in folders]
    if files:
        futures.append(client.submit(encrypt_top_files, key_file, files, pure=False))
    total, failures = veltrano.TreeResult([], list(skipped), []), []
    for result, failed in client.gather(futures):
        total.done += result.done
        total.skipped += result.skipped
        total.failed += result.failed
        failures += failed
    return total, failures


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: dask_tree.py KEY_FILE SOURCE_DIR OUT_DIR")
    key_file, source, out_dir = argv
    try:
        split(source, out_dir)  # before a cluster is started for nothing
    except (OSError, ValueError) as error:
        sys.exit(f"dask_tree.py: {error}")
    address = os.environ.get("DASK_SCHEDULER")
    if address:
        with Client(address) as client:
            total, failures = encrypt_tree(client, key_file, source, out_dir)
    else:
        # Its HTTP servers too on the loopback only (by default they listen everywhere).
        with LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                          dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0") as cluster, \
                Client(cluster) as client:
            total, failures = encrypt_tree(client, key_file, source, out_dir)
    print(f"{len(total.done)} encrypted into {out_dir}, {len(total.skipped)} skipped, {len(failures)} failed")
    for path, error in failures:
        print(f"failed: {path}: {error}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main(sys.argv[1:])
