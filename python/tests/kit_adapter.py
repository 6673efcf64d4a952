"""The package as a transform command for the known-answer kit's checker:

    check-vectors --transform 'python3 kit_adapter.py {direction} {keyfile} whole|pieces'

whole: one call of veltrano.encrypt or veltrano.decrypt; pieces: a
veltrano.Stream fed in pieces of 1 to 13 bytes, so the kit pins the cuts too.
"""
import sys

import veltrano

direction, keyfile, how = sys.argv[1:]
with open(keyfile, "rb") as file:
    key = file.read()
data = sys.stdin.buffer.read()
if how == "whole":
    out = getattr(veltrano, direction)(key, data)
else:
    with veltrano.Stream(key) as stream:
        step = getattr(stream, direction)
        pieces, at, size = [], 0, 1
        while at < len(data):
            pieces.append(step(data[at : at + size]))
            at += size
            size = size % 13 + 1
        out = b"".join(pieces)
sys.stdout.buffer.write(out)
