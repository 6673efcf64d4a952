"""Builds veltrano._veltrano with the cipher engine and the C++ interface
compiled in, so the module needs no installed Veltrano library.

The version, the mixing start value and the version header come from the
CMake project, which stays their one source.
"""

import pathlib
import re
import sys

try:
    from pybind11.setup_helpers import Pybind11Extension, build_ext
except ImportError:
    # The usual cause is a Python that is not Debian's, which cannot see
    # Debian's pybind11: say so in one message rather than a traceback.
    raise SystemExit(
        f"veltrano: the build needs pybind11, and {sys.executable} cannot import it. "
        "On Debian 12 install the packages pybind11-dev and python3-pybind11, and "
        "make the venv with Debian's own Python: "
        "/usr/bin/python3 -m venv --system-site-packages .venv "
        "&& .venv/bin/pip install --no-build-isolation ./python"
    ) from None
from setuptools import setup

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def _cmake_value(path, pattern):
    match = re.search(pattern, (ROOT / path).read_text())
    if not match:
        raise RuntimeError(f"cannot read {pattern!r} from {path}")
    return match.groups()


MAJOR, MINOR, PATCH = _cmake_value("CMakeLists.txt", r"project\(Veltrano VERSION (\d+)\.(\d+)\.(\d+)")
VERSION = f"{MAJOR}.{MINOR}.{PATCH}"
(MIX_START,) = _cmake_value("cmake/VeltranoOptions.cmake", r'set\(VELTRANO_MIX_START "(\d+)"')


class BuildWithVersionHeader(build_ext):
    """Writes the version header as the CMake build configures it."""

    def run(self):
        generated = pathlib.Path(self.build_temp) / "generated"
        generated.mkdir(parents=True, exist_ok=True)
        text = (ROOT / "src/common/version.h.in").read_text()
        for name, value in {
            "PROJECT_VERSION_MAJOR": MAJOR,
            "PROJECT_VERSION_MINOR": MINOR,
            "PROJECT_VERSION_PATCH": PATCH,
            "PROJECT_VERSION": VERSION,
            "VELTRANO_VERSION_SHORT": f"{int(MAJOR)}.{int(MINOR):02d}",
        }.items():
            text = text.replace(f"@{name}@", value)
        (generated / "version.h").write_text(text)
        for extension in self.extensions:
            extension.include_dirs.append(str(generated))
        super().run()


def _sources():
    found = sorted((ROOT / "src/engine").glob("*.cpp")) + sorted((ROOT / "src/cpp").glob("*.cpp"))
    # setup() wants paths relative to this directory.
    return ["src/module.cpp"] + [str(pathlib.Path("..") / p.relative_to(ROOT)) for p in found]


setup(
    version=VERSION,
    packages=["veltrano"],
    package_data={"veltrano": ["py.typed", "__init__.pyi"]},
    ext_modules=[
        Pybind11Extension(
            "veltrano._veltrano",
            _sources(),
            cxx_std=20,
            include_dirs=[str(ROOT / "include"), str(ROOT / "src/engine")],
            define_macros=[
                ("VELTRANO_MIX_START", MIX_START),
                ("VELTRANO_PACKAGE_VERSION", f'"{VERSION}"'),
            ],
            extra_compile_args=["-O3"],
        )
    ],
    cmdclass={"build_ext": BuildWithVersionHeader},
    zip_safe=False,
)
