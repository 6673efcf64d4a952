"""veltrano.encrypt_files / decrypt_files: every pair gets encrypt_file's
bytes, and the failures come back together once every file was tried."""

import errno
import os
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
