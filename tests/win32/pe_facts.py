#!/usr/bin/env python3
"""Checks the facts of one Veltrano.dll, or of veltrano.exe, from its file,
as a loader sees them.

    pe_facts.py --dll Veltrano.dll --arch x86|x64 --exports exports.txt
                --imports imports.txt --map Veltrano.map --version 1.0.0
    pe_facts.py --exe veltrano.exe --arch x86|x64 --version 1.0.0

Machine and image kind; no COFF symbol table and no pointer to one; the
subsystem and OS version the DLL claims (Windows XP: 5.1 on x86, 5.2 on
x64); ASLR, DEP and on x64 high-entropy ASLR; exactly the listed exports by
name and ordinal; imports from the allow-list only, by name; TLS callbacks
only those of the C runtime's start-up; one version resource, identifier 1,
Japanese, with the project's version. Prints the imports on success.

For the command: machine, a console program (no DLL flag), Windows Vista
(6.0) as subsystem and OS version, ASLR, DEP and on x64 high-entropy ASLR,
no symbol table, imports from Windows' own DLLs alone (none of the
compiler's runtimes, which are linked in), and the version resource, of an
application named veltrano.exe.
"""
import argparse
import re
import struct
import sys

MACHINES = {"x86": 0x014C, "x64": 0x8664}
MAGIC = {"x86": 0x10B, "x64": 0x20B}
WINDOWS_VERSION = {"x86": (5, 1), "x64": (5, 2)}
DYNAMIC_BASE, NX_COMPAT, HIGH_ENTROPY_VA = 0x0040, 0x0100, 0x0020
FILE_DLL, FILE_32BIT, FILE_LARGE_ADDRESS = 0x2000, 0x0100, 0x0020
RT_VERSION, LANG_JAPANESE = 16, 0x0411
SUBSYSTEM_CONSOLE, VFT_APP, VFT_DLL = 3, 1, 2
# What the command may import: the system's DLLs, never a runtime of the
# compiler's (libstdc++, libgcc, libwinpthread), which it links in.
EXE_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll"}
# The object files of the MinGW-w64 C runtime's start-up, TLS support included.
CRT_OBJECTS = re.compile(r"libmingw32\.a\(|/dllcrt2\.o$")


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, self.symbol_pointer, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        wide = self.magic == 0x20B
        self.image_base = struct.unpack_from("<Q" if wide else "<I", data, opt + (24 if wide else 28))[0]
        self.os_version = struct.unpack_from("<HH", data, opt + 40)
        self.subsystem_version = struct.unpack_from("<HH", data, opt + 48)
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        self.dll_characteristics = struct.unpack_from("<H", data, opt + 70)[0]
        dirs = opt + (112 if wide else 96)
        count = struct.unpack_from("<I", data, dirs - 4)[0]
        self.dirs = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(count)]
        self.pointer_size = 8 if wide else 4
        self.sections = []
        for i in range(sections):
            name, vsize, va, raw_size, raw = struct.unpack_from("<8sIIII", data, opt + optional_size + 40 * i)
            self.sections.append((va, max(vsize, raw_size), raw))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(f"RVA {rva:#x} in no section")

    def u16(self, rva):
        return struct.unpack_from("<H", self.data, self.offset(rva))[0]

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def pointer(self, rva):
        return struct.unpack_from("<Q" if self.pointer_size == 8 else "<I", self.data, self.offset(rva))[0]

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def directory(self, index):
        return self.dirs[index] if index < len(self.dirs) else (0, 0)

    def exports(self):
        rva, size = self.directory(0)
        if size == 0:
            return None, 0, 0, []
        name, base, functions, names, _, name_table, ordinal_table = (
            self.u32(rva + 12), self.u32(rva + 16), self.u32(rva + 20), self.u32(rva + 24),
            self.u32(rva + 28), self.u32(rva + 32), self.u32(rva + 36))
        entries = [(base + self.u16(ordinal_table + 2 * i), self.string(self.u32(name_table + 4 * i)))
                   for i in range(names)]
        return self.string(name), base, functions, sorted(entries)

    def imports(self):
        rva, size = self.directory(1)
        found = []
        while size and self.u32(rva + 12) != 0:
            dll = self.string(self.u32(rva + 12))
            thunk = self.u32(rva) or self.u32(rva + 16)
            while True:
                entry = self.pointer(thunk)
                if entry == 0:
                    break
                if entry >> (8 * self.pointer_size - 1):
                    found.append((dll, f"#{entry & 0xFFFF}"))  # by ordinal
                else:
                    found.append((dll, self.string(entry + 2)))
                thunk += self.pointer_size
            rva += 20
        return found

    def tls_callbacks(self):
        rva, size = self.directory(9)
        if size == 0:
            return []
        table = self.pointer(rva + 3 * self.pointer_size) - self.image_base
        callbacks = []
        while table and self.pointer(table) != 0:
            callbacks.append(self.pointer(table))
            table += self.pointer_size
        return callbacks

    def resources(self, type_id):
        """(name id, language, data) of every resource of a type."""
        root, size = self.directory(2)
        if size == 0:
            return []

        def entries(table):
            named, ids = self.u16(table + 12), self.u16(table + 14)
            for i in range(named + ids):
                key, target = self.u32(table + 16 + 8 * i), self.u32(table + 20 + 8 * i)
                yield key, target

        found = []
        for key, target in entries(root):
            if key != type_id or not target & 0x80000000:
                continue
            for name, lang_table in entries(root + (target & 0x7FFFFFFF)):
                for lang, leaf in entries(root + (lang_table & 0x7FFFFFFF)):
                    data_rva, data_size = self.u32(root + leaf), self.u32(root + leaf + 4)
                    start = self.offset(data_rva)
                    found.append((name, lang, self.data[start:start + data_size]))
        return found


def read_list(path, fields):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                parts = line.split()
                if len(parts) != fields:
                    raise ValueError(f"{path}: bad line: {line}")
                rows.append(tuple(parts))
    return rows


def code_objects(path):
    """(start, end, object file) of every piece of code in a GNU ld map."""
    pieces = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"^ \.text\S*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)\s*$", line)
            if m and int(m.group(2), 16) > 0:
                start = int(m.group(1), 16)
                pieces.append((start, start + int(m.group(2), 16), m.group(3)))
    return pieces


def image_errors(image, arch, version):
    """What is wrong with the facts every image of ours shares: its machine,
    no symbols, the Windows version it asks for and the hardening flags."""
    errors = []
    if image.machine != MACHINES[arch] or image.magic != MAGIC[arch]:
        errors.append(f"machine {image.machine:#x}, magic {image.magic:#x}: not an {arch} image")
    if image.symbol_pointer != 0 or image.symbol_count != 0:
        errors.append(f"COFF symbol table pointer {image.symbol_pointer:#x}, "
                      f"{image.symbol_count} symbols: not fully stripped")
    if image.subsystem_version != version or image.os_version != version:
        errors.append(f"subsystem version {image.subsystem_version}, OS version {image.os_version}, "
                      f"not {version}")
    flags = image.dll_characteristics
    for bit, name in ((DYNAMIC_BASE, "DYNAMIC_BASE"), (NX_COMPAT, "NX_COMPAT")):
        if not flags & bit:
            errors.append(f"no {name}")
    if arch == "x64" and not flags & HIGH_ENTROPY_VA:
        errors.append("no HIGH_ENTROPY_VA")
    return errors


def check(args):
    errors = []
    with open(args.dll, "rb") as f:
        image = Image(f.read())
    arch = args.arch

    errors += image_errors(image, arch, WINDOWS_VERSION[arch])
    if not image.characteristics & FILE_DLL:
        errors.append("not flagged as a DLL")
    wanted = FILE_32BIT if arch == "x86" else FILE_LARGE_ADDRESS
    if not image.characteristics & wanted:
        errors.append(f"file characteristics {image.characteristics:#x} lack {wanted:#x}")

    name, base, functions, exported = image.exports()
    expected = sorted((int(o), n) for o, n in read_list(args.exports, 2))
    if name != "Veltrano.dll" or base != 1:
        errors.append(f"export directory names {name}, ordinal base {base}")
    if exported != expected or functions != len(expected):
        errors.append(f"exports {exported} in {functions} slots, expected {expected}")

    allowed = {(dll.lower(), fn) for dll, fn in read_list(args.imports, 2)}
    imported = image.imports()
    for dll, fn in imported:
        if (dll.lower(), fn) not in allowed:
            errors.append(f"imports {dll} {fn}, not in the allow-list")

    pieces = code_objects(args.map)
    callbacks = image.tls_callbacks()
    if len(callbacks) > 2:
        errors.append(f"{len(callbacks)} TLS callbacks, more than the C runtime's two")
    for address in callbacks:
        owners = [obj for start, end, obj in pieces if start <= address < end]
        if not owners or not CRT_OBJECTS.search(owners[0]):
            errors.append(f"TLS callback at {address:#x} in {owners or 'no known code'}, "
                          f"not in the C runtime's start-up")

    errors += version_errors(image, args.version, VFT_DLL, "Veltrano.dll")
    return errors, imported, callbacks


def version_errors(image, version, file_type, original_name):
    """What is wrong with the image's one version resource."""
    versions = image.resources(RT_VERSION)
    if [(n, lang) for n, lang, _ in versions] != [(1, LANG_JAPANESE)]:
        return [f"version resources {[(n, hex(lang)) for n, lang, _ in versions]}, "
                f"expected one, identifier 1, language 0x411"]
    data = versions[0][2]
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    fixed = data.find(struct.pack("<I", 0xFEEF04BD))
    major, minor, patch = (int(v) for v in version.split("."))
    want = (major << 16 | minor, patch << 16, major << 16 | minor, patch << 16)
    if data[6:6 + len(key)] != key or fixed < 0:
        return ["the version resource is no VS_VERSION_INFO"]
    errors = []
    if struct.unpack_from("<IIII", data, fixed + 8) != want:
        errors.append(f"file and product version are not {version}.0")
    if struct.unpack_from("<I", data, fixed + 36)[0] != file_type:
        errors.append(f"file type {struct.unpack_from('<I', data, fixed + 36)[0]}, not {file_type}")
    name = ("OriginalFilename\0".encode("utf-16-le"), original_name.encode("utf-16-le"))
    at = data.find(name[0])
    if at < 0 or name[1] not in data[at:at + 2 * len(name[0]) + 2 * len(name[1]) + 8]:
        errors.append(f"OriginalFilename is not {original_name}")
    return errors


def check_exe(args):
    errors = []
    with open(args.exe, "rb") as f:
        image = Image(f.read())
    arch = args.arch
    errors += image_errors(image, arch, (6, 0))
    if image.characteristics & FILE_DLL:
        errors.append("flagged as a DLL")
    if image.subsystem != SUBSYSTEM_CONSOLE:
        errors.append(f"subsystem {image.subsystem}, not the console's ({SUBSYSTEM_CONSOLE})")
    imported = image.imports()
    for dll in sorted({d.lower() for d, _ in imported} - EXE_DLLS):
        errors.append(f"imports from {dll}, which is no DLL of Windows' own")
    errors += version_errors(image, args.version, VFT_APP, "veltrano.exe")
    return errors, imported


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    kind = parser.add_mutually_exclusive_group(required=True)
    kind.add_argument("--dll")
    kind.add_argument("--exe")
    parser.add_argument("--arch", required=True, choices=sorted(MACHINES))
    parser.add_argument("--exports")
    parser.add_argument("--imports")
    parser.add_argument("--map")
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    if args.exe:
        errors, imported = check_exe(args)
        if errors:
            print(f"{args.exe}:\n  " + "\n  ".join(errors))
            return 1
        print(f"{args.exe}: {args.arch}, imports {', '.join(sorted({d for d, _ in imported}))}, all facts hold")
        return 0
    if not (args.exports and args.imports and args.map):
        parser.error("--dll needs --exports, --imports and --map")
    errors, imported, callbacks = check(args)
    if errors:
        print(f"{args.dll}:\n  " + "\n  ".join(errors))
        return 1
    for dll in sorted({d for d, _ in imported}):
        print(f"{dll}: " + " ".join(sorted(f for d, f in imported if d == dll)))
    print(f"{args.dll}: {args.arch}, {len(callbacks)} TLS callbacks of the C runtime, all facts hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
