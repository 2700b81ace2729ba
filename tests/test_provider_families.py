"""What a user sees when a provider family cannot start: the inspector and
the helpers name the likely cause (opencryptoki's daemon not running, NSS's
soft token loaded without its database, tpm2-pkcs11 reaching no TPM)
besides the bare CKR_ code. The families' own end-to-end runs are in
test_end_to_end.py and test_tour.py (`real_provider`)."""
import json
import os
import shutil
import socket
import textwrap

import pytest

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel import providers
from pkcs11_lowlevel.helpers import PKCS11Error, loaded

from support.processes import run_python

DAEMON_HINT = "opencryptoki's slot daemon pkcsslotd is not running"
NSS_HINT = "NSS's soft token needs its database directory"
TPM_HINT = "tpm2-pkcs11 reached no TPM"


def inspector_in(prelude, *args):
    """The inspector, run after `prelude` in a fresh interpreter."""
    return run_python(prelude + textwrap.dedent("""
        import sys
        from pkcs11_lowlevel import inspector
        sys.exit(inspector.main(%r))
        """ % (list(args),)))


@pytest.mark.parametrize("name, rv, daemon, hint", [
    ("libopencryptoki.so", L.CKR_HOST_MEMORY, False, DAEMON_HINT),
    ("libopencryptoki.so.0", L.CKR_GENERAL_ERROR, False, DAEMON_HINT),
    ("libopencryptoki.so", L.CKR_HOST_MEMORY, True, None),      # the daemon runs: nothing more to say
    ("libopencryptoki.so", L.CKR_PIN_INCORRECT, False, None),
    ("libsoftokn3.so", L.CKR_ARGUMENTS_BAD, False, NSS_HINT),
    ("libsoftokn3.so", L.CKR_HOST_MEMORY, False, None),
    ("libtpm2_pkcs11.so.1", L.CKR_GENERAL_ERROR, False, TPM_HINT),
    ("libsofthsm2.so", L.CKR_GENERAL_ERROR, False, "SoftHSM2 could not read its configuration"),
    ("libsofthsm2.so", L.CKR_HOST_MEMORY, False, None),
    ("libopencryptoki-like.so", L.CKR_HOST_MEMORY, False, None),
])
def test_load_hint_by_family_and_code(tmp_path, monkeypatch, name, rv, daemon, hint):
    socket_path = tmp_path / "pkcsslotd.socket"
    if daemon:
        socket_path.touch()
    monkeypatch.setattr(providers, "OPENCRYPTOKI_SOCKETS", (str(socket_path),))
    said = providers.load_hint(str(tmp_path / name), rv)
    assert (said is None) if hint is None else (hint in said), said


def test_families_are_known_by_their_debian_paths():
    for name, path in providers.LIBRARIES.items():
        assert providers.family(path) == name
        assert providers.library(name) in (path, None)


def test_opencryptoki_without_its_daemon(fake_path, tmp_path):
    """What opencryptoki answers without pkcsslotd (CKR_HOST_MEMORY from
    C_Initialize), played by the fake provider under opencryptoki's file
    name: the inspector names the daemon, in text and in JSON."""
    library = tmp_path / "libopencryptoki.so"
    shutil.copy(fake_path, library)
    prelude = textwrap.dedent("""
        from fake import FakeProvider
        from pkcs11_lowlevel import LowLevel as L, providers
        FakeProvider(%r).set_rv("C_Initialize", L.CKR_HOST_MEMORY)
        providers.OPENCRYPTOKI_SOCKETS = (%r,)
        """ % (str(library), str(tmp_path / "no-daemon.socket")))
    out = inspector_in(prelude, "--provider", str(library), "slots")
    assert out.returncode == 1
    assert out.stderr.splitlines()[0] == "error: C_Initialize failed: CKR_HOST_MEMORY"
    assert out.stderr.splitlines()[1].startswith("hint: " + DAEMON_HINT) and "systemctl start pkcsslotd" in out.stderr
    out = inspector_in(prelude, "--json", "--provider", str(library), "slots")
    error = json.loads(out.stdout)
    assert error["rv_name"] == "CKR_HOST_MEMORY" and error["hint"].startswith(DAEMON_HINT)


def test_nss_soft_token_loaded_directly():
    """`Load` passes fixed initialisation arguments; NSS's soft token needs
    its database directory among them and answers CKR_ARGUMENTS_BAD: the
    inspector and `loaded` point to p11-kit-proxy.so instead."""
    path = providers.library("nss")
    if not path:
        pytest.fail("%s is missing (Debian package libnss3)" % providers.LIBRARIES["nss"])
    out = inspector_in("", "--provider", path, "info")
    assert out.returncode == 1
    lines = out.stderr.splitlines()
    assert lines[0] == "error: C_Initialize failed: CKR_ARGUMENTS_BAD" and lines[1].startswith("hint: " + NSS_HINT)
    assert "p11-kit-proxy.so" in out.stderr and "docs/providers/nss.md" in out.stderr
    with pytest.raises(PKCS11Error) as caught:
        with loaded(path):
            pass
    assert caught.value.rv == L.CKR_ARGUMENTS_BAD and caught.value.hint.startswith(NSS_HINT)


def test_softhsm2_without_its_configuration(tmp_path, monkeypatch, softhsm):
    monkeypatch.setenv("SOFTHSM2_CONF", str(tmp_path / "missing.conf"))
    out = inspector_in("", "--provider", softhsm.path, "slots")
    assert out.returncode == 1 and "error: C_Initialize failed: CKR_GENERAL_ERROR" in out.stderr
    assert "hint: SoftHSM2 could not read its configuration" in out.stderr


def test_tpm2_pkcs11_without_a_tpm(tmp_path, monkeypatch):
    """tpm2-pkcs11 pointed at a port where no TPM listens: CKR_GENERAL_ERROR
    from C_Initialize, and a hint naming the variables to set."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # As the tpm fixture says: its own leaks (here 40 bytes from the
        # failed C_Initialize) are nameless once it is unloaded.
        pytest.skip("tpm2-pkcs11 leaks memory of its own: tested in the pass without sanitizers")
    path = providers.library("tpm2-pkcs11")
    if not path:
        pytest.fail("%s is missing (Debian package libtpm2-pkcs11-1)" % providers.LIBRARIES["tpm2-pkcs11"])
    with socket.socket() as s:        # a port nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("TPM2_PKCS11_TCTI", "swtpm:host=127.0.0.1,port=%d" % port)
    monkeypatch.setenv("TPM2_PKCS11_STORE", str(tmp_path))
    out = inspector_in("", "--provider", path, "info")
    assert out.returncode == 1
    assert "error: C_Initialize failed: CKR_GENERAL_ERROR" in out.stderr
    assert "hint: " + TPM_HINT in out.stderr and "TPM2_PKCS11_TCTI" in out.stderr


def test_tpm_without_a_resource_manager_runs_out_of_object_slots(tmp_path, capfd):
    """The limit docs/providers/tpm2.md describes: straight on the
    simulator, the second key pair of a session fails with
    CKR_GENERAL_ERROR and the provider's "out of memory for object
    contexts" (the `tpm` fixture has a resource manager for that)."""
    from support.families import TPM
    from pkcs11_lowlevel.helpers import logged_in, mechanism, template

    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("tpm2-pkcs11 leaks memory of its own: tested in the pass without sanitizers")
    tpm = TPM(tmp_path, resource_manager=False)
    try:
        tpm.start()
        tpm.initialise()
        with loaded(tpm.path) as lib, logged_in(lib, tpm.token_slot(), tpm.user_pin, rw=True) as session:
            def pair():
                public, private = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
                rv = lib.C_GenerateKeyPair(
                    session, mechanism(L.CKM_EC_KEY_PAIR_GEN),
                    template({L.CKA_TOKEN: True, L.CKA_EC_PARAMS: bytes.fromhex("06082a8648ce3d030107"),
                              L.CKA_VERIFY: True}),
                    template({L.CKA_TOKEN: True, L.CKA_PRIVATE: True, L.CKA_SIGN: True}), public, private)
                return rv, (public, private)
            rv, first = pair()
            assert rv == L.CKR_OK
            capfd.readouterr()
            rv, _ = pair()
            assert rv == L.CKR_GENERAL_ERROR
            assert "out of memory for object contexts" in capfd.readouterr().err
            for handle in first:
                lib.C_DestroyObject(session, handle)
    finally:
        tpm.stop()
