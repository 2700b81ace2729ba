"""Cases that could bring the interpreter down run in a fresh one: the
prelude they share and the runner that judges how the interpreter ended."""
import os
import textwrap

from .processes import run_python, sanitizer_reports

PRELUDE = """
import gc, os, sys, weakref
from pkcs11_lowlevel import LowLevel as L, _LowLevel as ll
from fake import FakeProvider

FAKE = os.environ.get("FAKE_PROVIDER")

def outcome(action):
    try:
        result = action()
    except BaseException as e:
        print("raised %s: %s" % (type(e).__name__, (str(e).splitlines() or [""])[0]))
    else:
        print("returned %r" % (result,))

def loaded():
    # The fake provider with an open read-write session; its log starts empty.
    fake = FakeProvider(FAKE)
    fake.reset()
    lib = L.CPKCS11Lib()
    assert lib.Load(FAKE) == 0
    session = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(1, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, session) == 0
    return fake, lib, session

def attrs(n):
    lst = L.ckattrlist()
    for i in range(n):
        a = L.CK_ATTRIBUTE_SMART()
        a.SetNum(L.CKA_KEY_TYPE, i)
        lst.append(a)
    return lst

def nums(lst):
    return [a.GetNum() for a in lst]
"""

# SWIG's own "no destructor found" line goes to standard output.
SANITIZER_REPORTS = ("AddressSanitizer", "runtime error:", "LeakSanitizer", "no destructor found")


# What `outcome` prints for a view whose attribute is gone: %s the method,
# %s "const " for a const method.
STALE_VIEW = "raised ValueError: in method 'CK_ATTRIBUTE_SMART_%s', argument 1 of type 'CK_ATTRIBUTE_SMART %s*'"


def run_case(code, env=None, prelude=PRELUDE):
    """Runs `prelude` and `code` (dedented); the interpreter must end with
    status 0 and no sanitizer report. Returns the lines it printed."""
    full_env = {}
    providers = os.environ.get("PKCS11_TEST_PROVIDERS")
    if providers:
        full_env["FAKE_PROVIDER"] = os.path.join(providers, "libfake_provider.so")
    full_env.update(env or {})
    result = run_python(prelude + textwrap.dedent(code), env=full_env)
    output = result.stdout + result.stderr + sanitizer_reports(result)
    assert result.returncode == 0, output
    assert not any(r in output for r in SANITIZER_REPORTS), output
    return result.stdout.strip().splitlines()
