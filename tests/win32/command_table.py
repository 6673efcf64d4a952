#!/usr/bin/env python3
"""veltrano.exe under Wine, case by case: the cases both systems share
(tests/command/cases.py, which the Linux runner runs too) and those of
Windows alone, below, against the Linux command's bytes.

    command_table.py --list
    command_table.py --exe veltrano.exe --peer file_peer.exe --version V
                     --case NAME -- WINE-RUN...

Each case runs the real executable in a fresh directory, through the Wine
runner given after --; the system's words after a message's last colon are
Windows' own, or Wine's. The expected bytes are those of
tests/command/command_bytes.json, which the native build checks against the
Linux command, so the Windows build needs no Linux one.
"""
import argparse
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "command"))
from cases import ENV, KEYS, SHARED, TIMEOUT, Failed, run_case, short_version  # noqa: E402
from console_key_test import on_terminal  # noqa: E402  (a console of its own, typed at)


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

        def size(name):
            try:
                return os.path.getsize(os.path.join(t.dir, name))
            except FileNotFoundError:  # the temporary of a run before, which Wine removes after it ends
                return None

        before = {n: size(n) for n in os.listdir(t.dir)}
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and drain(fd):
            grown = any(size(n) not in (was, None) for n, was in before.items())
            if grown or any(".veltrano-" in n and n not in before for n in names()):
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


def case_tree_long_paths(t):
    """-r over a tree whose paths pass 260 characters, with names in several
    scripts, given in the \\\\?\\ form and plain, and back: the tree again."""
    deep = "/".join("d%02d" % i + "x" * 56 for i in range(5))
    files = {deep + "/日本語.txt": "text", deep + "/Кириллица/ключ 🔑.bin": "large", "top.txt": "empty"}
    t.put_tree("archive", files, [deep + "/empty"])
    t.check(len(t.win(t.path("archive/" + deep + "/Кириллица/ключ 🔑.bin"))) > 300, "the paths are not long")
    t.expect(["encrypt", "-r", "-k", "ascii.key", "--suffix", ".vt", "-O", "\\\\?\\" + t.win(t.path("sealed")),
              t.win(t.path("archive"))], 0)
    for name, kind in files.items():
        t.holds("sealed/" + name + ".vt", kind + "/ascii")
    t.expect(["decrypt", "-r", "-k", "ascii.key", "--suffix", ".vt", "-O", "plain", "\\\\?\\" +
              t.win(t.path("sealed")) + "\\"], 0)
    t.check(t.tree("plain") == t.tree("archive"), "the tree did not come back as it was")
    t.no_temporaries()


def case_tree_case_collision(t):
    """Two names in a tree that differ only in case, which a Linux folder
    holds and a Windows volume cannot: the second is reported, with -f too,
    and the first written whole, never written over."""
    t.put("archive/REPORT.TXT", t.inputs["large"])
    t.put("archive/Report.txt", t.inputs["text"])
    taken = ("veltrano: cannot write the output of '%s': another output's name differs from it only in case" %
             t.named("archive", "Report.txt"))
    for force in ([], ["-f"]):
        t.expect(["encrypt", "-r"] + force + ["-k", "ascii.key", "-O", "sealed", "archive"], 1,
                 [taken, "veltrano: 1 of 2 files failed"])
        t.check(os.listdir(t.path("sealed")) == ["REPORT.TXT"], "wrote %r" % os.listdir(t.path("sealed")))
        t.holds("sealed/REPORT.TXT", "large/ascii")
    # From two trees, the same: refused before anything is written.
    t.put("other/report.txt", t.inputs["text"])
    t.expect(["encrypt", "-r", "-k", "ascii.key", "-O", "two", t.named("archive", "REPORT.TXT"), "other"], 2,
             ["veltrano: two inputs would both be written to '%s'" % t.named("two", "report.txt")])
    t.check(not os.path.exists(t.path("two")), "a refused run made its -O folder")
    # So, without -r, are two files into -O, where -f wrote the second over
    # the first.
    t.expect(["encrypt", "-f", "-k", "ascii.key", "-O", "files", t.named("archive", "REPORT.TXT"),
              t.named("other", "report.txt")], 2, ["veltrano: two inputs would both be written to 'files/report.txt'"])
    t.check(not os.path.exists(t.path("files")), "a refused run made its -O folder")
    t.no_temporaries()


def case_tree_wildcards(t):
    """Patterns typed at cmd under -r match folders too, which are walked,
    never . or ..; without -r they match files alone, as dir lists them."""
    t.put_tree("work", {"a1.txt": "text", "a2/inner.txt": "text", "a2/deeper/x.bin": "large", "b/left.txt": "text"})
    t.expect(["encrypt", "-r", "-k", "ascii.key", "-O", "sealed", "work\\a*"], 0, via_cmd=True)
    _, files = t.tree("sealed")
    t.check(sorted(files) == ["a1.txt", "deeper/x.bin", "inner.txt"], "-r work\\a* wrote %r" % sorted(files))
    t.holds("sealed/deeper/x.bin", "large/ascii")
    t.expect(["encrypt", "-r", "-k", "ascii.key", "-O", "all", "work\\*"], 0, via_cmd=True)
    t.check(sorted(t.tree("all")[1]) == ["a1.txt", "deeper/x.bin", "inner.txt", "left.txt"],
            "-r work\\* wrote %r" % sorted(t.tree("all")[1]))
    t.expect(["encrypt", "-k", "ascii.key", "-O", "files", "work\\a*"], 0, via_cmd=True)
    t.check(os.listdir(t.path("files")) == ["a1.txt"], "work\\a* without -r wrote %r" % os.listdir(t.path("files")))
    t.no_temporaries()


# The shared cases and those of Windows alone, one ctest test each.
CASES = dict(SHARED, **{name[5:]: f for name, f in globals().items() if name.startswith("case_")})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--exe")
    parser.add_argument("--peer")
    parser.add_argument("--version", default="")
    parser.add_argument("--case", choices=sorted(CASES))
    parser.add_argument("wine", nargs="*")
    args = parser.parse_args()
    if args.list:
        print(";".join(sorted(CASES)))
        return 0
    if not (args.exe and args.peer and args.case and args.wine):
        parser.error("a Windows case needs --exe, --peer, --case and the Wine runner")
    args.version_short = short_version(args.version)
    args.prefix = args.wine
    args.windows = True
    return run_case(args, CASES[args.case])


if __name__ == "__main__":
    sys.exit(main())
