#!/usr/bin/env python3
"""The declarations of bindings/Veltrano.bas and bindings/Veltrano.pas
against include/veltrano.h: each declares every export, in the header's
order, with the header's arguments in its own types, and the calling
convention the header gives.

    check_declarations.py veltrano.h Veltrano.bas Veltrano.pas

VB: both branches of `#If VBA7`. Under VBA7 every Declare is PtrSafe and a
pointer passed by value is LongPtr; under VB6 none is PtrSafe and such a
pointer is Long. Buffers go ByRef As Byte (a reference, as wide as the
process's pointers in both), paths ByVal As String, ints ByVal As Long.
Pascal: buffers Pointer, paths PAnsiChar, ints LongInt; stdcall on Windows
and cdecl elsewhere, as veltrano.h has it on 32-bit Windows and Linux.
"""
import re
import sys

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def kind(c_type):
    """What a C type is to the bindings."""
    c_type = " ".join(c_type.replace("*", " * ").split())
    return {"const void *": "buffer", "void *": "buffer", "const char *": "string",
            "int32_t": "int", "void": "none"}[c_type]


def header_exports(text):
    """[(name, return kind, [argument kinds])] in the header's order."""
    exports = []
    for returns, name, params in re.findall(
            r"^VELTRANO_API\s+(.+?)\s*VELTRANO_CALL\s+(Veltrano_\w+)\(([^)]*)\);", text, re.M | re.S):
        args = []
        for param in params.split(","):
            param = " ".join(param.split())
            if param == "void":
                continue
            c_type = re.match(r"(.*?)\s*\w+$", param).group(1)
            args.append(kind(c_type))
        exports.append((name, kind(returns), args))
    return exports


# VB's spelling of each kind, by branch.
VB_ARG = {"buffer": ("ByRef", "Byte"), "string": ("ByVal", "String"), "int": ("ByVal", "Long")}
VB_POINTER = {"vba7": "LongPtr", "vb6": "Long"}


def vb_branches(text):
    """{'vba7': lines, 'vb6': lines} of the module's #If VBA7 ... #Else ... #End If."""
    branches = {"vba7": [], "vb6": []}
    current = None
    seen = set()
    for line in text.splitlines():
        stripped = line.strip()
        if re.fullmatch(r"#If\s+VBA7\s+Then", stripped):
            current = "vba7"
            seen.add("if")
        elif stripped == "#Else" and current == "vba7":
            current = "vb6"
            seen.add("else")
        elif stripped == "#End If":
            current = None
        elif current:
            branches[current].append(line)
        elif re.match(r"\s*(Public|Private)?\s*Declare\b", line):
            check(False, f"Veltrano.bas: a Declare outside #If VBA7 ... #Else ... #End If: {stripped}")
    check(seen == {"if", "else"}, "Veltrano.bas has no #If VBA7 Then ... #Else ... #End If")
    return branches


def check_vb(text, exports):
    for branch, lines in vb_branches(text).items():
        declares = [line for line in lines if re.match(r"\s*(Public|Private)\s+Declare\b", line)]
        for line in declares:
            ptrsafe = re.match(r"\s*(Public|Private)\s+Declare\s+PtrSafe\b", line) is not None
            check(ptrsafe == (branch == "vba7"),
                  f"Veltrano.bas ({branch}): {'no' if branch == 'vba7' else 'a'} PtrSafe in: {line.strip()}")
        found = []
        for line in declares:
            m = re.match(r'\s*Public\s+Declare\s+(?:PtrSafe\s+)?Function\s+(Veltrano_\w+)\s+Lib\s+"([^"]+)"'
                         r"\s*\(([^)]*)\)\s*As\s+(\w+)\s*$", line)
            if m:
                found.append(m.groups())
        names = [f[0] for f in found]
        check(names == [e[0] for e in exports],
              f"Veltrano.bas ({branch}): declares {names}, not the header's {[e[0] for e in exports]}")
        for (name, returns, args), (vb_name, lib, params, vb_returns) in zip(exports, found):
            if name != vb_name:
                continue
            where = f"Veltrano.bas ({branch}) {name}"
            check(lib == "Veltrano.dll", f"{where}: Lib \"{lib}\"")
            want = VB_POINTER[branch] if returns == "string" else "Long"
            check(vb_returns == want, f"{where}: returns As {vb_returns}, not As {want}")
            vb_args = [p.split() for p in params.split(",") if p.strip()]
            check(len(vb_args) == len(args), f"{where}: {len(vb_args)} arguments, not the header's {len(args)}")
            for i, (arg, words) in enumerate(zip(args, vb_args)):
                passing, vb_type = VB_ARG[arg]
                ok = len(words) == 4 and words[0] == passing and words[2] == "As" and words[3] == vb_type
                check(ok, f"{where}: argument {i + 1} is '{' '.join(words)}', not {passing} ... As {vb_type}")
        # VeltranoString takes what the queries return.
        m = re.search(r"Function\s+VeltranoString\s*\(\s*ByVal\s+\w+\s+As\s+(\w+)\s*\)", "\n".join(lines))
        check(m is not None and m.group(1) == VB_POINTER[branch],
              f"Veltrano.bas ({branch}): VeltranoString does not take a {VB_POINTER[branch]}")


PASCAL_ARG = {"buffer": "Pointer", "string": "PAnsiChar", "int": "LongInt"}
PASCAL_RETURN = {"string": "PAnsiChar", "int": "LongInt"}
PASCAL_CALL = "{$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}"


def check_pascal(text, exports):
    found = re.findall(r"^function\s+(Veltrano_\w+)\s*(?:\(([^)]*)\))?\s*:\s*(\w+)\s*;\s*([^;]*);\s*"
                       r"external\s+VeltranoLibrary\s+name\s+'(\w+)'\s*;", text, re.M | re.S)
    names = [f[0] for f in found]
    check(names == [e[0] for e in exports],
          f"Veltrano.pas: declares {names}, not the header's {[e[0] for e in exports]}")
    check(len(re.findall(r"^function\s", text, re.M)) == len(found),
          "Veltrano.pas: a function declared some other way than name: type; convention; external")
    for (name, returns, args), (pas_name, params, pas_returns, convention, external) in zip(exports, found):
        if name != pas_name:
            continue
        where = f"Veltrano.pas {name}"
        check(external == name, f"{where}: bound to '{external}'")
        check(pas_returns == PASCAL_RETURN[returns], f"{where}: returns {pas_returns}")
        check(convention.strip() == PASCAL_CALL, f"{where}: calling convention '{convention.strip()}', not {PASCAL_CALL}")
        types = []
        for group in (g for g in params.split(";") if g.strip()):
            group_names, pas_type = group.split(":")
            types += [pas_type.strip()] * len(group_names.split(","))
        check(types == [PASCAL_ARG[a] for a in args],
              f"{where}: arguments {types}, not {[PASCAL_ARG[a] for a in args]}")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    exports = header_exports(open(sys.argv[1]).read())
    check(len(exports) == 11, f"read {len(exports)} exports from the header, not 11")
    check_vb(open(sys.argv[2]).read(), exports)
    check_pascal(open(sys.argv[3]).read(), exports)
    for failure in failures:
        print("check failed:", failure)
    if not failures:
        print(f"Veltrano.bas (VBA7 and VB6) and Veltrano.pas declare the {len(exports)} exports as veltrano.h does")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
