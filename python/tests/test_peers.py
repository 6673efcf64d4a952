"""The command and the C library give the module's bytes on the same inputs."""

import ctypes
import random
import subprocess

import pytest

import veltrano
from conftest import built_path

rng = random.Random(14)
CASES = [
    (rng.randbytes(key_size), rng.randbytes(data_size))
    for key_size, data_size in [(1, 0), (1, 1), (5, 4099), (16, 1 << 16), (32, (1 << 20) + 3), (1533, 77_777)]
]
IDS = [f"key{len(k)}-data{len(d)}" for k, d in CASES]


@pytest.fixture(scope="module")
def clib():
    library = ctypes.CDLL(str(built_path("VELTRANO_C_LIBRARY")))
    for name in ("Veltrano_Encryption", "Veltrano_Decryption"):
        function = getattr(library, name)
        function.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32]
        function.restype = ctypes.c_int32
    for name in ("Veltrano_FileEncryption", "Veltrano_FileDecryption"):
        function = getattr(library, name)
        function.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32]
        function.restype = ctypes.c_int32
    return library


@pytest.mark.parametrize("key, data", CASES, ids=IDS)
def test_c_library_agrees(clib, tmp_path, key, data):
    for direction, export in (("encrypt", "Veltrano_Encryption"), ("decrypt", "Veltrano_Decryption")):
        out = ctypes.create_string_buffer(len(data))
        assert getattr(clib, export)(data, out, key, len(data), len(key)) == 0
        assert out.raw[: len(data)] == getattr(veltrano, direction)(key, data)

    plain, by_c, by_module = tmp_path / "plain", tmp_path / "by_c", tmp_path / "by_module"
    plain.write_bytes(data)
    assert clib.Veltrano_FileEncryption(bytes(plain), bytes(by_c), key, len(key)) == 0
    veltrano.encrypt_file(plain, by_module, key)
    assert by_c.read_bytes() == by_module.read_bytes()


@pytest.mark.parametrize("key, data", CASES, ids=IDS)
def test_command_agrees(tmp_path, key, data):
    tool = built_path("VELTRANO_TOOL")
    key_file, plain, by_tool = tmp_path / "key", tmp_path / "plain", tmp_path / "by_tool"
    key_file.write_bytes(key)
    plain.write_bytes(data)
    subprocess.run([tool, "encrypt", "-k", key_file, plain, "-o", by_tool], check=True)
    assert by_tool.read_bytes() == veltrano.encrypt(key, data)

    # And the way back: the module reads the command's files.
    back = tmp_path / "back"
    veltrano.decrypt_file(by_tool, back, key)
    assert back.read_bytes() == data
