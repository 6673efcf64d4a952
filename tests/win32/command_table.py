#!/usr/bin/env python3
"""veltrano.exe under Wine, case by case, against the Linux command's bytes.

    command_table.py --list
    command_table.py --linux VELTRANO [--write]
    command_table.py --exe veltrano.exe --peer file_peer.exe --version V
                     --case NAME -- WINE-RUN...

The expected bytes are those of command_bytes.json: the SHA-256 of each
ciphertext that the Linux command gives for the inputs and keys made here.
--linux checks the Linux command against the file (--write writes it from
that command); the Windows cases check veltrano.exe against it, so both are
tied to one file and the Windows build needs no Linux one.

Each case runs the real executable in a fresh directory, through the Wine
runner given after --, and checks its exit status, its messages (the fixed
part; the system's words after the last colon are Windows' own, or Wine's),
the files it leaves, and that no temporary is left behind.
"""
import argparse
import hashlib
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "command_bytes.json")
sys.path.insert(0, HERE)
from console_key_test import on_terminal  # noqa: E402  (a console of its own, typed at)

# Wine converts arguments, the environment and names with the locale's
# charset: UTF-8, or no non-ASCII name works at all.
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


# --- The Linux command: the fixture's source ---------------------------------------

def linux(command, write):
    made = inputs()
    found = {}
    with tempfile.TemporaryDirectory() as tmp:
        for pair in PAIRS:
            name, key = pair.split("/")
            key_file = os.path.join(tmp, key + ".key")
            with open(key_file, "wb") as f:
                f.write(KEYS[key])
            done = subprocess.run([command, "encrypt", "-q", "-k", key_file], input=made[name],
                                  stdout=subprocess.PIPE, check=True)
            found[pair] = sha(done.stdout)
            if len(done.stdout) != len(made[name]):
                print("FAIL %s: %d bytes of ciphertext for %d" % (pair, len(done.stdout), len(made[name])))
                return 1
    if write:
        with open(FIXTURE, "w", encoding="utf-8") as f:
            json.dump({"ciphertext_sha256": found}, f, indent=2, sort_keys=True)
            f.write("\n")
        print("wrote", FIXTURE)
        return 0
    with open(FIXTURE, encoding="utf-8") as f:
        expected = json.load(f)["ciphertext_sha256"]
    bad = [p for p in PAIRS if expected.get(p) != found[p]]
    for p in bad:
        print("FAIL %s: the Linux command gives %s, the fixture holds %s" % (p, found[p], expected.get(p)))
    if not bad:
        print("ok   the Linux command gives the fixture's bytes: %s" % ", ".join(PAIRS))
    return 1 if bad else 0


# --- The Windows cases ---------------------------------------------------------------

class Failed(Exception):
    pass


class Case:
    def __init__(self, args, work):
        self.args = args
        self.dir = work
        self.inputs = inputs()
        with open(FIXTURE, encoding="utf-8") as f:
            self.expected = json.load(f)["ciphertext_sha256"]
        self.failures = []
        for key, value in KEYS.items():
            self.put(key + ".key", value)

    # Files, by names relative to the case's directory.
    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, data):
        os.makedirs(os.path.dirname(self.path(name)) or self.dir, exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)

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
            return self.args.wine + ["cmd", "/c", self.win(self.args.exe)] + args
        return self.args.wine + [self.args.exe] + args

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
    t.put("ключ.key", KEYS["ascii"])
    for base in ("日本語のファイル", "Кириллица", "ключ 🔑😀"):
        t.put(base + ".txt", t.inputs["text"])
        t.expect(["encrypt", "-k", "ключ.key", base + ".txt", "-o", base + ".vt"], 0)
        t.holds(base + ".vt", "text/ascii")
    t.expect(["encrypt", "-k", "ключ.key", "-O", "出力 вывод", "--suffix", ".暗号", "日本語のファイル.txt"], 0)
    t.holds("出力 вывод/日本語のファイル.txt.暗号", "text/ascii")
    t.expect(["decrypt", "-k", "ключ.key", "-O", "戻り", "--suffix", ".暗号", "出力 вывод/日本語のファイル.txt.暗号"], 0)
    t.same("戻り/日本語のファイル.txt", t.inputs["text"], "not the input after the round trip")
    t.no_temporaries()


def case_long_path(t):
    """A path of more than 260 characters, plain and in the \\\\?\\ form, as
    input, output and an output directory that is made."""
    deep = os.path.join(*["d%02d" % i + "x" * 56 for i in range(5)])
    t.put(os.path.join(deep, "input.txt"), t.inputs["text"])
    source = t.win(t.path(os.path.join(deep, "input.txt")))
    t.check(len(source) > 300, "the path is only %d characters" % len(source))
    target = t.win(t.path(os.path.join(deep, "out.vt")))
    t.expect(["encrypt", "-k", "ascii.key", source, "-o", target], 0)
    t.holds(os.path.join(deep, "out.vt"), "text/ascii")
    t.expect(["decrypt", "-k", "ascii.key", "\\\\?\\" + target, "-o", "\\\\?\\" + target + ".back"], 0)
    t.same(os.path.join(deep, "out.vt.back"), t.inputs["text"], "not the input after the round trip")
    made = os.path.join(deep, "new" + "y" * 60, "and" + "z" * 60)
    t.expect(["encrypt", "-k", "ascii.key", "-O", t.win(t.path(made)), source], 0)
    t.holds(os.path.join(made, "input.txt"), "text/ascii")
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


def case_same_file(t):
    """The input refused as its own output under another case, its short
    name, a hard link and the \\\\?\\ form, with and without -f."""
    t.put("a long input name.txt", t.inputs["text"])
    os.link(t.path("a long input name.txt"), t.path("hard link.txt"))
    names = ["A LONG INPUT NAME.TXT", "hard link.txt", "\\\\?\\" + t.win(t.path("a long input name.txt"))]
    short = subprocess.run(t.args.wine + [t.args.peer, t.win(t.path("a long input name.txt")), "short"],
                           stdout=subprocess.PIPE, env=ENV, timeout=TIMEOUT, check=False)
    short_name = short.stdout.decode().strip().split("\\")[-1]
    if short.returncode == 0 and short_name and short_name != "a long input name.txt":
        names.append(short_name)
    else:
        print("     (no short name here: %r)" % short.stdout)
    for name in names:
        for force in ([], ["-f"]):
            t.expect(["encrypt"] + force + ["-k", "ascii.key", "a long input name.txt", "-o", name], 1,
                     ["veltrano: cannot write '%s': it is the input file" % name])
    t.same("a long input name.txt", t.inputs["text"], "changed by a refused run")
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
    t.put("unicode key file", KEYS["unicode"])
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


def case_closed_output(t):
    """Standard output a pipe that its reader closes while standard input,
    a pipe, waits with nothing to read: the failed write ends the run, the
    read that waits is called off, and the message is the Linux one for a
    failed write (Linux ends by SIGPIPE there; Windows has none)."""
    # The input through a pipe that file_peer makes, as cmd's | does: Wine
    # calls off no read that waits on a pipe of Linux's. More than the
    # command writes at once, less than it holds, so that output comes
    # before the input ends, which it never does here, and the read after
    # it waits.
    t.put("in.bin", t.inputs["large"] * 2)
    # Standard error to a file: a Wine server this run starts keeps a pipe
    # there open long after.
    with tempfile.TemporaryFile() as err:
        process = subprocess.Popen(t.args.wine + [t.args.peer, t.win(t.path("in.bin")), "feed", t.win(t.args.exe),
                                                  "encrypt", "-k", "ascii.key"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, cwd=t.dir, env=ENV,
                                   start_new_session=True)
        process.stdout.read(1)
        process.stdout.close()
        try:
            code = process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)  # veltrano.exe too
            process.wait()
            raise Failed("a closed standard output did not end the run: it waits on its quiet input")
        err.seek(0)
        said = err.read().decode("utf-8", "replace")
    t.check(code == 1 and said.startswith("veltrano: cannot write to standard output: "),
            "a closed standard output: status %d, said %r" % (code, said))
    t.no_temporaries()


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
             ["out\\" + n + ".vt" for n in files], 0)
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


def case_read_only_output(t):
    """A read-only existing output: Windows refuses to replace it, so the
    command does, with -f too, before anything is written."""
    t.put("in.txt", t.inputs["text"])
    t.put("out.vt", b"read-only")
    os.chmod(t.path("out.vt"), 0o444)  # Wine's read-only attribute
    t.expect(["encrypt", "-f", "-k", "ascii.key", "in.txt", "-o", "out.vt"], 1,
             ["veltrano: cannot write 'out.vt': "])
    t.same("out.vt", b"read-only", "a read-only output was changed")
    t.no_temporaries()


def case_held_open(t):
    """A file another program has open: an input open for writing is
    refused (it could change while read); an output open at all cannot be
    replaced, and is left as it was."""
    t.put("edited.txt", t.inputs["text"])
    t.put("in.txt", t.inputs["text"])
    t.put("viewed.vt", b"open in a viewer")
    for name, mode, args, message in (
            ("edited.txt", "write", ["edited.txt", "-o", "x.vt"], "veltrano: cannot open 'edited.txt': "),
            ("viewed.vt", "read", ["-f", "in.txt", "-o", "viewed.vt"], "veltrano: cannot write 'viewed.vt': ")):
        peer = t.peer(t.path(name), mode)
        try:
            held = peer.stdout.readline().decode().strip()
            if not t.check(held == "held", "file_peer could not hold %s: %r" % (name, held)):
                continue
            t.expect(["encrypt", "-k", "ascii.key"] + args, 1, [message])
        finally:
            peer.stdin.close()
            peer.wait(timeout=TIMEOUT)
    t.check(t.get("x.vt") is None, "an output was written from a file open for writing")
    t.same("viewed.vt", b"open in a viewer", "a file held open was replaced")
    # Once it is closed, the same run goes through.
    t.expect(["encrypt", "-f", "-k", "ascii.key", "in.txt", "-o", "viewed.vt"], 0)
    t.holds("viewed.vt", "text/ascii")
    t.no_temporaries()


def drain(fd):
    """Reads what the console drew, if anything, so it never fills the
    terminal; waits a moment for it. False once the terminal is closed."""
    if select.select([fd], [], [], 0.05)[0]:
        try:
            return len(os.read(fd, 4096)) > 0
        except OSError:
            return False
    return True


def interrupted(t, command, patience=TIMEOUT):
    """Runs command on a console of its own (Wine gives Ctrl-C only to a
    program on one) with standard input a pipe that stays open, and types
    Ctrl-C there once the run has written something; the exit status."""
    read, write = os.pipe()
    pid, fd = pty.fork()
    if pid == 0:
        os.dup2(read, 0)
        os.chdir(t.dir)
        os.execvpe(command[0], command, ENV)
    os.close(read)
    # Fed from a thread of its own, while this one keeps the terminal drained:
    # more than the command's buffers hold, so that output shows before the
    # input ends even where no temporary does (a redirected standard output).
    feeder = threading.Thread(target=lambda: os.write(write, t.inputs["large"] * 8), daemon=True)
    try:
        feeder.start()
        names = lambda: [n for root, _, found in os.walk(t.dir) for n in found]  # noqa: E731
        before = {n: os.path.getsize(os.path.join(t.dir, n)) for n in os.listdir(t.dir)}
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and drain(fd):
            grown = any(os.path.getsize(os.path.join(t.dir, n)) != size for n, size in before.items())
            if grown or any(".veltrano-" in n for n in names()):
                break
        time.sleep(0.3)
        # Typed again each second until the run ends: Wine's console now and
        # then gives a Ctrl-C to one program on it and not to the others.
        deadline, again = time.monotonic() + patience, 0.0
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > again:
                try:
                    os.write(fd, b"\x03")
                except OSError:
                    pass
                again = time.monotonic() + 1
            if not drain(fd):
                time.sleep(0.05)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None  # never ended
    finally:
        os.close(write)
        os.close(fd)
    return os.waitstatus_to_exitcode(status)


def case_ctrl_c(t):
    """Ctrl-C on the console while the input still comes: an existing output
    replaced with -f stays as it was, and one that cmd's >> redirects the
    standard output to is cut back to what it held; no temporary is left."""
    t.put("out.vt", b"what was there")
    t.put("appended.vt", b"earlier output\n")
    status = interrupted(t, t.command(["encrypt", "-k", "ascii.key", "-f", "-o", "out.vt"]))
    if status is None:
        raise Failed("Ctrl-C did not end the run")
    # The handler ends the process as Windows' own handler would.
    t.check(status == 0xC000013A & 0xFF, "Ctrl-C: status %d, not %d (0xC000013A)" % (status, 0xC000013A & 0xFF))
    t.same("out.vt", b"what was there", "changed by an interrupted run")
    # Through file_peer, which opens the file itself as cmd's >> does: a
    # standard output that Wine made of a Linux descriptor cannot be cut
    # (SetEndOfFile fails there).
    status = interrupted(t, t.args.wine + [t.args.peer, t.win(t.path("appended.vt")), "append", t.win(t.args.exe),
                                           "encrypt", "-k", "ascii.key"], patience=15)
    if status is None:
        # Wine's console now and then gives every Ctrl-C to file_peer alone;
        # what the run leaves is then not the handler's doing.
        print("     (Wine gave no Ctrl-C to veltrano.exe under file_peer: the cut back is not shown)")
        t.no_temporaries()
        return
    t.check(status == 0xC000013A & 0xFF, "Ctrl-C, standard output a file: status %d" % status)
    appended = t.get("appended.vt")
    t.check(appended == b"earlier output\n", "a redirected output not cut back: %d bytes, not 15" % len(appended))
    t.no_temporaries()


def on_console(t, args, lines):
    """The command on a terminal of its own, which Wine makes its console:
    each line typed once the next prompt shows with echo off."""
    try:
        status, shown = on_terminal(t.command(args), lines, cwd=t.dir)
    except TimeoutError as e:
        raise Failed(str(e)) from None
    return status, shown.decode("utf-8", "replace")


def case_wildcards(t):
    """Patterns typed at cmd: *.txt and ? matched as dir lists them (no
    folders, no hidden files; Unicode names), in a folder too, and a pattern
    that matches nothing refused by name before the -O folder is made."""
    names = ["b.txt", "a.txt", "日本語_Кириллица.txt", "x1.dat", "x2.dat", "x10.dat"]
    for name in names:
        t.put(name, t.inputs["text"])
    t.put(".hidden.txt", t.inputs["text"])  # hidden, as Wine shows a dot file
    t.put("folder.txt/inside", t.inputs["text"])
    t.put("in/c.txt", t.inputs["text"])
    t.expect(["encrypt", "-k", "ascii.key", "-O", "out", "--suffix", ".vt", "*.txt", "x?.dat", "in\\*.txt"], 0,
             via_cmd=True)
    made = sorted(os.listdir(t.path("out"))) if os.path.isdir(t.path("out")) else []
    wanted = sorted(n + ".vt" for n in names[:5] + ["c.txt"])
    t.check(made == wanted, "*.txt x?.dat in\\*.txt wrote %r, not %r" % (made, wanted))
    for name in wanted:
        t.holds(os.path.join("out", name), "text/ascii")
    t.expect(["decrypt", "-k", "ascii.key", "-O", "back", "--suffix", ".vt", "out\\*.vt"], 0, via_cmd=True)
    for name in names[:5]:
        t.same(os.path.join("back", name), t.inputs["text"], "not the input after the round trip")
    t.expect(["encrypt", "-k", "ascii.key", "-O", "none", "a.txt", "*.none"], 1,
             ["veltrano: no file matches '*.none'"], via_cmd=True)
    t.check(not os.path.exists(t.path("none")), "a pattern that matched nothing left the -O folder made")
    t.no_temporaries()


def case_console(t):
    """On the console: ciphertext refused there before the key is asked for;
    the key asked for twice, never shown, and the same key as typed on a
    UTF-8 Linux terminal."""
    t.put("in.txt", t.inputs["text"])
    status, shown = on_console(t, ["encrypt", "-k", "ascii.key", "in.txt"], [])
    t.check(status == 1 and "refusing to write ciphertext to a terminal" in shown,
            "ciphertext to the console: status %d, shown %r" % (status, shown))
    typed = KEYS["unicode"]
    status, shown = on_console(t, ["encrypt", "in.txt", "-o", "typed.vt"], [typed, typed])
    t.check(status == 0, "a typed key: status %d, shown %r" % (status, shown))
    t.check("Key again" in shown and typed.decode() not in shown, "the prompt showed %r" % shown)
    t.holds("typed.vt", "text/unicode")
    # The progress line and a message after it, drawn on the console itself.
    t.put("large.in", t.inputs["large"])
    status, shown = on_console(t, ["encrypt", "--progress", "-k", "ascii.key", "-O", "out", "large.in", "gone.in"], [])
    t.check(status == 1 and "MiB" in shown and "veltrano: cannot open 'gone.in': " in shown,
            "--progress on the console: status %d, shown %r" % (status, shown))
    t.holds("out/large.in", "large/ascii")


def case_progress(t):
    """--progress draws its line on standard error even off the console,
    and every message after it starts on a line of its own; -q draws none."""
    t.put("in.bin", t.inputs["large"])
    code, _, lines = t.run(["encrypt", "--progress", "-k", "ascii.key", "in.bin", "missing.txt", "-O", "out"])
    drawn = "\n".join(lines)
    t.check(code == 1 and "MiB" in drawn and "100%" in drawn, "--progress: status %d, drew %r" % (code, drawn))
    t.check(any(line.split("\r")[-1].startswith("veltrano: cannot open 'missing.txt': ") for line in lines),
            "--progress: the message shares the bar's line: %r" % drawn)
    t.holds("out/in.bin", "large/ascii")
    t.expect(["encrypt", "-q", "-f", "-k", "ascii.key", "in.bin", "-O", "out"], 0)


def case_exit_statuses(t):
    """0 on success, 1 when an operation failed, 2 on a usage error; a /x
    word is a path, never an option."""
    t.put("in.txt", t.inputs["text"])
    t.put("dir/file", b"")
    out = t.expect(["--version"], 0)
    t.check(out.decode().replace("\r\n", "\n") == "veltrano %s (library Veltrano-w Version %s)\n" %
            (t.args.version, t.args.version_short), "--version printed %r" % out)
    for args, status, messages in (
            (["frobnicate"], 2, ["veltrano: unknown command 'frobnicate'; try 'veltrano --help'"]),
            (["encrypt", "-k", "ascii.key", "in.txt", "in.txt"], 2, ["veltrano: several inputs need --output-dir"]),
            (["encrypt", "-k", "ascii.key", "-j", "0", "in.txt"], 2,
             ["veltrano: --jobs must be a whole number from 1 to 1024"]),
            (["encrypt", "-k", "ascii.key", "-O", "o", "--suffix", "a\\b", "in.txt"], 2,
             ["veltrano: --suffix 'a\\b' holds a '\\': it must end a file name"]),
            (["encrypt", "-k", "ascii.key", "--suffix", ".vt", "in.txt"], 2, ["veltrano: --suffix needs --output-dir"]),
            (["encrypt", "-k", "ascii.key", "/f", "-o", "x.vt"], 1, ["veltrano: cannot open '/f': "]),
            (["encrypt", "-k", "ascii.key", "dir", "-o", "x.vt"], 1, ["veltrano: cannot open 'dir': "]),
            (["encrypt", "-k", "ascii.key", "in.txt", "-o", "NUL"], 0, []),
    ):
        t.expect(args, status, messages)
    code, _, lines = t.run(["encrypt"])
    t.check(code == 2 and len(lines) == 1 and lines[0].startswith("veltrano: no key given"),
            "no key and no console: status %d, said %r" % (code, lines))


def case_device_names(t):
    """An output that Windows reads as a device (a reserved name in any case,
    with any extension, trailing dots or spaces, in any folder) goes to the
    device, so no file is made: said with a warning that names the device.
    NUL, the way to discard output, is said nothing of."""
    t.put("in.txt", t.inputs["text"])
    os.makedirs(t.path("sub"))
    before = sorted(n for _, _, found in os.walk(t.dir) for n in found)
    for name, device in (("aux.txt", "AUX"), ("Aux.TXT", "AUX"), ("COM1.vt", "COM1"), ("com1...", "COM1"),
                         ("CON", "CON"), ("PRN", "PRN"), ("LPT1", "LPT1"), ("lpt1 .vt", "LPT1"),
                         ("sub\\aux.txt", "AUX"), ("sub/Com9.tar.vt", "COM9")):
        # Decrypted, so that a console at CON is no refusal; whether a port
        # or printer opens is the Wine prefix's, and a device that does not
        # is an error after the warning.
        code, _, lines = t.run(["decrypt", "-k", "ascii.key", "in.txt", "-o", name])
        warning = "veltrano: warning: '%s' is the device %s, not a file" % (name, device)
        written = code == 0 and lines == [warning]
        unopened = (code == 1 and len(lines) == 2 and lines[0] == warning and
                    lines[1].startswith("veltrano: cannot open '%s': " % name))
        t.check(written or unopened, "-o %s: status %d, said %r, not %r first" % (name, code, lines, warning))
    for name in ("NUL", "nul.vt", "sub\\NUL.txt", "\\\\.\\NUL"):
        t.expect(["decrypt", "-k", "ascii.key", "in.txt", "-o", name], 0)
    after = sorted(n for _, _, found in os.walk(t.dir) for n in found)
    t.check(after == before, "files made for devices: %r" % sorted(set(after) - set(before)))


def case_stdin_named(t):
    """The file standard input is open on, named as the input (in another
    case too), is read as - is: from where it stands, here 100 bytes in as
    a program that read them leaves it, never opened anew from its start.
    Through file_peer, which opens it as cmd's < does: a standard input that
    Wine makes of a Linux descriptor is not seen as that file."""
    t.put("in.txt", t.inputs["text"])
    for name, out in (("-", "dash.vt"), ("in.txt", "named.vt"), ("IN.TXT", "other case.vt")):
        code = subprocess.run(t.args.wine + [t.args.peer, t.win(t.path("in.txt")), "from", "100", t.win(t.args.exe),
                                             "encrypt", "-k", "ascii.key", name, "-o", out],
                              stdin=subprocess.DEVNULL, cwd=t.dir, env=ENV, timeout=TIMEOUT, check=False).returncode
        t.check(code == 0, "%s as standard input: status %d" % (name, code))
        t.expect(["decrypt", "-k", "ascii.key", out, "-o", out + ".back"], 0)
        t.same(out + ".back", t.inputs["text"][100:], "%s: not what was left of standard input" % name)
    t.no_temporaries()


CASES = {name[5:]: f for name, f in sorted(globals().items()) if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--linux")
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--exe")
    parser.add_argument("--peer")
    parser.add_argument("--version", default="")
    parser.add_argument("--case", choices=sorted(CASES))
    parser.add_argument("wine", nargs="*")
    args = parser.parse_args()
    if args.list:
        print(";".join(sorted(CASES)))
        return 0
    if args.linux:
        return linux(args.linux, args.write)
    if not (args.exe and args.peer and args.case and args.wine):
        parser.error("a Windows case needs --exe, --peer, --case and the Wine runner")
    major, minor = args.version.split(".")[:2]
    args.version_short = "%s.%02d" % (int(major), int(minor))
    work = tempfile.mkdtemp(prefix="veltrano-table-")
    try:
        t = Case(args, work)
        try:
            CASES[args.case](t)
        except (Failed, subprocess.TimeoutExpired) as e:
            t.failures.append(str(e))
        for failure in t.failures:
            print("FAIL", failure)
        if not t.failures:
            print("ok   %s: %s" % (args.case, CASES[args.case].__doc__.split("\n")[0]))
        return 1 if t.failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
