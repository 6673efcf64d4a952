"""Encrypts many files on a Dask cluster, one task per file.

A single stream cannot be split, so the unit of parallel work is a whole
file. veltrano's functions pickle by reference and keep no state in the
process, so every worker imports the package and runs them on its own.

    python3 dask_encrypt.py KEY_FILE OUT_DIR FILE...

starts a local cluster of two worker processes; pass a scheduler address in
DASK_SCHEDULER to use a running cluster instead. The key travels to the
workers inside each task: on a shared cluster, read it from a file the
workers can read instead (see the README).
"""

import functools
import os
import pathlib
import sys

from distributed import Client, LocalCluster

import veltrano


def encrypt_files(client, sources, out_dir, key):
    """Encrypts each source into out_dir under its own name + ".vt"; returns the outputs."""
    out_dir = pathlib.Path(out_dir)
    outputs = [str(out_dir / (pathlib.Path(s).name + ".vt")) for s in sources]
    # client.map's own key= names the tasks, so the cipher key goes in a partial.
    task = functools.partial(veltrano.encrypt_file, key=key)
    futures = client.map(task, [str(s) for s in sources], outputs, pure=False)
    client.gather(futures)  # re-raises the first worker's error, FileExistsError included
    return outputs


def main(argv):
    key_file, out_dir, *sources = argv
    key = pathlib.Path(key_file).read_bytes()
    os.makedirs(out_dir, exist_ok=True)
    address = os.environ.get("DASK_SCHEDULER")
    if address:
        with Client(address) as client:
            outputs = encrypt_files(client, sources, out_dir, key)
    else:
        with LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as client:
            outputs = encrypt_files(client, sources, out_dir, key)
    print(f"{len(outputs)} files encrypted into {out_dir}")


if __name__ == "__main__":
    main(sys.argv[1:])
