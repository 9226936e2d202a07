"""Shared test helpers."""

import threading
import time

import pytest


def longest_pause_during(call):
    """Run `call` while a pure-Python thread spins; return (its longest pause, the call's duration,
    the call's result).

    A call that holds the interpreter lock stalls the thread for its whole duration; one that
    releases it around its native work lets the thread keep running.
    """
    longest, stop, started, result = [0.0], threading.Event(), threading.Event(), None

    def spin():
        last = time.perf_counter()
        started.set()
        while not stop.is_set():
            now = time.perf_counter()
            longest[0] = max(longest[0], now - last)
            last = now

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        started.wait()
        begin = time.perf_counter()
        result = call()
        duration = time.perf_counter() - begin
    finally:
        stop.set()
        thread.join()
    return longest[0], duration, result


@pytest.fixture
def assert_releases_lock():
    """Fixture: assert_releases_lock(call) fails if `call` keeps the interpreter lock throughout;
    otherwise it returns the call's result."""

    def check(call):
        pause, duration, result = longest_pause_during(call)
        assert pause < 0.5 * duration, (pause, duration)
        return result

    return check
