"""pkcs11_lowlevel.aio on the SoftHSM2 test token: the whole operations and
single methods as awaitables on a bounded pool of threads per provider,
what a cancelled await leaves in a session, and an event loop that keeps
serving while the token works."""
import asyncio
import ctypes
import hashlib
import os
import threading
import time

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from pkcs11_lowlevel import LowLevel as L, aio
from pkcs11_lowlevel.helpers import (PKCS11Error, SessionPool, caller_sized, check, loaded, mechanism, provider_id,
                                     random_bytes, session, template)

from support.processes import provider_library
from support.services import LIB_CLASSES, check_signature, lib_class, private_key, rsa_token_key, session_state


@pytest.fixture(params=LIB_CLASSES)
def service_lib(request, softhsm):
    lib = lib_class(request.param)()
    assert lib.Load(softhsm.path) == L.CKR_OK
    yield lib
    aio.shutdown(lib)
    lib.Unload()


@pytest.fixture
def pool(service_lib, softhsm, softhsm_slot):
    with SessionPool(service_lib, softhsm_slot, softhsm.user_pin, rw=True) as p:
        yield p


@pytest.mark.threads
def test_whole_operations_checked_independently(service_lib, pool, softhsm, softhsm_slot):
    lib = service_lib
    with rsa_token_key(lib, softhsm_slot, softhsm.user_pin) as (key_id, public_key):
        async def main():
            [key] = await aio.find_objects(lib, pool, {L.CKA_CLASS: L.CKO_PRIVATE_KEY, L.CKA_ID: key_id})
            [pub] = await aio.find_objects(lib, pool, {L.CKA_CLASS: L.CKO_PUBLIC_KEY, L.CKA_ID: key_id})
            data = [os.urandom(n) for n in range(1, 41)]
            signatures = await asyncio.gather(*(aio.sign(lib, pool, L.CKM_SHA256_RSA_PKCS, key, d) for d in data))
            for d, s in zip(data, signatures):
                check_signature(public_key, d, s)
            assert await aio.verify(lib, pool, L.CKM_SHA256_RSA_PKCS, pub, data[0], signatures[0])
            assert not await aio.verify(lib, pool, L.CKM_SHA256_RSA_PKCS, pub, data[1], signatures[0])
            digests = await asyncio.gather(*(aio.digest(lib, pool, L.CKM_SHA256, d) for d in data))
            assert digests == [hashlib.sha256(d).digest() for d in data]
            aes = await aio.generate_key(lib, pool, L.CKM_AES_KEY_GEN, {
                L.CKA_TOKEN: False, L.CKA_VALUE_LEN: 32, L.CKA_SENSITIVE: False, L.CKA_EXTRACTABLE: True,
                L.CKA_ENCRYPT: True, L.CKA_DECRYPT: True})
            value = (await aio.read_attributes(lib, pool, aes, [L.CKA_VALUE])).get_bytes(L.CKA_VALUE)
            gcm = L.CK_GCM_PARAMS()
            gcm.pIv = L.ckbytelist(b"\x01" * 12)
            gcm.ulIvLen = 12
            gcm.ulTagBits = 128
            sealed = await aio.encrypt(lib, pool, mechanism(L.CKM_AES_GCM, gcm), aes, b"secret")
            assert AESGCM(value).decrypt(b"\x01" * 12, sealed, None) == b"secret"
            assert await aio.decrypt(lib, pool, mechanism(L.CKM_AES_GCM, gcm), aes, sealed) == b"secret"
            assert len(await aio.random_bytes(lib, pool, 24)) == 24
            with pytest.raises(PKCS11Error, match="C_SignInit returned CKR_(KEY|OBJECT)_HANDLE_INVALID"):
                await aio.sign(lib, pool, L.CKM_SHA256_RSA_PKCS, L.CK_OBJECT_HANDLE(), b"x")
            # One method, awaited: its return code as it comes.
            info = L.CK_SESSION_INFO()
            assert await aio.call(lib.C_GetSessionInfo, pool, info) == L.CKR_OK
            assert info.state == L.CKS_RW_USER_FUNCTIONS
            # Awaits that continue one operation take one session of their
            # own: each job on a SessionPool may run on another thread, with
            # that thread's session. (The pool's login covers it.)
            assert isinstance(await aio.run(lib, lambda s: s, pool), L.CK_SESSION_HANDLE)
            with session(lib, softhsm_slot) as one:
                assert await aio.call(lib.C_SignInit, one, mechanism(L.CKM_SHA256_RSA_PKCS), key) == L.CKR_OK
                check_signature(public_key, b"abc", await aio.caller_sized(lib.C_Sign, one, b"abc"))

        asyncio.run(main())


def test_one_bounded_pool_per_provider(softhsm):
    with loaded(softhsm.path) as first:
        second = L.CPKCS11Lib()
        second.Duplicate(first)
        try:
            assert aio.executor(first, workers=2) is aio.executor(second)
            with pytest.raises(ValueError, match="already has 2 threads"):
                aio.executor(second, workers=3)
            busy, most = 0, 0
            guard = threading.Lock()
            pair = threading.Barrier(2)           # two jobs at once, or the barrier breaks

            def job():
                nonlocal busy, most
                with guard:
                    busy += 1
                    most = max(most, busy)
                pair.wait(30)
                with guard:
                    busy -= 1
                return threading.current_thread().name

            async def main():
                return await asyncio.gather(*(aio.run(first, job) for _ in range(10)))

            names = asyncio.run(main())
            assert most == 2 and len(set(names)) == 2
            assert all(n.startswith("pkcs11-%x" % provider_id(first)) for n in names)
            aio.shutdown(second)
            assert aio.executor(first, workers=3) is aio.executor(second, workers=3)
        finally:
            aio.shutdown(first)
        with pytest.raises(TypeError):
            asyncio.run(aio.call(len, b""))
        with pytest.raises(ValueError):
            aio.executor(first, workers=0)


@pytest.mark.threads
def test_cancelled_await(softhsm, softhsm_slot):
    """A job not started is dropped; a running job goes on to its end. A
    whole operation leaves the session free; a single method leaves it as
    the method does (here: a signing operation active)."""
    with loaded(softhsm.path) as lib, rsa_token_key(lib, softhsm_slot, softhsm.user_pin) as (key_id, public_key):
        aio.executor(lib, workers=1)
        with session(lib, softhsm_slot) as s, session(lib, softhsm_slot) as other:
            check("C_Login", lib.C_Login(s, L.CKU_USER, softhsm.user_pin.encode()))
            key = private_key(lib, s, key_id)
            started, gate, done = threading.Event(), threading.Event(), threading.Event()
            ran = []

            def whole(stage):
                started.set()
                gate.wait(30)
                check("C_SignInit", lib.C_SignInit(s, mechanism(L.CKM_SHA256_RSA_PKCS), key))
                ran.append(stage)
                signature = caller_sized(lib.C_Sign, s, b"data")
                done.set()
                return signature

            def single():
                started.set()
                gate.wait(30)
                ran.append("single")
                rv = lib.C_SignInit(s, mechanism(L.CKM_SHA256_RSA_PKCS), key)
                done.set()
                return rv

            async def cancel_running(job):
                started.clear(), gate.clear(), done.clear()
                running = asyncio.ensure_future(aio.run(lib, job, "running"))
                queued = asyncio.ensure_future(aio.run(lib, ran.append, "queued"))
                while not started.is_set():
                    await asyncio.sleep(0.001)
                running.cancel()
                queued.cancel()
                # The awaits end at once; the running job is still held.
                with pytest.raises(asyncio.CancelledError):
                    await running
                with pytest.raises(asyncio.CancelledError):
                    await queued
                assert not done.is_set()
                gate.set()
                assert done.wait(30)
                # The pool's one thread goes on with what comes next.
                assert await aio.run(lib, lambda: "next") == "next"

            asyncio.run(cancel_running(whole))
            assert ran == ["running"]
            # The operation ran to its end: the session has none active.
            assert lib.C_SignInit(s, mechanism(L.CKM_SHA256_RSA_PKCS), key) == L.CKR_OK
            out = L.ckbytelist(256)
            assert lib.C_Sign(s, b"data", out) == L.CKR_OK
            check_signature(public_key, b"data", bytes(out))

            ran.clear()
            asyncio.run(cancel_running(lambda stage: single()))
            assert ran == ["single"]
            # The method's operation is still active in the session.
            assert lib.C_SignInit(s, mechanism(L.CKM_SHA256_RSA_PKCS), key) == L.CKR_OPERATION_ACTIVE
            assert lib.C_Sign(s, b"data", out) == L.CKR_OK
            assert session_state(lib, other)[1] == L.CKS_RO_USER_FUNCTIONS
            lib.C_Logout(s)
        aio.shutdown(lib)


def loop_turns_during(lib, job, inside, enough=5, release=lambda: None):
    """Runs `job` through aio while a ticker task sleeps 1 ms at a time, and
    counts the ticker's turns that find `inside()` true (the job inside its
    provider calls); once it has counted `enough`, calls `release()`.
    Returns (turns, the job's result). A job that held the interpreter lock
    throughout would leave the ticker at most a turn at each end."""
    async def main():
        turns, ticking = 0, True

        async def ticker():
            nonlocal turns
            while ticking:
                await asyncio.sleep(0.001)
                if inside():
                    turns += 1
                    if turns == enough:
                        release()

        task = asyncio.ensure_future(ticker())
        try:
            result = await aio.run(lib, job)
        finally:
            ticking = False
            await task
        return turns, result

    return asyncio.run(main())


def rsa_keygen(lib, s, bits):
    pub, priv = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
    check("C_GenerateKeyPair", lib.C_GenerateKeyPair(
        s, mechanism(L.CKM_RSA_PKCS_KEY_PAIR_GEN), template({L.CKA_TOKEN: False, L.CKA_MODULUS_BITS: bits}),
        template({L.CKA_TOKEN: False, L.CKA_PRIVATE: False}), pub, priv))


@pytest.mark.threads
def test_loop_keeps_serving_during_a_slow_call(softhsm, softhsm_slot):
    """An RSA-3072 key generation on SoftHSM2 is one provider call of many
    milliseconds: with the lock released around it, the loop's other task
    keeps ticking while it runs. Counted, not timed: how long a key
    generation takes is up to the token (and the primes it draws), so one
    of up to ten shows the ticks."""
    lib = lib_class("ConcurrentCPKCS11Lib")()
    assert lib.Load(softhsm.path) == L.CKR_OK
    try:
        with session(lib, softhsm_slot) as s:
            inside = threading.Event()

            def keygen():
                inside.set()
                try:
                    rsa_keygen(lib, s, 3072)
                finally:
                    inside.clear()

            for _ in range(10):
                turns, _ = loop_turns_during(lib, keygen, inside.is_set)
                if turns >= 5:
                    break
            assert turns >= 5, turns
    finally:
        aio.shutdown(lib)
        lib.Unload()


@pytest.mark.threads
def test_loop_serves_between_calls_with_the_plain_class(softhsm, softhsm_slot):
    """The plain class holds the lock during each provider call, but not
    between them: a job of many short calls leaves the loop its turns (the
    job stops once the loop has had five; a job that kept the lock
    throughout would run into its 60 s bound with the loop still waiting)."""
    with loaded(softhsm.path) as lib, session(lib, softhsm_slot) as s:
        inside, enough = threading.Event(), threading.Event()

        def many():
            inside.set()
            try:
                deadline = time.monotonic() + 60
                while not enough.is_set() and time.monotonic() < deadline:
                    out = L.ckbytelist(32)
                    check("C_GenerateRandom", lib.C_GenerateRandom(s, out))
            finally:
                inside.clear()

        turns, _ = loop_turns_during(lib, many, inside.is_set, release=enough.set)
        aio.shutdown(lib)
        assert turns >= 5, turns


@pytest.fixture
def slow():
    """The slow test provider (tests/providers/slow_provider.c), steered
    through ctypes: a delay in every call, calls in flight counted."""
    path = provider_library("slow_provider")
    dll = ctypes.CDLL(path)
    dll.slow_reset.argtypes = [ctypes.c_ulong]
    dll.slow_gate.argtypes = [ctypes.c_long]
    dll.slow_max_in_flight.restype = ctypes.c_long
    lib = L.ConcurrentCPKCS11Lib()
    assert lib.Load(path) == L.CKR_OK
    dll.slow_reset(0)
    yield lib, dll
    aio.shutdown(lib)
    dll.slow_reset(0)
    lib.Unload()


@pytest.mark.threads
def test_pool_bounds_the_calls_in_flight(slow):
    """Ten 50 ms signatures on a pool of four threads: four at a time (the
    first calls wait until four are in), each job in its own session from
    the SessionPool."""
    lib, dll = slow
    aio.executor(lib, workers=4)
    with SessionPool(lib, 1, "pin") as pool:
        pool.session()
        dll.slow_reset(50_000)
        dll.slow_gate(4)

        async def main():
            return await asyncio.gather(*(aio.sign(lib, pool, L.CKM_SHA256_RSA_PKCS, L.CK_OBJECT_HANDLE(),
                                                   b"job %d" % n) for n in range(10)))

        signatures = asyncio.run(main())
        assert dll.slow_max_in_flight() == 4
        dll.slow_reset(0)
    for n, signature in enumerate(signatures):
        data = b"job %d" % n
        assert signature == bytes((i + len(data) + data[i % len(data)]) & 0xFF for i in range(32))


@pytest.mark.threads
def test_loop_keeps_serving_during_a_slow_call_on_the_slow_provider(slow):
    """The call is held (the gate waits for a second call that never
    comes) until the loop has ticked five times during it."""
    lib, dll = slow
    with session(lib, 1) as s:
        dll.slow_gate(2)
        turns, got = loop_turns_during(lib, lambda: random_bytes(lib, s, 16), lambda: dll.slow_in_flight() > 0,
                                       release=lambda: dll.slow_gate(0))
        dll.slow_reset(0)
    assert turns >= 5 and got == bytes((i ^ 0xA5) & 0xFF for i in range(16)), turns
