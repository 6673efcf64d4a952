# Wrong calls, one a line, each ending in "# wrong": mypy must flag every
# such line, and no other.
import veltrano

k = veltrano.Key("key")
veltrano.encrypt(k, "text")  # wrong: data is bytes-like, never str
veltrano.decrypt(k, 42)  # wrong
veltrano.encrypt(None, b"data")  # wrong
veltrano.Key(3.5)  # wrong
veltrano.Stream(k).encrypt_into(b"read-only")  # wrong: bytes is not writable
veltrano.Stream(k).encrypt("text")  # wrong
veltrano.encrypt_file("a", "b", k, True)  # wrong: overwrite is keyword-only
veltrano.encrypt_file(1, "b", k)  # wrong
veltrano.encrypt_files([("a", "b")], k, jobs="4")  # wrong
veltrano.encrypt_files(["a", "b"], k)  # wrong: pairs, not names
x: str = veltrano.encrypt(k, b"data")  # wrong: the result is bytes
veltrano.Buffer  # wrong: no such name at run time
veltrano.KeyLike  # wrong
veltrano.encrypt_tree("a", "b", k, ".vt")  # wrong: suffix is keyword-only
veltrano.decrypt_tree("a", "b", k, suffix=1)  # wrong
n: int = veltrano.encrypt_tree("a", "b", k).done  # wrong: a list of pairs
