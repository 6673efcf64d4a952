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
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import FIXTURE, KEYS, PAIRS, SHARED, inputs, run_case, sha, short_version  # noqa: E402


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--bytes")
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--exe")
    parser.add_argument("--version", default="")
    parser.add_argument("--case", choices=sorted(SHARED))
    parser.add_argument("prefix", nargs="*")
    args = parser.parse_args()
    if args.list:
        print(";".join(sorted(SHARED)))
        return 0
    if args.bytes:
        return fixture_bytes(args.bytes, args.write)
    if not (args.exe and args.case and args.version):
        parser.error("a case needs --exe, --version and --case")
    args.version_short = short_version(args.version)
    args.windows = False
    return run_case(args, SHARED[args.case])


if __name__ == "__main__":
    sys.exit(main())
