#!/usr/bin/env python3
"""The result codes of bindings/Veltrano.pas against include/veltrano.h:
every code that the header gives an export has a Pascal constant of that
value for that export, and no constant claims a code the header does not
give. (PascalTest.pas checks each constant against the library itself.)

    check_pascal_codes.py veltrano.h Veltrano.pas
"""
import re
import sys

EXPORT = re.compile(r"\bVeltrano_[A-Za-z]+\b")


def header_codes(text):
    """{export: {code}} from the comment above each declaration."""
    codes = {}
    for comment, name in re.findall(r"/\*((?:(?!\*/).)*)\*/\s*VELTRANO_API[^;]*?\b(Veltrano_\w+)\(", text, re.S):
        found = {int(c) for c in re.findall(r"^\s*\*?\s*(-?\d)\s{2,}\S", comment, re.M)}
        same = re.search(r"as (Veltrano_\w+) \w+; same result codes", comment)
        codes[name] = set(codes[same.group(1)]) if same else found
    return codes


def pascal_codes(text, exports):
    """{export: {code}} from the constants, each under the comments that
    name the exports it belongs to."""
    codes = {name: set() for name in exports}
    constants = text[re.search(r"^const$", text, re.M).start():re.search(r"^function ", text, re.M).start()]
    current = set()
    for comment, name, value in re.findall(r"\{([^}]*)\}|(\w+)\s*=\s*(-?\d+)\s*;", constants):
        if comment:
            named = set(EXPORT.findall(comment))
            if "Every function" in comment:
                named = set(exports)
            if named:
                current = named
        elif name.startswith("VELTRANO_") and name != "VELTRANO_SLOT_COUNT":
            if not current:
                sys.exit(f"{name} stands under no comment that names its functions")
            for export in current:
                codes.setdefault(export, set()).add(int(value))
    return codes


def main():
    header = header_codes(open(sys.argv[1]).read())
    pascal = pascal_codes(open(sys.argv[2]).read(), header)
    failures = []
    if len(header) != 11:
        failures.append(f"read {len(header)} exports from the header, not 11")
    for export in sorted(set(header) | set(pascal)):
        want, have = header.get(export, set()), pascal.get(export, set())
        if not want and export in header:
            continue  # the queries have no result codes
        if want != have:
            failures.append(f"{export}: the header gives {sorted(want)}, Veltrano.pas {sorted(have)}")
    for failure in failures:
        print("check failed:", failure)
    if not failures:
        print(f"the result codes of {len(header)} exports agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
