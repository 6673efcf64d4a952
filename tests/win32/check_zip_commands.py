#!/usr/bin/env python3
"""Checks the Windows zip's commands as a user unpacks them.

    check_zip_commands.py Veltrano-<version>-windows.zip --version 1.0.0

Every file of the zip but SHA256SUMS is listed there with its hash, and
x86/veltrano.exe and x64/veltrano.exe are among them, each with the PE facts
of pe_facts.py --exe (its architecture, a console program importing from
Windows' own DLLs alone, the version resource)."""
import argparse
import hashlib
import os
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_facts  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("zip")
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    errors = []
    with zipfile.ZipFile(args.zip) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
        sums = {}
        for line in z.read("SHA256SUMS").decode("ascii").splitlines():
            digest, name = line.split("  ", 1)
            sums[name] = digest
        for name in names:
            if name != "SHA256SUMS" and sums.get(name) != hashlib.sha256(z.read(name)).hexdigest():
                errors.append(f"{name}: not in SHA256SUMS with its hash")
        with tempfile.TemporaryDirectory() as tmp:
            for arch in ("x86", "x64"):
                name = f"{arch}/veltrano.exe"
                if name not in names:
                    errors.append(f"no {name}")
                    continue
                path = os.path.join(tmp, arch + ".exe")
                with open(path, "wb") as f:
                    f.write(z.read(name))
                found, _ = pe_facts.check_exe(argparse.Namespace(exe=path, arch=arch, version=args.version))
                errors += [f"{name}: {e}" for e in found]
    if errors:
        print(f"{args.zip}:\n  " + "\n  ".join(errors))
        return 1
    print(f"{args.zip}: x86/veltrano.exe and x64/veltrano.exe listed in SHA256SUMS, all facts hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
