"""The Dask example: worker processes encrypt many files, on a local cluster
and on a scheduler and workers of their own over TCP, one of them killed
mid-run. Reruns recognise a complete output and refuse any other."""

import importlib.util
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

import veltrano

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "dask_encrypt.py"
TREE_EXAMPLE = EXAMPLE.with_name("dask_tree.py")
# Every server here, HTTP ones included, listens on the loopback only.
LOOPBACK = "127.0.0.1:0"
KEY = b"cluster key \x00\xff" + bytes(range(40, 90))


@pytest.fixture
def example():
    # Skipped here rather than at import, so that the run still counts a test.
    pytest.importorskip("distributed")
    found = importlib.util.spec_from_file_location("dask_encrypt", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture
def tree_example():
    pytest.importorskip("distributed")
    found = importlib.util.spec_from_file_location("dask_tree", TREE_EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture
def key_file(tmp_path):
    path = tmp_path / "key"
    path.write_bytes(KEY)
    return path


def make_inputs(directory, count, size):
    directory.mkdir()
    sources = []
    for i in range(count):
        path = directory / f"file-{i:03}.bin"
        path.write_bytes(os.urandom(size(i)))
        sources.append(path)
    return sources


def assert_outputs_right(sources, out_dir):
    # Exactly one output for each input, and nothing else: no temporary.
    assert sorted(os.listdir(out_dir)) == sorted(s.name + ".vt" for s in sources)
    for source in sources:
        output = out_dir / (source.name + ".vt")
        assert output.read_bytes() == veltrano.encrypt(KEY, source.read_bytes()), output


def test_two_worker_processes_encrypt_100_files(tmp_path, example, key_file):
    import distributed

    sources = make_inputs(tmp_path / "in", 100, lambda i: i * 97 + (i % 4))
    out_dir = tmp_path / "out"
    out_dir.mkdir()

    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, silence_logs=40,
                                  dashboard_address=LOOPBACK, worker_dashboard_address=LOOPBACK) as cluster, \
            distributed.Client(cluster, timeout=30) as client:
        outputs = example.encrypt_files(client, key_file, sources, out_dir)
        worker_pids = set(client.run(os.getpid).values())
        assert_outputs_right(sources, out_dir)
        assert [w for _, w in outputs] == [True] * 100  # each written by this run

        # An output with other bytes fails its task, and the error reaches the caller.
        altered = pathlib.Path(outputs[50][0])
        wrong = altered.read_bytes()[:-1] + bytes([altered.read_bytes()[-1] ^ 1])
        altered.write_bytes(wrong)
        with pytest.raises(FileExistsError, match="not the ciphertext"):
            example.encrypt_files(client, key_file, sources[50:51], out_dir)
        assert altered.read_bytes() == wrong

    assert len(worker_pids) == 2 and os.getpid() not in worker_pids


CHUNK = 1 << 20  # checked against the example's own below
# (input size in chunks, what the output holds before the rerun, recognised)
RERUN_CASES = {
    "absent": (2.5, None, True),
    "complete": (2.5, lambda c, p: c, True),
    "complete, empty": (0, lambda c, p: c, True),
    "first byte differs": (2.5, lambda c, p: bytes([c[0] ^ 1]) + c[1:], False),
    "second chunk differs": (2.5, lambda c, p: c[:CHUNK] + bytes([c[CHUNK] ^ 1]) + c[CHUNK + 1:], False),
    "last byte differs": (2.5, lambda c, p: c[:-1] + bytes([c[-1] ^ 0x80]), False),
    "one byte short": (2.5, lambda c, p: c[:-1], False),
    "one byte more": (2.5, lambda c, p: c + b"\0", False),
    "whole chunks, one more": (2, lambda c, p: c + b"\0", False),
    "empty": (2.5, lambda c, p: b"", False),
    "the plaintext": (2.5, lambda c, p: p, False),
}


@pytest.mark.parametrize("chunks, existing, recognised", RERUN_CASES.values(), ids=RERUN_CASES.keys())
def test_a_rerun_recognises_only_the_ciphertext_of_its_input(tmp_path, example, key_file,
                                                             chunks, existing, recognised):
    assert example.CHUNK_BYTES == CHUNK
    source, output = tmp_path / "in.bin", tmp_path / "in.bin.vt"
    source.write_bytes(os.urandom(int(chunks * CHUNK)))
    ciphertext = veltrano.encrypt(KEY, source.read_bytes())
    if existing is not None:
        output.write_bytes(existing(ciphertext, source.read_bytes()))
    before = output.read_bytes() if existing is not None else None

    if recognised:
        # Written when absent, recognised (and not written) when complete.
        assert example.encrypt_one(str(key_file), str(source), str(output)) is (existing is None)
        assert output.read_bytes() == ciphertext
    else:
        with pytest.raises(FileExistsError, match="not the ciphertext") as raised:
            example.encrypt_one(str(key_file), str(source), str(output))
        assert raised.value.filename == str(output)
        assert output.read_bytes() == before  # left as it was
    assert sorted(os.listdir(tmp_path)) == ["in.bin", "in.bin.vt", "key"]


def test_the_command_on_a_local_cluster_then_rerun(tmp_path, key_file):
    pytest.importorskip("distributed")
    sources = make_inputs(tmp_path / "in", 12, lambda i: 1000 * i)
    out_dir = tmp_path / "out"
    command = [sys.executable, str(EXAMPLE), str(key_file), str(out_dir), *map(str, sources)]
    environment = {k: v for k, v in os.environ.items() if k != "DASK_SCHEDULER"}
    said = {"first": f"12 files encrypted into {out_dir}\n",
            "rerun": f"0 files encrypted into {out_dir}; 12 files already held their ciphertext\n"}
    for run in ("first", "rerun"):
        done = subprocess.run(command, capture_output=True, text=True, timeout=90, env=environment)
        assert done.returncode == 0, f"{run}:\n{done.stderr}"
        assert done.stdout == said[run]
        assert_outputs_right(sources, out_dir)
        if run == "first":
            first = {name: os.stat(out_dir / name).st_ino for name in os.listdir(out_dir)}
    assert first == {name: os.stat(out_dir / name).st_ino for name in os.listdir(out_dir)}  # recognised, kept


class RecordingClient:
    """Stands for a client: keeps what would be sent to the workers."""

    def __init__(self):
        import cloudpickle

        self.dumps = cloudpickle.dumps
        self.sent = None

    def map(self, function, *iterables, **options):
        self.sent = self.dumps((function, iterables, options))
        return []

    def gather(self, futures):
        return []


def test_the_tasks_carry_the_key_file_not_the_key(tmp_path, example, key_file):
    client = RecordingClient()
    example.encrypt_files(client, key_file, [tmp_path / "a.bin"], tmp_path)
    assert str(key_file).encode() in client.sent
    assert KEY not in client.sent


def test_two_inputs_for_one_output_are_refused_before_anything_starts(tmp_path, example, key_file):
    sources = [tmp_path / "a" / "same.bin", tmp_path / "b" / "same.bin", tmp_path / "other.bin"]
    # No client at all: the refusal comes before anything is submitted.
    with pytest.raises(ValueError, match="would both be written to .*same.bin.vt"):
        example.encrypt_files(None, key_file, sources, tmp_path / "out")
    # The command refuses before it starts a cluster or makes OUT_DIR.
    run = subprocess.run([sys.executable, str(EXAMPLE), str(key_file), str(tmp_path / "out"), *map(str, sources)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and "would both be written to" in run.stderr, run.stderr
    assert not (tmp_path / "out").exists()


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not (value := condition()):
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.01)
    return value


def read_address(scheduler_file):
    try:
        return json.loads(scheduler_file.read_text())["address"]
    except (FileNotFoundError, ValueError, KeyError):
        return None  # not written yet, or not completely


def test_a_real_cluster_survives_a_worker_killed_mid_run(tmp_path, example, key_file):
    import distributed

    sources = make_inputs(tmp_path / "in", 160, lambda i: (64 << 10) + i * 1031)
    out_dir = tmp_path / "out"
    scheduler_file = tmp_path / "scheduler.json"
    logs = tmp_path / "logs"
    logs.mkdir()
    processes = {}

    def start(name, *args, **environment):
        # Each process ends by itself too, should this test be killed: the
        # scheduler when no client is left, a worker without its scheduler.
        with open(logs / f"{name}.log", "wb") as log:
            processes[name] = subprocess.Popen([sys.executable, *map(str, args)], stdin=subprocess.DEVNULL,
                                               stdout=log, stderr=subprocess.STDOUT,
                                               env={**os.environ, **environment})
        return processes[name]

    def log_of(name):
        return (logs / f"{name}.log").read_text(errors="replace")

    client = None
    try:
        start("scheduler", "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
              "--no-dashboard", "--dashboard-address", LOOPBACK, "--scheduler-file", scheduler_file,
              "--idle-timeout", "60s")
        address = wait_for(lambda: read_address(scheduler_file), 60, "the scheduler")
        assert address.startswith("tcp://127.0.0.1:"), address
        for name in ("worker-1", "worker-2"):
            # No nanny: the worker is this process, and once killed it stays dead.
            start(name, "-m", "distributed.cli.dask_worker", "--scheduler-file", scheduler_file,
                  "--host", "127.0.0.1", "--no-nanny", "--no-dashboard", "--dashboard-address", LOOPBACK,
                  "--nthreads", "1",
                  "--local-directory", tmp_path / name, "--death-timeout", "30s")
        client = distributed.Client(address, timeout=30)
        client.wait_for_workers(2, timeout=60)
        pid_of = client.run(os.getpid)
        assert sorted(pid_of.values()) == sorted(processes[n].pid for n in ("worker-1", "worker-2"))

        driver = start("driver", EXAMPLE, key_file, out_dir, *sources, DASK_SCHEDULER=address)

        # Kill the worker that holds the most finished results, once it holds
        # a few: the driver gathers only at the end, so they must be run again.
        def victim():
            assert driver.poll() is None, "the batch ended before a worker was killed:\n" + log_of("driver")
            held = max(client.has_what().items(), key=lambda item: len(item[1]))
            return held if len(held[1]) >= 3 else None

        worker, _ = wait_for(victim, 60, "finished tasks on a worker")
        written_before = len(os.listdir(out_dir))
        os.kill(pid_of[worker], signal.SIGKILL)
        assert written_before < len(sources)

        returncode = driver.wait(timeout=90)
        assert returncode == 0, log_of("driver")
        # Tasks that ran again find what the lost worker wrote: all 160 are told.
        told = re.search(r"(\d+) files? encrypted into .*?(?:; (\d+) files? already held their ciphertext)?$",
                         log_of("driver"), re.M)
        assert told and int(told[1]) + int(told[2] or 0) == 160, log_of("driver")
        assert_outputs_right(sources, out_dir)
        killed = [n for n in ("worker-1", "worker-2") if processes[n].pid == pid_of[worker]]
        assert processes[killed[0]].wait(timeout=10) == -signal.SIGKILL
    finally:
        if client is not None:
            client.close()
        for process in processes.values():
            if process.poll() is None:
                process.kill()
            process.wait(timeout=30)


def make_tree(root):
    for folder in ("alpha/deep/er", "beta", "empty"):
        (root / folder).mkdir(parents=True)
    for i, name in enumerate(["top.txt", "alpha/a", "alpha/deep/er/b", "beta/c", "beta/d"]):
        (root / name).write_bytes(os.urandom(1000 * i + 3))
    os.symlink("top.txt", root / "link")
    os.symlink("..", root / "beta" / "up")


def tree_files(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def test_a_tree_split_by_its_top_folders_gives_the_tree_calls_outputs(tmp_path, tree_example, key_file):
    import distributed

    make_tree(tmp_path / "src")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, silence_logs=40,
                                  dashboard_address=LOOPBACK, worker_dashboard_address=LOOPBACK) as cluster, \
            distributed.Client(cluster, timeout=30) as client:
        total, failures = tree_example.encrypt_tree(client, key_file, tmp_path / "src", tmp_path / "out")
        assert failures == []
        # The one-process call over the whole tree is what the cluster must give.
        whole = veltrano.encrypt_tree(tmp_path / "src", tmp_path / "whole", KEY, suffix=".vt")
        assert tree_files(tmp_path / "out") == tree_files(tmp_path / "whole")
        assert sorted(d for d in os.listdir(tmp_path / "out")) == sorted(os.listdir(tmp_path / "whole"))
        assert len(total.done) == len(whole.done) == 5
        assert sorted(os.path.basename(p) for p, _ in total.skipped) == ["link", "up"]

        # A rerun replaces nothing: each output is reported as existing.
        again, failures = tree_example.encrypt_tree(client, key_file, tmp_path / "src", tmp_path / "out")
        assert again.done == [] and len(failures) == 5
        assert tree_files(tmp_path / "out") == tree_files(tmp_path / "whole")


def test_the_tree_command_refuses_an_output_inside_its_source(tmp_path, key_file):
    pytest.importorskip("distributed")
    make_tree(tmp_path / "src")
    run = subprocess.run([sys.executable, str(TREE_EXAMPLE), str(key_file), str(tmp_path / "src"),
                          str(tmp_path / "src" / "beta" / "out")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and "inside" in run.stderr
    assert not (tmp_path / "src" / "beta" / "out").exists()
