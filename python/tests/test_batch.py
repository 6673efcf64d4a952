"""veltrano.encrypt_files / decrypt_files: every pair gets encrypt_file's
bytes, and the failures come back together once every file was tried."""

import errno
import json
import os
import subprocess
import sys

import pytest

import veltrano

KEY = b"batch key"
SIZES = [(1 << 20) + 3, 0, 4095, 1, 4096, 70000, 5]


def make_inputs(tmp_path, count):
    pairs, data = [], []
    for i in range(count):
        payload = os.urandom(SIZES[i % len(SIZES)])
        src = tmp_path / f"in{i}"
        src.write_bytes(payload)
        pairs.append((src, tmp_path / f"out{i}"))
        data.append(payload)
    return pairs, data


@pytest.mark.parametrize("count", [0, 1, 2, 3, 7])
@pytest.mark.parametrize("jobs", [1, 3, 0])
def test_every_file_gets_the_one_shot_bytes(tmp_path, count, jobs):
    pairs, data = make_inputs(tmp_path, count)
    key = veltrano.Key(KEY) if jobs == 3 else KEY
    assert veltrano.encrypt_files(pairs, key, jobs=jobs) is None
    for (_, dst), payload in zip(pairs, data):
        assert dst.read_bytes() == veltrano.encrypt(KEY, payload)

    back = [(dst, tmp_path / f"back{i}") for i, (_, dst) in enumerate(pairs)]
    veltrano.decrypt_files(iter(back), "batch key", jobs=jobs)  # any iterable, str key
    assert [b.read_bytes() for _, b in back] == data


def test_path_types_and_overwrite(tmp_path):
    (tmp_path / "a").write_bytes(b"alpha")
    (tmp_path / "b").write_bytes(b"beta")
    pairs = [(str(tmp_path / "a"), os.fsencode(tmp_path / "a.vt")), [tmp_path / "b", str(tmp_path / "b.vt")]]
    veltrano.encrypt_files(pairs, KEY)
    (tmp_path / "a").write_bytes(b"changed")
    veltrano.encrypt_files(pairs, KEY, overwrite=True)
    assert (tmp_path / "a.vt").read_bytes() == veltrano.encrypt(KEY, b"changed")
    assert (tmp_path / "b.vt").read_bytes() == veltrano.encrypt(KEY, b"beta")


@pytest.mark.skipif(sys.version_info < (3, 11), reason="ExceptionGroup is Python 3.11's")
@pytest.mark.parametrize("jobs", [1, 3])
def test_failures_are_raised_together_after_every_file(tmp_path, jobs):
    payload = os.urandom(300000)
    for name in ("a", "b", "c"):
        (tmp_path / name).write_bytes(payload)
    (tmp_path / "taken").write_bytes(b"keep me")
    rows = [
        ("a", "a.vt", None, None),
        ("missing", "missing.vt", FileNotFoundError, "missing"),
        ("b", "taken", FileExistsError, "taken"),
        ("b", "b.vt", None, None),
        ("c", "c", OSError, "c"),  # the input itself
        ("c", "c.vt", None, None),
    ]
    before = set(os.listdir(tmp_path))
    pairs = [(tmp_path / src, tmp_path / dst) for src, dst, _, _ in rows]
    with pytest.raises(ExceptionGroup) as raised:
        veltrano.encrypt_files(pairs, KEY, jobs=jobs)
    assert str(raised.value).startswith("3 of 6 files failed")

    errors = raised.value.exceptions
    failed = [row for row in rows if row[2] is not None]
    assert len(errors) == len(failed)
    for error, (_, _, kind, name) in zip(errors, failed):  # in the order of the pairs
        assert type(error) is kind or (kind is OSError and error.errno == errno.EINVAL), error
        assert error.errno is not None and error.filename == str(tmp_path / name)
    assert (tmp_path / "taken").read_bytes() == b"keep me"
    for name in ("a", "b", "c"):
        assert (tmp_path / name).read_bytes() == payload
        assert (tmp_path / f"{name}.vt").read_bytes() == veltrano.encrypt(KEY, payload)
    assert set(os.listdir(tmp_path)) == before | {"a.vt", "b.vt", "c.vt"}  # no temporaries


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: veltrano.encrypt_files([("a", "b")], b""), ValueError, "empty"),
        (lambda: veltrano.encrypt_files([("a", "b")], KEY, jobs=-1), ValueError, "jobs"),
        (lambda: veltrano.encrypt_files(["ab"], KEY), TypeError, "pair of paths"),
        (lambda: veltrano.encrypt_files([("a", "b", "c")], KEY), TypeError, "pair of paths"),
        (lambda: veltrano.encrypt_files([("a", None)], KEY), TypeError, ""),
        (lambda: veltrano.encrypt_files(5, KEY), TypeError, ""),
        (lambda: veltrano.encrypt_files([], KEY, 2), TypeError, ""),  # jobs is keyword-only
    ],
)
def test_argument_errors_touch_no_file(tmp_path, monkeypatch, call, error, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a").write_bytes(b"x")
    with pytest.raises(error, match=message):
        call()
    assert os.listdir(tmp_path) == ["a"]


# The batch in a child process under a limit set after the import: the
# child says how each file went, and the files say what it left.
LIMITED_BATCH = r"""
import errno, json, os, resource, sys
import veltrano
kind, room, jobs, pairs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
if kind == "address space":
    with open("/proc/self/statm") as statm:
        now = int(statm.read().split()[0]) * os.sysconf("SC_PAGESIZE")
    resource.setrlimit(resource.RLIMIT_AS, (now + room, now + room))
else:
    lowest = os.dup(0)
    os.close(lowest)
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowest + room, lowest + room))
try:
    veltrano.encrypt_files(pairs, b"batch key", jobs=jobs)
    failed = []
except ExceptionGroup as group:
    failed = [(e.filename, e.filename2, e.errno) for e in group.exceptions]
except OSError as e:
    failed = [(e.filename, e.filename2, e.errno)]
print(json.dumps(failed))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc/self/statm and the limits are Linux's")
@pytest.mark.skipif(sys.version_info < (3, 11), reason="ExceptionGroup is Python 3.11's")
@pytest.mark.parametrize(
    "kind, room, jobs, may_fail",
    [
        # Each thread's stack is 8 MiB of the address space: room for a
        # hundred threads or so, for some tens, and for hardly more than one.
        ("address space", 1000 << 20, 128, errno.ENOMEM),
        ("address space", 1000 << 20, 1024, errno.ENOMEM),
        ("address space", 600 << 20, 256, errno.ENOMEM),
        ("address space", 24 << 20, 128, errno.ENOMEM),
        # Descriptors for a few files at a time: every file is done.
        ("descriptors", 4, 8, None),
        ("descriptors", 12, 64, None),
    ],
)
def test_a_batch_under_a_limit_neither_aborts_nor_loses_a_file(tmp_path, kind, room, jobs, may_fail):
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    pairs, data = [], {}
    for i in range(300):
        src, dst = tmp_path / "in" / f"f{i}", tmp_path / "out" / f"f{i}"
        data[str(dst)] = os.urandom(i * 7 % 2048 + 1)
        src.write_bytes(data[str(dst)])
        pairs.append((str(src), str(dst)))
    done = subprocess.run([sys.executable, "-c", LIMITED_BATCH, kind, str(room), str(jobs), json.dumps(pairs)],
                          capture_output=True, text=True, timeout=120)
    if kind == "address space" and done.returncode != 0 and "AddressSanitizer" in done.stderr:
        pytest.skip("a sanitizer's runtime cannot run under an address-space limit")
    assert done.returncode == 0, done.stderr
    # Each failure names the input, or the output, or both.
    failed = {name: code for first, second, code in json.loads(done.stdout) for name in (first, second) if name}
    assert all(code == may_fail for code in failed.values()), failed
    for src, dst in pairs:
        if src in failed or dst in failed:
            assert not os.path.exists(dst)
        else:
            assert open(dst, "rb").read() == veltrano.encrypt(KEY, data[dst])
    # No temporary, named or not.
    assert len(os.listdir(tmp_path / "out")) == sum(src not in failed and dst not in failed for src, dst in pairs)
