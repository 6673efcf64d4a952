"""veltrano.encrypt_tree / decrypt_tree: the table of trees the C++ face is
held to, each output against the one-shot bytes of its input, the
destination folder for folder, and the way back."""

import ctypes
import errno
import os
import pickle
import subprocess

import pytest

import veltrano

KEY = b"tree key"


@pytest.fixture(autouse=True)
def removed_after(tmp_path):
    """Each test's trees go when it ends: pytest's own clean-up of old runs recurses, and a
    thousand folders deep is past Python's recursion limit."""
    yield
    subprocess.run(["rm", "-rf", "--", str(tmp_path)], check=False)


def build(root, nodes):
    """Each node (kind, path[, size or target]) under root, parents first."""
    root.mkdir(parents=True, exist_ok=True)
    for seed, (kind, path, *extra) in enumerate(nodes):
        at = root / path
        if kind == "folder":
            at.mkdir(parents=True, exist_ok=True)
        elif kind == "file":
            at.write_bytes(bytes((seed * 7 + i) & 0xFF for i in range(extra[0])))
        elif kind == "link":
            os.symlink(extra[0], at)
        elif kind == "fifo":
            os.mkfifo(at)
        elif kind == "locked":
            at.mkdir()
            (at / "hidden").write_bytes(b"unseen")
            at.chmod(0)


def listing(root):
    """Every folder (with a trailing /) and file under root, relative, following no link;
    with a stack of its own, since a thousand folders deep is past Python's recursion."""
    names, stack = [], [""]
    while stack:
        rel = stack.pop()
        with os.scandir(os.path.join(root, rel)) as entries:
            for entry in entries:
                name = os.path.join(rel, entry.name)
                if entry.is_dir(follow_symlinks=False):
                    names.append(name + "/")
                    stack.append(name)
                else:
                    names.append(name)
    return sorted(names)


class _Caps(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]


class _CapHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class as_a_user:
    """This thread, and the threads it starts, without root's power to read any folder
    (CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH set aside), for a folder others may not read."""

    def __enter__(self):
        self.saved = None
        if os.geteuid() != 0:
            return True
        libc = ctypes.CDLL(None, use_errno=True)
        header, saved = _CapHeader(0x20080522, 0), (_Caps * 2)()
        if libc.capget(ctypes.byref(header), saved) != 0:
            return False
        lowered = (_Caps * 2)(*saved)
        lowered[0].effective &= ~((1 << 1) | (1 << 2))
        if libc.capset(ctypes.byref(header), lowered) != 0:
            return False
        self.libc, self.header, self.saved = libc, header, saved
        return True

    def __exit__(self, *exc):
        if self.saved is not None:
            self.libc.capset(ctypes.byref(self.header), self.saved)


def deep_row():
    nodes, path = [], ""
    for depth in range(1000):
        path = f"{path}/d" if path else "d"
        nodes.append(("folder", path))
        if depth == 499:
            half = f"{path}/half"
    # Depth first: the folder d comes before the folder half beside it.
    nodes += [("folder", half), ("file", f"{half}/f", 33), ("file", f"{path}/bottom", 44)]
    folders = [node[1] for node in nodes if node[0] == "folder"]
    return ("a thousand folders deep", nodes, "encrypt", ".vt", [f"{path}/bottom.vt", f"{half}/f.vt"], [], [], folders)


def many_row():
    nodes, done, folders = [], [], []
    for folder in range(1000):
        name = f"{folder:03d}"
        nodes.append(("folder", name))
        folders.append(name)
        for file in range(10):
            nodes.append(("file", f"{name}/f{file}", (folder * 10 + file) % 200))
            done.append(f"{name}/f{file}.vt")
    return ("10,000 files in 1,000 folders", nodes, "encrypt", ".vt", done, [], [], folders)


# (what, tree, direction, suffix, done (outputs, walk order), skipped, failed, folders made)
ROWS = [
    ("nested and empty folders, names in byte order",
     [("folder", "a/empty"), ("file", "a/x", 5000), ("folder", "a/y"), ("file", "a/y/z", 0), ("file", "a/y/w", 4097),
      ("file", "b.txt", 1), ("folder", "e"), ("file", "B", 7), ("file", "_", 8), ("file", "\u00e9t\u00e9", 9)],
     "encrypt", ".vt", ["B.vt", "_.vt", "a/x.vt", "a/y/w.vt", "a/y/z.vt", "b.txt.vt", "\u00e9t\u00e9.vt"], [], [],
     ["a", "a/empty", "a/y", "e"]),
    ("no suffix: the names as they are",
     [("file", "one", 100), ("folder", "two"), ("file", "two/three", 65536)],
     "encrypt", "", ["one", "two/three"], [], [], ["two"]),
    ("decrypting: only names with the suffix, and longer",
     [("file", "a.vt", 10), ("file", ".vt", 10), ("file", "notes", 3), ("folder", "d.vt"), ("file", "d.vt/b.vt.vt", 4)],
     "decrypt", ".vt", ["a", "d.vt/b.vt"], [(".vt", "no_suffix"), ("notes", "no_suffix")], [], ["d.vt"]),
    ("decrypting a.vt beside a folder a: the file fails",
     [("file", "a.vt", 10), ("folder", "a"), ("file", "a/b.vt", 20)],
     "decrypt", ".vt", ["a/b"], [], [("a.vt", errno.EISDIR)], ["a"]),
    ("encrypting x beside a folder x.vt: the file fails",
     [("file", "x", 10), ("folder", "x.vt"), ("file", "x.vt/y", 20)],
     "encrypt", ".vt", ["x.vt/y.vt"], [], [("x", errno.EISDIR)], ["x.vt"]),
    deep_row(),
    ("links to a file, to a folder, round in a loop and out of the tree: never followed",
     [("folder", "d"), ("file", "d/g", 12), ("link", "d/up", ".."), ("file", "f", 11), ("link", "ld", "d"),
      ("link", "lf", "f"), ("link", "loop", "loop"), ("link", "out", "/")],
     "encrypt", ".vt", ["d/g.vt", "f.vt"],
     [("d/up", "symbolic_link"), ("ld", "symbolic_link"), ("lf", "symbolic_link"), ("loop", "symbolic_link"),
      ("out", "symbolic_link")], [], ["d"]),
    ("a FIFO is skipped, never opened",
     [("fifo", "pipe"), ("file", "plain", 3)], "encrypt", ".vt", ["plain.vt"], [("pipe", "special_file")], [], []),
    ("an unreadable folder fails, the rest goes on",
     [("file", "a", 3), ("locked", "locked"), ("file", "z", 4)],
     "encrypt", ".vt", ["a.vt", "z.vt"], [], [("locked", errno.EACCES)], []),
    many_row(),
]


@pytest.mark.parametrize("row", ROWS, ids=[row[0] for row in ROWS])
def test_each_tree_gives_the_one_shot_bytes_folder_for_folder_and_comes_back(tmp_path, row):
    what, nodes, direction, suffix, done, skipped, failed, folders = row
    src, dst, back = tmp_path / "src", tmp_path / "dst", tmp_path / "back"
    build(src, nodes)
    call = getattr(veltrano, f"{direction}_tree")
    try:
        with as_a_user() as able:
            if not able:
                pytest.skip("root's capabilities cannot be set aside here")
            try:
                result = call(src, dst, KEY, suffix=suffix, jobs=3)
                errors = []
            except Exception as raised:  # an ExceptionGroup, or its first error before 3.11
                result = raised.result
                errors = list(getattr(raised, "exceptions", [raised]))
    finally:
        for kind, path, *_ in nodes:
            if kind == "locked":
                (src / path).chmod(0o700)
    # Plain, so that a worker process can hand it back.
    assert pickle.loads(pickle.dumps(result)) == result
    assert [os.path.relpath(to, dst) for _, to in result.done] == done
    assert [(os.path.relpath(path, src), reason) for path, reason in result.skipped] == skipped
    assert [os.path.relpath(path, src) for path in result.failed] == [path for path, _ in failed]
    assert [(e.errno, os.path.relpath(e.filename, src)) for e in errors] == [(code, path) for path, code in failed]
    one_shot = veltrano.encrypt if direction == "encrypt" else veltrano.decrypt
    for source, output in result.done:
        with open(source, "rb") as file_in, open(output, "rb") as file_out:
            assert file_out.read() == one_shot(KEY, file_in.read()), output
    assert listing(dst) == sorted([f + "/" for f in folders] + done)
    if direction == "encrypt" and not failed:
        way = veltrano.decrypt_tree(os.fsencode(dst), str(back), veltrano.Key(KEY), suffix=suffix.encode())
        assert way.skipped == []
        taken = [output[: len(output) - len(suffix)] for output in done]
        assert listing(back) == sorted([f + "/" for f in folders] + taken)
        for _, output in way.done:
            with open(output, "rb") as file_back, open(src / os.path.relpath(output, back), "rb") as original:
                assert file_back.read() == original.read()


@pytest.mark.parametrize("where", ["src", "src/out", "src/sub/../out", ".", "alias/out"])
def test_a_destination_inside_or_above_the_source_is_refused_before_anything_is_made(tmp_path, where):
    build(tmp_path / "src", [("folder", "sub"), ("file", "sub/f", 10)])
    os.symlink("src", tmp_path / "alias")
    before = listing(tmp_path)
    with pytest.raises(OSError) as raised:
        veltrano.encrypt_tree(tmp_path / "src", tmp_path / where, KEY)
    assert raised.value.errno == errno.EINVAL
    assert "inside" in raised.value.strerror
    assert listing(tmp_path) == before


def test_what_is_no_tree_and_a_suffix_that_is_no_name_are_refused(tmp_path):
    (tmp_path / "file").write_bytes(b"x")
    build(tmp_path / "src", [("file", "f", 1)])
    with pytest.raises(NotADirectoryError):
        veltrano.encrypt_tree(tmp_path / "file", tmp_path / "out", KEY)
    with pytest.raises(FileNotFoundError):
        veltrano.decrypt_tree(tmp_path / "missing", tmp_path / "out", KEY)
    with pytest.raises(ValueError):
        veltrano.encrypt_tree(tmp_path / "src", tmp_path / "out", KEY, suffix="/../escape")
    with pytest.raises(TypeError):
        veltrano.encrypt_tree(tmp_path / "src", tmp_path / "out", KEY, suffix=3)
    with pytest.raises(ValueError):
        veltrano.encrypt_tree(tmp_path / "src", tmp_path / "out", b"")
    assert not (tmp_path / "out").exists()


def test_a_rerun_refuses_every_existing_output_unless_overwrite(tmp_path):
    build(tmp_path / "src", [("folder", "d"), ("file", "d/a", 5), ("file", "b", 6)])
    first = veltrano.encrypt_tree(tmp_path / "src", tmp_path / "dst", KEY, suffix=".vt")
    with pytest.raises(Exception) as raised:
        veltrano.encrypt_tree(tmp_path / "src", tmp_path / "dst", KEY, suffix=".vt")
    errors = list(getattr(raised.value, "exceptions", [raised.value]))
    assert {type(e) for e in errors} == {FileExistsError}
    assert raised.value.result.done == [] and len(raised.value.result.failed) == 2
    again = veltrano.encrypt_tree(tmp_path / "src", tmp_path / "dst", KEY, suffix=".vt", overwrite=True)
    assert again == first
