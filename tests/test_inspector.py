"""The token inspector, python -m pkcs11_lowlevel, run as a user runs it: on
the SoftHSM2 test token and on p11-kit's read-only trust module. Each case
checks the output against what the token is known to hold, the exit code,
and that a PIN never shows up anywhere."""
import argparse
import contextlib
import errno
import hashlib
import io
import json
import os
import sysconfig

import pytest

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import check, loaded, logged_in, template

from support import interfaces
from support.nss import nss_softokn  # noqa: F401 (a fixture)
from support.processes import python_path, run_interpreter


P11_KIT_TRUST = "/usr/lib/%s/pkcs11/p11-kit-trust.so" % (sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu")


def inspector(*args, env=None, stdin=None, detach=False):
    """Runs the inspector in an interpreter of its own; detach=True runs it
    without a controlling terminal, so that getpass reads the PIN from stdin."""
    full_env = dict(os.environ)
    full_env.pop("PKCS11_PROVIDER", None)
    full_env.update(env or {})
    full_env["PYTHONPATH"] = python_path(full_env)
    return run_interpreter("module", "pkcs11_lowlevel", args, input=stdin, env=full_env, timeout=300,
                           new_session=detach)


def ok_json(*args, **kw):
    out = inspector("--json", *args, **kw)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.fixture(scope="module")
def trust():
    if not os.path.exists(P11_KIT_TRUST):
        pytest.fail("%s is missing (Debian package p11-kit-modules)" % P11_KIT_TRUST)
    return P11_KIT_TRUST


@contextlib.contextmanager
def token_object(softhsm, attributes):
    """An object made on the test token through the module, destroyed on leaving."""
    with loaded(softhsm.path) as lib, \
            logged_in(lib, softhsm.token_slot(), softhsm.user_pin, rw=True) as session:
        handle = L.CK_OBJECT_HANDLE()
        check("C_CreateObject", lib.C_CreateObject(session, template(attributes), handle))
        try:
            yield
        finally:
            lib.C_DestroyObject(session, handle)


@pytest.fixture
def private_object(softhsm):
    """A private secret key on the test token: only a logged-in listing shows it."""
    with token_object(softhsm, {L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: L.CKK_GENERIC_SECRET,
                                L.CKA_TOKEN: True, L.CKA_PRIVATE: True, L.CKA_LABEL: "inspected",
                                L.CKA_ID: b"\x01\x02", L.CKA_VALUE: bytes(range(16))}):
        yield softhsm.token_slot()


@pytest.mark.fresh_interpreter
def test_info_and_slots_on_softhsm(softhsm):
    info = ok_json("--provider", softhsm.path, "info")
    assert info["manufacturer_id"] == "SoftHSM"
    assert info["cryptoki_version"].startswith("2.")
    slots = {s["slot"]: s for s in ok_json("--provider", softhsm.path, "slots")}
    reported = softhsm.show_slots()
    assert set(slots) == set(reported)
    token = slots[softhsm.token_slot()]["token"]
    assert token["label"] == softhsm.label
    assert "CKF_TOKEN_INITIALIZED" in token["flags"] and "CKF_LOGIN_REQUIRED" in token["flags"]
    assert token["serial_number"] == reported[softhsm.token_slot()]["Token info"]["Serial number"].strip()

    text = inspector("--provider", softhsm.path, "slots")
    assert text.returncode == 0 and "token '%s'" % softhsm.label in text.stdout


@pytest.mark.fresh_interpreter
def test_mechanisms_name_sizes_and_flags(softhsm):
    result = ok_json("--provider", softhsm.path, "mechanisms", "--slot", str(softhsm.token_slot()))
    by_name = {m["name"]: m for m in result["mechanisms"]}
    assert by_name["CKM_SHA256"]["flags"] == ["CKF_DIGEST"]
    assert {"CKF_SIGN", "CKF_VERIFY"} <= set(by_name["CKM_SHA256_RSA_PKCS"]["flags"])
    assert by_name["CKM_AES_KEY_GEN"]["min_key_size"] == 16
    text = inspector("--provider", softhsm.path, "mechanisms", "--slot", str(softhsm.token_slot())).stdout
    assert "CKM_RSA_PKCS_KEY_PAIR_GEN" in text and "CKF_GENERATE_KEY_PAIR" in text


@pytest.mark.fresh_interpreter
def test_random_bytes(softhsm):
    first = ok_json("--provider", softhsm.path, "random", "16")["bytes"]
    second = inspector("--provider", softhsm.path, "random", "16").stdout.strip()
    assert len(bytes.fromhex(first)) == 16 and len(bytes.fromhex(second)) == 16 and first != second


@pytest.mark.fresh_interpreter
def test_objects_public_and_logged_in_with_pin_from_environment(softhsm, private_object):
    public = ok_json("--provider", softhsm.path, "objects", "--slot", str(private_object))
    assert public["logged_in"] is False
    assert "inspected" not in [o["label"] for o in public["objects"]]

    out = inspector("--json", "--provider", softhsm.path, "objects", "--slot", str(private_object),
                    "--pin-env", "TEST_PIN", env={"TEST_PIN": softhsm.user_pin})
    assert out.returncode == 0, out.stderr
    found = [o for o in json.loads(out.stdout)["objects"] if o["label"] == "inspected"]
    assert len(found) == 1
    assert {k: found[0][k] for k in ("class", "label", "id", "key_type", "key_size", "private")} == {
        "class": "CKO_SECRET_KEY", "label": "inspected", "id": "0102", "key_type": "CKK_GENERIC_SECRET",
        "key_size": 128, "private": True}
    assert found[0]["uri"].endswith(";id=%01%02;object=inspected;type=secret-key")
    assert softhsm.user_pin not in out.stdout + out.stderr


@pytest.mark.fresh_interpreter
def test_pin_asked_for_without_echo(softhsm, private_object):
    out = inspector("--provider", softhsm.path, "objects", "--slot", str(private_object), "--login",
                    stdin=softhsm.user_pin + "\n", detach=True)
    assert out.returncode == 0, out.stderr
    assert "CKO_SECRET_KEY CKK_GENERIC_SECRET 128 bits label 'inspected' id 0102" in out.stdout
    assert softhsm.user_pin not in out.stdout + out.stderr


@pytest.mark.fresh_interpreter
def test_wrong_pin_names_the_code_and_exits_non_zero(softhsm):
    out = inspector("--json", "--provider", softhsm.path, "objects", "--pin-env", "TEST_PIN",
                    env={"TEST_PIN": "987654"})
    assert out.returncode == 1
    assert "CKR_PIN_INCORRECT" in out.stderr
    assert json.loads(out.stdout)["rv_name"] == "CKR_PIN_INCORRECT"
    assert "987654" not in out.stdout + out.stderr


@pytest.mark.parametrize("args", [
    ("objects", "--pin", "24681357"),
    ("objects", "24681357"),
    ("--pin=24681357", "info"),
    ("24681357",),
])
@pytest.mark.fresh_interpreter
def test_a_pin_on_the_command_line_is_refused_and_not_echoed(softhsm, args):
    out = inspector("--provider", softhsm.path, *args)
    assert out.returncode == 2
    assert "never taken from the command line" in out.stderr
    assert "24681357" not in out.stdout + out.stderr


@pytest.mark.fresh_interpreter
def test_unset_pin_variable(softhsm):
    out = inspector("--provider", softhsm.path, "objects", "--pin-env", "NO_SUCH_PIN_VARIABLE")
    assert out.returncode == 1 and "the environment variable named by --pin-env is not set" in out.stderr
    assert "NO_SUCH_PIN_VARIABLE" not in out.stdout + out.stderr


@pytest.mark.fresh_interpreter
def test_a_pin_given_as_the_pin_variable_name_is_not_shown(softhsm):
    out = inspector("--provider", softhsm.path, "objects", "--pin-env", "1234")
    assert out.returncode == 2 and "the NAME of an environment variable" in out.stderr
    assert "1234" not in out.stdout + out.stderr


@pytest.mark.parametrize("args", [("objects", "--login"), ("sign", "--label", "any", "IN", "-o", "OUT")])
@pytest.mark.fresh_interpreter
def test_login_without_a_terminal_or_input_is_a_clear_error(softhsm, tmp_path, args):
    """No terminal and nothing on standard input: one line that says what
    to do, status 2, and no warning of getpass's about echo."""
    args = [str(tmp_path / a) if a in ("IN", "OUT") else a for a in args]
    out = inspector("--provider", softhsm.path, *args, stdin="", detach=True)
    assert out.returncode == 2, out.stderr
    assert out.stderr.splitlines() == ["error: no PIN: there is no terminal to ask on and standard input is empty; "
                                       "name an environment variable holding it with --pin-env%s"
                                       % (" NAME" if args[0] == "objects" else " and the like")]


@pytest.mark.parametrize("args", [
    ("--json", "--provider", "{p}", "slots"),
    ("slots", "--provider", "{p}", "--json"),
    ("--provider", "{p}", "slots", "--json"),
])
@pytest.mark.fresh_interpreter
def test_options_before_or_after_the_command(softhsm, args):
    out = inspector(*(a.format(p=softhsm.path) for a in args))
    assert out.returncode == 0, out.stderr
    assert softhsm.token_slot() in [s["slot"] for s in json.loads(out.stdout)]


@pytest.mark.fresh_interpreter
def test_slot_by_decimal_or_hex_id_or_by_token_label(softhsm):
    slot = softhsm.token_slot()
    for selector in (("--slot", str(slot)), ("--slot", hex(slot)), ("--slot", hex(slot).upper().replace("X", "x")),
                     ("--token", softhsm.label)):
        assert ok_json("--provider", softhsm.path, "random", "4", *selector)["slot"] == slot
    out = inspector("--provider", softhsm.path, "random", "4", "--token", "no such token")
    assert out.returncode == 1 and 'no token is labelled "no such token"' in out.stderr


@pytest.mark.fresh_interpreter
def test_control_characters_in_provider_text_are_escaped(softhsm):
    with token_object(softhsm, {L.CKA_CLASS: L.CKO_DATA, L.CKA_TOKEN: True, L.CKA_PRIVATE: False,
                                L.CKA_LABEL: "x\nslot 99: forged\x1b[2J\u202e"}):
        out = inspector("--provider", softhsm.path, "objects", "--slot", str(softhsm.token_slot()))
        as_json = ok_json("--provider", softhsm.path, "objects", "--slot", str(softhsm.token_slot()))
    assert out.returncode == 0, out.stderr
    assert "label 'x\\x0aslot 99: forged\\x1b[2J\\u202e'" in out.stdout
    # the label's newline starts no line of its own: the text after it comes only escaped
    assert out.stdout.count("slot 99: forged") == out.stdout.count("x\\x0aslot 99: forged") == 1, out.stdout
    assert "\x1b" not in out.stdout and "\u202e" not in out.stdout
    assert "x\nslot 99: forged\x1b[2J\u202e" in [o["label"] for o in as_json["objects"]]


@pytest.mark.fresh_interpreter
def test_provider_from_environment_then_softhsm(softhsm):
    # PKCS11_PROVIDER wins over SoftHSM2; without it SoftHSM2 is found.
    out = inspector("--json", "info", env={"PKCS11_PROVIDER": "/nonexistent/provider.so"})
    assert out.returncode == 1 and "/nonexistent/provider.so" in out.stderr
    assert ok_json("info")["manufacturer_id"] == "SoftHSM"


def test_no_provider_anywhere_says_how_to_name_one(monkeypatch, capsys):
    from pkcs11_lowlevel import inspector as module
    monkeypatch.setattr(module, "SOFTHSM_PATHS", ())
    monkeypatch.delenv("PKCS11_PROVIDER", raising=False)
    assert module.main(["info"]) == 1
    err = capsys.readouterr().err
    assert "--provider PATH" in err and "PKCS11_PROVIDER" in err


@pytest.mark.parametrize("changes", [1, None])
@pytest.mark.parametrize("command", ["slots", "mechanisms"])
def test_a_slot_list_that_changes_is_asked_for_again(fake, capsys, command, changes):
    """A slot that comes between the count and the fetch (CKR_BUFFER_TOO_SMALL)
    makes the inspector ask again, as the helpers do: the command works; a
    list that keeps changing is still the error it was (None: every round)."""
    from pkcs11_lowlevel import inspector as module
    from pkcs11_lowlevel.helpers import SLOT_LIST_ROUNDS

    fake.set_ulongs("C_GetSlotList", [1, 2])
    fake.set_claimed_len("C_GetSlotList", 1, changes)    # the first count (None: every count) says one slot
    status = module.main(["--provider", fake.path, "--json", command])
    out, err = capsys.readouterr()
    if changes is None:
        assert status == 1 and "error: C_GetSlotList failed: CKR_BUFFER_TOO_SMALL" in err
        assert json.loads(out)["rv_name"] == "CKR_BUFFER_TOO_SMALL"
        assert fake.call_count("C_GetSlotList") == 2 * SLOT_LIST_ROUNDS
    else:
        assert status == 0, err
        result = json.loads(out)
        assert [s["slot"] for s in result] == [1, 2] if command == "slots" else result["slot"] == 1


@pytest.mark.parametrize("provider, message", [
    ("/nonexistent/provider.so", "cannot open the library"),
    ("no_function_list", "is not a PKCS#11 provider"),
])
@pytest.mark.fresh_interpreter
def test_libraries_that_are_not_providers(provider, message):
    if provider == "no_function_list":
        from support.processes import provider_library
        provider = provider_library(provider)
    out = inspector("--json", "--provider", provider, "info")
    assert out.returncode == 1
    assert message in out.stderr
    # The loader's own report is the reason in the error: stdout stays valid JSON.
    error = json.loads(out.stdout)
    assert error["error"] == out.stderr.splitlines()[-1][len("error: "):]
    assert error["rv"] in (-1, -4) and error["rv_name"] is None
    if provider.startswith("/nonexistent"):
        assert "No such file or directory" in error["reason"] and error["reason"] in error["error"]


@pytest.mark.fresh_interpreter
def test_trust_module_is_read_only_with_certificates(trust):
    slots = ok_json("--provider", trust, "slots")
    tokens = [s["token"] for s in slots if s["token"]]
    assert tokens and all("CKF_WRITE_PROTECTED" in t["flags"] for t in tokens)
    assert ok_json("--provider", trust, "info")["manufacturer_id"]
    objects = ok_json("--provider", trust, "objects")["objects"]
    if os.path.isdir("/etc/ssl/certs") and os.listdir("/etc/ssl/certs"):
        assert "CKO_CERTIFICATE" in {o["class"] for o in objects}
    assert ok_json("--provider", trust, "mechanisms")["mechanisms"] == []


@pytest.mark.fresh_interpreter
def test_trust_module_has_no_random_numbers(trust):
    out = inspector("--json", "--provider", trust, "random", "8")
    assert out.returncode == 1
    assert json.loads(out.stdout)["rv_name"] == "CKR_RANDOM_NO_RNG"
    assert "C_GenerateRandom failed: CKR_RANDOM_NO_RNG" in out.stderr


# Usage errors are argparse's (status 2); a value that parses but is out of
# range is the command's own refusal (status 1).
@pytest.mark.parametrize("args, status, message", [
    (("random", "abc"), 2, "argument N: invalid int value"),
    (("info", "--verbose"), 2, "unrecognized arguments: --verbose"),
    (("mechanisms", "--slot", "zero"), 2, "argument --slot: invalid slot ID (decimal or 0x hex) value"),
    (("random", "-1"), 1, "the byte count must be between 0 and 1048576"),
    (("random", str(1 << 40)), 1, "the byte count must be between 0 and 1048576"),
    (("nonsense",), 2, "invalid choice"),
])
@pytest.mark.fresh_interpreter
def test_bad_commands(softhsm, args, status, message):
    out = inspector("--provider", softhsm.path, *args)
    assert out.returncode == status and message in out.stderr
    # The PIN notice is for rejected values only, never for a mistyped option.
    assert ("never taken from the command line" in out.stderr) == (args[-1] in ("abc", "zero", "nonsense"))


@pytest.mark.fresh_interpreter
def test_missing_slot(softhsm):
    out = inspector("--provider", softhsm.path, "mechanisms", "--slot", "4000000000")
    assert out.returncode == 1 and "slot 4000000000 holds no token" in out.stderr


@pytest.mark.parametrize("args", [("mechanisms",), ("--json", "mechanisms"), ("slots",)])
@pytest.mark.fresh_interpreter
def test_a_closed_output_pipe_ends_it_quietly(softhsm, args):
    """`python -m pkcs11_lowlevel mechanisms | head -3` when the reader has
    gone before the inspector writes (here: closed before it starts): no
    traceback, and the status shells give a program that SIGPIPE ended."""
    import subprocess
    import sys
    env = dict(os.environ)
    env["PYTHONPATH"] = python_path(env)
    with subprocess.Popen([sys.executable, "-m", "pkcs11_lowlevel", "--provider", softhsm.path, *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env) as process:
        process.stdout.close()
        stderr = process.stderr.read().decode()
        assert process.wait(timeout=300) == 141, stderr
    assert stderr == ""


class FailingFile(io.BytesIO):
    """A file whose read number `fail_at` fails, as a disk or a network file
    system may fail in the middle of a file."""

    def __init__(self, data, fail_at):
        super().__init__(data)
        self.reads = 0
        self.fail_at = fail_at

    def read(self, size=-1):
        self.reads += 1
        if self.reads >= self.fail_at:
            raise OSError(errno.EIO, "Input/output error")
        return super().read(size)


@pytest.mark.parametrize("operation, mech", [
    ("sign", L.CKM_SHA256_RSA_PKCS), ("sign", L.CKM_ECDSA), ("verify", L.CKM_SHA256_RSA_PKCS),
    ("verify", L.CKM_ECDSA), ("encrypt", L.CKM_AES_CBC_PAD), ("decrypt", L.CKM_AES_CBC_PAD),
    ("encrypt", L.CKM_AES_GCM), ("decrypt", L.CKM_AES_GCM)],
    ids=["sign-rsa", "sign-ecdsa", "verify-rsa", "verify-ecdsa", "encrypt-cbc-pad", "decrypt-cbc-pad", "encrypt-gcm",
         "decrypt-gcm"])
def test_an_input_failing_midway_leaves_the_session_free(softhsm, operation, mech):
    """The inspector's operations on a session the caller keeps: an input
    that fails while it is read gives CommandError, and the session takes
    the same operation again at once (what needs the whole input read it
    before Init; what streams ends the operation it began), which then
    gives the right result."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, padding
    from cryptography.hazmat.primitives.asymmetric.utils import Prehashed
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives import padding as sym_padding
    from pkcs11_lowlevel import interop, token_setup
    from pkcs11_lowlevel.helpers import generate_key_pair, mechanism

    data = os.urandom(3 * token_setup.CHUNK + 5)
    with loaded(softhsm.path) as lib, logged_in(lib, softhsm.token_slot(), softhsm.user_pin, rw=True) as s:
        if mech in (L.CKM_AES_CBC_PAD, L.CKM_AES_GCM):
            value = os.urandom(32)
            key = L.CK_OBJECT_HANDLE()
            check("C_CreateObject", lib.C_CreateObject(s, template({
                L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: L.CKK_AES, L.CKA_TOKEN: False, L.CKA_VALUE: value,
                L.CKA_ENCRYPT: True, L.CKA_DECRYPT: True}), key))
            iv = os.urandom(token_setup.IV_LENGTHS[mech])
            args = argparse.Namespace(hash=None)
            m = token_setup._cipher(args, mech, iv)
            streamed = mech == L.CKM_AES_CBC_PAD
            if mech == L.CKM_AES_GCM:
                sealed = AESGCM(value).encrypt(iv, data, None)
            else:
                padder = sym_padding.PKCS7(128).padder()
                encryptor = Cipher(algorithms.AES(value), modes.CBC(iv)).encryptor()
                sealed = encryptor.update(padder.update(data) + padder.finalize()) + encryptor.finalize()
            source = data if operation == "encrypt" else sealed
            run = {"encrypt": token_setup.encrypt_file, "decrypt": token_setup.decrypt_file}[operation]

            def attempt(f):
                return run(lib, s, key, m, streamed, f, "input")

            def right(out):
                assert out == (sealed if operation == "encrypt" else data)
        else:
            if mech == L.CKM_ECDSA:
                pub, priv = generate_key_pair(lib, s, L.CKM_EC_KEY_PAIR_GEN,
                                              {L.CKA_TOKEN: False, L.CKA_EC_PARAMS: interop.ec_params("secp256r1"),
                                               L.CKA_VERIFY: True}, {L.CKA_TOKEN: False, L.CKA_SIGN: True})
                digest = "sha256"
            else:
                pub, priv = generate_key_pair(lib, s, L.CKM_RSA_PKCS_KEY_PAIR_GEN,
                                              {L.CKA_TOKEN: False, L.CKA_MODULUS_BITS: 2048, L.CKA_VERIFY: True},
                                              {L.CKA_TOKEN: False, L.CKA_SIGN: True})
                digest = None
            public = interop.public_key(lib, s, pub)
            m = mechanism(mech)
            signature = token_setup.sign_file(lib, s, priv, m, digest, io.BytesIO(data), "input")
            source = data
            if operation == "sign":
                def attempt(f):
                    return token_setup.sign_file(lib, s, priv, m, digest, f, "input")

                def right(out):
                    if mech == L.CKM_ECDSA:
                        public.verify(interop.ecdsa_to_der(out), hashlib.sha256(data).digest(),
                                      ec.ECDSA(Prehashed(hashes.SHA256())))
                    else:
                        public.verify(out, data, padding.PKCS1v15(), hashes.SHA256())
            else:
                def attempt(f):
                    return token_setup.verify_file(lib, s, pub, m, digest, f, "input", signature)

                def right(out):
                    assert out is None

        # A single-part operation reads its input in one call, before Init.
        failing = FailingFile(source, 1 if mech == L.CKM_AES_GCM else 2)
        with pytest.raises(token_setup.CommandError, match="cannot read input: Input/output error"):
            attempt(failing)
        assert failing.reads == failing.fail_at
        right(attempt(io.BytesIO(source)))


# --- PKCS#11 3.x: interfaces, a parameter string for C_Initialize -------------------

needs_interfaces = pytest.mark.skipif(not hasattr(L.CPKCS11Lib, "C_GetInterfaceList"),
                                      reason="this build's library classes have no C_GetInterfaceList")


@needs_interfaces
def test_interfaces_on_the_fake_name_each_and_mark_the_one_in_use(fake, capsys):
    from pkcs11_lowlevel import inspector as module

    assert module.main(["--provider", fake.path, "--json", "interfaces"]) == 0
    result = json.loads(capsys.readouterr().out)
    listed = [(i["name"], i["version"], i["flags"], i["in_use"]) for i in result["interfaces"]]
    assert ("PKCS 11", "3.2", [], True) in listed and ("PKCS 11", "3.0", ["CKF_INTERFACE_FORK_SAFE"], False) in listed
    assert result["in_use"] == {"name": "PKCS 11", "version": "3.2", "flags": []} and result["listed"]
    assert module.main(["--provider", fake.path, "interfaces"]) == 0
    text = capsys.readouterr().out
    assert "'PKCS 11'" in text and "3.2   [no flags] (in use)" in text


@needs_interfaces
@pytest.mark.fresh_interpreter
def test_interfaces_of_a_2_x_provider(softhsm):
    assert ok_json("--provider", softhsm.path, "interfaces") == {"interfaces": [], "in_use": None, "listed": False}
    out = inspector("--provider", softhsm.path, "interfaces")
    assert out.returncode == 0 and out.stdout.startswith("no interfaces: a provider of PKCS#11 2.x")


# The inspector with NSS's soft token kept mapped after its unload: the soft
# token keeps memory past its C_Finalize, which a leak check then sees
# reachable.
PINNED = ("import ctypes, sys\n"
          "pinned = ctypes.CDLL(sys.argv[1])\n"
          "from pkcs11_lowlevel.inspector import main\n"
          "sys.exit(main(sys.argv[2:]))\n")


def nss_inspector(path, *args, env=None):
    full_env = dict(os.environ)
    full_env.pop("PKCS11_PROVIDER", None)
    full_env.update(env or {})
    full_env["PYTHONPATH"] = python_path(full_env)
    return run_interpreter("code", PINNED, (path, "--provider", path, *args), env=full_env, timeout=300)


@needs_interfaces
@pytest.mark.fresh_interpreter
def test_interfaces_of_nss_loaded_with_its_parameter_string(nss_softokn):
    out = nss_inspector(nss_softokn.path, "--init-reserved", nss_softokn.no_database, "--json", "interfaces")
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    # The newest the soft token lists: 3.0 on NSS 3.87, 3.2 on 3.132.
    (major, minor), _ = interfaces.offered(nss_softokn.path)[0]
    newest = "%d.%d" % (major, minor)
    assert result["in_use"]["name"] == "PKCS 11" and result["in_use"]["version"] == newest
    pkcs11 = {i["version"]: i for i in result["interfaces"] if i["name"] == "PKCS 11"}
    assert pkcs11[newest]["in_use"] and pkcs11[newest]["flags"] == ["CKF_INTERFACE_FORK_SAFE"]
    assert [v for v, i in pkcs11.items() if i["in_use"]] == [newest]
    assert "3.0" in pkcs11 and "2.40" in pkcs11


@pytest.mark.fresh_interpreter
def test_an_empty_parameter_string_is_refused_before_loading(softhsm):
    out = inspector("--provider", softhsm.path, "--init-reserved", "", "info")
    assert out.returncode == 1 and "--init-reserved takes a parameter string" in out.stderr


# NSS 3.87's soft token loses memory of its own in every C_MessageEncryptInit
# and C_MessageDecryptInit with a token object's key (276 bytes a call; none
# with a session object's key, none through C_EncryptInit), allocated in
# its stripped frames. The module's side of these calls is the same with the
# session keys of test_messages.py, which the sanitizer pass covers.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="NSS's soft token leaks in its message Init with a token key: tested in the pass "
                           "without sanitizers")
@pytest.mark.skipif(not hasattr(L.CPKCS11Lib, "C_EncryptMessage"),
                    reason="this build's library classes have no PKCS#11 3.0 message methods (C_EncryptMessage)")
@pytest.mark.fresh_interpreter
def test_chacha20_poly1305_through_the_message_functions_on_nss(nss_softokn, tmp_path):
    """A ChaCha20 key made on NSS's database token (an empty password), a
    file encrypted to nonce || ciphertext || tag and back; a changed byte
    does not authenticate."""
    def run(command, *args):
        return nss_inspector(nss_softokn.path, "--init-reserved", nss_softokn.parameters, command, "--slot", "2",
                             "--label", "cc", "--pin-env", "EMPTY_PIN", *args, env={"EMPTY_PIN": ""})
    out = run("generate", "chacha20")
    assert out.returncode == 0, out.stderr
    message = tmp_path / "message"
    message.write_bytes(b"a file for ChaCha20-Poly1305\n" * 3)
    sealed, opened = tmp_path / "sealed", tmp_path / "opened"
    out = run("encrypt", str(message), "-o", str(sealed))
    assert out.returncode == 0 and "CKM_CHACHA20_POLY1305" in out.stdout, out.stderr
    assert len(sealed.read_bytes()) == 12 + len(message.read_bytes()) + 16
    out = run("decrypt", str(sealed), "-o", str(opened))
    assert out.returncode == 0 and opened.read_bytes() == message.read_bytes(), out.stderr
    changed = bytearray(sealed.read_bytes())
    changed[20] ^= 1
    sealed.write_bytes(bytes(changed))
    out = run("decrypt", str(sealed), "-o", str(opened))
    assert out.returncode == 1 and "C_DecryptMessage failed: CKR_" in out.stderr
