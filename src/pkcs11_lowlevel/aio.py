"""asyncio forms of the helpers: each awaitable runs one whole job (an
operation from its Init to its last call, or one method) on a bounded pool
of threads kept per provider, so that the event loop goes on serving while
the token works.

The loop is free during a provider call when the library object releases
the interpreter lock around its calls (`LowLevel.ConcurrentCPKCS11Lib`);
with a plain `CPKCS11Lib` the jobs still run in the pool's threads, in
order and correctly, but each provider call holds the interpreter lock, and
so the loop, while it runs.

Where a job takes a session, a `helpers.SessionPool` may stand in for it:
the job then uses the session of the pool thread it runs on (one session per
thread, reused), so that no two jobs ever share a session, and holds it in
use for the whole job (`SessionPool.in_use`): the pool's `close()` waits for
running jobs before it closes their sessions or logs out, and a job that
starts after the pool closed raises RuntimeError "the session pool is
closed" without running.

Cancelling an await never cuts a job short. A job still waiting for a thread
is dropped and never runs (as are the jobs that `shutdown` drops: their
awaits raise RuntimeError); a job already running goes on to its end in its
thread, and its result is thrown away. The session is then left as the job
left it: after a whole operation (`sign`, `decrypt`, ...) it has no
operation active (where the helper raised `helpers.OperationActiveError`,
the job renewed its pool thread's session, so the next job there gets a
new one); after a single method (`call`) it is in whatever state
that method leaves (after `C_SignInit`, a signing operation is active).
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import functools
import weakref
from collections.abc import Callable
from typing import Any, TypeVar

from . import LowLevel as L
from . import helpers as H

__all__ = ["DEFAULT_WORKERS", "executor", "shutdown", "run", "call", "sign", "verify", "encrypt", "decrypt",
           "digest", "generate_key", "generate_key_pair", "read_attributes", "find_objects", "random_bytes",
           "caller_sized", "provider_sized", "encrypt_message", "decrypt_message", "sign_message", "verify_message",
           "cancel"]

DEFAULT_WORKERS = 4   # threads per provider unless executor() was told otherwise

T = TypeVar("T")

# provider: (pool, threads); a forked child has none of the parent's pool threads
_pools: H._PerProcess[int, tuple[concurrent.futures.ThreadPoolExecutor, int]] = H._PerProcess()
# pools that shutdown() ended: a job of theirs that was dropped unstarted raises RuntimeError
_shut_down: weakref.WeakSet[concurrent.futures.ThreadPoolExecutor] = weakref.WeakSet()


def executor(lib: L.CPKCS11Lib, workers: int | None = None) -> concurrent.futures.ThreadPoolExecutor:
    """The provider's pool of threads (shared by every library object that
    holds the same provider), made on first use with `workers` threads
    (DEFAULT_WORKERS when None). Asking again with another number raises
    ValueError: shut the pool down first."""
    if workers is not None and workers < 1:
        raise ValueError("a pool needs at least one thread")
    key = H.provider_id(lib)
    with _pools.lock:
        if key not in _pools.items:
            size = workers or DEFAULT_WORKERS
            _pools.items[key] = concurrent.futures.ThreadPoolExecutor(size, thread_name_prefix="pkcs11-%x" % key), size
        pool, size = _pools.items[key]
        if workers is not None and workers != size:
            raise ValueError("the provider's pool already has %d threads" % size)
        return pool


def shutdown(lib: L.CPKCS11Lib, wait: bool = True) -> None:
    """Ends the provider's pool: jobs not started are dropped (their awaits
    raise RuntimeError), running ones finish (waited for unless wait=False;
    a running job keeps the session it took from a SessionPool until it
    ends, whatever else closes the pool). Call it before unloading the
    provider; the next awaitable makes a new pool."""
    with _pools.lock:
        entry = _pools.items.pop(H.provider_id(lib), None)
    if entry is not None:
        _shut_down.add(entry[0])
        entry[0].shutdown(wait=wait, cancel_futures=True)


def _job(function: Callable[..., T], args: tuple[Any, ...], kwargs: dict[str, Any]) -> T:
    """Calls `function` with each SessionPool among the arguments replaced
    by the thread's session, held in use until the call returns; where it
    raises OperationActiveError for that session, the pool renews it."""
    pools: list[H.SessionPool] = []
    with contextlib.ExitStack() as held:
        def session(value: Any) -> Any:
            if not isinstance(value, H.SessionPool):
                return value
            handle = held.enter_context(value.in_use())
            pools.append(value)
            return handle
        # The arguments are made before the call, not by a generator inside
        # it: on 3.11 a generator that raises there (a closed pool) leaks the
        # call's keyword dict.
        positional = [session(a) for a in args]
        keywords = {k: session(v) for k, v in kwargs.items()}
        try:
            return function(*positional, **keywords)
        except H.OperationActiveError as e:
            # The thread's session still has the failed operation: the next
            # job on this thread gets a new one (the old one closes when
            # this job's use of it ends).
            for pool in pools:
                with contextlib.suppress(Exception):    # (a pool closed meanwhile)
                    if pool.session().value() == e.session:
                        pool.renew()
            raise


async def run(lib: L.CPKCS11Lib, function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
    """Runs `function(*args, **kwargs)` as one job on the provider's pool and
    returns its result (or raises its exception). A `SessionPool` among the
    arguments is replaced by the pool thread's session, held in use for the
    job. A job that `shutdown` dropped before it started raises
    RuntimeError."""
    pool = executor(lib)
    future = pool.submit(_job, function, args, kwargs)
    try:
        return await asyncio.wrap_future(future)
    except asyncio.CancelledError:
        task = asyncio.current_task()
        if future.cancelled() and task is not None and not task.cancelling() and pool in _shut_down:
            raise RuntimeError("the provider's job pool was shut down before the job started") from None
        raise



async def call(method: Callable[..., T], *args: Any) -> T:
    """Awaits one method of a library object, for example
    `await aio.call(lib.C_GenerateKeyPair, session, ...)`: its return code,
    as the method returns it."""
    lib = getattr(method, "__self__", None)
    if not isinstance(lib, L.CPKCS11Lib):
        raise TypeError("call() takes a method of a CPKCS11Lib, such as lib.C_Sign")
    return await run(lib, method, *args)


def _whole(helper: Callable[..., T]) -> Callable[..., Any]:
    @functools.wraps(helper)
    async def awaitable(lib: L.CPKCS11Lib, *args: Any, **kwargs: Any) -> T:
        return await run(lib, helper, lib, *args, **kwargs)
    awaitable.__doc__ = "Awaitable `helpers.%s`, one job on the provider's pool: %s" % (
        helper.__name__, helper.__doc__ or "")
    return awaitable


# Each: (lib, session or SessionPool, the helper's other arguments).
sign = _whole(H.sign)
verify = _whole(H.verify)
encrypt = _whole(H.encrypt)
decrypt = _whole(H.decrypt)
digest = _whole(H.digest)
generate_key = _whole(H.generate_key)
generate_key_pair = _whole(H.generate_key_pair)
read_attributes = _whole(H.read_attributes)
find_objects = _whole(H.find_objects)
random_bytes = _whole(H.random_bytes)
# The message helpers (PKCS#11 3.0), their keyword arguments as the helpers take them.
encrypt_message = _whole(H.encrypt_message)
decrypt_message = _whole(H.decrypt_message)
sign_message = _whole(H.sign_message)
verify_message = _whole(H.verify_message)
cancel = _whole(H.cancel)


async def caller_sized(method: Callable[..., int], *args: Any) -> bytes:
    """Awaitable `helpers.caller_sized` (both calls in one job)."""
    lib = getattr(method, "__self__", None)
    if not isinstance(lib, L.CPKCS11Lib):
        raise TypeError("caller_sized() takes a method of a CPKCS11Lib, such as lib.C_Sign")
    return await run(lib, H.caller_sized, method, *args)


async def provider_sized(method: Callable[..., int], *args: Any) -> bytes:
    """Awaitable `helpers.provider_sized`."""
    lib = getattr(method, "__self__", None)
    if not isinstance(lib, L.CPKCS11Lib):
        raise TypeError("provider_sized() takes a method of a CPKCS11Lib, such as lib.C_EncryptUpdate")
    return await run(lib, H.provider_sized, method, *args)
