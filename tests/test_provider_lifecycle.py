"""Unload, C_Finalize, fork and interpreter exit while other threads are
inside provider calls: the slow test provider (it counts a C_Finalize that
arrives with calls inside, and a fork made with calls inside) and SoftHSM2.

Every case runs in a program of its own, since the faults it looks for
crash, abort or hang a process."""
import json
import os
import sys

import pytest

from support.processes import run_python

pytestmark = [pytest.mark.threads, pytest.mark.fresh_interpreter]

TIMEOUT = 300

COMMON = """
import json, os, sys, threading, time
from pkcs11_lowlevel import LowLevel as L
from support.processes import fork_child

def wait_for(predicate, what, limit=60):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.0005)
"""

# Threads call through one holder of the provider; the main thread unloads
# or finalises through another, once calls are inside. Each round prints
# nothing; the end prints the counts.
SLOW_HOLDERS = COMMON + """
from slow import Slow, open_session
slow = Slow()
how, end, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
codes = set()
finalized_in_flight = 0
for _ in range(rounds):
    main = L.ConcurrentCPKCS11Lib()
    assert main.Load(slow.path) == 0
    if how == "separate Load":
        other = L.ConcurrentCPKCS11Lib()
        assert other.Load(slow.path) == 0
    elif how == "duplicate":
        other = L.ConcurrentCPKCS11Lib()
        other.Duplicate(main)
    else:                                   # a second Load on the same object
        other = L.ConcurrentCPKCS11Lib()
        other.Duplicate(main)               # keeps the first Load's hold
        assert main.Load(slow.path) == 0
    sessions = [open_session(other) for _ in range(4)]
    slow.reset(delay_ms=1)

    def sign(n):
        while True:
            rv = other.C_Sign(sessions[n], b"data", L.ckbytelist(32))
            codes.add(rv)
            if rv != 0:
                return

    threads = [threading.Thread(target=sign, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    wait_for(lambda: slow.in_flight >= 2, "calls in flight")
    if end == "Unload":
        assert main.Unload() is True
    elif end == "plain Unload":
        assert L.CPKCS11Lib.Unload(main) is True
    else:
        assert main.C_Finalize() == 0
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    finalized_in_flight += slow.finalized_in_flight
    main.Unload()
    other.Unload()
print(json.dumps({"finalized_in_flight": finalized_in_flight, "codes": sorted(codes)}))
"""


@pytest.mark.parametrize("end", ["Unload", "plain Unload", "C_Finalize"])
@pytest.mark.parametrize("how", ["separate Load", "second Load", "duplicate"])
def test_unload_and_finalize_wait_for_the_calls_of_every_holder(slow, how, end):
    out = run_python("import sys; sys.argv[1:] = %r\n" % [how, end, "20"] + SLOW_HOLDERS, timeout=TIMEOUT)
    assert out.returncode == 0, out.stdout + out.stderr
    result = json.loads(out.stdout)
    assert result["finalized_in_flight"] == 0
    # The other holder's calls end with the provider's own answer once it
    # is finalised, or with the closed hold's.
    assert set(result["codes"]) <= {0, 0x190} and 0 in result["codes"]


# Two separate Loads of SoftHSM2: threads digest and draw random bytes
# through one while the other unloads; the survivor then initialises the
# provider again and the next round begins.
SOFTHSM_HOLDERS = COMMON + """
from pkcs11_lowlevel.helpers import mechanism
path, slot, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
codes = set()
other = L.ConcurrentCPKCS11Lib()
assert other.Load(path) == 0
for _ in range(rounds):
    main = L.ConcurrentCPKCS11Lib()
    assert main.Load(path) == 0
    sessions = []
    for _ in range(4):
        s = L.CK_SESSION_HANDLE()
        assert other.C_OpenSession(slot, L.CKF_SERIAL_SESSION, s) == 0
        sessions.append(s)
    inside = threading.Barrier(5)

    def work(n):
        s = sessions[n]
        inside.wait(60)
        while True:
            if n % 2:
                rv = other.C_GenerateRandom(s, L.ckbytelist(64))
            else:
                out = L.ckbytelist(32)
                rv = other.C_DigestInit(s, mechanism(L.CKM_SHA256)) or other.C_Digest(s, b"abc", out)
            codes.add(rv)
            if rv != 0:
                return

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    inside.wait(60)
    time.sleep(0.005)
    assert main.Unload() is True
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert other.C_Initialize() == 0
other.Unload()
print(json.dumps({"codes": sorted(codes)}))
"""


def test_unload_through_another_load_of_softhsm(softhsm, softhsm_slot):
    out = run_python("import sys; sys.argv[1:] = %r\n" % [softhsm.path, str(softhsm_slot), "30"] + SOFTHSM_HOLDERS)
    assert out.returncode == 0, out.stdout + out.stderr
    codes = set(json.loads(out.stdout)["codes"])
    assert 0 in codes and codes <= {0, 0x190}, codes


# Daemon threads inside concurrent calls when the interpreter exits, in
# fresh interpreters (as a program is run), with no leak check at exit under
# the sanitizers (every other check stays): CPython 3.11 to 3.13 end daemon
# threads that are in Python code with pthread_exit, and what their frames
# held is lost, a leak of the interpreter's own.
EXIT_WITH_DAEMONS = COMMON + """
from slow import Slow, open_session
slow = Slow()
unload = sys.argv[1] == "unload"
lib = L.ConcurrentCPKCS11Lib()
assert lib.Load(slow.path) == 0
sessions = [open_session(lib) for _ in range(4)]
slow.reset(delay_ms=1)

def sign(n):
    while True:
        lib.C_Sign(sessions[n], b"data", L.ckbytelist(32))

for n in range(4):
    threading.Thread(target=sign, args=(n,), daemon=True).start()
wait_for(lambda: slow.in_flight >= 2, "calls in flight")
if unload:
    lib.Unload()
    print("finalized with calls inside:", slow.finalized_in_flight)
print("exit", flush=True)
"""


def exit_env():
    """The sanitizers' options without the leak check at exit."""
    options = os.environ.get("ASAN_OPTIONS")
    return {"ASAN_OPTIONS": options + ":detect_leaks=0"} if options else {}


def test_exit_with_daemon_threads_inside_calls(slow):
    """50 exits: 0 aborts ("terminate called without an active exception")."""
    failed = []
    for n in range(50):
        mode = "unload" if n % 5 == 4 else "keep"
        out = run_python("import sys; sys.argv[1:] = [%r]\n" % mode + EXIT_WITH_DAEMONS, env=exit_env(),
                         timeout=TIMEOUT, fresh=True)
        if out.returncode != 0 or "terminate" in out.stderr or not out.stdout.endswith("exit\n"):
            failed.append((mode, out.returncode, out.stderr[-500:]))
        elif mode == "unload":
            assert "finalized with calls inside: 0" in out.stdout
    assert failed == []


EXIT_WITH_DAEMONS_SOFTHSM = COMMON + """
from pkcs11_lowlevel.helpers import mechanism
path, slot = sys.argv[1], int(sys.argv[2])
lib = L.ConcurrentCPKCS11Lib()
assert lib.Load(path) == 0
inside = threading.Barrier(5)
SHA256, DATA = mechanism(L.CKM_SHA256), bytes(4096)
sessions = [L.CK_SESSION_HANDLE() for _ in range(4)]

def digest(n):
    assert lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION, sessions[n]) == 0
    inside.wait(60)
    while True:
        lib.C_DigestInit(sessions[n], SHA256)
        lib.C_Digest(sessions[n], DATA, L.ckbytelist(32))

for n in range(4):
    threading.Thread(target=digest, args=(n,), daemon=True).start()
inside.wait(60)
print("exit", flush=True)
"""


def test_exit_with_daemon_threads_inside_softhsm_calls(softhsm, softhsm_slot):
    for _ in range(10):
        out = run_python("import sys; sys.argv[1:] = %r\n" % [softhsm.path, str(softhsm_slot)]
                         + EXIT_WITH_DAEMONS_SOFTHSM, env=exit_env(), timeout=TIMEOUT, fresh=True)
        assert out.returncode == 0 and out.stdout == "exit\n", (out.returncode, out.stderr[-2000:])


# Forks while threads sign: each child signs and verifies on its own and
# exits; the parent waits for it with a generous limit (a hung child is
# killed and counted), then checks that its threads still sign.
FORK_UNDER_SIGNERS = COMMON + """
import signal
def reap(pid, limit=60):
    deadline = time.monotonic() + limit
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.002)

def fork_rounds(forks, child, signed):
    outcomes = {}
    for _ in range(forks):
        outcome = reap(fork_child(child))
        outcomes[str(outcome)] = outcomes.get(str(outcome), 0) + 1
    before = signed()
    wait_for(lambda: signed() > before + 8, "the parent's threads signing after the forks")
    return outcomes
"""

FORK_SLOW = FORK_UNDER_SIGNERS + """
from slow import Slow, open_session, signature
slow = Slow()
lib = L.ConcurrentCPKCS11Lib()
assert lib.Load(slow.path) == 0
sessions = [open_session(lib) for _ in range(4)]
slow.reset(delay_ms=1)
count = [0] * 4
stop = threading.Event()

def sign(n):
    while not stop.is_set():
        out = L.ckbytelist(32)
        assert lib.C_Sign(sessions[n], b"data %d" % n, out) == 0
        assert bytes(out) == signature(b"data %d" % n)
        count[n] += 1

def watch():                                # a blocking wait does not hold a fork up
    lib.C_WaitForSlotEvent(0, 0)

threads = [threading.Thread(target=sign, args=(n,)) for n in range(4)] + [threading.Thread(target=watch)]
for t in threads:
    t.start()
wait_for(lambda: slow.in_flight >= 3, "calls in flight")

def child():
    if slow.forked_in_flight:
        return 3                            # a parent's call was inside at the fork
    session = open_session(lib)             # the provider initialised again in the child
    out = L.ckbytelist(32)
    if lib.C_Sign(session, b"child", out) != 0 or bytes(out) != signature(b"child"):
        return 4
    return 0 if lib.Unload() is True else 5

outcomes = fork_rounds(int(sys.argv[1]), child, lambda: sum(count))
stop.set()
assert lib.C_Finalize() == 0               # wakes the watcher
for t in threads:
    t.join(60)
lib.Unload()
print(json.dumps(outcomes))
"""


def test_fork_while_threads_sign_on_the_slow_provider(slow):
    out = run_python("import sys; sys.argv[1:] = ['100']\n" + FORK_SLOW, timeout=TIMEOUT)
    assert out.returncode == 0, out.stdout + out.stderr
    assert json.loads(out.stdout) == {"0": 100}


# A provider that forks inside a call (to start a helper program) while
# another thread's call is inside: the fork waits for neither.
FORK_INSIDE_A_CALL = COMMON + """
from slow import Slow, open_session, signature
slow = Slow()
lib = L.ConcurrentCPKCS11Lib()
assert lib.Load(slow.path) == 0
session = open_session(lib)
slow.reset(delay_ms=3000)
signer = threading.Thread(target=lambda: lib.C_Sign(session, b"data", L.ckbytelist(32)))
signer.start()
wait_for(lambda: slow.in_flight == 1, "the signature inside")
slow.dll.slow_fork_in_get_info(1)
assert lib.C_GetInfo(L.CK_INFO()) == 0
print(slow.in_flight_after_fork)            # the signature still inside, and this call
signer.join(60)
lib.Unload()
"""


def test_a_fork_made_inside_a_call_waits_for_no_call(slow):
    out = run_python(FORK_INSIDE_A_CALL, timeout=TIMEOUT)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.split() == ["2"]


FORK_SOFTHSM = FORK_UNDER_SIGNERS + """
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from pkcs11_lowlevel.helpers import find_objects, generate_key_pair, logged_in, mechanism, read_attributes, sign, verify
path, slot, pin, forks = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
MECH = L.CKM_SHA256_RSA_PKCS
lib = L.ConcurrentCPKCS11Lib()
assert lib.Load(path) == 0
with logged_in(lib, slot, pin) as keeper:
    public, private = generate_key_pair(
        lib, keeper, L.CKM_RSA_PKCS_KEY_PAIR_GEN,
        {L.CKA_MODULUS_BITS: 1024, L.CKA_PUBLIC_EXPONENT: b"\\x01\\x00\\x01", L.CKA_VERIFY: True},
        {L.CKA_SIGN: True, L.CKA_SENSITIVE: True})
    attrs = read_attributes(lib, keeper, public, [L.CKA_MODULUS, L.CKA_PUBLIC_EXPONENT])
    number = lambda v: v if isinstance(v, int) else int.from_bytes(v, "big")
    checker = rsa.RSAPublicNumbers(number(attrs[L.CKA_PUBLIC_EXPONENT]), number(attrs[L.CKA_MODULUS])).public_key()
    count = [0] * 4
    stop = threading.Event()

    def signer(n):
        s = L.CK_SESSION_HANDLE()
        assert lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION, s) == 0
        while not stop.is_set():
            data = b"parent %d %d" % (n, count[n])
            checker.verify(sign(lib, s, MECH, private, data), data, padding.PKCS1v15(), hashes.SHA256())
            count[n] += 1
        lib.C_CloseSession(s)

    threads = [threading.Thread(target=signer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    wait_for(lambda: all(count), "every thread signing")

    def child():
        s = L.CK_SESSION_HANDLE()
        rv = lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION, s)
        if rv:
            return 3
        data = b"child %d" % os.getpid()
        signature = sign(lib, s, MECH, private, data)
        checker.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())
        if not verify(lib, s, MECH, public, data, signature):
            return 4
        return 0

    outcomes = fork_rounds(forks, child, lambda: sum(count))
    stop.set()
    for t in threads:
        t.join(60)
lib.Unload()
print(json.dumps(outcomes))
"""


def test_fork_while_threads_sign_on_softhsm(softhsm, softhsm_slot):
    """100 forks while 4 threads sign: 0 hangs, every child signs and
    verifies (with cryptography too), the parent signs on."""
    args = [softhsm.path, str(softhsm_slot), softhsm.user_pin, "100"]
    out = run_python("import sys; sys.argv[1:] = %r\n" % args + FORK_SOFTHSM, timeout=TIMEOUT)
    assert out.returncode == 0, out.stdout + out.stderr
    assert json.loads(out.stdout) == {"0": 100}


FORK_POOL_SOFTHSM = COMMON + """
import multiprocessing
from pkcs11_lowlevel.helpers import mechanism
path, slot = sys.argv[1], int(sys.argv[2])
lib = L.ConcurrentCPKCS11Lib()
assert lib.Load(path) == 0
stop = threading.Event()
count = [0] * 4

def digest(n):
    s = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION, s) == 0
    while not stop.is_set():
        out = L.ckbytelist(32)
        assert lib.C_DigestInit(s, mechanism(L.CKM_SHA256)) == 0 and lib.C_Digest(s, b"abc", out) == 0
        count[n] += 1

def in_worker(_):
    s = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION, s) == 0
    out = L.ckbytelist(32)
    assert lib.C_DigestInit(s, mechanism(L.CKM_SHA256)) == 0 and lib.C_Digest(s, b"abc", out) == 0
    return bytes(out).hex()[:8]

threads = [threading.Thread(target=digest, args=(n,)) for n in range(4)]
for t in threads:
    t.start()
wait_for(lambda: all(count), "every thread digesting")
results = set()
for _ in range(5):
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results |= set(pool.map_async(in_worker, range(8)).get(60))
before = sum(count)
wait_for(lambda: sum(count) > before, "the threads digesting after the pools")
stop.set()
for t in threads:
    t.join(60)
lib.Unload()
print(sorted(results))
"""


@pytest.mark.skipif(sys.platform != "linux", reason="the fork start method")
def test_multiprocessing_fork_pools_while_threads_digest_on_softhsm(softhsm, softhsm_slot):
    out = run_python("import sys; sys.argv[1:] = %r\n" % [softhsm.path, str(softhsm_slot)] + FORK_POOL_SOFTHSM,
                     timeout=TIMEOUT)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip() == "['ba7816bf']"
