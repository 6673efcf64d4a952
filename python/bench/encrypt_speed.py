"""Prints the speed of veltrano.encrypt on 1 MiB, by name, in MB/s (10^6 bytes
per second): the median of many timed calls, each one key setup and one
buffer, like the C++ one-shot call it is set against.

    PYTHONPATH=build/default/python /usr/bin/python3 python/bench/encrypt_speed.py
"""

import os
import statistics
import time

import veltrano

SIZE = 1 << 20
KEY = os.urandom(16)


def main():
    data = os.urandom(SIZE)
    for _ in range(20):  # warm the caches and the allocator
        veltrano.encrypt(KEY, data)
    runs = []
    for _ in range(15):
        calls = 50
        start = time.perf_counter()
        for _ in range(calls):
            veltrano.encrypt(KEY, data)
        runs.append((time.perf_counter() - start) / calls)
    print(f"veltrano.encrypt/1MiB {SIZE / statistics.median(runs) / 1e6:.0f} MB/s")


if __name__ == "__main__":
    main()
