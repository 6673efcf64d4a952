"""A Key or Stream made by __new__ alone has no key behind it: every entry
that takes one refuses it with TypeError instead of reading memory that was
never set up."""

import copy
import pickle

import pytest

import veltrano

RAW = b"unconstructed \x00 key"
DATA = bytes(range(256)) * 300  # past the size that releases the GIL


class KeySubclass(veltrano.Key):
    pass


class StreamSubclass(veltrano.Stream):
    pass


def file_call(call, tmp_path):
    """call(src, dst) on a fresh input; nothing may be written to dst."""
    src, dst = tmp_path / "in", tmp_path / "out"
    src.write_bytes(DATA)
    try:
        call(src, dst)
    finally:
        assert not dst.exists()  # refused before anything was written


# Every function and method that takes a Key: (tmp_path, key) -> anything.
KEY_ENTRIES = {
    "encrypt": lambda tmp, k: veltrano.encrypt(k, b"hello"),
    "decrypt-large": lambda tmp, k: veltrano.decrypt(k, DATA),
    "Stream": lambda tmp, k: veltrano.Stream(k),
    "Key": lambda tmp, k: veltrano.Key(k),
    "encrypt_file": lambda tmp, k: file_call(lambda s, d: veltrano.encrypt_file(s, d, k), tmp),
    "decrypt_file": lambda tmp, k: file_call(lambda s, d: veltrano.decrypt_file(s, d, k), tmp),
    "encrypt_files": lambda tmp, k: file_call(lambda s, d: veltrano.encrypt_files([(s, d)], k), tmp),
    "decrypt_files": lambda tmp, k: file_call(lambda s, d: veltrano.decrypt_files([(s, d)], k), tmp),
    "pickle": lambda tmp, k: pickle.dumps(k),
    "copy": lambda tmp, k: copy.copy(k),
    "deepcopy": lambda tmp, k: copy.deepcopy(k),
}

# Every method of a Stream: stream -> anything.
STREAM_ENTRIES = {
    "encrypt": lambda s: s.encrypt(b"hello"),
    "decrypt-large": lambda s: s.decrypt(DATA),
    "encrypt_into": lambda s: s.encrypt_into(bytearray(b"hello")),
    "decrypt_into": lambda s: s.decrypt_into(bytearray(DATA)),
    "close": lambda s: s.close(),
    "closed": lambda s: s.closed,
    "with": lambda s: s.__enter__(),
    "__exit__": lambda s: s.__exit__(None, None, None),
    "pickle": lambda s: pickle.dumps(s),
    "copy": lambda s: copy.copy(s),
    "deepcopy": lambda s: copy.deepcopy(s),
}


@pytest.mark.parametrize("cls", [veltrano.Key, KeySubclass], ids=["Key", "subclass"])
@pytest.mark.parametrize("entry", KEY_ENTRIES.values(), ids=KEY_ENTRIES.keys())
def test_a_key_never_constructed_is_refused(tmp_path, entry, cls):
    with pytest.raises(TypeError, match=r"veltrano\.Key was never constructed"):
        entry(tmp_path, cls.__new__(cls))


@pytest.mark.parametrize("cls", [veltrano.Stream, StreamSubclass], ids=["Stream", "subclass"])
@pytest.mark.parametrize("entry", STREAM_ENTRIES.values(), ids=STREAM_ENTRIES.keys())
def test_a_stream_never_constructed_is_refused(entry, cls):
    with pytest.raises(TypeError, match=r"veltrano\.Stream was never constructed"):
        entry(cls.__new__(cls))


def test_a_bare_object_refused_once_still_takes_its_init():
    key = veltrano.Key.__new__(veltrano.Key)
    with pytest.raises(TypeError):
        veltrano.encrypt(key, DATA)
    key.__init__(RAW)
    stream = veltrano.Stream.__new__(veltrano.Stream)
    with pytest.raises(TypeError):
        stream.encrypt(DATA)
    stream.__init__(key)
    assert stream.encrypt(DATA) == veltrano.encrypt(key, DATA) == veltrano.encrypt(RAW, DATA)


@pytest.mark.parametrize(
    "call",
    [lambda: veltrano.Stream.encrypt(b"not a stream", b"x"), lambda: veltrano.Stream.close(veltrano.Key(RAW))],
    ids=["bytes", "Key"],
)
def test_a_method_called_on_another_type_is_a_type_error(call):
    with pytest.raises(TypeError, match=r"veltrano\.Stream"):
        call()
