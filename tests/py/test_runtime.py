"""Runtime: a shared pool of worker threads."""

import operator
import os
import sys
import time
from datetime import timedelta

import pytest

from quorl import ActorSystem, Runtime


def native_threads():
    return len(os.listdir("/proc/self/task"))


def threads_once_settled(expected):
    # A joined thread can stay listed for a moment: the kernel wakes the
    # joiner before it has finished removing the thread.
    deadline = time.monotonic() + 5
    while native_threads() != expected and time.monotonic() < deadline:
        time.sleep(0.001)
    return native_threads()


@pytest.mark.skipif(sys.platform != "linux", reason="counts threads through /proc")
def test_a_runtime_starts_its_threads_and_ends_them_when_dropped():
    before = native_threads()
    runtime = Runtime(threads=2)
    assert native_threads() == before + 2
    assert runtime._tasks() == 0
    system = ActorSystem(runtime=runtime)
    del runtime
    assert native_threads() == before + 2
    del system
    assert threads_once_settled(before) == before


def test_threads_takes_any_index():
    Runtime(threads=operator.index(1))
    Runtime(threads=True)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: Runtime(threads=0), ValueError, "threads is 0, and the transport needs at least one"),
        (lambda: Runtime(threads=-1), OverflowError, "threads is -1, which is not an unsigned 64-bit integer"),
        (lambda: Runtime(threads="2"), TypeError, "threads must be an int, not str"),
        (lambda: Runtime(threads=2.0), TypeError, "threads must be an int, not float"),
        (lambda: Runtime(), TypeError, "Runtime() missing required keyword-only argument: 'threads'"),
        (lambda: Runtime(2), TypeError, "Runtime() takes 0 positional arguments but 1 was given"),
        (
            lambda: Runtime(threads=2**62),
            RuntimeError,
            "the transport did not start: Cannot allocate memory",
        ),
    ],
)
def test_bad_thread_counts_are_refused(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


def test_runtime_must_be_a_runtime_and_is_checked_first():
    with pytest.raises(TypeError, match="^runtime must be a Runtime, not int$"):
        ActorSystem(runtime=1, idle_after=timedelta(seconds=-1))
