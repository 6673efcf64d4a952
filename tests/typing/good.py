# Calls as the README and python/README.md show them: mypy must accept
# every line, with no ignore comments.
import array
import mmap
import pathlib
from typing import List

import numpy

import veltrano

key_text: str = "correct horse"
key_bytes: bytes = b"\x00\x01key"
k = veltrano.Key(key_text)
k2 = veltrano.Key(bytearray(key_bytes))

c: bytes = veltrano.encrypt(key_text, b"data")
p: bytes = veltrano.decrypt(k, c)
veltrano.encrypt(key_bytes, bytearray(b"data"))
veltrano.encrypt(memoryview(key_bytes), memoryview(b"data"))
veltrano.encrypt(k2, array.array("B", [1, 2, 3]))
with mmap.mmap(-1, 16) as m:
    veltrano.encrypt(k, m)
# mypy 1.0's buffer types have no numpy array; its .data is a memoryview.
veltrano.encrypt(k, numpy.arange(8, dtype=numpy.uint8).data)

with veltrano.Stream(key_text) as stream:
    part: bytes = stream.encrypt(b"chunk")
    buffer = bytearray(b"in place")
    same: bytearray = stream.encrypt_into(buffer)
    view: memoryview = stream.decrypt_into(memoryview(buffer))
    closed: bool = stream.closed

veltrano.encrypt_file("notes.txt", "notes.vt", k)
veltrano.decrypt_file(pathlib.Path("notes.vt"), b"notes.txt", key_text, overwrite=True)
pairs: List[tuple[str, pathlib.Path]] = [("a.log", pathlib.Path("a.vt"))]
veltrano.encrypt_files(pairs, k, jobs=0)
veltrano.decrypt_files([(b"a.vt", b"a.log")], key_bytes, overwrite=False, jobs=2)
version: str = veltrano.__version__ + veltrano.library_version()
tree: veltrano.TreeResult = veltrano.encrypt_tree("archive", pathlib.Path("sealed"), k, suffix=".vt", jobs=4)
written: List[tuple[str, str]] = tree.done
left: List[str] = [path for path, reason in tree.skipped] + tree.failed
veltrano.decrypt_tree(b"sealed", "plain", key_text, suffix=b".vt", overwrite=True)
