"""The file calls: path types, the atomic replace and the errors they raise."""

import errno
import os
import pathlib

import pytest

import veltrano

KEY = b"file key"
PLAIN = bytes(range(256)) * 1000 + b"odd tail"


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "plain.bin"
    path.write_bytes(PLAIN)
    return path


@pytest.mark.parametrize("as_path", [str, pathlib.Path, os.fsencode], ids=["str", "Path", "bytes"])
def test_round_trip_with_every_path_type(tmp_path, source, as_path):
    encrypted, back = tmp_path / "plain.vt", tmp_path / "back.bin"
    assert veltrano.encrypt_file(as_path(source), as_path(encrypted), KEY) is None
    assert encrypted.read_bytes() == veltrano.encrypt(KEY, PLAIN)
    veltrano.decrypt_file(as_path(encrypted), as_path(back), "file key")
    assert back.read_bytes() == PLAIN
    assert sorted(p.name for p in tmp_path.iterdir()) == ["back.bin", "plain.bin", "plain.vt"]


def test_existing_output_is_refused_unless_overwrite(tmp_path, source):
    output = tmp_path / "out.vt"
    output.write_bytes(b"keep me")
    with pytest.raises(FileExistsError) as raised:
        veltrano.encrypt_file(source, output, KEY)
    assert raised.value.errno == errno.EEXIST
    assert raised.value.filename == str(output)
    assert output.read_bytes() == b"keep me"

    veltrano.encrypt_file(source, output, KEY, overwrite=True)
    assert output.read_bytes() == veltrano.encrypt(KEY, PLAIN)
    with pytest.raises(TypeError):
        veltrano.encrypt_file(source, output, KEY, True)  # overwrite is keyword-only


@pytest.mark.parametrize(
    "make_src, make_dst, error, code, which",
    [
        (lambda d: d / "missing", lambda d: d / "out", FileNotFoundError, errno.ENOENT, "src"),
        (lambda d: d / "plain.bin", lambda d: d / "no-dir" / "out", FileNotFoundError, errno.ENOENT, "dst"),
        (lambda d: d, lambda d: d / "out", IsADirectoryError, errno.EISDIR, "src"),
    ],
    ids=["missing-input", "missing-output-directory", "input-is-a-directory"],
)
def test_os_errors_carry_errno_and_filename(tmp_path, source, make_src, make_dst, error, code, which):
    src, dst = make_src(tmp_path), make_dst(tmp_path)
    before = sorted(tmp_path.rglob("*"))
    for function in (veltrano.encrypt_file, veltrano.decrypt_file):
        with pytest.raises(error) as raised:
            function(src, dst, KEY)
        assert raised.value.errno == code
        assert raised.value.filename == str(src if which == "src" else dst)
    assert sorted(tmp_path.rglob("*")) == before  # nothing left behind


@pytest.mark.parametrize("alias", ["same", "hard-link", "symbolic-link"])
def test_output_naming_the_input_is_refused(tmp_path, source, alias):
    if alias == "same":
        output = source
    elif alias == "hard-link":
        output = tmp_path / "hard"
        os.link(source, output)
    else:
        output = tmp_path / "soft"
        output.symlink_to(source)
    with pytest.raises(OSError) as raised:
        veltrano.encrypt_file(source, output, KEY, overwrite=True)
    assert raised.value.errno == errno.EINVAL
    assert raised.value.filename == str(source)
    assert raised.value.filename2 == str(output)
    with pytest.raises(OSError):
        veltrano.encrypt_file(source, output, KEY)
    assert source.read_bytes() == PLAIN


def test_undecodable_file_names(tmp_path):
    name = os.fsencode(tmp_path) + b"/caf\xe9.bin"
    with open(name, "wb") as f:
        f.write(PLAIN)
    veltrano.encrypt_file(name, name + b".vt", KEY)
    with open(name + b".vt", "rb") as f:
        assert f.read() == veltrano.encrypt(KEY, PLAIN)
    with pytest.raises(FileExistsError) as raised:
        veltrano.encrypt_file(name, name + b".vt", KEY)
    assert os.fsencode(raised.value.filename) == name + b".vt"


def test_embedded_nul_in_a_path_is_refused(tmp_path, source):
    # Cut at the NUL, the name would be the source itself.
    for src, dst in ((str(source) + "\0.x", tmp_path / "out"), (source, str(source) + "\0.vt")):
        with pytest.raises(ValueError, match="null byte"):
            veltrano.encrypt_file(src, dst, KEY, overwrite=True)
    assert source.read_bytes() == PLAIN
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("bad", [None, 3, ["a"]])
def test_paths_of_the_wrong_type(tmp_path, source, bad):
    with pytest.raises(TypeError):
        veltrano.encrypt_file(bad, tmp_path / "out", KEY)
    with pytest.raises(TypeError):
        veltrano.encrypt_file(source, bad, KEY)
