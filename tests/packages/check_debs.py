#!/usr/bin/env python3
"""Checks the Debian packages of one architecture as built, without
installing them: names, control fields, contents, ELF facts, the shlibs and
symbols files against the library's exports, the changelog, lintian, and
that a full install's every file is in a package. Where this machine runs
the architecture's programs (itself, or qemu-user with the cross
toolchain's libraries), the unpacked command round-trips a file.

    check_debs.py --version 1.0.0 --exports tests/api/exports.txt \
        --full-install DIR [--run] DEB...

DIR is `cmake --install BUILD --prefix DIR` of the build the packages come
from. The licence's text in each copyright file is check_licence.py's.
"""
import argparse
import gzip
import os
import pathlib
import platform
import re
import shutil
import subprocess
import sys
import tempfile

# Debian's architecture: readelf's machine, and what runs its programs here.
ARCHES = {
    "amd64": ("Advanced Micro Devices X86-64", None),
    "i386": ("Intel 80386", None),
    "arm64": ("AArch64", ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]),
    "armhf": ("ARM", ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf"]),
    "riscv64": ("RISC-V", ["qemu-riscv64", "-L", "/usr/riscv64-linux-gnu"]),
    "ppc64el": ("PowerPC64", ["qemu-ppc64le", "-L", "/usr/powerpc64le-linux-gnu"]),
    "s390x": ("IBM S/390", ["qemu-s390x", "-L", "/usr/s390x-linux-gnu"]),
}
# What each package must hold (under /usr), beside its copyright and changelog.
CONTENTS = {
    "libveltrano1": {"lib/libveltrano.so.1", "lib/libveltrano.so.{version}"},
    "libveltrano-dev": {
        "include/veltrano.h", "include/veltrano.hpp", "lib/libveltrano.so", "lib/libveltrano-cpp.a",
        "lib/libveltrano-engine.a", "lib/pkgconfig/veltrano.pc", "lib/pkgconfig/veltrano-cpp.pc",
        "lib/cmake/Veltrano/VeltranoConfig.cmake", "lib/cmake/Veltrano/VeltranoConfigVersion.cmake",
        "lib/cmake/Veltrano/VeltranoTargets.cmake",
    },
    "veltrano": {"bin/veltrano", "share/man/man1/veltrano.1.gz"},
}
SECTIONS = {"libveltrano1": "libs", "libveltrano-dev": "libdevel", "veltrano": "utils"}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def run(*command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, **kwargs).stdout


def control(deb):
    fields, last = {}, None
    for line in run("dpkg-deb", "-f", deb).splitlines():
        if line.startswith(" ") and last:
            fields[last] += "\n" + line
        else:
            last, _, value = line.partition(":")
            fields[last] = value.strip()
    return fields


def readelf(*args):
    return run("readelf", "-W", *args, env=dict(os.environ, LC_ALL="C"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--exports", required=True)
    parser.add_argument("--full-install", required=True)
    parser.add_argument("--run", action="store_true", help="round-trip a file with the unpacked command")
    parser.add_argument("debs", nargs="+")
    args = parser.parse_args()
    version = args.version
    exports = sorted(line.split()[1] for line in open(args.exports) if re.match(r"^\d+ ", line))

    work = pathlib.Path(tempfile.mkdtemp(prefix="check-debs-"))
    try:
        unpacked = check_packages(args, version, exports, work)
        if unpacked and args.run:
            run_command(unpacked, version, work)
    finally:
        shutil.rmtree(work)
    lintian = subprocess.run(["lintian", "--tag-display-limit", "0", *args.debs],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    errors = [line for line in lintian.stdout.splitlines() if line.startswith("E:")]
    check(not errors, "lintian reports errors:\n  " + "\n  ".join(errors))
    if failures:
        print("check_debs.py: " + "\n  ".join(failures), file=sys.stderr)
        sys.exit(1)
    for line in lintian.stdout.splitlines():
        print(f"lintian: {line}")
    print(f"checked: {' '.join(os.path.basename(d) for d in args.debs)}")


def check_packages(args, version, exports, work):
    packages = {}
    for deb in args.debs:
        fields = control(deb)
        name, arch = fields.get("Package"), fields.get("Architecture")
        check(os.path.basename(deb) == f"{name}_{version}_{arch}.deb", f"{deb}: named not as {name}_{version}_{arch}.deb")
        packages[name] = (deb, fields)
    if not check(set(packages) == set(CONTENTS), f"packages {sorted(packages)}, expected {sorted(CONTENTS)}"):
        return None
    arches = {fields["Architecture"] for _, fields in packages.values()}
    if not check(len(arches) == 1 and arches <= set(ARCHES), f"architectures {arches}"):
        return None
    arch = arches.pop()
    machine = ARCHES[arch][0]

    in_packages = set()
    for name, (deb, fields) in packages.items():
        check(fields.get("Version") == version, f"{name}: Version {fields.get('Version')}, not {version}")
        check(fields.get("Section") == SECTIONS[name], f"{name}: Section {fields.get('Section')}")
        check(fields.get("Source") == "veltrano", f"{name}: Source {fields.get('Source')}")
        check(re.fullmatch(r".+ <[^@ ]+@[^@ ]+\.[^@ ]+>", fields.get("Maintainer", "")) is not None,
              f"{name}: Maintainer {fields.get('Maintainer')}")
        summary, _, extended = fields.get("Description", "").partition("\n")
        check(summary and extended, f"{name}: no summary and extended description")
        depends = fields.get("Depends", "")
        if name == "libveltrano-dev":
            check(f"libveltrano1 (= {version})" in depends, f"{name}: Depends '{depends}' lacks libveltrano1 (= {version})")
        else:
            check(re.search(r"\blibc6 \(>= [0-9.]+\)", depends) is not None and ":" not in depends
                  and "-cross" not in depends, f"{name}: Depends '{depends}'")
        root = work / name
        run("dpkg-deb", "-x", deb, str(root))
        files = {str(p.relative_to(root / "usr")) for p in (root / "usr").rglob("*") if not p.is_dir()}
        check(not [p for p in root.iterdir() if p.name != "usr"], f"{name}: files outside /usr")
        expected = {f.format(version=version) for f in CONTENTS[name]} | {
            f"share/doc/{name}/copyright", f"share/doc/{name}/changelog.gz"}
        check(expected <= files, f"{name}: lacks {sorted(expected - files)}")
        check(not (files & in_packages), f"{name}: files in another package too: {sorted(files & in_packages)}")
        in_packages |= files
        changelog = gzip.decompress((root / f"usr/share/doc/{name}/changelog.gz").read_bytes()).decode()
        check(changelog.startswith(f"veltrano ({version}) "), f"{name}: changelog starts '{changelog.splitlines()[0]}'")
        for path in files:
            full = root / "usr" / path
            if full.is_symlink() or not full.read_bytes()[:4] == b"\x7fELF":
                continue
            header = readelf("-h", str(full))
            check(re.search(rf"Machine:\s+{re.escape(machine)}\n", header) is not None,
                  f"{name}: {path} is not for {machine}")
            if path.startswith(("bin/", "lib/libveltrano.so")):
                check(".symtab" not in readelf("-S", str(full)), f"{name}: {path} is not stripped")

    lib = work / "libveltrano1/usr/lib"
    check(os.readlink(lib / "libveltrano.so.1") == f"libveltrano.so.{version}", "libveltrano.so.1's target")
    check(os.readlink(work / "libveltrano-dev/usr/lib/libveltrano.so") == "libveltrano.so.1",
          "libveltrano.so does not point to libveltrano.so.1")
    dynamic = readelf("-d", str(lib / f"libveltrano.so.{version}"))
    check("Library soname: [libveltrano.so.1]" in dynamic, "the library's soname is not libveltrano.so.1")
    check("RPATH" not in dynamic and "RUNPATH" not in dynamic, "the library carries a run path")
    defined = sorted(
        fields[7] for fields in (line.split() for line in readelf("--dyn-syms", str(lib / f"libveltrano.so.{version}")).splitlines())
        if len(fields) >= 8 and fields[4] in ("GLOBAL", "WEAK") and fields[6] != "UND")
    check(defined == exports, f"the library exports {defined}, not {exports}")

    info = work / "control"
    run("dpkg-deb", "-e", packages["libveltrano1"][0], str(info))
    symbols = (info / "symbols").read_text().splitlines()
    check(symbols[:1] == ["libveltrano.so.1 libveltrano1 #MINVER#"], f"symbols' first line {symbols[:1]}")
    listed = sorted(m.group(1) for m in (re.match(r"^ (\S+)@Base (\S+)$", line) for line in symbols) if m)
    check(listed == exports, f"the symbols file lists {listed}, not {exports}")
    check(all(re.match(r"^( \S+@Base \S+|\* \S+: .+|libveltrano\.so\.1 .*)$", l) for l in symbols),
          "the symbols file has lines of another form")
    check((info / "shlibs").read_text() == f"libveltrano 1 libveltrano1 (>= {version})\n",
          f"shlibs: {(info / 'shlibs').read_text()!r}")
    check("activate-noawait ldconfig" in (info / "triggers").read_text(), "no ldconfig trigger")

    page = gzip.decompress((work / "veltrano/usr/share/man/man1/veltrano.1.gz").read_bytes()).decode()
    check(re.search(rf'^\.TH VELTRANO 1 \S+ "Veltrano {re.escape(version)}"', page, re.M) is not None,
          "the manual page's .TH line does not carry the version")

    # A full install's files, each in one package: as itself, gzipped, or
    # (the licence) as every package's copyright file.
    full = pathlib.Path(args.full_install)
    installed = {str(p.relative_to(full)) for p in full.rglob("*") if not p.is_dir()}
    left = {f for f in installed - in_packages if f + ".gz" not in in_packages} - {"share/doc/veltrano/LICENSE"}
    check(not left, f"installed but in no package: {sorted(left)}")
    return work, arch


def run_command(unpacked, version, work):
    work, arch = unpacked
    # The x86-64 kernel runs i386 programs itself, with Debian's i386 libraries.
    runner = ARCHES[arch][1]
    native = {"x86_64": {"amd64", "i386"}, "aarch64": {"arm64"}}.get(platform.machine(), set())
    if arch in native:
        runner = []
    elif runner is None or shutil.which(runner[0]) is None or not os.path.isdir(runner[2]):
        print(f"not run: {arch} programs do not run on this {platform.machine()} host")
        return
    command = [*runner, str(work / "veltrano/usr/bin/veltrano")]
    out = run(*command, "--version")
    check(out.startswith(f"veltrano {version} "), f"{arch}: veltrano --version says {out!r}")
    key = work / "key"
    key.write_bytes(b"package key")
    key.chmod(0o600)
    plain = work / "plain"
    plain.write_bytes(bytes(range(256)) * 100)
    run(*command, "encrypt", "-k", str(key), str(plain), "-o", str(work / "cipher"))
    run(*command, "decrypt", "-k", str(key), str(work / "cipher"), "-o", str(work / "back"))
    check((work / "back").read_bytes() == plain.read_bytes() != (work / "cipher").read_bytes(),
          f"{arch}: the unpacked command does not round-trip a file")
    print(f"{arch}: the unpacked command round-trips a file ({out.strip()})")


if __name__ == "__main__":
    main()
