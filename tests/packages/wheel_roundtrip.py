"""Run by an installed wheel's interpreter: the package is the wheel's (not a
build tree's), carries the engine itself, and round-trips a buffer, a
stream, one file and a batch of files.

    python wheel_roundtrip.py WORK_DIR [COMMAND_CIPHERTEXT PLAIN KEY_FILE]

With the last three, the file call's ciphertext of PLAIN under KEY_FILE's
bytes must be COMMAND_CIPHERTEXT, the command's output for the same input.
"""
import os
import pathlib
import sys
import sysconfig

import veltrano
import veltrano._veltrano as ext

work = pathlib.Path(sys.argv[1])
site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
assert pathlib.Path(ext.__file__).resolve().is_relative_to(site), f"{ext.__file__} is not under {site}"
with open(f"/proc/{os.getpid()}/maps") as maps:
    loaded = maps.read()
assert "libveltrano" not in loaded, "the module loaded a libveltrano"

key = veltrano.Key(b"wheel key \x00\xff")
data = bytes(range(256)) * 41 + b"tail"
cipher = veltrano.encrypt(key, data)
assert len(cipher) == len(data) and cipher != data
assert veltrano.decrypt(key, cipher) == data
with veltrano.Stream(key) as stream:
    parts = b"".join(stream.encrypt(data[i:i + 1000]) for i in range(0, len(data), 1000))
assert parts == cipher, "a stream cut into parts differs from one buffer"

plain = work / "plain.bin"
plain.write_bytes(data)
veltrano.encrypt_file(plain, work / "plain.vt", key)
assert (work / "plain.vt").read_bytes() == cipher
veltrano.decrypt_file(work / "plain.vt", work / "plain.back", key)
assert (work / "plain.back").read_bytes() == data

names = [f"f{i}" for i in range(6)]
for i, name in enumerate(names):
    (work / name).write_bytes(data[: 1000 * i + 7])
veltrano.encrypt_files([(work / n, work / f"{n}.vt") for n in names], key, jobs=3)
veltrano.decrypt_files([(work / f"{n}.vt", work / f"{n}.back") for n in names], key)
for i, name in enumerate(names):
    assert (work / f"{name}.vt").read_bytes() == cipher[: 1000 * i + 7], name
    assert (work / f"{name}.back").read_bytes() == data[: 1000 * i + 7], name

if len(sys.argv) == 5:
    expected, source, key_file = (pathlib.Path(a) for a in sys.argv[2:])
    veltrano.encrypt_file(source, work / "command.vt", key_file.read_bytes())
    assert (work / "command.vt").read_bytes() == expected.read_bytes(), "the wheel and the command differ"

print(f"veltrano {veltrano.__version__} ({veltrano.library_version()}) from {ext.__file__}: round trips passed")
