"""examples/tour.py, run as a user would: on a throwaway SoftHSM2 token, on a
provider named by path with the PIN in an environment variable, and on a
write-protected token (the fake provider, steered in the same process)."""
import pathlib
import textwrap

import pytest

from conftest import run_python

TOUR = pathlib.Path(__file__).parent.parent / "examples" / "tour.py"


def run_tour(args, env=None, prelude=""):
    code = prelude + textwrap.dedent("""
        import runpy, sys
        sys.argv = [%r] + %r
        sys.stdin = open("/dev/null")
        tour = runpy.run_path(%r)
        sys.exit(tour["main"](sys.argv))
        """ % (str(TOUR), args, str(TOUR)))
    return run_python(code, env=env)


def test_throwaway_token(softhsm):
    out = run_tour([])
    assert out.returncode == 0, out.stderr
    for expected in ("Initialised token 'tour'", "token 'tour':", "CKM_SHA256", "[DIGEST]",
                     "session state CKS_RW_USER_FUNCTIONS", "created 5 data objects",
                     "found 5, 2 per C_FindObjects call", "destroyed 5 objects", "Cryptographic operations",
                     "Logged out: CKR_OK", "Unloading: done"):
        assert expected in out.stdout


def test_named_provider_pin_from_the_environment(softhsm):
    pin_var = "TOUR_TEST_PIN"
    out = run_tour([softhsm.path, "--pin-env", pin_var, "--slot", str(softhsm.token_slot())],
                   env={pin_var: softhsm.user_pin})
    assert out.returncode == 0, out.stderr
    assert "token '%s'" % softhsm.label in out.stdout and "CKS_RW_USER_FUNCTIONS" in out.stdout
    assert softhsm.user_pin not in out.stdout + out.stderr
    wrong = run_tour([softhsm.path, "--pin-env", pin_var, "--slot", str(softhsm.token_slot())],
                     env={pin_var: "not-the-pin"})
    assert wrong.returncode == 0, wrong.stderr
    assert "(C_Login: CKR_PIN_INCORRECT; skipped)" in wrong.stdout
    assert "not-the-pin" not in wrong.stdout + wrong.stderr


def test_pin_is_never_a_command_line_argument(softhsm):
    for args in (["--pin", "9876"], ["--pin-env", "X", "9876"], ["-p9876"]):
        out = run_tour([softhsm.path] + args)
        assert out.returncode == 2 and "never taken from the command line" in out.stderr
        assert "9876" not in out.stdout + out.stderr


def test_write_protected_token_is_toured_read_only(fake_path):
    prelude = textwrap.dedent("""
        from fake import FakeProvider, CK_TOKEN_INFO
        from pkcs11_lowlevel import LowLevel as L
        fake = FakeProvider(%r)
        info = CK_TOKEN_INFO()
        info.label = b"read-only".ljust(32)
        info.flags = L.CKF_TOKEN_INITIALIZED | L.CKF_WRITE_PROTECTED
        fake.set_record("C_GetTokenInfo", info)
        fake.set_rv("C_OpenSession", L.CKR_TOKEN_WRITE_PROTECTED, call=1)
        fake.set_rv("C_GetMechanismList", L.CKR_FUNCTION_NOT_SUPPORTED)
        fake.set_rv("C_FindObjectsInit", L.CKR_FUNCTION_NOT_SUPPORTED)
        """ % fake_path)
    out = run_tour([fake_path], prelude=prelude)
    assert out.returncode == 0, out.stderr
    for expected in ("token 'read-only'", "flags: WRITE_PROTECTED, TOKEN_INITIALIZED",
                     "(C_GetMechanismList: CKR_FUNCTION_NOT_SUPPORTED; skipped)",
                     "the token is write-protected: read-only session",
                     "(no PIN given: not logged in", "C_FindObjectsInit failed: CKR_FUNCTION_NOT_SUPPORTED; skipped",
                     "(the token is write-protected: no objects are created)", "Unloading: done"):
        assert expected in out.stdout, out.stdout
