"""examples/tour.py, run as a user would: on a throwaway SoftHSM2 token, on a
provider named by path with the PIN in an environment variable, and on a
write-protected token (the fake provider, steered in the same process)."""
import pathlib
import re
import textwrap

import pytest

from pkcs11_lowlevel import LowLevel as L
from support.processes import run_python


TOUR = pathlib.Path(__file__).parent.parent / "examples" / "tour.py"

pytestmark = pytest.mark.fresh_interpreter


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


def provider_args(provider, pin_var):
    """The tour's arguments for a real provider family's test token."""
    args = [provider.path, "--pin-env", pin_var, "--slot", str(provider.token_slot())]
    if "session keys" in provider.lacks:
        args.append("--token-objects")
    if getattr(provider, "library_class", L.CPKCS11Lib) is not L.CPKCS11Lib:
        args.append("--concurrent")
    return args


def test_named_provider_pin_from_the_environment(real_provider):
    pin_var = "TOUR_TEST_PIN"
    args = provider_args(real_provider, pin_var)
    out = run_tour(args, env=dict(real_provider.env, **{pin_var: real_provider.user_pin}),
                   prelude=real_provider.prelude)
    assert out.returncode == 0, out.stderr
    assert "token '%s'" % real_provider.label in out.stdout and "CKS_RW_USER_FUNCTIONS" in out.stdout
    made = 4 if "empty values" in real_provider.lacks else 5
    assert "created %d data objects" % made in out.stdout and "destroyed %d objects" % made in out.stdout
    # As a word: the PIN's digits may well occur inside a serial number or slot ID.
    assert not re.search(r"\b%s\b" % re.escape(real_provider.user_pin), out.stdout + out.stderr)
    wrong = run_tour(args, env=dict(real_provider.env, **{pin_var: "not-the-pin"}), prelude=real_provider.prelude)
    assert wrong.returncode == 0, wrong.stderr
    assert "(C_Login: CKR_PIN_INCORRECT; skipped)" in wrong.stdout
    assert "not-the-pin" not in wrong.stdout + wrong.stderr


# What the crypto section shows for a mechanism the token lists, and the note
# it gives instead when the token does not.
CRYPTO_STEPS = [
    ("CKM_RSA_PKCS_KEY_PAIR_GEN", "RSA-2048 key pair: public",
     "(no RSA-2048 key pair: the token does not offer CKM_RSA_PKCS_KEY_PAIR_GEN)"),
    ("CKM_EC_KEY_PAIR_GEN", "EC P-256 key pair: public",
     "(no EC P-256 key pair: the token does not offer CKM_EC_KEY_PAIR_GEN)"),
    ("CKM_SHA256_RSA_PKCS", "RSA PKCS#1 v1.5 with SHA-256", "(skipped: the token does not offer CKM_SHA256_RSA_PKCS)"),
    ("CKM_SHA256_RSA_PKCS_PSS", "RSA-PSS with SHA-256", "(skipped: the token does not offer CKM_SHA256_RSA_PKCS_PSS)"),
    ("CKM_AES_GCM", "AES-256-GCM:", "(skipped: the token does not offer CKM_AES_GCM)"),
    ("CKM_AES_CBC_PAD", "AES-256-CBC with PKCS#7 padding", "(skipped: the token does not offer CKM_AES_CBC_PAD)"),
    ("CKM_AES_KEY_WRAP", "AES key wrap of the data key", "(skipped: the token does not offer CKM_AES_KEY_WRAP)"),
    ("CKM_SHA256", "SHA-256 in parts equals hashlib's: checks out", "(skipped: the token does not offer CKM_SHA256)"),
]


def test_crypto_section_follows_the_mechanism_list(real_provider):
    """Each step runs when the token lists its mechanisms, or says what the
    token lacks and the tour goes on; the list is the one the tour printed."""
    pin_var = "TOUR_TEST_PIN"
    out = run_tour(provider_args(real_provider, pin_var),
                   env=dict(real_provider.env, **{pin_var: real_provider.user_pin}), prelude=real_provider.prelude)
    assert out.returncode == 0, out.stderr
    listed = out.stdout.split("\nMechanisms of slot", 1)[1].split("\nSession on slot", 1)[0]
    offered = {line.split()[0] for line in listed.splitlines()[2:] if line.strip()}
    crypto = out.stdout.split("\nCryptographic operations", 1)[1]
    steps = CRYPTO_STEPS
    if "C_GenerateKey" in real_provider.lacks:
        # Listed, but no key can be made with it: the AES steps say so instead.
        assert "(no AES-256 keys: the token does not support C_GenerateKey)" in crypto
        aes = {"CKM_AES_GCM", "CKM_AES_CBC_PAD", "CKM_AES_KEY_WRAP"}
        for mechanism, done, note in CRYPTO_STEPS:
            if mechanism in aes:
                assert done not in crypto, (mechanism, crypto)
        assert (crypto.count("(skipped: the token does not offer CKM_AES_KEY_GEN (C_GenerateKey is not supported)")
                == len(aes)), crypto
        steps = [step for step in CRYPTO_STEPS if step[0] not in aes]
    if "session keys" in real_provider.lacks:
        assert "Generating keys (token objects, destroyed at the end)" in crypto
        pairs = ("CKM_RSA_PKCS_KEY_PAIR_GEN" in offered) + ("CKM_EC_KEY_PAIR_GEN" in offered)
        assert "destroyed %d token objects" % (2 * pairs) in crypto, crypto
    for mechanism, done, note in steps:
        assert (done if mechanism in offered else note) in crypto, (mechanism, crypto)
        assert (note if mechanism in offered else done) not in crypto, (mechanism, crypto)
    assert "failed" not in crypto and "32 random bytes" in crypto and "Logged out: CKR_OK" in crypto
    assert crypto.count("checks out") >= 4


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
