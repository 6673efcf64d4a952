#!/usr/bin/env python3
"""The result codes of the bindings against include/veltrano.h: the names
each call's comment in the header lists are the calls' codes; the header's
own grouping of its #defines, and the constants of each binding, grouped
under comments that name the exports, must give every export exactly those
names, each with the header's value. (The numbers themselves are pinned in
api_test.cpp; PascalTest.pas checks the Pascal constants against the
library.)

    check_result_codes.py veltrano.h Veltrano.pas Veltrano.cs Veltrano.bas
"""
import os
import re
import sys

EXPORT = re.compile(r"\bVeltrano_[A-Za-z]+\b")
OK = "VELTRANO_OK"
NOT_A_CODE = {"VELTRANO_SLOT_COUNT"}


def header_calls(text):
    """{export: {name}} from the list in the comment above each declaration."""
    calls = {}
    for comment, export in re.findall(r"/\*((?:(?!\*/).)*)\*/\s*VELTRANO_API[^;]*?\b(Veltrano_\w+)\(", text, re.S):
        same = re.search(r"as (Veltrano_\w+) \w+; same result codes", comment)
        if same:
            calls[export] = set(calls[same.group(1)])
        else:
            calls[export] = set(re.findall(r"^\s*\*\s+(VELTRANO_[A-Z_]+)\s", comment, re.M))
    return calls


def header_tokens(text):
    """The #define block before the first declaration, as comments and constants."""
    block = text[:text.index("VELTRANO_API const")]
    for comment, name, value in re.findall(r"/\*((?:(?!\*/).)*)\*/|#define (VELTRANO_\w+) \(?(-?\d+)\)?\n", block, re.S):
        yield (comment, None, None) if not name else (None, name, int(value))


def line_comment_tokens(text, comment_mark, constant, stop):
    """Comments (runs of whole-line comments) and constants up to stop."""
    text = text[:re.search(stop, text, re.M).start()]
    run = []
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith(comment_mark):
            run.append(stripped[len(comment_mark):])
            continue
        if run:
            yield (" ".join(run), None, None)
            run = []
        m = re.match(constant, stripped)
        if m:
            yield (None, m.group(1), int(m.group(2)))


def pascal_tokens(text):
    text = text[re.search(r"^const$", text, re.M).start():re.search(r"^function ", text, re.M).start()]
    for comment, name, value in re.findall(r"\{([^}]*)\}|(\w+)\s*=\s*(-?\d+)\s*;", text):
        yield (comment, None, None) if not name else (None, name, int(value))


def grouped(tokens, exports):
    """{export: {name}} and {name: value} from constants, each under the
    last comment that named exports; VELTRANO_OK belongs to every export
    with codes."""
    calls = {export: set() for export in exports}
    values = {}
    current = set()
    problems = []
    for comment, name, value in tokens:
        if comment is not None:
            named = set(EXPORT.findall(comment))
            if named:
                current = named
            continue
        if not name.startswith("VELTRANO_") or name in NOT_A_CODE:
            continue
        if name in values and values[name] != value:
            problems.append(f"{name} is given twice")
        values[name] = value
        if name == OK:
            for export in exports:
                if exports[export]:
                    calls[export].add(name)
            continue
        if not current:
            problems.append(f"{name} stands under no comment that names its exports")
        for export in current:
            calls.setdefault(export, set()).add(name)
    return calls, values, problems


def compare(what, want, header_values, calls, values, problems):
    failures = [f"{what}: {p}" for p in problems]
    for export in sorted(set(want) | set(calls)):
        if want.get(export, set()) != calls.get(export, set()):
            failures.append(f"{what}, {export}: {sorted(calls.get(export, set()))}, "
                            f"where the header lists {sorted(want.get(export, set()))}")
    for name, value in sorted(values.items()):
        if header_values.get(name) != value:
            failures.append(f"{what}: {name} = {value}, the header's is {header_values.get(name)}")
    return failures


def main():
    header_text = open(sys.argv[1]).read()
    want = header_calls(header_text)
    failures = []
    if len(want) != 11:
        failures.append(f"read {len(want)} exports from the header, not 11")
    calls, header_values, problems = grouped(header_tokens(header_text), want)
    failures += compare("veltrano.h's #defines", want, header_values, calls, header_values, problems)
    for name in sorted({n for names in want.values() for n in names} - set(header_values)):
        failures.append(f"veltrano.h lists {name}, which it does not define")

    readers = {
        ".pas": pascal_tokens,
        ".cs": lambda text: line_comment_tokens(text, "//", r"internal const int (\w+) = (-?\d+);$",
                                                r"^\s*\[DllImport"),
        ".bas": lambda text: line_comment_tokens(text, "'", r"Public Const (\w+) As Long = (-?\d+)$",
                                                 r"^Public Declare "),
    }
    for path in sys.argv[2:]:
        tokens = readers[os.path.splitext(path)[1]](open(path).read())
        failures += compare(os.path.basename(path), want, header_values, *grouped(tokens, want))

    for failure in failures:
        print("check failed:", failure)
    if not failures:
        print(f"the result codes of {len(want)} exports agree in veltrano.h and {len(sys.argv) - 2} bindings")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
