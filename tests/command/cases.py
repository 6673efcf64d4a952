"""The command's cases, run by the Linux runner (run_cases.py, the native
command) and the Wine runner (tests/win32/command_table.py, veltrano.exe),
each case against the same bytes: command_bytes.json holds the SHA-256 of
each ciphertext that the Linux command gives for the inputs and keys made
here.

Each case runs the real executable in a fresh directory and checks its exit
status, its messages (the fixed part; the system's words after the last
colon are the system's own), the files it leaves, and that no temporary is
left behind. A case holds only what both systems must do alike; a row that
one system alone has says so where it stands, and the cases of one system
alone are in its runner.
"""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "command_bytes.json")

# Wine converts arguments, the environment and names with the locale's
# charset: UTF-8, or no non-ASCII name works at all; on Linux the names are
# the bytes of that UTF-8 too.
ENV = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
TIMEOUT = 120  # a first run may also make the Wine prefix
KEYS = {"ascii": b"a key for the table", "unicode": "ключ 日本 \U0001F511".encode()}


def inputs():
    """The plaintexts: text with CR LF, ^Z and NUL, which a text-mode stream
    would change; 600 KiB that crosses every buffer; and nothing."""
    text = b"".join(b"line %d of the table\r\n" % i for i in range(150)) + b"\x1a after ^Z\x00 and NUL\n"
    large = b"".join(hashlib.sha256(b"veltrano %d" % i).digest() for i in range(600 * 1024 // 32))
    return {"text": text, "large": large, "empty": b""}


# The ciphertexts the fixture holds, as input/key.
PAIRS = ["text/ascii", "large/ascii", "empty/ascii", "text/unicode"]


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Failed(Exception):
    pass


class Case:
    def __init__(self, args, work):
        """args: the command (exe), what runs it (prefix: the Wine runner, an
        emulator or nothing), whether it is the Windows one (windows), and
        the versions it must show (version, version_short)."""
        self.args = args
        self.dir = work
        # The folder separator the system's own users type.
        self.sep = "\\" if args.windows else "/"
        self.inputs = inputs()
        with open(FIXTURE, encoding="utf-8") as f:
            self.expected = json.load(f)["ciphertext_sha256"]
        self.failures = []
        for key, value in KEYS.items():
            self.put_key(key + ".key", value)

    # Files, by names relative to the case's directory.
    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, data):
        os.makedirs(os.path.dirname(self.path(name)) or self.dir, exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)

    def put_key(self, name, data):
        """A key file as its owner keeps one: readable by nobody else, which
        Linux's command would warn of."""
        self.put(name, data)
        os.chmod(self.path(name), 0o600)

    def put_tree(self, root, files, folders=()):
        """A tree under root: each file (a path with / between its folders)
        holding the input of that kind, and each folder made, empty."""
        for name, kind in files.items():
            self.put(os.path.join(root, name), self.inputs[kind])
        for name in folders:
            os.makedirs(self.path(os.path.join(root, name)), exist_ok=True)

    def tree(self, root):
        """What a tree holds, as its folders and its files' bytes, each by
        its path under root with / between folders: what a round trip must
        give back."""
        folders, files = set(), {}
        top = self.path(root)
        for here, dirs, names in os.walk(top):
            under = os.path.relpath(here, top).replace(os.sep, "/")
            prefix = "" if under == "." else under + "/"
            folders.update(prefix + d for d in dirs)
            for n in names:
                with open(os.path.join(here, n), "rb") as f:
                    files[prefix + n] = f.read()
        return folders, files

    def named(self, *parts):
        """A path as the command names it in a message: its parts joined by
        the system's own separator."""
        return self.sep.join(parts)

    def get(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except OSError:
            return None

    @staticmethod
    def win(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def command(self, args, via_cmd=False):
        # Through cmd /c, as a user types it: cmd hands * and ? on as typed.
        if via_cmd:
            return self.args.prefix + ["cmd", "/c", self.win(self.args.exe)] + args
        return self.args.prefix + [self.args.exe] + args

    def run(self, args, stdin=b"", env=None, cwd=None, pipe=False, via_cmd=False):
        """Status, standard output's bytes and standard error's lines, with
        standard input a pipe fed with stdin. Standard output is a file, or
        with pipe a pipe too, read until the program has ended: a Wine
        server that a run starts may keep its standard streams open long
        after, so no end of a pipe from it is waited for."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen(self.command(args, via_cmd), stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE if pipe else out, stderr=err, cwd=cwd or self.dir,
                                       env=dict(ENV, **(env or {})), start_new_session=True)

            def feed():
                try:
                    process.stdin.write(stdin)
                    process.stdin.close()
                except OSError:  # it ended without reading all of it
                    pass

            got = []  # what the pipe gave, block by block

            def drain():
                for block in iter(lambda: process.stdout.read1(65536), b""):
                    got.append(block)

            threads = [threading.Thread(target=feed, daemon=True)]
            if pipe:
                threads.append(threading.Thread(target=drain, daemon=True))
            for thread in threads:
                thread.start()
            try:
                code = process.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                raise
            for thread in threads:
                thread.join(timeout=2)
            err.seek(0)
            lines = err.read().decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
            if pipe:
                data = b"".join(got)
            else:
                out.seek(0)
                data = out.read()
            return code, data, lines

    # Checks: each failure is kept, and the case goes on.
    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok

    def expect(self, args, status, messages=(), **run):
        """Runs the command; its status must be status and its messages
        begin as the given ones, in order (a message ending in ": " leaves
        the system's words after it open)."""
        code, out, lines = self.run(args, **run)
        shown = " ".join(args)
        self.check(code == status, "%s: status %d, not %d; said %r" % (shown, code, status, lines))
        for want, got in zip(messages, lines):
            fits = got.startswith(want) if want.endswith(": ") else got == want
            self.check(fits, "%s: said %r, not %r" % (shown, got, want))
        self.check(len(lines) == len(messages), "%s: said %r, not %r" % (shown, lines, list(messages)))
        return out

    def holds(self, name, pair):
        """The file holds the ciphertext of pair (input/key)."""
        data = self.get(name)
        self.check(data is not None and sha(data) == self.expected[pair],
                   "%s: %s, not the Linux command's ciphertext of %s" %
                   (name, "missing" if data is None else "%d other bytes" % len(data), pair))

    def same(self, name, data, what):
        got = self.get(name)
        self.check(got == data, "%s: %s" % (name, what))

    def no_temporaries(self):
        left = [os.path.join(root, n) for root, _, names in os.walk(self.dir) for n in names if ".veltrano-" in n]
        self.check(not left, "temporaries left: %r" % left)

    def peer(self, path, mode):
        """file_peer on a file: a process of its own, in the same Wine."""
        process = subprocess.Popen(self.args.wine + [self.args.peer, self.win(path), mode], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, env=ENV, cwd=self.dir, start_new_session=True)
        return process


def case_round_trip(t):
    """Encrypted by key file and decrypted back, for each kind of input."""
    for name in ("text", "large", "empty"):
        t.put(name + ".in", t.inputs[name])
        t.expect(["encrypt", "-k", "ascii.key", name + ".in", "-o", name + ".vt"], 0)
        t.holds(name + ".vt", name + "/ascii")
        t.expect(["decrypt", "-k", "ascii.key", name + ".vt", "-o", name + ".back"], 0)
        t.same(name + ".back", t.inputs[name], "not the input after the round trip")
    t.no_temporaries()


def case_unicode_names(t):
    """Names in Japanese, Cyrillic and with emoji, as input, output, key file
    and output directory. Short ones: Wine cuts a name past 255 bytes."""
    t.put_key("ключ.key", KEYS["ascii"])
    for base in ("日本語のファイル", "Кириллица", "ключ 🔑😀"):
        t.put(base + ".txt", t.inputs["text"])
        t.expect(["encrypt", "-k", "ключ.key", base + ".txt", "-o", base + ".vt"], 0)
        t.holds(base + ".vt", "text/ascii")
    t.expect(["encrypt", "-k", "ключ.key", "-O", "出力 вывод", "--suffix", ".暗号", "日本語のファイル.txt"], 0)
    t.holds("出力 вывод/日本語のファイル.txt.暗号", "text/ascii")
    t.expect(["decrypt", "-k", "ключ.key", "-O", "戻り", "--suffix", ".暗号", "出力 вывод/日本語のファイル.txt.暗号"], 0)
    t.same("戻り/日本語のファイル.txt", t.inputs["text"], "not the input after the round trip")
    t.no_temporaries()


def case_existing_output(t):
    """An existing output is refused without -f and kept as it was; with -f
    it is replaced, whole."""
    t.put("in.txt", t.inputs["text"])
    t.put("out.vt", b"what was there")
    t.expect(["encrypt", "-k", "ascii.key", "in.txt", "-o", "out.vt"], 1,
             ["veltrano: cannot write 'out.vt': File exists (use --force to replace it)"])
    t.same("out.vt", b"what was there", "changed by a refused run")
    t.put("dir/a.txt", t.inputs["text"])
    t.put("outdir/a.txt", b"what was there")
    t.expect(["encrypt", "-k", "ascii.key", "-O", "outdir", "dir/a.txt"], 1,
             ["veltrano: cannot write 'outdir/a.txt': File exists (use --force to replace it)"])
    t.same("outdir/a.txt", b"what was there", "changed by a refused run")
    t.expect(["encrypt", "-f", "-k", "ascii.key", "in.txt", "-o", "out.vt"], 0)
    t.holds("out.vt", "text/ascii")
    t.no_temporaries()


def case_key_env(t):
    """--key-env: the value's text as its UTF-8 bytes, the key the same value
    gives on Linux; an unset or empty variable is a usage error."""
    t.put("in.txt", t.inputs["text"])
    t.expect(["encrypt", "--key-env", "VELTRANO_TABLE_KEY", "in.txt", "-o", "u.vt"], 0,
             env={"VELTRANO_TABLE_KEY": KEYS["unicode"].decode()})
    t.holds("u.vt", "text/unicode")
    t.expect(["encrypt", "--key-env", "VELTRANO_TABLE_KEY", "in.txt", "-o", "a.vt"], 0,
             env={"VELTRANO_TABLE_KEY": KEYS["ascii"].decode()})
    t.holds("a.vt", "text/ascii")
    t.expect(["encrypt", "--key-env", "VELTRANO_UNSET_KEY", "in.txt", "-o", "x.vt"], 2,
             ["veltrano: environment variable 'VELTRANO_UNSET_KEY' is not set"])
    t.expect(["encrypt", "--key-env", "VELTRANO_TABLE_KEY", "in.txt", "-o", "x.vt"], 2,
             ["veltrano: environment variable 'VELTRANO_TABLE_KEY' is empty"], env={"VELTRANO_TABLE_KEY": ""})


def case_key_file(t):
    """A key file's bytes as they are, from a file or from standard input;
    a missing one is a usage error that names it."""
    t.put("in.txt", t.inputs["text"])
    t.put_key("unicode key file", KEYS["unicode"])
    t.expect(["encrypt", "-k", "unicode key file", "in.txt", "-o", "u.vt"], 0)
    t.holds("u.vt", "text/unicode")
    t.expect(["encrypt", "-k", "-", "in.txt", "-o", "a.vt"], 0, stdin=KEYS["ascii"])
    t.holds("a.vt", "text/ascii")
    t.expect(["encrypt", "-k", "no such.key", "in.txt", "-o", "x.vt"], 2, ["veltrano: key file 'no such.key': "])
    t.check(t.get("x.vt") is None, "an output was written without a key")


def case_pipe(t):
    """Standard input to standard output through pipes: the bytes as they
    are, CR LF, ^Z and NUL too, none changed by a text mode."""
    for name in ("text", "large"):
        out = t.expect(["encrypt", "-k", "ascii.key"], 0, stdin=t.inputs[name], pipe=True)
        t.check(sha(out) == t.expected[name + "/ascii"], "%s through pipes: not the Linux bytes" % name)
        back = t.expect(["decrypt", "-k", "ascii.key", "-", "-o", "-"], 0, stdin=out, pipe=True)
        t.check(back == t.inputs[name], "%s through pipes: not the input after the round trip" % name)


def case_jobs(t):
    """-j 4 over several files with -O and --suffix, and back."""
    files = {"a.txt": "text", "b.bin": "large", "c.txt": "text", "d.bin": "large", "e.txt": "empty", "f.txt": "text"}
    for name, kind in files.items():
        t.put("in/" + name, t.inputs[kind])
    t.expect(["encrypt", "-j", "4", "-k", "ascii.key", "-O", "out", "--suffix", ".vt"] +
             ["in/" + n for n in files], 0)
    for name, kind in files.items():
        t.holds("out/" + name + ".vt", kind + "/ascii")
    t.expect(["decrypt", "-j", "4", "-k", "ascii.key", "-O", "back", "--suffix", ".vt"] +
             ["out" + t.sep + n + ".vt" for n in files], 0)
    for name, kind in files.items():
        t.same("back/" + name, t.inputs[kind], "not the input after the round trip")
    t.no_temporaries()


def case_missing_input(t):
    """Missing inputs among others: each told, in the order of the inputs;
    the others done; status 1."""
    t.put("a.txt", t.inputs["text"])
    t.put("c.txt", t.inputs["large"])
    t.expect(["encrypt", "-j", "4", "-k", "ascii.key", "-O", "out", "a.txt", "missing 1.txt", "c.txt",
              "missing 2.txt"], 1,
             ["veltrano: cannot open 'missing 1.txt': ", "veltrano: cannot open 'missing 2.txt': "])
    t.holds("out/a.txt", "text/ascii")
    t.holds("out/c.txt", "large/ascii")
    t.check(not os.path.exists(t.path("out/missing 1.txt")), "an output for a missing input")
    t.no_temporaries()


def case_progress(t):
    """--progress draws its line on standard error even off the console,
    and every message after it starts on a line of its own; -q draws none."""
    t.put("in.bin", t.inputs["large"])
    code, _, lines = t.run(["encrypt", "--progress", "-k", "ascii.key", "in.bin", "missing.txt", "-O", "out"])
    drawn = "\n".join(lines)
    t.check(code == 1 and "MiB" in drawn and "100%" in drawn, "--progress: status %d, drew %r" % (code, drawn))
    # A bar still up when the message comes is erased first: the message
    # then follows a carriage return and the erase to the line's end.
    t.check(any(line.split("\r")[-1].removeprefix("\x1b[K").startswith("veltrano: cannot open 'missing.txt': ")
                for line in lines),
            "--progress: the message shares the bar's line: %r" % drawn)
    t.holds("out/in.bin", "large/ascii")
    t.expect(["encrypt", "-q", "-f", "-k", "ascii.key", "in.bin", "-O", "out"], 0)


def case_exit_statuses(t):
    """0 on success, 1 when an operation failed, 2 on a usage error; on
    Windows a /x word is a path, never an option."""
    t.put("in.txt", t.inputs["text"])
    t.put("dir/file", b"")
    out = t.expect(["--version"], 0)
    t.check(out.decode().replace("\r\n", "\n") == "veltrano %s (library Veltrano-w Version %s)\n" %
            (t.args.version, t.args.version_short), "--version printed %r" % out)
    suffix = "a" + t.sep + "b"
    rows = [
        (["frobnicate"], 2, ["veltrano: unknown command 'frobnicate'; try 'veltrano --help'"]),
        (["encrypt", "-k", "ascii.key", "in.txt", "in.txt"], 2, ["veltrano: several inputs need --output-dir"]),
        (["encrypt", "-k", "ascii.key", "-j", "0", "in.txt"], 2,
         ["veltrano: --jobs must be a whole number from 1 to 1024"]),
        (["encrypt", "-k", "ascii.key", "-O", "o", "--suffix", suffix, "in.txt"], 2,
         ["veltrano: --suffix '%s' holds a '%s': it must end a file name" % (suffix, t.sep)]),
        (["encrypt", "-k", "ascii.key", "--suffix", ".vt", "in.txt"], 2, ["veltrano: --suffix needs --output-dir"]),
        (["encrypt", "-k", "ascii.key", "dir", "-o", "x.vt"], 1, ["veltrano: cannot open 'dir': "]),
        (["encrypt", "-k", "ascii.key", "in.txt", "-o", "NUL" if t.args.windows else "/dev/null"], 0, []),
    ]
    if t.args.windows:  # where a word that starts with / could be taken for an option
        rows.append((["encrypt", "-k", "ascii.key", "/f", "-o", "x.vt"], 1, ["veltrano: cannot open '/f': "]))
    for args, status, messages in rows:
        t.expect(args, status, messages)
    code, _, lines = t.run(["encrypt"])
    t.check(code == 2 and len(lines) == 1 and lines[0].startswith("veltrano: no key given"),
            "no key and no console: status %d, said %r" % (code, lines))


# A tree of nested folders, empty ones, an empty file, a file past every
# buffer and names in several scripts; each file's output is checked
# against the single-file command's bytes (command_bytes.json).
TREE_FILES = {"top.txt": "text", "a/large.bin": "large", "a/b/c/deep.txt": "text", "a/b/empty.txt": "empty",
              "日本語/ключ 🔑.txt": "text", "with space/x.txt": "text"}
TREE_FOLDERS = ["empty folder", "a/b/empty inside"]


def case_tree_round_trip(t):
    """encrypt -r into a mirror tree, a file argument beside it, and decrypt
    -r --suffix back: the tree again, byte for byte and folder for folder."""
    t.put_tree("archive", TREE_FILES, TREE_FOLDERS)
    t.put("single.txt", t.inputs["text"])
    t.expect(["encrypt", "-r", "-j", "3", "-k", "ascii.key", "--suffix", ".vt", "-O", "sealed", "archive",
              "single.txt"], 0)
    for name, kind in TREE_FILES.items():
        t.holds("sealed/" + name + ".vt", kind + "/ascii")
    t.holds("sealed/single.txt.vt", "text/ascii")
    for folder in TREE_FOLDERS:
        t.check(os.path.isdir(t.path("sealed/" + folder)), "the empty folder %s was not made" % folder)
    # The issue's own words, with the trailing separator a user types.
    t.expect(["decrypt", "-r", "-k", "ascii.key", "--suffix", ".vt", "-O", "plain", "sealed" + t.sep], 0)
    t.put("archive/single.txt", t.inputs["text"])
    folders, files = t.tree("archive")
    back_folders, back_files = t.tree("plain")
    t.check(back_folders == folders, "the folders came back as %r, not %r" % (sorted(back_folders), sorted(folders)))
    t.check(back_files.keys() == files.keys(),
            "the files came back as %r, not %r" % (sorted(back_files), sorted(files)))
    for name in files.keys() & back_files.keys():
        t.check(back_files[name] == files[name], "%s: not the input after the round trip" % name)
    t.no_temporaries()


def case_tree_reruns(t):
    """A rerun over a complete mirror is refused file by file, told in walk
    order and counted, the outputs kept; with -f it is replaced, whole."""
    t.put_tree("archive", {"a.txt": "text", "sub/b.txt": "text", "sub/c.bin": "large"})
    t.expect(["encrypt", "-r", "-k", "ascii.key", "-O", "sealed", "archive"], 0)
    t.put("sealed/sub/b.txt", b"kept")
    exists = ": File exists (use --force to replace it)"
    t.expect(["encrypt", "-r", "-k", "ascii.key", "-O", "sealed", "archive"], 1,
             ["veltrano: cannot write '%s'%s" % (t.named("sealed", "a.txt"), exists),
              "veltrano: cannot write '%s'%s" % (t.named("sealed", "sub", "b.txt"), exists),
              "veltrano: cannot write '%s'%s" % (t.named("sealed", "sub", "c.bin"), exists),
              "veltrano: 3 of 3 files failed"])
    t.same("sealed/sub/b.txt", b"kept", "changed by a refused run")
    t.expect(["encrypt", "-r", "-f", "-k", "ascii.key", "-O", "sealed", "archive"], 0)
    t.holds("sealed/sub/b.txt", "text/ascii")
    t.holds("sealed/sub/c.bin", "large/ascii")
    # A file whose output is a folder of the mirror, decrypting a.vt beside
    # a folder a, fails, with -f too; the folder is never written over.
    t.put_tree("named", {"a/inner.txt": "text"})
    t.expect(["encrypt", "-r", "-k", "ascii.key", "--suffix", ".vt", "-O", "sealed2", "named"], 0)
    t.put("sealed2/a.vt", b"beside the folder")
    t.expect(["decrypt", "-r", "-f", "-k", "ascii.key", "--suffix", ".vt", "-O", "back", "sealed2"], 1,
             ["veltrano: cannot write the output of '%s': a folder of the tree has its name" %
              t.named("sealed2", "a.vt"), "veltrano: 1 of 2 files failed"])
    t.same("back/a/inner.txt", t.inputs["text"], "not the input after the round trip")
    t.no_temporaries()


def case_tree_refusals(t):
    """What -r refuses before anything is made or written: no -O, an -O in
    the tree, the tree itself or holding it, two inputs into one output;
    and without -r a directory is refused as ever."""
    t.put_tree("src", {"x.txt": "text", "sub/y.txt": "text"})
    t.put_tree("other", {"x.txt": "text"})
    t.put("loose/x.txt", t.inputs["text"])
    overlap = "veltrano: the tree 'src' and --output-dir '%s' overlap: a run never reads its own outputs"
    rows = [
        (["-r", "src"], 2, ["veltrano: --recursive needs --output-dir"]),
        (["-r", "-O", t.named("src", "enc"), "src"], 2, [overlap % t.named("src", "enc")]),
        (["-r", "-O", t.named("src", "sub", "deeper"), "src"], 2, [overlap % t.named("src", "sub", "deeper")]),
        (["-r", "-O", "src", "src"], 2, [overlap % "src"]),
        (["-r", "-O", ".", "src"], 2, [overlap % "."]),
        (["-r", "-O", "out", "src", "other"], 2,
         ["veltrano: two inputs would both be written to '%s'" % t.named("out", "x.txt")]),
        (["-r", "-O", "out", t.named("loose", "x.txt"), "src"], 2,
         ["veltrano: two inputs would both be written to '%s'" % t.named("out", "x.txt")]),
        (["-O", "out", "src"], 1, ["veltrano: cannot open 'src': "]),
        (["-v", "-O", "out", t.named("loose", "x.txt")], 2,
         ["veltrano: --verbose requires --recursive; try 'veltrano --help'"]),
    ]
    for args, status, messages in rows:
        t.expect(["encrypt", "-k", "ascii.key"] + args, status, messages)
    t.check(not os.path.exists(t.path("src/enc")) and not os.path.exists(t.path("src/sub/deeper")),
            "a refused -O inside the tree was made")
    t.check(not os.path.exists(t.path("out/x.txt")), "a refused run wrote an output")
    _, files = t.tree("src")
    t.check(sorted(files) == ["sub/y.txt", "x.txt"], "the tree was written into: %r" % sorted(files))
    # A file named on the command line keeps the rules of -O.
    t.expect(["decrypt", "-r", "-k", "ascii.key", "--suffix", ".vt", "-O", "plain", t.named("loose", "x.txt")], 2,
             ["veltrano: '%s' does not end in '.vt'" % t.named("loose", "x.txt")])
    t.no_temporaries()


def case_tree_skips(t):
    """Decrypting with --suffix takes only names that end in it: the others
    named when few, counted in one line when more, named one by one with
    -v, and nothing said with -q; none of it fails the run."""
    t.put_tree("archive", {"a.txt": "text", "sub/b.txt": "text"})
    t.expect(["encrypt", "-r", "-k", "ascii.key", "--suffix", ".vt", "-O", "sealed", "archive"], 0)
    t.put("sealed/SHA256SUMS", b"sums")
    t.put("sealed/sub/notes", b"notes")
    decrypt = ["decrypt", "-r", "-k", "ascii.key", "--suffix", ".vt", "-O", "plain", "sealed"]
    unsuffixed = "veltrano: skipped '%s': does not end in '.vt'"
    t.expect(decrypt, 0, [unsuffixed % t.named("sealed", "SHA256SUMS"), unsuffixed % t.named("sealed", "sub", "notes")])
    t.same("plain/sub/b.txt", t.inputs["text"], "not the input after the round trip")
    t.check(t.get("plain/SHA256SUMS") is None, "a name without the suffix was decrypted")
    for name in ("x", "y", "sub/z"):
        t.put("sealed/" + name, b"more")
    t.expect(decrypt + ["-f"], 0, ["veltrano: skipped 5 (5 not ending in '.vt'); -v names them"])
    t.expect(decrypt + ["-f", "-v"], 0, [unsuffixed % n for n in (
        t.named("sealed", "SHA256SUMS"), t.named("sealed", "sub", "notes"), t.named("sealed", "sub", "z"),
        t.named("sealed", "x"), t.named("sealed", "y"))])
    t.expect(decrypt + ["-f", "-q"], 0)
    if not t.args.windows:  # Wine takes a link of Linux's for what it points at
        os.symlink("a.txt.vt", t.path("sealed/link.vt"))
        os.symlink("sub", t.path("sealed/folder link"))
        os.symlink(".", t.path("sealed/sub/loop"))
        os.mkfifo(t.path("sealed/sub/fifo.vt"))
        t.expect(decrypt + ["-f"], 0,
                 ["veltrano: skipped 9 (3 symbolic links, 1 device, FIFO or socket, 5 not ending in '.vt'); "
                  "-v names them"])
        t.check(not os.path.exists(t.path("plain/link")) and not os.path.exists(t.path("plain/folder link")),
                "a link was followed")
        t.expect(["encrypt", "-r", "-k", "ascii.key", "-O", "again", "sealed/sub"], 0,
                 ["veltrano: skipped 'sealed/sub/fifo.vt': not a regular file (a device, FIFO or socket)",
                  "veltrano: skipped 'sealed/sub/loop': a symbolic link, not followed"])
    t.no_temporaries()


def case_tree_many_files(t):
    """10,000 files in 1,000 folders, three deep, through -r and back: each
    output the single-file command's bytes, the tree again as it was. Under
    Wine, whose calls make each file cost some milliseconds, a tenth of it:
    1,000 files in 100 folders."""
    count = 1000 if t.args.windows else 10000
    files = {"%d/%d/%d/f%d.txt" % (i // 1000, i // 100 % 10, i // 10 % 10, i % 10): "text" for i in range(count)}
    t.put_tree("archive", files)
    t.expect(["encrypt", "-r", "-q", "--no-sync", "-k", "ascii.key", "--suffix", ".vt", "-O", "sealed", "archive"], 0)
    for name in files:
        t.holds("sealed/" + name + ".vt", "text/ascii")
    t.expect(["decrypt", "-r", "-q", "--no-sync", "-k", "ascii.key", "--suffix", ".vt", "-O", "plain", "sealed"], 0)
    t.check(t.tree("plain") == t.tree("archive"), "the tree did not come back as it was")
    t.no_temporaries()


SHARED = {name[5:]: f for name, f in sorted(globals().items()) if name.startswith("case_")}


def short_version(version):
    """The library's version as its version string has it: 1.0.0 as 1.00."""
    major, minor = version.split(".")[:2]
    return "%s.%02d" % (int(major), int(minor))


def run_case(args, case):
    """Runs one case in a directory of its own; prints each failure, or one
    line that it passed; the exit status for ctest."""
    work = tempfile.mkdtemp(prefix="veltrano-table-")
    try:
        t = Case(args, work)
        try:
            case(t)
        except (Failed, subprocess.TimeoutExpired) as e:
            t.failures.append(str(e))
        for failure in t.failures:
            print("FAIL", failure)
        if not t.failures:
            print("ok   %s: %s" % (case.__name__[5:], case.__doc__.split("\n")[0]))
        return 1 if t.failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)
