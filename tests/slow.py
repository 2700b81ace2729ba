"""ctypes handle on the slow test provider (tests/providers/slow_provider.c),
thread-safe, with a delay in every call between reading its inputs and
writing its outputs; it counts calls in flight, inputs changed during a
call and C_Finalize arriving with calls inside (atomics: no interpreter lock
needed), writes short on demand and starts uninitialised in a forked child. And what the tests that use it
share: a session, a template, the signature it makes, and a call with
something done to its arguments meanwhile."""
import ctypes
import threading
import time

from pkcs11_lowlevel import LowLevel as L

from support.processes import provider_library


class Slow:
    """The slow provider, steered through ctypes (its counters are atomics:
    no interpreter lock needed)."""

    def __init__(self):
        self.path = provider_library("slow_provider")
        self.dll = ctypes.CDLL(self.path)
        for name in ("slow_max_in_flight", "slow_in_flight", "slow_changed_inputs", "slow_calls",
                     "slow_finalized_in_flight", "slow_forked_in_flight", "slow_in_flight_after_fork"):
            getattr(self.dll, name).restype = ctypes.c_long
        self.dll.slow_reset.argtypes = [ctypes.c_ulong]
        self.dll.slow_gate.argtypes = [ctypes.c_long]
        self.dll.slow_short_write.argtypes = [ctypes.c_ulong]
        self.dll.slow_fork_in_get_info.argtypes = [ctypes.c_int]

    def short_write(self, missing):
        """C_Sign, C_Digest and C_Encrypt write `missing` bytes fewer than
        they report (0: all of them), until the next reset."""
        self.dll.slow_short_write(missing)

    def reset(self, delay_ms=0):
        self.dll.slow_reset(int(delay_ms * 1000))

    def gate(self, calls):
        """Holds every call until `calls` are in flight at once (0 opens
        the gate; reset() opens it too; the provider gives up after 10 s)."""
        self.dll.slow_gate(calls)

    def __getattr__(self, name):
        return getattr(self.dll, "slow_" + name)()


def signature(data, size=32):
    n = len(data)
    return bytes((i + n + data[i % n]) & 0xFF for i in range(size))


def open_session(lib):
    session = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(1, L.CKF_SERIAL_SESSION, session) == L.CKR_OK
    return session


def template(*types):
    lst = L.ckattrlist()
    for t in types:
        a = L.CK_ATTRIBUTE_SMART()
        a.SetNum(t, 7)
        lst.append(a)
    return lst


def during(slow, delay_ms, call, meddle):
    """Runs `call` in a thread; once the provider is inside it, `meddle`
    runs here, while the gate keeps the call inside (a call `meddle` makes
    itself opens it). The provider must have seen no input change."""
    slow.reset(delay_ms=delay_ms)
    slow.gate(2)
    result = []
    worker = threading.Thread(target=lambda: result.append(call()))
    worker.start()
    deadline = time.monotonic() + 5
    while slow.in_flight == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert slow.in_flight == 1
    meddle()
    slow.gate(0)
    worker.join(10)
    assert not worker.is_alive()
    assert slow.changed_inputs == 0
    return result[0]
