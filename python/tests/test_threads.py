"""Threads: long transforms run without the GIL, and a stream used from two
threads at once refuses the second instead of sharing its tables."""

import os
import threading
import time

import pytest

import veltrano

KEY = b"thread key"
MIB = 1 << 20


def run_threads(targets):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def test_four_threads_against_one(capsys):
    originals = [os.urandom(8 * MIB) for _ in range(4)]
    expected = [veltrano.encrypt(KEY, b) for b in originals]
    buffers = [bytearray(b) for b in originals]

    # One-shot calls from four threads at once give each its own bytes.
    results = [None] * 4
    run_threads([lambda i=i: results.__setitem__(i, veltrano.encrypt(KEY, originals[i])) for i in range(4)])
    assert results == expected

    # Timed in place, on buffers allocated once: fresh outputs would time the
    # allocator's page faults rather than the transform.
    def work(i):
        return lambda: veltrano.Stream(KEY).encrypt_into(buffers[i])

    def timed(targets):
        for buffer, original in zip(buffers, originals):
            buffer[:] = original
        start = time.perf_counter()
        run_threads(targets)
        elapsed = time.perf_counter() - start
        assert [bytes(b) for b in buffers] == expected
        return elapsed

    serial, parallel = [], []
    for _ in range(5):
        serial.append(timed([lambda: [work(i)() for i in range(4)]]))
        parallel.append(timed([work(i) for i in range(4)]))
    # Reported, not asserted: it depends on the cores this run may use.
    with capsys.disabled():
        print(f"\nfour threads over 8 MiB buffers: {min(serial) / min(parallel):.2f}x one thread "
              f"({os.cpu_count()} cores visible)")


def test_streams_in_threads_are_independent():
    data = os.urandom(3 * MIB + 5)
    outputs = {}

    def work(i):
        def run():
            stream, parts = veltrano.Stream(KEY), []
            for start in range(0, len(data), 100_003 + i):
                parts.append(stream.encrypt(data[start : start + 100_003 + i]))
            outputs[i] = b"".join(parts)
        return run

    run_threads([work(i) for i in range(4)])
    expected = veltrano.encrypt(KEY, data)
    assert all(outputs[i] == expected for i in range(4))


def test_second_thread_on_a_busy_stream_is_refused():
    data = os.urandom(16 * MIB)
    expected = veltrano.encrypt(KEY, data)

    def attempt():
        stream, buffer, started, outcome = veltrano.Stream(KEY), bytearray(data), threading.Event(), []

        def work():
            started.set()
            try:
                stream.encrypt_into(buffer)
                outcome.append("done")
            except ValueError:  # closed before it began
                outcome.append("closed")

        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        refused = 0
        while True:
            for call in (lambda: stream.encrypt(b""), stream.close):
                try:
                    call()
                except RuntimeError as error:
                    assert "in use by another thread" in str(error)
                    refused += 1
            if stream.closed:
                break
        worker.join()
        if outcome == ["done"]:
            # close() waited for the transform: the tables were whole throughout.
            assert bytes(buffer) == expected
        return refused

    # The main thread takes the GIL as soon as the worker lets it go, so the
    # first attempt meets a busy stream unless the scheduler intervenes.
    assert any(attempt() > 0 for _ in range(5))
