#!/usr/bin/env python3
"""Checks a Veltrano NuGet package as NuGet reads it, and optionally builds
and runs a consumer program against the unpacked package.

    check_nupkg.py PACKAGE --version V --runtimes win-x86,win-x64,linux-x64,linux-arm64
                   [--libraries Veltrano.dll] [--xbuild XBUILD --mono MONO --consumer Consumer.cs --work DIR]

The package must hold exactly its manifest, the packaging parts, its readme
and licence, the assembly with its documentation, the .NET Framework
targets with Mono's map of the libraries, and the two native libraries
for each runtime named (the C exports' and the file calls', or those of
--libraries alone, for a package of one Windows build): no more, so that
nothing stray ships. Each native library is checked for its file
format and machine (and an ELF library for its class, byte order and
kind). With --consumer, the program is built with xbuild, as a Mono user
on Linux builds a project that takes the package (its lib/<tfm>/
reference and its targets), and run from its output folder.
"""
import argparse
import os
import platform
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zipfile

# The PE reader of the Windows DLL's own checks.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "win32"))
import pe_facts  # noqa: E402

TFM = "net462"
NUSPEC_NS = "{http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd}"
TYPES_NS = "{http://schemas.openxmlformats.org/package/2006/content-types}"
RELS_NS = "{http://schemas.openxmlformats.org/package/2006/relationships}"
MSBUILD_NS = "{http://schemas.microsoft.com/developer/msbuild/2003}"
MANIFEST_REL = "http://schemas.microsoft.com/packaging/2010/07/manifest"

# What each runtime's native libraries are: their names there, and how to
# tell their file format and machine from their first bytes (ELF: EM_X86_64
# 62, EM_AARCH64 183).
NATIVE = {
    "win-x86": (("Veltrano.dll", "VeltranoNet.dll"), "pe", pe_facts.MACHINES["x86"]),
    "win-x64": (("Veltrano.dll", "VeltranoNet.dll"), "pe", pe_facts.MACHINES["x64"]),
    "linux-x64": (("libVeltrano.so", "libVeltranoNet.so"), "elf", 62),
    "linux-arm64": (("libVeltrano.so", "libVeltranoNet.so"), "elf", 183),
}
# Where Veltrano.targets copies each runtime's libraries below the output.
FOLDER = {"win-x86": "x86", "win-x64": "x64", "linux-x64": "linux-x64", "linux-arm64": "linux-arm64"}
# The Linux runtime whose library this machine's mono loads.
HOST_RUNTIME = {"x86_64": "linux-x64", "aarch64": "linux-arm64"}.get(platform.machine())

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def machine(data, kind):
    if kind == "pe":
        try:
            return pe_facts.Image(data).machine
        except (ValueError, struct.error):
            return None
    # A 64-bit little-endian shared object (ET_DYN), as both Linux runtimes
    # load: anything else has no machine worth comparing.
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1 or int.from_bytes(data[16:18], "little") != 3:
        return None
    return int.from_bytes(data[18:20], "little")


def check_package(path, version, runtimes, libraries):
    package = zipfile.ZipFile(path)
    names = package.namelist()
    check(len(names) == len(set(names)), "an entry is in the package twice")
    check(not any(n.endswith("/") or "\\" in n for n in names), "directory entries or backslashes")
    expected = {"Veltrano.nuspec", "[Content_Types].xml", "_rels/.rels", "README.md", "LICENSE.txt",
                f"lib/{TFM}/Veltrano.Net.dll", f"lib/{TFM}/Veltrano.Net.xml",
                f"build/{TFM}/Veltrano.targets", f"build/{TFM}/Veltrano.Net.dll.config"}
    expected |= {f"runtimes/{rid}/native/{name}" for rid in runtimes for name in NATIVE[rid][0]
                 if name in libraries}
    check(set(names) == expected,
          f"entries: missing {sorted(expected - set(names))}, stray {sorted(set(names) - expected)}")
    present = set(names) & expected

    if "Veltrano.nuspec" in present:
        meta = ET.fromstring(package.read("Veltrano.nuspec")).find(f"{NUSPEC_NS}metadata")
        check(meta is not None, "the nuspec has no metadata in the nuspec namespace")
        if meta is not None:
            def text(tag):
                element = meta.find(NUSPEC_NS + tag)
                return element.text.strip() if element is not None and element.text else ""
            check(text("id") == "Veltrano", f"id {text('id')!r}")
            check(text("version") == version, f"version {text('version')!r}, not {version}")
            for tag in ("authors", "description", "tags", "license"):
                check(text(tag), f"the nuspec has no {tag}")
            license = meta.find(NUSPEC_NS + "license")
            check(license is not None and license.get("type") == "expression",
                  "the license is no license expression")
            # The readme package browsers show is the one in the package.
            check(text("readme") == "README.md", f"the nuspec's readme is {text('readme')!r}, not README.md")
            groups = [g.get("targetFramework") for g in meta.iter(NUSPEC_NS + "group")]
            check(groups == [".NETFramework4.6.2"], f"dependency groups {groups}")

    if "[Content_Types].xml" in present:
        types = ET.fromstring(package.read("[Content_Types].xml"))
        extensions = {d.get("Extension") for d in types.iter(TYPES_NS + "Default")}
        for name in present:
            extension = name.rsplit(".", 1)[-1]
            check(extension in extensions, f"[Content_Types].xml has no type for .{extension} ({name})")

    if "_rels/.rels" in present:
        rels = ET.fromstring(package.read("_rels/.rels"))
        targets = [r.get("Target") for r in rels.iter(RELS_NS + "Relationship")
                   if r.get("Type") == MANIFEST_REL]
        check(targets == ["/Veltrano.nuspec"], f"the manifest relationship points at {targets}")

    targets_name = f"build/{TFM}/Veltrano.targets"
    if targets_name in present:
        project = ET.fromstring(package.read(targets_name))
        links = {}
        for item in project.iter(MSBUILD_NS + "None"):
            link = item.find(MSBUILD_NS + "Link")
            copy = item.find(MSBUILD_NS + "CopyToOutputDirectory")
            check(copy is not None and copy.text in ("PreserveNewest", "Always"),
                  f"{item.get('Include')} is not copied to the output")
            # The include as MSBuild resolves it from the targets' folder.
            include = item.get("Include").replace("$(MSBuildThisFileDirectory)", f"build/{TFM}/")
            parts = []
            for part in include.replace("\\", "/").split("/"):
                if part == "..":
                    parts.pop()
                elif part:
                    parts.append(part)
            links[link.text if link is not None else None] = "/".join(parts)
        # Every runtime's libraries, into its folder, and Mono's map beside the assembly.
        wanted = {f"{FOLDER[rid]}\\{name}": f"runtimes/{rid}/native/{name}"
                  for rid in NATIVE for name in NATIVE[rid][0]}
        wanted["Veltrano.Net.dll.config"] = f"build/{TFM}/Veltrano.Net.dll.config"
        check(links == wanted, f"Veltrano.targets copies {links}")

    for rid in runtimes:
        names, kind, expected_machine = NATIVE[rid]
        for name in names:
            entry = f"runtimes/{rid}/native/{name}"
            if entry in present:
                found = machine(package.read(entry), kind)
                check(found == expected_machine, f"{entry}: machine {found}, not {expected_machine}")

    assembly = f"lib/{TFM}/Veltrano.Net.dll"
    if assembly in present:
        check(machine(package.read(assembly), "pe") == pe_facts.MACHINES["x86"], "the assembly is no PE file")
    docs = f"lib/{TFM}/Veltrano.Net.xml"
    if docs in present:
        members = ET.fromstring(package.read(docs)).find("members")
        documented = {m.get("name") for m in members} if members is not None else set()
        for member in ("T:Veltrano.Cipher", "T:Veltrano.KeyStream", "T:Veltrano.VeltranoStream"):
            check(member in documented, f"the documentation lacks {member}")
    return package


# A project as a Mono user on Linux writes one that takes the package: the
# reference from lib/<tfm>/ and the package's targets, built by xbuild.
PROJECT = """<?xml version="1.0" encoding="utf-8"?>
<Project ToolsVersion="4.0" DefaultTargets="Build" xmlns="http://schemas.microsoft.com/developer/msbuild/2003">
  <PropertyGroup>
    <OutputType>Exe</OutputType>
    <AssemblyName>Consumer</AssemblyName>
    <TargetFrameworkVersion>v4.6.2</TargetFrameworkVersion>
    <OutputPath>bin</OutputPath>
    <TreatWarningsAsErrors>true</TreatWarningsAsErrors>
  </PropertyGroup>
  <ItemGroup>
    <Compile Include="{consumer}" />
    <Reference Include="System" />
    <Reference Include="System.Core" />
    <Reference Include="Veltrano.Net"><HintPath>{lib}/Veltrano.Net.dll</HintPath></Reference>
  </ItemGroup>
  <Import Project="$(MSBuildToolsPath)/Microsoft.CSharp.targets" />
  <Import Project="{targets}" />
</Project>
"""


def run_consumer(package, args):
    work = os.path.abspath(args.work)  # the project names its files from its own folder
    root = os.path.join(work, "unpacked")
    shutil.rmtree(work, ignore_errors=True)
    package.extractall(root)
    app = os.path.join(work, "app")
    os.makedirs(app)
    check(HOST_RUNTIME is not None and f"runtimes/{HOST_RUNTIME}/native/libVeltranoNet.so" in package.namelist(),
          f"no library for this machine ({platform.machine()}) to run the consumer with")
    if failures:
        return
    project = os.path.join(app, "Consumer.csproj")
    with open(project, "w") as f:
        f.write(PROJECT.format(consumer=os.path.abspath(args.consumer), lib=os.path.join(root, "lib", TFM),
                               targets=os.path.join(root, "build", TFM, "Veltrano.targets")))
    built = subprocess.run([args.xbuild, "/nologo", "/verbosity:quiet", project], capture_output=True, text=True)
    check(built.returncode == 0, f"xbuild exited with {built.returncode}: {built.stdout}{built.stderr}")
    if built.returncode != 0:
        return
    program = os.path.join(app, "bin", "Consumer.exe")
    # Run from elsewhere, with nothing on the library path: the output
    # folder alone must supply the libraries.
    env = dict(os.environ, LD_LIBRARY_PATH="")
    result = subprocess.run([args.mono, program, os.path.join(work, "files")], env=env,
                            capture_output=True, text=True, cwd=work)
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    check(result.returncode == 0, f"the consumer exited with {result.returncode}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("package")
    parser.add_argument("--version", required=True)
    parser.add_argument("--runtimes", required=True)
    # A package from the builds of one kind alone has some of each runtime's libraries.
    parser.add_argument("--libraries", help="the libraries each runtime has, if not all")
    parser.add_argument("--xbuild")
    parser.add_argument("--mono")
    parser.add_argument("--consumer")
    parser.add_argument("--work")
    args = parser.parse_args()
    runtimes = [r for r in args.runtimes.split(",") if r]
    every = {name for names, _, _ in NATIVE.values() for name in names}
    libraries = set(args.libraries.split(",")) if args.libraries else every
    package = check_package(args.package, args.version, runtimes, libraries)
    if args.consumer and not failures:
        run_consumer(package, args)
    for failure in failures:
        print("check failed:", failure)
    if failures:
        return 1
    print(f"{args.package}: the package's layout holds ({', '.join(runtimes)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
