"""The Dask example: two worker processes encrypt about 100 files."""

import importlib.util
import os
import pathlib

import pytest

import veltrano

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "dask_encrypt.py"
KEY = b"cluster key \x00\xff"


def load_example():
    found = importlib.util.spec_from_file_location("dask_encrypt", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_two_worker_processes_encrypt_100_files(tmp_path):
    # Skipped here rather than at import, so that the run still counts a test.
    distributed = pytest.importorskip("distributed")
    example = load_example()
    sources = []
    for i in range(100):
        path = tmp_path / "in" / f"file-{i:03}.bin"
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(os.urandom(i * 97 + (i % 4)))
        sources.append(path)
    out_dir = tmp_path / "out"
    out_dir.mkdir()

    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster, timeout=30) as client:
        outputs = example.encrypt_files(client, sources, out_dir, KEY)
        worker_pids = set(client.run(os.getpid).values())

        # A second run refuses the existing outputs, and the error reaches the caller.
        with pytest.raises(FileExistsError):
            example.encrypt_files(client, sources[:1], out_dir, KEY)

    assert len(worker_pids) == 2 and os.getpid() not in worker_pids
    for source, output in zip(sources, outputs):
        assert pathlib.Path(output).read_bytes() == veltrano.encrypt(KEY, source.read_bytes()), output
