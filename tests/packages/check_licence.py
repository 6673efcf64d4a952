#!/usr/bin/env python3
"""Checks that each artefact a user gets carries the project's licence.

    check_licence.py LICENSE ARTEFACT...

An artefact is one of:
  an install prefix (a directory with share/): share/doc/veltrano/LICENSE
      is the licence, and the manual page ends with it;
  a Python distribution's metadata (a *.dist-info directory, a *.whl or an
      sdist *.tar.gz): License: MIT, the licence's classifier, and the
      licence file itself;
  the Windows zip (*.zip): LICENSE.txt beside README.txt, which names it;
  the NuGet package (*.nupkg): the MIT licence expression in the manifest
      and the licence's text in LICENSE.txt;
  a manual page (*.1): a COPYRIGHT section, last, with the notice;
  a Debian package (*.deb): /usr/share/doc/<package>/copyright in Debian's
      machine-readable form, one paragraph for every file with the notice
      and the licence's terms under the name Expat, and the manual page
      where the package has it.
Texts compare with their line endings made alike, since the Windows
artefacts carry CRLF.
"""
import email.parser
import gzip
import io
import os
import re
import subprocess
import sys
import tarfile
import xml.etree.ElementTree as ET
import zipfile

NUSPEC_NS = "{http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd}"
CLASSIFIER = "License :: OSI Approved :: MIT License"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def text(data):
    if isinstance(data, bytes):
        data = data.decode("utf-8")
    return data.replace("\r\n", "\n")


def check_text(found, licence, where):
    check(found is not None, f"{where}: missing")
    if found is not None:
        check(text(found) == licence, f"{where}: not the project's licence")


def notice(licence):
    """The copyright line, which every short mention must carry too."""
    match = re.search(r"^Copyright \(c\) .+$", licence, re.M)
    if not match:
        sys.exit("check_licence.py: the licence has no 'Copyright (c) ...' line")
    return match.group(0)


def check_manual(page, licence, where):
    page = text(page)
    sections = re.findall(r"^\.SH (.*)$", page, re.M)
    check(sections and sections[-1] == "COPYRIGHT", f"{where}: the last section is {sections[-1:]}, not COPYRIGHT")
    tail = page[page.rfind(".SH COPYRIGHT"):]
    # roff escapes the hyphens and the backslashes of the plain text.
    plain = tail.replace("\\-", "-").replace("\\(co", "(c)")
    check(notice(licence) in plain, f"{where}: the COPYRIGHT section lacks '{notice(licence)}'")
    check("MIT" in plain, f"{where}: the COPYRIGHT section does not name the MIT licence")


DEP5_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def check_copyright(copyright, licence, where):
    """A copyright file in Debian's machine-readable form, as the packages
    carry LICENSE."""
    paragraphs = [p for p in re.split(r"\n\s*\n", text(copyright).strip("\n"))]
    fields = []
    for paragraph in paragraphs:
        parsed, last = {}, None
        for line in paragraph.split("\n"):
            if line.startswith(" ") and last:
                parsed[last] += "\n" + line
            else:
                last, _, value = line.partition(":")
                parsed[last] = value.strip()
        fields.append(parsed)
    check(fields[0].get("Format") == DEP5_FORMAT, f"{where}: no Format: {DEP5_FORMAT}")
    every = [f for f in fields if f.get("Files") == "*"]
    check(len(every) == 1, f"{where}: {len(every)} paragraphs for Files: *")
    if not every:
        return
    owner = notice(licence).removeprefix("Copyright (c) ")
    check(every[0].get("Copyright") == owner, f"{where}: Copyright is {every[0].get('Copyright')!r}, not {owner!r}")
    name, _, body = every[0].get("License", "").partition("\n")
    check(name == "Expat", f"{where}: License is {name!r}, not Expat (Debian's name for the MIT licence)")
    terms = "\n".join("" if line == " ." else line[1:] for line in body.split("\n"))
    expected = licence[licence.index(notice(licence)) + len(notice(licence)):].strip("\n")
    check(terms.strip("\n") == expected, f"{where}: the licence's terms differ from LICENSE's")


def check_deb(path, licence):
    name = subprocess.run(["dpkg-deb", "-f", path, "Package"], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()
    tree = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], check=True, stdout=subprocess.PIPE).stdout
    with tarfile.open(fileobj=io.BytesIO(tree)) as files:
        members = {m.name.removeprefix("./"): m for m in files.getmembers() if m.isfile()}
        copyright = f"usr/share/doc/{name}/copyright"
        check(copyright in members, f"{path}: no /{copyright}")
        if copyright in members:
            check_copyright(files.extractfile(members[copyright]).read(), licence, f"{path}: /{copyright}")
        page = "usr/share/man/man1/veltrano.1.gz"
        if page in members:
            check_manual(gzip.decompress(files.extractfile(members[page]).read()), licence, f"{path}: /{page}")


def check_metadata(metadata, licence_files, licence, where):
    """metadata: the text of METADATA or PKG-INFO; licence_files: {name: text}."""
    fields = email.parser.Parser().parsestr(text(metadata))
    check(fields.get("License") == "MIT", f"{where}: License is {fields.get('License')!r}, not 'MIT'")
    check(CLASSIFIER in (fields.get_all("Classifier") or []), f"{where}: no classifier '{CLASSIFIER}'")
    named = fields.get_all("License-File") or []
    check(named, f"{where}: no License-File")
    for name in named:
        check_text(licence_files.get(name), licence, f"{where}: {name}")


def dist_info_files(names, read, prefix):
    """The metadata and the licence files of one dist-info, by their names in it."""
    metadata = read(prefix + "METADATA")
    files = {}
    for name in names:
        if name.startswith(prefix) and os.path.basename(name).startswith("LICEN"):
            # setuptools puts them at the top of the dist-info, newer ones under licenses/.
            relative = name[len(prefix):]
            files[relative.removeprefix("licenses/")] = read(name)
    return metadata, files


def check_artefact(path, licence):
    where = path
    if os.path.isdir(path) and path.rstrip("/").endswith(".dist-info"):
        prefix = path.rstrip("/") + "/"
        names = [os.path.join(root, f) for root, _, fs in os.walk(prefix) for f in fs]
        metadata, files = dist_info_files(names, lambda n: open(n, "rb").read(), prefix)
        check_metadata(metadata, files, licence, where)
    elif os.path.isdir(path):
        doc = os.path.join(path, "share", "doc", "veltrano", "LICENSE")
        check_text(open(doc, "rb").read() if os.path.isfile(doc) else None, licence, doc)
        page = os.path.join(path, "share", "man", "man1", "veltrano.1")
        check(os.path.isfile(page), f"{page}: missing")
        if os.path.isfile(page):
            check_manual(open(page, "rb").read(), licence, page)
    elif path.endswith(".whl"):
        with zipfile.ZipFile(path) as wheel:
            names = wheel.namelist()
            info = [n for n in names if re.fullmatch(r"[^/]+\.dist-info/METADATA", n)]
            check(len(info) == 1, f"{where}: {len(info)} METADATA files")
            if info:
                metadata, files = dist_info_files(names, wheel.read, info[0][:-len("METADATA")])
                check_metadata(metadata, files, licence, where)
    elif path.endswith(".tar.gz"):
        with tarfile.open(path) as sdist:
            members = {m.name.split("/", 1)[1]: m for m in sdist.getmembers() if "/" in m.name and m.isfile()}
            read = lambda n: sdist.extractfile(members[n]).read() if n in members else None  # noqa: E731
            check("PKG-INFO" in members, f"{where}: no PKG-INFO")
            if "PKG-INFO" in members:
                files = {n: read(n) for n in members if n.startswith("LICEN")}
                check_metadata(read("PKG-INFO"), files, licence, where)
    elif path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            names = archive.namelist()
            check_text(archive.read("LICENSE.txt") if "LICENSE.txt" in names else None, licence,
                       f"{where}: LICENSE.txt")
            if "README.txt" in names:
                check("LICENSE.txt" in text(archive.read("README.txt")), f"{where}: README.txt does not name LICENSE.txt")
    elif path.endswith(".nupkg"):
        with zipfile.ZipFile(path) as package:
            names = package.namelist()
            check_text(package.read("LICENSE.txt") if "LICENSE.txt" in names else None, licence,
                       f"{where}: LICENSE.txt")
            meta = ET.fromstring(package.read("Veltrano.nuspec")).find(f"{NUSPEC_NS}metadata")
            element = meta.find(f"{NUSPEC_NS}license") if meta is not None else None
            check(element is not None and element.get("type") == "expression" and element.text == "MIT",
                  f"{where}: the manifest's licence is no expression 'MIT'")
    elif path.endswith(".deb"):
        check_deb(path, licence)
    elif path.endswith(".1"):
        check_manual(open(path, "rb").read(), licence, where)
    else:
        check(False, f"{where}: not an artefact this check knows")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    licence = text(open(sys.argv[1], "rb").read())
    for path in sys.argv[2:]:
        check(os.path.exists(path), f"{path}: missing")
        if os.path.exists(path):
            check_artefact(path, licence)
    for failure in failures:
        print("check failed:", failure)
    if failures:
        return 1
    print(f"the MIT licence is in each of: {', '.join(sys.argv[2:])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
