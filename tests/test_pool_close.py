"""Closing a SessionPool while threads and aio jobs still use its sessions:
close() waits for the sessions held in use (`in_use()`, every aio job),
closes the rest, and leaves the login only when the last use has ended;
jobs that start afterwards, or that aio.shutdown dropped, raise a clear
RuntimeError; a refused job leaks nothing. The cases that crashed the
process before run in programs of their own."""
import asyncio
import json
import os
import threading

import pytest

from pkcs11_lowlevel import LowLevel as L, aio
from pkcs11_lowlevel.helpers import SessionPool, loaded, session, sign

from slow import signature
from support.processes import run_python
from support.services import LIB_CLASSES, check_signature, lib_class, private_key, rsa_token_key, session_state

LOGGED_IN = (L.CKS_RO_USER_FUNCTIONS, L.CKS_RW_USER_FUNCTIONS)
PUBLIC = (L.CKS_RO_PUBLIC_SESSION, L.CKS_RW_PUBLIC_SESSION)
CLOSED = "the session pool is closed"
DROPPED = "the provider's job pool was shut down before the job started"

# What each program shares: the arguments, a token key, and after every
# round the check that the pool's sessions are closed and its login gone
# (the pool is the only login holder).
PROGRAM_START = """
import asyncio, collections, json, sys, threading, time
from pkcs11_lowlevel import LowLevel as L, aio
from pkcs11_lowlevel.helpers import SessionPool, loaded, session, sign
from support.services import check_signature, private_key, rsa_token_key, session_state

path, slot, pin, concurrent, how = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "True", sys.argv[5]
outcomes, left_open, states, signed = collections.Counter(), [], [], []

def after_round(lib, handles):
    for number in handles:
        h = L.CK_SESSION_HANDLE()
        h.assign(number)
        if session_state(lib, h)[0] != L.CKR_SESSION_HANDLE_INVALID:
            left_open.append(number)
    with session(lib, slot) as s:
        states.append(session_state(lib, s)[1])
"""

PROGRAM_END = """
for data, value in signed:
    check_signature(public_key, data, value)
print(json.dumps({"outcomes": outcomes, "left_open": left_open, "states": states, "signed": len(signed)}))
"""

THREADS_SIGNING = PROGRAM_START + """
with loaded(path, concurrent=concurrent) as lib, rsa_token_key(lib, slot, pin) as (key_id, public_key):
    for r in range(10):
        pool = SessionPool(lib, slot, pin)
        with pool.in_use() as s:
            key = private_key(lib, s, key_id)
        done, handles = [0] * 4, set()

        def work(n):
            try:
                while True:
                    with pool.in_use() as s:
                        handles.add(s.value())
                        data = b"%d/%d/%d" % (r, n, done[n])
                        signed.append((data, sign(lib, s, L.CKM_SHA256_RSA_PKCS, key, data)))
                    done[n] += 1
            except Exception as e:
                outcomes[str(e) if isinstance(e, RuntimeError) else repr(e)] += 1

        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        while min(done) < 3 and all(t.is_alive() for t in threads):
            time.sleep(0.001)
        pool.close()
        for t in threads:
            t.join(60)
        after_round(lib, handles)
""" + PROGRAM_END

AIO_JOBS = PROGRAM_START + """
with loaded(path, concurrent=concurrent) as lib, rsa_token_key(lib, slot, pin) as (key_id, public_key):
    for r in range(10):
        pool = SessionPool(lib, slot, pin)
        aio.executor(lib, workers=4)
        key = private_key(lib, pool.session(), key_id)   # this thread's session, not in use when the pool closes
        handles = set()

        def job(s, data):
            handles.add(s.value())
            return sign(lib, s, L.CKM_SHA256_RSA_PKCS, key, data)

        async def one(data):
            try:
                signed.append((data, await aio.run(lib, job, pool, data)))
                outcomes["signed"] += 1
            except Exception as e:
                outcomes[str(e) if isinstance(e, RuntimeError) else repr(e)] += 1

        async def main():
            enough = outcomes["signed"] + 8
            jobs = [asyncio.ensure_future(one(b"%d/%d" % (r, n))) for n in range(200)]
            while outcomes["signed"] < enough:
                await asyncio.sleep(0.001)
            if how == "shutdown":
                aio.shutdown(lib, wait=False)
            pool.close()
            await asyncio.gather(*jobs)

        asyncio.run(main())
        aio.shutdown(lib)
        after_round(lib, handles)
""" + PROGRAM_END


@pytest.mark.threads
@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("program, how", [(THREADS_SIGNING, "close"), (AIO_JOBS, "close"), (AIO_JOBS, "shutdown")],
                         ids=["threads", "aio", "aio-shutdown-nowait"])
@pytest.mark.parametrize("lib_name", LIB_CLASSES)
def test_close_under_running_signers(softhsm, softhsm_slot, lib_name, program, how):
    """Ten rounds of: signers busy in a pool's sessions on SoftHSM2, then
    the pool closed under them (after aio.shutdown(wait=False) in one
    case). No signer meets a closed session or a logged-out token (this
    crashed the process), every signature verifies, those that come later
    are refused with a clear error, and afterwards none of the pool's
    sessions is open and the token is logged out."""
    lib_class(lib_name)
    argv = [softhsm.path, str(softhsm_slot), softhsm.user_pin, str(lib_name == "ConcurrentCPKCS11Lib"), how]
    out = run_python("import sys; sys.argv[1:] = %r\n" % argv + program)
    assert out.returncode == 0, out.stdout + out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    outcomes = result.pop("outcomes")
    refusals = {CLOSED, DROPPED} if how == "shutdown" else {CLOSED}
    assert set(outcomes) - {"signed"} <= refusals, outcomes
    assert result["left_open"] == [] and set(result["states"]) <= set(PUBLIC), result
    # Each round closes the pool only once every thread signed 3 times, or
    # once 8 aio jobs signed.
    assert result["signed"] >= 10 * (4 * 3 if program is THREADS_SIGNING else 8)


@pytest.fixture
def slow_lib(slow):
    lib = L.ConcurrentCPKCS11Lib()
    assert lib.Load(slow.path) == L.CKR_OK
    yield lib
    aio.shutdown(lib)
    slow.reset()
    lib.Unload()


@pytest.mark.threads
@pytest.mark.parametrize("first", ["close", "shutdown"])
def test_close_waits_for_the_running_job_and_refuses_the_queued(slow, slow_lib, first):
    """One pool thread inside a slow C_Sign, more jobs queued behind it;
    close() (after aio.shutdown(wait=False) in one case) returns only when
    the provider is out of the running job's calls. The jobs that ran
    signed; the others were refused without running."""
    lib = slow_lib
    aio.executor(lib, workers=1)
    with SessionPool(lib, 1, "pin") as pool:
        async def main():
            await aio.run(lib, lambda s: None, pool)   # the pool thread's session, opened and logged in
            slow.reset(delay_ms=200)
            jobs = [asyncio.ensure_future(aio.sign(lib, pool, L.CKM_SHA256_RSA_PKCS, L.CK_OBJECT_HANDLE(),
                                                   b"job %d" % n)) for n in range(4)]
            while slow.in_flight == 0:
                await asyncio.sleep(0.001)
            if first == "shutdown":
                aio.shutdown(lib, wait=False)
            pool.close()
            in_flight = slow.in_flight
            return in_flight, await asyncio.gather(*jobs, return_exceptions=True)

        in_flight, results = asyncio.run(main())
    assert in_flight == 0
    ran = [r for r in results if isinstance(r, bytes)]
    assert ran and results[:len(ran)] == [signature(b"job %d" % n) for n in range(len(ran))]
    refused = results[len(ran):]
    assert refused and all(type(e) is RuntimeError for e in refused), refused
    # A job shutdown dropped never started; one that started after the close
    # met the closed pool.
    assert {str(e) for e in refused} <= {CLOSED, DROPPED if first == "shutdown" else CLOSED}
    if first == "shutdown":
        assert DROPPED in {str(e) for e in refused}


@pytest.mark.threads
def test_a_session_in_use_outlasts_a_close_that_timed_out(softhsm, softhsm_slot):
    """A thread holds its pool session in use across a close() that gives up
    waiting: close raises TimeoutError, the session stays open and logged
    in for the thread to finish its work, and closes (logging out, as the
    pool was the last holder) when the thread's block ends."""
    with loaded(softhsm.path) as lib, rsa_token_key(lib, softhsm_slot, softhsm.user_pin) as (key_id, public_key):
        pool = SessionPool(lib, softhsm_slot, softhsm.user_pin)
        inside, go = threading.Event(), threading.Event()
        seen = {}

        def worker():
            with pool.in_use() as s:
                seen["handle"] = s.value()
                inside.set()
                assert go.wait(60)
                seen["state"] = session_state(lib, s)
                seen["signature"] = sign(lib, s, L.CKM_SHA256_RSA_PKCS, private_key(lib, s, key_id), b"late")

        thread = threading.Thread(target=worker)
        thread.start()
        assert inside.wait(60)
        idle = pool.session()          # this thread's session: no use holds it
        with pytest.raises(TimeoutError, match="1 session of the pool still in use"):
            pool.close(timeout=0.01)
        assert session_state(lib, idle)[0] == L.CKR_SESSION_HANDLE_INVALID
        with pytest.raises(RuntimeError, match=CLOSED):
            pool.session()
        with pytest.raises(RuntimeError, match=CLOSED):
            with pool.in_use():
                pass
        go.set()
        thread.join(60)
        assert seen["state"][1] in LOGGED_IN
        check_signature(public_key, b"late", seen["signature"])
        held = L.CK_SESSION_HANDLE()
        held.assign(seen["handle"])
        assert session_state(lib, held)[0] == L.CKR_SESSION_HANDLE_INVALID
        pool.close(timeout=0)          # nothing left to wait for
        with session(lib, softhsm_slot) as s:
            assert session_state(lib, s)[1] in PUBLIC


def test_own_block_and_renew_inside_a_block(softhsm, softhsm_slot):
    """close() from inside the calling thread's own blocks does not wait for
    them; renew() inside a block keeps the old session open until the block
    ends. Each session closes with its last block, the last one logging
    out."""
    with loaded(softhsm.path) as lib:
        pool = SessionPool(lib, softhsm_slot, softhsm.user_pin)
        with pool.in_use() as outer:
            with pool.in_use() as inner:
                assert inner is outer
                renewed = pool.renew()
            assert session_state(lib, outer)[1] in LOGGED_IN
            with pool.in_use() as s:
                assert s is renewed
                pool.close(timeout=0)
                assert session_state(lib, outer)[1] in LOGGED_IN and session_state(lib, s)[1] in LOGGED_IN
            assert session_state(lib, renewed)[0] == L.CKR_SESSION_HANDLE_INVALID
            assert session_state(lib, outer)[1] in LOGGED_IN
        assert session_state(lib, outer)[0] == L.CKR_SESSION_HANDLE_INVALID
        with session(lib, softhsm_slot) as s:
            assert session_state(lib, s)[1] in PUBLIC


FORK_WHILE_IN_USE = """
import os, sys, threading
from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import SessionPool
from support.processes import fork_child

lib = L.ConcurrentCPKCS11Lib()
assert lib.Load(sys.argv[1]) == L.CKR_OK
pool = SessionPool(lib, 1, "pin")
inside, go = threading.Event(), threading.Event()

def worker():
    with pool.in_use():
        inside.set()
        go.wait(60)

thread = threading.Thread(target=worker)
thread.start()
inside.wait(60)
pid = fork_child(lambda: pool.close(timeout=10))     # the worker is not in the child: nothing to wait for
_, status = os.waitpid(pid, 0)
go.set()
thread.join(60)
pool.close(timeout=10)
lib.Unload()
print(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.threads
@pytest.mark.fresh_interpreter
def test_a_forked_child_does_not_wait_for_the_parents_threads(slow):
    out = run_python("import sys; sys.argv[1:] = [%r]\n" % slow.path + FORK_WHILE_IN_USE)
    assert out.returncode == 0 and out.stdout.strip() == "0", out.stdout + out.stderr


REFUSED_JOBS = """
import asyncio, gc, sys
from pkcs11_lowlevel import LowLevel as L, aio
from pkcs11_lowlevel.helpers import SessionPool

lib = L.ConcurrentCPKCS11Lib()
assert lib.Load(sys.argv[1]) == L.CKR_OK
aio.executor(lib, workers=1)   # a pool that cannot grow meanwhile
pool = SessionPool(lib, 1)
pool.close()

async def refused(count):
    messages = set()
    for _ in range(count):
        for job in (aio.random_bytes(lib, pool, 8), aio.run(lib, lambda s, n: None, pool, n=pool)):
            try:
                await job
            except RuntimeError as e:
                messages.add(str(e))
    return messages

asyncio.run(refused(1000))     # the loop's and the pool's first allocations, and their high-water marks
gc.collect()
before = sys.getallocatedblocks()
messages = asyncio.run(refused(3000))
gc.collect()
print(sys.getallocatedblocks() - before, sorted(messages))
aio.shutdown(lib)
lib.Unload()
"""


@pytest.mark.threads
def test_refused_jobs_leak_nothing(slow):
    """Jobs refused because their pool is closed leave nothing behind (on
    CPython 3.11 each one lost a dict). Counted in the interpreter's own
    allocator, in a program of its own: the sanitizer pass runs with the
    system allocator, whose blocks the interpreter does not count (and which
    LeakSanitizer then cannot see into)."""
    env = {}
    if os.environ.get("PYTHONMALLOC"):
        env = {"PYTHONMALLOC": "pymalloc", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
    out = run_python("import sys; sys.argv[1:] = [%r]\n" % slow.path + REFUSED_JOBS, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    grown, messages = out.stdout.split(" ", 1)
    assert messages.strip() == repr([CLOSED])
    # A block lost per job would be 6000: what the allocator keeps of the
    # loop's and the pool's own state varies by a hundred or so under load.
    assert int(grown) < 1000, grown
