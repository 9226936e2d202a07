"""Shared test helpers."""

import sys
import threading

import pytest


def probe_runs_during(call):
    """Run `call` while a Python thread waits to run; return (whether that thread ran after the call
    began and before it returned, the call's result).

    The switch interval is raised first, so no thread is made to hand the interpreter lock on: each
    passes it on only where it blocks or releases it. The probe thread therefore starts and parks on
    an event before the call begins, and once the event is set it can run only where the calling
    thread lets the lock go. A call that keeps the lock lets the probe run only once it has returned,
    so a run inside the call proves that the call released the lock.
    """
    began = threading.Event()
    state = {"returned": False, "ran_during": False}

    def probe():
        began.wait()
        state["ran_during"] = not state["returned"]

    interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    thread = threading.Thread(target=probe)
    try:
        thread.start()
        began.set()
        result = call()
    finally:
        state["returned"] = True
        sys.setswitchinterval(interval)
        if thread.is_alive():
            thread.join()
    return state["ran_during"], result


@pytest.fixture
def assert_releases_lock():
    """Fixture: assert_releases_lock(call) fails if `call` keeps the interpreter lock throughout;
    otherwise it returns the call's result.

    A busy machine may not schedule the probe thread before a call that released the lock returns;
    the call is then repeated, and a call that never lets the probe run fails.
    """

    def check(call, attempts=20):
        for _ in range(attempts):
            ran_during, result = probe_runs_during(call)
            if ran_during:
                return result
        raise AssertionError(f"no other thread ran during any of {attempts} calls: the lock was kept")

    return check
