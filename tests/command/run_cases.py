#!/usr/bin/env python3
"""The command's cases (cases.py) against the Linux command, and the bytes
they all check, command_bytes.json, made by it.

    run_cases.py --list
    run_cases.py --exe VELTRANO --version V --case NAME [-- EMULATOR...]
    run_cases.py --bytes VELTRANO [--write]

--bytes checks the Linux command against command_bytes.json (--write writes
the file from that command), so that both runners are tied to one file and
the Windows build needs no Linux one. A cross build runs the command under
its emulator, given after --.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import ENV, FIXTURE, KEYS, PAIRS, SHARED, TIMEOUT, inputs, run_case, sha, short_version  # noqa: E402


def fixture_bytes(command, write):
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


# The cases of Linux alone: what needs another user, or signals that Wine's
# processes do not take as a Linux process does.

NOBODY = 65534


def case_tree_unreadable(t):
    """A folder of the tree that the user may not read: that folder's
    failure, told in its place and counted (status 1); the rest of the tree
    done; the failures told in the order of the walk. Run as nobody where
    this is root, who reads it anyway."""
    t.put_tree("archive", {"a.txt": "text", "locked/inside.txt": "text", "z/last.txt": "text"})
    t.put("kept/a.txt", b"kept")
    locked = t.path("archive/locked")
    os.chmod(locked, 0)
    try:
        as_user = []
        if os.geteuid() == 0:
            if not shutil.which("setpriv"):
                print("     (skipped: root reads every folder, and there is no setpriv to run as nobody)")
                return
            for here, dirs, names in os.walk(t.dir):
                for name in [here] + [os.path.join(here, n) for n in dirs + names]:
                    os.chown(name, NOBODY, NOBODY)
            as_user = ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups"]
            t.args.prefix = as_user + t.args.prefix
        looked = subprocess.run(as_user + ["ls", locked], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                check=False)
        if looked.returncode == 0:
            print("     (skipped: this user reads a folder of mode 000)")
            return
        t.expect(["encrypt", "-r", "-k", "ascii.key", "-O", "sealed", "archive"], 1,
                 ["veltrano: cannot read directory 'archive/locked': ", "veltrano: 1 directory failed"])
        t.holds("sealed/a.txt", "text/ascii")
        t.holds("sealed/z/last.txt", "text/ascii")
        t.check(t.get("sealed/locked/inside.txt") is None, "a file of the unreadable folder was written")
        t.expect(["encrypt", "-r", "-k", "ascii.key", "-O", "kept", "archive"], 1,
                 ["veltrano: cannot write 'kept/a.txt': File exists (use --force to replace it)",
                  "veltrano: cannot read directory 'archive/locked': ",
                  "veltrano: 1 of 2 files and 1 directory failed"])
        t.same("kept/a.txt", b"kept", "changed by a refused run")
        t.holds("kept/z/last.txt", "text/ascii")
        # Named itself, the folder fails in its place among the inputs.
        t.expect(["encrypt", "-r", "-k", "ascii.key", "-O", "named", "archive/locked", "archive/z"], 1,
                 ["veltrano: cannot open 'archive/locked': ", "veltrano: 1 directory failed"])
        t.holds("named/last.txt", "text/ascii")
        t.no_temporaries()
    finally:
        os.chmod(locked, 0o700)


def unnamed_files(directory):
    """Whether new files there are written unnamed (O_TMPFILE), which a kill
    leaves nothing of; on the named fallback it may leave a temporary."""
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError:
        return False


def case_tree_killed(t):
    """A tree run killed in the middle, by SIGKILL and by SIGTERM: every
    output there is whole or absent, and no temporary is left; a rerun is
    refused over what was done, and with -f completes the tree."""
    files = {"d%d/f%02d.bin" % (i % 4, i): "large" for i in range(100)}
    t.put_tree("archive", files)
    command = t.command(["encrypt", "-r", "-j", "2", "-q", "-k", "ascii.key", "-O", "sealed", "archive"])
    for sig in (signal.SIGKILL, signal.SIGTERM):
        shutil.rmtree(t.path("sealed"), ignore_errors=True)
        process = subprocess.Popen(command, cwd=t.dir, env=ENV, stderr=subprocess.DEVNULL, start_new_session=True)
        # Killed once the first output has its name.
        deadline = time.monotonic() + TIMEOUT
        while process.poll() is None and time.monotonic() < deadline:
            if any(names for _, _, names in os.walk(t.path("sealed"))):
                break
            time.sleep(0.001)
        os.killpg(process.pid, sig)
        process.wait()
        done = [os.path.relpath(os.path.join(here, n), t.path("sealed")) for here, _, names in
                os.walk(t.path("sealed")) for n in names]
        if len(done) == len(files):
            print("     (%s came after the run's end)" % sig.name)
        for name in done:
            if t.check(name in files, "%s: %s left, not an output" % (sig.name, name)):
                t.holds(os.path.join("sealed", name), "large/ascii")
        if sig != signal.SIGKILL or unnamed_files(t.path("sealed")):
            t.no_temporaries()
    if done and len(done) < len(files):
        code, _, lines = t.run(["encrypt", "-r", "-q", "-k", "ascii.key", "-O", "sealed", "archive"])
        t.check(code == 1 and lines[-1] == "veltrano: %d of %d files failed" % (len(done), len(files)),
                "a rerun over a part: status %d, said %r" % (code, lines[-1:]))
    t.expect(["encrypt", "-r", "-f", "-q", "-k", "ascii.key", "-O", "sealed", "archive"], 0)
    for name in files:
        t.holds("sealed/" + name, "large/ascii")
    t.no_temporaries()


CASES = dict(SHARED, **{name[5:]: f for name, f in globals().items() if name.startswith("case_")})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--bytes")
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--exe")
    parser.add_argument("--version", default="")
    parser.add_argument("--case", choices=sorted(CASES))
    parser.add_argument("prefix", nargs="*")
    args = parser.parse_args()
    if args.list:
        print(";".join(sorted(CASES)))
        return 0
    if args.bytes:
        return fixture_bytes(args.bytes, args.write)
    if not (args.exe and args.case and args.version):
        parser.error("a case needs --exe, --version and --case")
    args.version_short = short_version(args.version)
    args.windows = False
    return run_case(args, CASES[args.case])


if __name__ == "__main__":
    sys.exit(main())
