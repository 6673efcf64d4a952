#!/usr/bin/env python3
"""The command's console prompt under Wine, typed at through a terminal.

    console_key_test.py DRIVER WINE-RUN...

Wine gives a console program a console only when it runs on a terminal, so
each case runs the driver on a pseudo-terminal of its own, waits for each
prompt and types a line, then checks what the driver got and that nothing
typed was shown. The last case runs it with no terminal at all."""
import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import termios
import time

# Wine reads the terminal's bytes, and file names, in the locale's charset.
ENV = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
# Wine's console draws with escape sequences; a space may be a cursor move.
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
TIMEOUT = 120  # a first run also makes the Wine prefix


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def on_terminal(command, lines, cwd=None):
    """Runs command on a terminal, typing each line (bytes) after the next
    prompt; returns the exit status and everything the terminal showed,
    without the console's escape sequences. TimeoutError when it runs out
    of time."""
    pid, fd = pty.fork()
    if pid == 0:
        if cwd is not None:
            os.chdir(cwd)
        os.execvpe(command[0], command, ENV)
    shown, typed, deadline = b"", 0, time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the terminal closed with the program
                break
            if not chunk:
                break
            shown += chunk
        prompts = ESCAPE.sub(b"", shown).count(b"Key")
        # Typed before Wine's console takes the terminal into raw mode, a
        # line would be echoed by the terminal itself, and its Enter come as
        # a line feed the console does not end a line on.
        if typed < len(lines) and prompts > typed and not termios.tcgetattr(fd)[3] & termios.ECHO:
            os.write(fd, lines[typed] + b"\r")
            typed += 1
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(fd)
        raise TimeoutError("timed out on the terminal; it showed %r" % shown)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), ESCAPE.sub(b"", shown)


def main():
    driver, run = sys.argv[1], sys.argv[2:]
    key = "ключ 日本 \U0001F511"
    cases = [
        # (name, mode, lines typed, exit status, result)
        ("a key in UTF-8, as typed on Linux", "once", [key], 0, "key " + key.encode().hex()),
        ("asked twice", "confirm", [key, key], 0, "key " + key.encode().hex()),
        ("keys that differ", "confirm", [key, key + "x"], 2, "error 2 the keys do not match"),
        ("an empty key", "confirm", [""], 2, "error 2 the key is empty"),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        result = os.path.join(tmp, "result.txt")
        for name, mode, lines, status, expected in cases:
            if os.path.exists(result):
                os.remove(result)
            code, shown = on_terminal(run + [driver, mode, windows_path(result)], [line.encode() for line in lines])
            got = open(result, encoding="utf-8").read() if os.path.exists(result) else None
            echoed = [line for line in lines if line and line.encode() in shown]
            if code != status or got != expected or echoed:
                failures += 1
                print("FAIL %s: status %d, result %r, echoed %r; shown %r" % (name, code, got, echoed, shown))
            else:
                print("ok   %s" % name)
        # No terminal: no console, so no prompt, and a plain usage error.
        os.remove(result)
        done = subprocess.run(run + [driver, "once", windows_path(result)], env=ENV, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                              timeout=TIMEOUT, check=False)
        got = open(result, encoding="utf-8").read() if os.path.exists(result) else None
        expected = ("error 2 no key given: use --key-file or --key-env, or run on a terminal to be asked")
        if done.returncode != 2 or got != expected:
            failures += 1
            print("FAIL no console: status %d, result %r, output %r" % (done.returncode, got, done.stdout))
        else:
            print("ok   no console")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
