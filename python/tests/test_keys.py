"""veltrano.Key: the same bytes as its key everywhere a key goes, shared
between threads, and never pickled or copied."""

import copy
import pickle
import threading

import pytest

import veltrano

RAW = b"prepared\x00key\xff"
DATA = bytes(range(256)) * 40 + b"tail"  # not a whole number of words


def through_stream(key, data, encrypting):
    with veltrano.Stream(key) as s:
        head = s.encrypt(data[:5]) if encrypting else s.decrypt(data[:5])
        rest = bytearray(data[5:])
        (s.encrypt_into if encrypting else s.decrypt_into)(rest)
        return head + bytes(rest)


def through_file(tmp_path, key, data, encrypting):
    src, dst = tmp_path / "in", tmp_path / "out"
    src.write_bytes(data)
    (veltrano.encrypt_file if encrypting else veltrano.decrypt_file)(src, dst, key, overwrite=True)
    return dst.read_bytes()


def through_files(tmp_path, key, data, encrypting):
    src, dst = tmp_path / "in", tmp_path / "out"
    src.write_bytes(data)
    (veltrano.encrypt_files if encrypting else veltrano.decrypt_files)([(src, dst)], key, overwrite=True)
    return dst.read_bytes()


@pytest.mark.parametrize("encrypting", [True, False], ids=["encrypt", "decrypt"])
@pytest.mark.parametrize(
    "way",
    [
        lambda tmp, key, data, e: (veltrano.encrypt if e else veltrano.decrypt)(key, data),
        lambda tmp, key, data, e: through_stream(key, data, e),
        through_file,
        through_files,
    ],
    ids=["one-shot", "stream", "file", "files"],
)
@pytest.mark.parametrize("raw", [RAW, "clé texte"], ids=["bytes", "str"])
def test_a_key_gives_the_bytes_of_its_key(tmp_path, way, encrypting, raw):
    key = veltrano.Key(raw)
    expected = way(tmp_path, raw, DATA, encrypting)
    assert way(tmp_path, key, DATA, encrypting) == expected
    assert way(tmp_path, key, DATA, encrypting) == expected  # and unchanged by use


@pytest.mark.parametrize("raw", [b"", "", bytearray(), memoryview(b"")])
def test_an_empty_key_is_a_value_error(raw):
    with pytest.raises(ValueError, match="empty"):
        veltrano.Key(raw)


@pytest.mark.parametrize(
    "raw, message",
    [(None, "not 'NoneType'"), (1234, "not 'int'"), (veltrano.Key(RAW), "already a veltrano.Key")],
    ids=["None", "int", "Key"],
)
def test_other_types_are_a_type_error(raw, message):
    with pytest.raises(TypeError, match=message):
        veltrano.Key(raw)


@pytest.mark.parametrize(
    "call",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda k: copy.deepcopy([k])],
    ids=["pickle", "copy", "deepcopy", "deepcopy-inside"],
)
def test_a_key_is_neither_pickled_nor_copied(call):
    with pytest.raises(TypeError, match=r"veltrano\.Key cannot be (pickled|copied)"):
        call(veltrano.Key(RAW))


def test_a_key_holds_its_own_tables():
    source = bytearray(RAW)
    key = veltrano.Key(source)
    source[:] = b"x" * len(source)  # the Key holds its own tables
    stream = veltrano.Stream(key)
    del key  # a stream keeps its own copy
    assert stream.encrypt(DATA) == veltrano.encrypt(RAW, DATA)


def test_threads_share_one_key():
    key = veltrano.Key(RAW)
    large = bytes(range(256)) * 1024  # past the size that releases the GIL
    expected = {n: veltrano.encrypt(RAW, large[:n]) for n in (3, 4096, len(large))}
    wrong = []

    def work():
        for _ in range(20):
            for n, want in expected.items():
                if veltrano.encrypt(key, large[:n]) != want or through_stream(key, large[:n], True) != want:
                    wrong.append(n)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
