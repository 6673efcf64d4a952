"""One-shot calls, streams and in-place calls on every kind of buffer."""

import array
import copy
import inspect
import mmap
import pickle
import random

import pytest

import veltrano
from conftest import load_transform_vectors

try:
    import numpy as np
except ImportError:  # the numpy cases drop out; the rest still run
    np = None

VECTORS = load_transform_vectors()
KEY = b"a key of some length \x00 with a NUL"


def vector_id(case):
    direction, key, data, _ = case
    return f"{direction}-key{len(key)}-data{len(data)}"


@pytest.mark.parametrize("case", VECTORS, ids=[vector_id(c) for c in VECTORS])
def test_known_answers_one_shot_stream_and_in_place(case):
    direction, key, data, expected = case
    one_shot = getattr(veltrano, direction)
    assert one_shot(key, data) == expected

    # Cut into calls at every phase: 1, 2, 3, 4, 5 bytes at a time.
    with veltrano.Stream(key) as stream:
        transform = getattr(stream, direction)
        pieces, position, step = [], 0, 1
        while position < len(data):
            pieces.append(transform(data[position : position + step]))
            position += step
            step = step % 5 + 1
        assert b"".join(pieces) == expected

    buffer = bytearray(data)
    with veltrano.Stream(key) as stream:
        assert getattr(stream, direction + "_into")(buffer) is buffer
    assert buffer == expected


def test_random_cuts_match_one_shot():
    rng = random.Random(20261223)
    for _ in range(60):
        key = rng.randbytes(rng.choice([1, 3, 16, 257, 1533]))
        data = rng.randbytes(rng.choice([0, 1, 7, 4096, 70_000, 200_003]))
        cuts = sorted(rng.sample(range(len(data) + 1), min(len(data) + 1, rng.randint(0, 12))))
        bounds = [0, *cuts, len(data)]
        expected = veltrano.encrypt(key, data)

        encrypting, decrypting = veltrano.Stream(key), veltrano.Stream(key)
        ciphertext = b"".join(encrypting.encrypt(data[a:b]) for a, b in zip(bounds, bounds[1:]))
        assert ciphertext == expected

        # In place on memoryview slices of one buffer, big pieces without the GIL.
        plain = bytearray(ciphertext)
        view = memoryview(plain)
        for a, b in zip(bounds, bounds[1:]):
            decrypting.decrypt_into(view[a:b])
        assert plain == data


def raw(obj):
    return memoryview(obj).cast("B").tobytes() if memoryview(obj).ndim else bytes(memoryview(obj))


def bytes_like(data):
    """Every kind of buffer with these bytes in memory order."""
    words = array.array("I")
    words.frombytes(data[: len(data) // 4 * 4])
    kinds = {
        "bytes": bytes(data),
        "bytearray": bytearray(data),
        "memoryview": memoryview(bytearray(data)),
        "memoryview-slice": memoryview(b"xx" + data + b"yy")[2:-2],
        "array-B": array.array("B", data),
        "array-I": words,
    }
    if np is not None:
        kinds["numpy-uint8"] = np.frombuffer(data, dtype=np.uint8).copy()
        kinds["numpy-uint32-2d"] = np.frombuffer(data[:64], dtype=np.uint32).reshape(4, 4).copy()
        kinds["numpy-readonly"] = np.frombuffer(data, dtype=np.uint8)
    return kinds


DATA = bytes(range(256)) * 40 + b"tail"


@pytest.mark.parametrize("kind", list(bytes_like(DATA)))
def test_every_bytes_like_type_as_data_and_key(kind):
    obj = bytes_like(DATA)[kind]
    expected_plain = raw(obj)
    assert veltrano.encrypt(KEY, obj) == veltrano.encrypt(KEY, expected_plain)
    assert veltrano.decrypt(KEY, obj) == veltrano.decrypt(KEY, expected_plain)
    assert veltrano.Stream(KEY).encrypt(obj) == veltrano.encrypt(KEY, expected_plain)
    assert veltrano.encrypt(obj, b"data") == veltrano.encrypt(expected_plain, b"data")


@pytest.mark.parametrize("kind", [k for k in bytes_like(DATA) if k not in ("bytes", "memoryview-slice", "numpy-readonly")])
def test_in_place_on_every_writable_type(kind):
    obj = bytes_like(DATA)[kind]
    plain = raw(obj)
    assert veltrano.Stream(KEY).encrypt_into(obj) is obj
    assert raw(obj) == veltrano.encrypt(KEY, plain)
    veltrano.Stream(KEY).decrypt_into(obj)
    assert raw(obj) == plain


def test_in_place_on_a_shared_mapping():
    with mmap.mmap(-1, len(DATA)) as mapping:
        mapping[:] = DATA
        veltrano.Stream(KEY).encrypt_into(mapping)
        assert mapping[:] == veltrano.encrypt(KEY, DATA)


def test_str_key_is_utf8():
    text = "ключ \u00e9\U0001f511"
    assert veltrano.encrypt(text, DATA) == veltrano.encrypt(text.encode("utf-8"), DATA)
    assert veltrano.Stream(text).encrypt(DATA) == veltrano.encrypt(text.encode("utf-8"), DATA)


def test_empty_data_gives_empty_bytes():
    assert veltrano.encrypt(KEY, b"") == b""
    assert veltrano.Stream(KEY).encrypt_into(bytearray()) == bytearray()


READ_ONLY = {
    "bytes": lambda: b"abcd",
    "memoryview-of-bytes": lambda: memoryview(b"abcd"),
    "readonly-memoryview": lambda: memoryview(bytearray(b"abcd")).toreadonly(),
}

NON_CONTIGUOUS = {
    "memoryview-step": lambda: memoryview(bytearray(b"abcdefgh"))[::2],
    "memoryview-offset-step": lambda: memoryview(bytearray(b"abcdefgh"))[1::3],
}

if np is not None:
    READ_ONLY["numpy-not-writeable"] = lambda: np.frombuffer(b"abcd", dtype=np.uint8)
    NON_CONTIGUOUS["numpy-step"] = lambda: np.arange(16, dtype=np.uint8)[::2]
    NON_CONTIGUOUS["numpy-fortran"] = lambda: np.asfortranarray(np.arange(16, dtype=np.uint8).reshape(4, 4))


def test_numpy_cases_are_present():
    if np is None:
        pytest.skip("numpy (python3-numpy) is not installed: its buffer cases did not run")


@pytest.mark.parametrize("kind", list(READ_ONLY))
def test_read_only_buffer_in_place_is_a_type_error(kind):
    obj = READ_ONLY[kind]()
    before = bytes(obj)
    for method in ("encrypt_into", "decrypt_into"):
        with pytest.raises(TypeError, match="writable"):
            getattr(veltrano.Stream(KEY), method)(obj)
    assert bytes(obj) == before
    # Reading them is fine.
    assert veltrano.encrypt(KEY, obj) == veltrano.encrypt(KEY, before)


@pytest.mark.parametrize("kind", list(NON_CONTIGUOUS))
@pytest.mark.parametrize(
    "call",
    [
        lambda b: veltrano.encrypt(KEY, b),
        lambda b: veltrano.decrypt(b, b"data"),
        lambda b: veltrano.Stream(KEY).decrypt(b),
        lambda b: veltrano.Stream(KEY).encrypt_into(b),
    ],
    ids=["one-shot-data", "key", "stream-data", "in-place"],
)
def test_non_contiguous_buffer_is_a_buffer_error(kind, call):
    with pytest.raises(BufferError, match="C-contiguous"):
        call(NON_CONTIGUOUS[kind]())


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: veltrano.encrypt(b"", b"data"), ValueError, "empty"),
        (lambda: veltrano.encrypt("", b"data"), ValueError, "empty"),
        (lambda: veltrano.Stream(bytearray()), ValueError, "empty"),
        (lambda: veltrano.encrypt_file("a", "b", b""), ValueError, "empty"),
        (lambda: veltrano.encrypt(None, b"data"), TypeError, "key must be a veltrano.Key, str or a bytes-like"),
        (lambda: veltrano.encrypt(1234, b"data"), TypeError, "key must be a veltrano.Key, str or a bytes-like"),
        (lambda: veltrano.encrypt(KEY, "text"), TypeError, "data must be a bytes-like object, not 'str'"),
        (lambda: veltrano.Stream(KEY).encrypt_into([1, 2]), TypeError, "bytes-like"),
        (lambda: veltrano.encrypt(KEY), TypeError, ""),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_stream_closes_and_refuses_use_after():
    stream = veltrano.Stream(KEY)
    with stream as entered:
        assert entered is stream
        first = stream.encrypt(b"abc")
    assert stream.closed
    for call in (
        lambda: stream.encrypt(b"x"),
        lambda: stream.decrypt(b"x"),
        lambda: stream.encrypt_into(bytearray(1)),
        lambda: stream.decrypt_into(bytearray(1)),
    ):
        with pytest.raises(ValueError, match="closed"):
            call()
    stream.close()  # again: harmless
    assert first == veltrano.encrypt(KEY, b"abc")


def test_stream_closes_when_the_block_raises():
    with pytest.raises(KeyError):
        with veltrano.Stream(KEY) as stream:
            raise KeyError
    assert stream.closed


def test_streams_are_independent():
    a, b = veltrano.Stream(KEY), veltrano.Stream(KEY)
    out_a = [a.encrypt(DATA[i : i + 100]) for i in range(0, len(DATA), 100)]
    out_b = b.encrypt(DATA[:3]) + b.encrypt(DATA[3:])
    assert b"".join(out_a) == out_b == veltrano.encrypt(KEY, DATA)


@pytest.mark.parametrize(
    "action, message",
    [
        (pickle.dumps, "cannot be pickled"),
        (lambda s: pickle.dumps(s, protocol=0), "cannot be pickled"),
        (copy.copy, "cannot be copied"),
        (copy.deepcopy, "cannot be copied"),
    ],
)
def test_stream_is_neither_picklable_nor_copyable(action, message):
    stream = veltrano.Stream(KEY)
    stream.encrypt(b"moved on")
    with pytest.raises(TypeError, match=message):
        action(stream)
    assert stream.encrypt(DATA) == veltrano.encrypt(KEY, b"moved on" + DATA)[8:]


def test_functions_pickle_by_reference():
    for function in (veltrano.encrypt, veltrano.decrypt, veltrano.encrypt_file, veltrano.decrypt_file):
        assert pickle.loads(pickle.dumps(function)) is function
    assert pickle.loads(pickle.dumps(veltrano.Stream)) is veltrano.Stream


def test_versions_and_documentation():
    assert veltrano.__version__.count(".") == 2
    assert veltrano.library_version().startswith("Veltrano-w Version ")
    for name in veltrano.__all__:
        assert getattr(veltrano, name).__doc__, name
    for method in ("encrypt", "decrypt", "encrypt_into", "decrypt_into", "close"):
        assert getattr(veltrano.Stream, method).__doc__.startswith(method + "(")
    assert "not thread-safe" in veltrano.Stream.__doc__


def test_stubs_describe_the_runtime_api():
    import ast
    import pathlib

    package = pathlib.Path(veltrano.__file__).parent
    assert (package / "py.typed").is_file()
    tree = ast.parse((package / "__init__.pyi").read_text())
    functions = {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    assert functions | set(classes) == set(veltrano.__all__)
    for name, cls in classes.items():
        for node in cls.body:
            if isinstance(node, ast.FunctionDef):
                assert hasattr(getattr(veltrano, name), node.name), (name, node.name)
    for name in functions:
        stub = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == name)
        runtime = inspect.signature(getattr(veltrano, name))
        assert [a.arg for a in stub.args.args + stub.args.kwonlyargs] == list(runtime.parameters), name
