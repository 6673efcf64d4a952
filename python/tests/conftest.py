"""Shared helpers: the known-answer vectors and the paths CMake passes in."""

import os
import pathlib

import pytest

VECTORS_DIR = pathlib.Path(
    os.environ.get("VELTRANO_TEST_VECTORS", pathlib.Path(__file__).resolve().parents[2] / "tests" / "vectors")
)


def load_transform_vectors():
    """(direction, key, input, output) for every line of transform.txt."""
    cases = []
    for line in (VECTORS_DIR / "transform.txt").read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        fields = dict(field.split("=", 1) for field in line.split())
        cases.append(
            (
                fields["direction"],
                bytes.fromhex(fields["key"]),
                bytes.fromhex(fields["input"]),
                bytes.fromhex(fields["output"]),
            )
        )
    return cases


def built_path(variable):
    """A program or library the build made, or a skip outside the build."""
    value = os.environ.get(variable)
    if not value:
        pytest.skip(f"{variable} is not set: run through ctest")
    return pathlib.Path(value)
