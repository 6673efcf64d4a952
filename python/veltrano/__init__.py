"""Veltrano: a keyed stream cipher on 32-bit little-endian words with ciphertext feedback.

Ciphertext is exactly as long as the plaintext, and one-shot calls, streams
and files give the same bytes for the same key and data. There is no nonce
and no authentication: the same key always gives the same key stream, and a
wrong key or altered ciphertext quietly decrypts to wrong bytes.

    import veltrano
    c = veltrano.encrypt(key, data)           # any bytes-like data; key str or bytes-like
    with veltrano.Stream(key) as s:           # a message cut into calls anywhere
        part = s.encrypt(chunk)
        s.encrypt_into(buffer)                # in place, on a writable buffer
    veltrano.encrypt_file("in.bin", "out.vt", key)   # atomic; refuses an existing output
    veltrano.encrypt_files([("a.bin", "a.vt"), ("b.bin", "b.vt")], key)  # many, on threads
    r = veltrano.encrypt_tree("archive", "sealed", key, suffix=".vt")  # a mirror tree
    k = veltrano.Key(key)                     # set up once, accepted wherever a key is

The file functions write only regular files, and only whole ones: an
existing output raises FileExistsError unless overwrite=True, and anything
but a regular file at the output name is never replaced. encrypt_file's
docstring says what each refusal raises; the project's docs/hacking.md,
"File outputs in detail", has the rules in full.
"""

import dataclasses
import sys

from . import _veltrano
from ._veltrano import Key, Stream, __version__


@dataclasses.dataclass
class TreeResult:
    """What a tree call did, in walk order: done, the (src, dst) pairs written; skipped,
    (path, reason) for each name left alone, reason "symbolic_link", "special_file" (a
    device, FIFO or socket) or "no_suffix"; failed, the paths that failed: the folders that
    could not be read or made and the outputs that collide first, then the files."""

    done: list = dataclasses.field(default_factory=list)
    skipped: list = dataclasses.field(default_factory=list)
    failed: list = dataclasses.field(default_factory=list)


def _tree_result(parts, what):
    done, skipped, failed, errors = parts
    result = TreeResult(done, skipped, failed)
    if not errors:
        return result
    # As the batch raises, so that a failure cannot pass for success; the
    # result rides along for the caller who wants what was done.
    if sys.version_info >= (3, 11):
        error = ExceptionGroup(f"{len(errors)} of the tree's {what} failed", errors)
    else:
        error = errors[0]
    error.result = result
    raise error

# The extension's own functions do not pickle (their bound record does not),
# so the package's functions are plain ones that pickle by reference and
# that worker processes of a batch engine import. The docstrings are the
# extension's.


def encrypt(key, data):
    return _veltrano.encrypt(key, data)


def decrypt(key, data):
    return _veltrano.decrypt(key, data)


def encrypt_file(src, dst, key, *, overwrite=False):
    return _veltrano.encrypt_file(src, dst, key, overwrite=overwrite)


def decrypt_file(src, dst, key, *, overwrite=False):
    return _veltrano.decrypt_file(src, dst, key, overwrite=overwrite)


def encrypt_files(pairs, key, *, overwrite=False, jobs=0):
    return _veltrano.encrypt_files(pairs, key, overwrite=overwrite, jobs=jobs)


def decrypt_files(pairs, key, *, overwrite=False, jobs=0):
    return _veltrano.decrypt_files(pairs, key, overwrite=overwrite, jobs=jobs)


def encrypt_tree(src, dst, key, *, suffix="", overwrite=False, jobs=0):
    return _tree_result(_veltrano.encrypt_tree(src, dst, key, suffix=suffix, overwrite=overwrite, jobs=jobs),
                        "files and folders")


def decrypt_tree(src, dst, key, *, suffix="", overwrite=False, jobs=0):
    return _tree_result(_veltrano.decrypt_tree(src, dst, key, suffix=suffix, overwrite=overwrite, jobs=jobs),
                        "files and folders")


def library_version():
    return _veltrano.library_version()


for _function in (encrypt, decrypt, encrypt_file, decrypt_file, encrypt_files, decrypt_files, encrypt_tree,
                  decrypt_tree, library_version):
    _function.__doc__ = getattr(_veltrano, _function.__name__).__doc__.split("\n\n", 1)[1]
del _function

# Shown and documented under the package's name.
Key.__module__ = __name__
Stream.__module__ = __name__

__all__ = [
    "Key",
    "Stream",
    "TreeResult",
    "decrypt",
    "decrypt_file",
    "decrypt_files",
    "decrypt_tree",
    "encrypt",
    "encrypt_file",
    "encrypt_files",
    "encrypt_tree",
    "library_version",
]
