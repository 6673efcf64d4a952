"""Builds veltrano._veltrano through the CMake project, the one description
of its sources, flags, version and mixing start value: build_ext configures
the project for the module alone, builds its veltrano_python target (the
engine and the C++ interface compiled in, so the module needs no installed
Veltrano library) and copies the built module into the package. The
package's version is what the configured project reports.

VELTRANO_CMAKE_ARGS adds options to the configure, for example
-DVELTRANO_MIX_START=N; CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs.
"""

import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

try:
    import pybind11
except ImportError:
    # The usual cause is a Python that is not Debian's, which cannot see
    # Debian's pybind11: say so in one message rather than a traceback.
    raise SystemExit(
        f"veltrano: the build needs pybind11, and {sys.executable} cannot import it. "
        "On Debian 12 install the packages pybind11-dev and python3-pybind11 (and python3-dev), and "
        "make the venv with Debian's own Python: "
        "/usr/bin/python3 -m venv --system-site-packages .venv "
        "&& .venv/bin/pip install --no-build-isolation ./python"
    ) from None
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
# One CMake tree per source tree, reused by every step pip runs.
BUILD = HERE / "build" / "cmake"


def _fail(message, output=""):
    if output:
        print(output, file=sys.stderr)
    raise SystemExit(f"veltrano: {message}")


def _configure():
    """Configures the project for the module alone (no tests, no command,
    no benchmarks, no install rules) with this interpreter and the pybind11 it imports, and
    returns what the project says of the package: its version and the path
    the module is built at."""
    if shutil.which("cmake") is None:
        _fail("the build needs CMake 3.25 or later (Debian: cmake, ninja-build)")
    command = ["cmake", "-S", str(ROOT), "-B", str(BUILD)]
    if not (BUILD / "CMakeCache.txt").exists() and shutil.which("ninja"):
        command += ["-G", "Ninja"]
    command += [
        "-DCMAKE_BUILD_TYPE=Release",
        "-DVELTRANO_BUILD_PYTHON=ON",
        "-DVELTRANO_BUILD_TESTS=OFF",
        "-DVELTRANO_BUILD_TOOLS=OFF",
        "-DVELTRANO_BUILD_BENCHMARKS=OFF",
        # The module alone: no install rules, no Debian packages.
        "-DVELTRANO_INSTALL=OFF",
        f"-DPython3_EXECUTABLE={sys.executable}",
        f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
    ]
    command += shlex.split(os.environ.get("VELTRANO_CMAKE_ARGS", ""))
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        _fail("configuring the CMake project failed (its output is above)", done.stdout)
    info = BUILD / "python" / "package.json"
    if not info.exists():
        _fail(
            f"CMake cannot build the module for {sys.executable}: it needs that Python's headers "
            "(Debian: python3-dev) and pybind11 (pybind11-dev)",
            done.stdout,
        )
    return json.loads(info.read_text())


PACKAGE = _configure()


class CMakeExtension(Extension):
    """The module as a target of the CMake project; it has no sources here."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    """Builds each extension's target in the configured tree and copies the
    module where setuptools packs it."""

    def build_extension(self, ext):
        command = ["cmake", "--build", str(BUILD), "--target", ext.target]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ and self.parallel:
            command += [f"-j{self.parallel}"]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            _fail(f"building {ext.target} failed (its output is above)", done.stdout)
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(PACKAGE["module"], target)


def description():
    """This folder's README.md as the package's description. A built package
    holds nothing beyond this folder, so a link into the rest of the project,
    [text](../path), names the file there instead of leading nowhere."""
    text = (HERE / "README.md").read_text(encoding="utf-8")

    def named(match):
        label, path = match.group(1), match.group(2)
        return f"the project's `{path}`" if label in (path, f"`{path}`") else f"{label} (the project's `{path}`)"

    return re.sub(r"\[([^\]]+)\]\(\.\./([^)#]+)(?:#[^)]*)?\)", named, text)


setup(
    version=PACKAGE["version"],
    long_description=description(),
    long_description_content_type="text/markdown",
    packages=["veltrano"],
    package_data={"veltrano": ["py.typed", "__init__.pyi"]},
    ext_modules=[CMakeExtension("veltrano._veltrano", "veltrano_python")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
