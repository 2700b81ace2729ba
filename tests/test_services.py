"""The helpers a service uses from several threads, on the SoftHSM2 test
token: logins counted per provider and token (the last holder logs out),
the session pool, and the loader's reason in LoadError without touching
file descriptor 1."""
import os
import threading

import pytest

from pkcs11_lowlevel import LowLevel as L, _LowLevel
from pkcs11_lowlevel.helpers import (LoadError, OperationActiveError, PKCS11Error, SessionPool, loaded, logged_in,
                                     provider_id, session, sign)

from support.processes import provider_library, run_python
from support.services import (LIB_CLASSES, check_signature, lib_class, private_key, rsa_token_key,
                              session_state)
from support.threads import in_threads

LOGGED_IN = (L.CKS_RO_USER_FUNCTIONS, L.CKS_RW_USER_FUNCTIONS)
PUBLIC = (L.CKS_RO_PUBLIC_SESSION, L.CKS_RW_PUBLIC_SESSION)


@pytest.fixture(params=LIB_CLASSES)
def service_lib(request, softhsm):
    lib = lib_class(request.param)()
    assert lib.Load(softhsm.path) == L.CKR_OK
    yield lib
    lib.Unload()


@pytest.mark.threads
def test_logged_in_from_threads_keeps_the_login_until_the_last_leaves(service_lib, softhsm, softhsm_slot):
    """4 threads x 200 signatures, each thread in its own logged_in blocks,
    leaving and entering again every 50 signatures: a thread that leaves
    never logs the others out, and the last one to leave does."""
    lib, pin = service_lib, softhsm.user_pin
    with rsa_token_key(lib, softhsm_slot, pin) as (key_id, public_key):
        signatures = {}

        def work(n):
            for batch in range(4):
                with logged_in(lib, softhsm_slot, pin) as s:
                    key = private_key(lib, s, key_id)
                    for i in range(50):
                        data = b"thread %d signature %d" % (n, batch * 50 + i)
                        signatures[data] = sign(lib, s, L.CKM_SHA256_RSA_PKCS, key, data)

        in_threads(4, work)
        assert len(signatures) == 800
        for data, signature in signatures.items():
            check_signature(public_key, data, signature)
        with session(lib, softhsm_slot) as s:
            assert session_state(lib, s) == (L.CKR_OK, L.CKS_RO_PUBLIC_SESSION)


def test_nested_holders_and_a_login_that_was_there_before(softhsm, softhsm_slot):
    with loaded(softhsm.path) as lib:
        with logged_in(lib, softhsm_slot, softhsm.user_pin) as outer:
            with logged_in(lib, softhsm_slot, softhsm.user_pin) as inner:
                assert session_state(lib, inner)[1] in LOGGED_IN
            assert session_state(lib, outer)[1] in LOGGED_IN
        with session(lib, softhsm_slot) as s:
            assert session_state(lib, s)[1] in PUBLIC
            # Logged in by the program itself: the helper's holders join that
            # login and leave it as they found it.
            assert lib.C_Login(s, L.CKU_USER, softhsm.user_pin.encode()) == L.CKR_OK
            with logged_in(lib, softhsm_slot, softhsm.user_pin) as inner:
                assert session_state(lib, inner)[1] in LOGGED_IN
            assert session_state(lib, s)[1] in LOGGED_IN
            assert lib.C_Logout(s) == L.CKR_OK


@pytest.mark.parametrize("how", ["loaded again", "duplicate"])
def test_one_count_for_every_object_of_the_same_provider(softhsm, softhsm_slot, how):
    with loaded(softhsm.path) as first:
        second = L.CPKCS11Lib()
        if how == "duplicate":
            second.Duplicate(first)
        else:
            # Initialised already, by `first`: the provider says so.
            assert second.Load(softhsm.path) in (L.CKR_OK, L.CKR_CRYPTOKI_ALREADY_INITIALIZED)
        try:
            assert provider_id(second) == provider_id(first) != 0
            with logged_in(first, softhsm_slot, softhsm.user_pin) as outer:
                with logged_in(second, softhsm_slot, softhsm.user_pin):
                    pass
                assert session_state(first, outer)[1] in LOGGED_IN
        finally:
            second.Unload()


def test_provider_id_of_objects_without_a_provider():
    lib = L.CPKCS11Lib()
    assert provider_id(lib) == 0
    with pytest.raises(TypeError):
        provider_id(object())
    _LowLevel.delete_CPKCS11Lib(lib)
    with pytest.raises(TypeError, match="in method 'CPKCS11Lib_provider', argument 1"):
        provider_id(lib)


def test_wrong_pin_leaves_no_holder(softhsm, softhsm_slot):
    with loaded(softhsm.path) as lib:
        with pytest.raises(PKCS11Error) as e:
            with logged_in(lib, softhsm_slot, "not the pin"):
                pass
        assert e.value.name == "CKR_PIN_INCORRECT" and "not the pin" not in str(e.value)
        with logged_in(lib, softhsm_slot, softhsm.user_pin):
            pass
        with session(lib, softhsm_slot) as s:
            assert session_state(lib, s)[1] in PUBLIC


@pytest.mark.threads
def test_session_pool_one_session_per_thread(service_lib, softhsm, softhsm_slot):
    lib = service_lib
    with rsa_token_key(lib, softhsm_slot, softhsm.user_pin) as (key_id, public_key):
        pool = SessionPool(lib, softhsm_slot, softhsm.user_pin)
        seen, signed = {}, {}
        together = threading.Barrier(4)   # all four alive at once

        def work(n):
            together.wait(60)
            s = pool.session()
            assert pool.session() is s
            assert session_state(lib, s)[1] in LOGGED_IN
            key = private_key(lib, s, key_id)
            for i in range(20):
                data = b"%d/%d" % (n, i)
                signed[data] = sign(lib, s, L.CKM_SHA256_RSA_PKCS, key, data)
            seen[n] = s.value()
            together.wait(60)

        with pool:
            in_threads(4, work)
            assert len(set(seen.values())) == 4
            # The threads have ended: their sessions go to the next threads,
            # no new one is opened.
            in_threads(4, work)
            assert len(set(seen.values())) == 4
            for data, signature in signed.items():
                check_signature(public_key, data, signature)
            main = pool.session()
            renewed = pool.renew()
            assert renewed.value() != main.value() and pool.session() is renewed
            assert session_state(lib, main)[0] == L.CKR_SESSION_HANDLE_INVALID
            assert session_state(lib, renewed)[1] in LOGGED_IN
            handles = set(seen.values()) | {renewed.value()}
        # Closed: every session, and the pool's login with the last of them.
        for number in handles:
            closed = L.CK_SESSION_HANDLE()
            closed.assign(number)
            assert session_state(lib, closed)[0] == L.CKR_SESSION_HANDLE_INVALID
        with pytest.raises(RuntimeError, match="closed"):
            pool.session()
        with session(lib, softhsm_slot) as s:
            assert session_state(lib, s)[1] in PUBLIC


def test_session_pool_without_pin_and_beside_logged_in(softhsm, softhsm_slot):
    with loaded(softhsm.path) as lib:
        with SessionPool(lib, softhsm_slot, rw=True) as public:
            assert session_state(lib, public.session()) == (L.CKR_OK, L.CKS_RW_PUBLIC_SESSION)
            with SessionPool(lib, softhsm_slot, softhsm.user_pin) as pool:
                with logged_in(lib, softhsm_slot, softhsm.user_pin):
                    pass
                assert session_state(lib, pool.session())[1] in LOGGED_IN
            # The pool was the last holder.
            assert session_state(lib, public.session()) == (L.CKR_OK, L.CKS_RW_PUBLIC_SESSION)


LOAD_AND_PRINT = """
import sys, threading
from pkcs11_lowlevel.helpers import LoadError, loaded
path = sys.argv[1] if len(sys.argv) > 1 else %r
stop = threading.Event()
printed = 0
def chatter():
    global printed
    while not stop.is_set():
        print("chatter", flush=True)
        printed += 1
        stop.wait(0.001)
t = threading.Thread(target=chatter)
t.start()
try:
    for _ in range(50):
        try:
            with loaded(path):
                pass
        except LoadError as e:
            reason = e.reason
finally:
    stop.set()
    t.join()
print("printed:", printed)
print("reason:", reason, flush=True)
"""


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("library, code, text", [
    ("/nonexistent/provider.so", -1, "/nonexistent/provider.so: cannot open shared object file: "
                                     "No such file or directory"),
    ("no_function_list", -4, "undefined symbol: C_GetFunctionList"),
])
def test_load_error_reason_without_redirecting_standard_output(library, code, text):
    """Another thread prints all along: nothing it writes is lost, the core
    prints its line on file descriptor 1 as ever, and LoadError has the
    loader's text."""
    path = library if library.startswith("/") else provider_library(library)
    out = run_python(LOAD_AND_PRINT % path)
    assert out.returncode == 0, out.stderr
    *rest, printed, reason = out.stdout.splitlines()
    assert reason.startswith("reason: ") and text in reason
    # The two writers' lines may interleave, but every byte arrives.
    rest = "\n".join(rest)
    operation = "LoadLibrary()" if code == -1 else "GetProcAddress()"
    assert rest.count("%s failed with error " % operation) == rest.count(text) == 50
    assert rest.count("chatter") == int(printed.split()[1]) > 0


def test_load_error_fields():
    with pytest.raises(LoadError) as e:
        with loaded(os.path.join(os.sep, "nonexistent", "lib.so")):
            pass
    assert e.value.code == -1 and e.value.reason.endswith("No such file or directory")
    assert str(e.value) == "cannot open the library /nonexistent/lib.so: " + e.value.reason


FORK_WITH_A_LOGIN = """
import asyncio, os, sys
from pkcs11_lowlevel import LowLevel as L, aio
from pkcs11_lowlevel.helpers import loaded, logged_in, session
from support.processes import fork_child

def state(lib, s):
    info = L.CK_SESSION_INFO()
    rv = lib.C_GetSessionInfo(s, info)
    return rv, info.state if rv == 0 else None

path, slot, pin = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with loaded(path, concurrent=%r) as lib, logged_in(lib, slot, pin) as parent_session:
    aio.executor(lib, workers=1)
    assert len(asyncio.run(aio.random_bytes(lib, parent_session, 8))) == 8   # the pool's one thread runs
    def child():
        # A new process: no pool thread and no login holder of the
        # parent here, so the helpers start from nothing. Whether the
        # provider kept the parent's login in its copy is its business
        # (SoftHSM2 does): a login that was there stays, one made here
        # ends with its last holder.
        with session(lib, slot) as s:
            before = state(lib, s)
        with logged_in(lib, slot, pin) as s:
            assert state(lib, s) == (0, L.CKS_RO_USER_FUNCTIONS), state(lib, s)
            job = aio.random_bytes(lib, s, 8)
            assert len(asyncio.run(asyncio.wait_for(job, 30))) == 8
        with session(lib, slot) as s:
            assert state(lib, s) == before, (state(lib, s), before)

    _, status = os.waitpid(fork_child(child), 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    # The parent's login and session are as they were.
    assert state(lib, parent_session) == (0, L.CKS_RO_USER_FUNCTIONS), state(lib, parent_session)
    aio.shutdown(lib)
print("ok")
"""


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("concurrent", [False, True])
def test_fork_while_holding_a_login_and_a_pool(softhsm, softhsm_slot, concurrent):
    lib_class("ConcurrentCPKCS11Lib" if concurrent else "CPKCS11Lib")
    code = FORK_WITH_A_LOGIN % concurrent
    out = run_python("import sys; sys.argv[1:] = %r\n" % [softhsm.path, str(softhsm_slot), softhsm.user_pin] + code)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stdout + out.stderr


@pytest.mark.threads
def test_overlapping_holders_make_one_login_and_one_logout(fake):
    """On the fake provider, whose log shows every call: four threads inside
    logged_in at once, and a pool beside them, log in once and out once."""
    from support.processes import calls

    lib = L.CPKCS11Lib()
    assert lib.Load(fake.path) == L.CKR_OK
    try:
        fake.reset()
        inside = threading.Barrier(5)
        with SessionPool(lib, 1, "pin") as pool:
            pool.session()

            def work(n):
                with logged_in(lib, 1, "pin") as s:
                    inside.wait(60)
                    assert lib.C_GetSessionInfo(s, L.CK_SESSION_INFO()) == L.CKR_OK
                    inside.wait(60)

            threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
            for t in threads:
                t.start()
            inside.wait(60)
            inside.wait(60)
            for t in threads:
                t.join(60)
            assert len(calls(fake, "C_Login")) == 1 and not calls(fake, "C_Logout")
        assert len(calls(fake, "C_Login")) == 1 and len(calls(fake, "C_Logout")) == 1
        # The logout came before the pool closed its last session.
        names = [line.split(" ", 1)[0] for line in fake.log()]
        assert names.index("C_Logout") < len(names) - 1 - names[::-1].index("C_CloseSession")
    finally:
        lib.Unload()


# --- errors that cross processes ------------------------------------------------------------

def error_fields(e):
    return type(e), e.args, str(e), vars(e)


def package_errors():
    from pkcs11_lowlevel.inspector import InspectorError
    from pkcs11_lowlevel.token_setup import CommandError, NoInput

    hinted = PKCS11Error("C_Initialize", L.CKR_ARGUMENTS_BAD, "the provider wants its configuration file")
    noted = PKCS11Error("C_Login", L.CKR_PIN_INCORRECT)
    noted.add_note("while logging in to slot 3")
    return [PKCS11Error("C_Login", L.CKR_PIN_INCORRECT), PKCS11Error("C_Sign", -1), PKCS11Error("C_X", 0x80000123),
            hinted, noted, OperationActiveError("C_Sign", L.CKR_GENERAL_ERROR, "renew the session", 7),
            LoadError("/no/such.so", -1, "cannot open shared object file"),
            LoadError("/lib/x.so", -4, ""), InspectorError("no slot holds a token"),
            InspectorError("C_Login failed", L.CKR_PIN_INCORRECT, "reason"), CommandError("the two PINs differ"),
            NoInput("no PIN: there is no terminal to ask on")]


@pytest.mark.parametrize("error", package_errors(), ids=lambda e: type(e).__name__)
def test_every_error_of_the_package_pickles(error):
    import pickle

    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        again = pickle.loads(pickle.dumps(error, protocol))
        assert error_fields(again) == error_fields(error)
        if isinstance(error, PKCS11Error):
            assert (again.function, again.rv, again.name, again.hint) == \
                (error.function, error.rv, error.name, error.hint)


def test_the_package_defines_no_other_error():
    """The table above has every exception class of the package."""
    import pkgutil
    import importlib
    import pkcs11_lowlevel

    classes = set()
    for module in pkgutil.iter_modules(pkcs11_lowlevel.__path__):
        if module.name.startswith("_") or module.name == "LowLevel":
            continue
        for value in vars(importlib.import_module("pkcs11_lowlevel." + module.name)).values():
            if isinstance(value, type) and issubclass(value, BaseException) and \
                    value.__module__.startswith("pkcs11_lowlevel"):
                classes.add(value)
    assert classes == {type(e) for e in package_errors()}


WRONG_PIN_IN_A_WORKER = r"""
import concurrent.futures, multiprocessing, sys
from pkcs11_lowlevel.helpers import PKCS11Error, find_token, loaded, logged_in

path, pin, how = sys.argv[1], sys.argv[2], sys.argv[3]

def log_in(pin):
    with loaded(path) as lib, logged_in(lib, find_token(lib), pin):
        return "logged in"

context = multiprocessing.get_context("fork")
if how == "Pool":
    with context.Pool(2) as workers:
        try:
            workers.map_async(log_in, [pin + "x"]).get(30)
        except PKCS11Error as e:
            print(type(e).__name__, e.function, e.name, e)
        print(workers.map_async(log_in, [pin]).get(30))
else:
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as workers:
        try:
            workers.submit(log_in, pin + "x").result(30)
        except PKCS11Error as e:
            print(type(e).__name__, e.function, e.name, e)
        print([workers.submit(log_in, pin).result(30)])
"""


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("how", ["Pool", "ProcessPoolExecutor"])
def test_a_wrong_pin_in_a_worker_process_reaches_the_parent(softhsm, how):
    out = run_python("import sys; sys.argv[1:] = %r\n" % [softhsm.path, softhsm.user_pin, how]
                     + WRONG_PIN_IN_A_WORKER)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines() == [
        "PKCS11Error C_Login CKR_PIN_INCORRECT C_Login returned CKR_PIN_INCORRECT (0xA0)", "['logged in']"], \
        out.stdout + out.stderr
