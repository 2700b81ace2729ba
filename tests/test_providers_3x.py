"""The functions of PKCS#11 3.0 and 3.2 on the real providers that answer
them, through both library classes: NSS's soft token loaded directly,
opencryptoki's soft token and p11-kit-proxy. Each case runs in a child
process (a provider's newer entries are the least used, and NSS's soft
token must not be finalised under other tests); results that are crypto
are checked with cryptography.

What each provider release does (Debian 12 and Debian sid):
- NSS 3.87 hands out "PKCS 11" 3.0; 3.132 also 3.2, whose signature
  verification and ML-KEM encapsulation answer for real;
- opencryptoki 3.8 has no C_GetInterface; 3.27 hands out 3.2;
- p11-kit-proxy 0.24 has no C_GetInterface; 0.26.5 hands out 3.2 with
  every 3.2 entry null, and its interface's list is an instance of the
  proxy of its own, which the C_Initialize of Load (through the list of
  C_GetFunctionList) leaves uninitialised."""
import json
import textwrap

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel import names as N
from support import interfaces as I
from support import nss
from support.processes import run_python

CLASSES = ["CPKCS11Lib", "ConcurrentCPKCS11Lib"]
NOT_SUPPORTED = L.CKR_FUNCTION_NOT_SUPPORTED
# The names the child programs use (3.x ones are the package's, not
# constants of the module).
NUMBERS = {name: getattr(N, name) for name in (
    "CKM_ML_KEM_KEY_PAIR_GEN", "CKM_ML_KEM", "CKA_PARAMETER_SET", "CKA_ENCAPSULATE", "CKA_DECAPSULATE",
    "CKP_ML_KEM_768", "CKF_MESSAGE_ENCRYPT", "CKF_DIGEST")}


def child(code, *args, prelude=""):
    """`code` (ARGS replaced by `args`, the numbers above defined) in a child
    process: its JSON output."""
    head = "".join("%s = %d\n" % item for item in sorted(NUMBERS.items()))
    result = run_python(prelude + head + textwrap.dedent(code).replace("ARGS", repr(args)), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def needs_3_2(what, path):
    newest, nulls = I.offered(path)
    if not newest or newest[0] < (3, 2):
        pytest.skip("%s hands out no PKCS 11 3.2 interface (Debian 12's release)" % what)
    return nulls


# --- NSS's soft token, loaded directly ------------------------------------------

NSS_3X = """
    import json
    from pkcs11_lowlevel import LowLevel as L, helpers as H
    cls, path, params = ARGS
    lib = getattr(L, cls)()
    assert lib.LoadWithReserved(path, params) == L.CKR_OK
    session = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(1, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, session) == L.CKR_OK
    out = {"in_use": H.interface(lib)}
    key = L.CK_OBJECT_HANDLE()
    assert lib.C_GenerateKey(session, H.mechanism(L.CKM_AES_KEY_GEN), H.template({
        L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_VALUE_LEN: 16, L.CKA_ENCRYPT: True}), key) == L.CKR_OK
    gcm = H.mechanism(L.CKM_AES_GCM)
    # Nothing active, then an active message encryption and an active digest.
    out["cancel_idle"] = lib.C_SessionCancel(session, CKF_MESSAGE_ENCRYPT)
    assert lib.C_MessageEncryptInit(session, gcm, key) == L.CKR_OK
    out["cancel_message"] = lib.C_SessionCancel(session, CKF_MESSAGE_ENCRYPT)
    out["after_cancel"] = lib.C_EncryptMessage(session, L.ckbytelist(bytes(12)), b"", b"data", L.ckbytelist(4))
    out["init_again"] = lib.C_MessageEncryptInit(session, gcm, key)
    # The forms the soft token leaves out.
    out["begin"] = lib.C_EncryptMessageBegin(session, L.ckbytelist(bytes(12)), b"")
    out["final"] = lib.C_MessageEncryptFinal(session)
    out["sign_init"] = lib.C_MessageSignInit(session, H.mechanism(L.CKM_SHA256_HMAC), key)
    assert lib.C_DigestInit(session, H.mechanism(L.CKM_SHA256)) == L.CKR_OK
    out["cancel_digest"] = lib.C_SessionCancel(session, CKF_DIGEST)
    out["digest_again"] = lib.C_DigestInit(session, H.mechanism(L.CKM_SHA256))
    out["login_user"] = lib.C_LoginUser(session, L.CKU_USER, b"", b"someone")
    print(json.dumps(out))
"""


@pytest.mark.parametrize("cls", CLASSES)
def test_nss_cancels_sessions_and_refuses_login_by_user(cls):
    """C_SessionCancel ends the operations its flags name, C_LoginUser has
    nothing to log in to; through whichever interface the release hands
    out (3.0 on NSS 3.87, 3.2 on 3.132)."""
    path = nss.softokn()
    newest, _ = I.offered(path)
    out = child(NSS_3X, cls, path, nss.NO_DATABASE)
    assert tuple(out["in_use"][1]) == newest[0] and out["in_use"][2] == newest[1]
    assert out["cancel_idle"] == N.CKR_OPERATION_CANCEL_FAILED
    assert (out["cancel_message"], out["after_cancel"], out["init_again"]) == (
        L.CKR_OK, L.CKR_OPERATION_NOT_INITIALIZED, L.CKR_OK)
    assert (out["begin"], out["final"]) == (NOT_SUPPORTED, L.CKR_OK)
    assert out["sign_init"] == NOT_SUPPORTED
    assert (out["cancel_digest"], out["digest_again"]) == (L.CKR_OK, L.CKR_OK)
    assert out["login_user"] == L.CKR_OPERATION_NOT_INITIALIZED


NSS_VERIFY = """
    import json
    from pkcs11_lowlevel import LowLevel as L, helpers as H
    from support.builders import object_holder as h
    cls, path, params, modulus, exponent, data, signature = ARGS
    lib = getattr(L, cls)()
    assert lib.LoadWithReserved(path, params) == L.CKR_OK
    session = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(1, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, session) == L.CKR_OK
    key = L.CK_OBJECT_HANDLE()
    assert lib.C_CreateObject(session, H.template({
        L.CKA_CLASS: L.CKO_PUBLIC_KEY, L.CKA_KEY_TYPE: L.CKK_RSA, L.CKA_VERIFY: True,
        L.CKA_MODULUS: bytes.fromhex(modulus), L.CKA_PUBLIC_EXPONENT: bytes.fromhex(exponent)}), key) == L.CKR_OK
    mech = H.mechanism(L.CKM_SHA256_RSA_PKCS)
    data, signature = bytes.fromhex(data), bytes.fromhex(signature)
    bad = bytes([signature[0] ^ 1]) + signature[1:]
    out = {}
    out["one"] = [lib.C_VerifySignatureInit(session, mech, key, signature), lib.C_VerifySignature(session, data)]
    out["parts"] = [lib.C_VerifySignatureInit(session, mech, key, L.ckbytelist(signature)),
                    lib.C_VerifySignatureUpdate(session, data[:7]), lib.C_VerifySignatureUpdate(session, data[7:]),
                    lib.C_VerifySignatureFinal(session)]
    out["bad"] = [lib.C_VerifySignatureInit(session, mech, key, bad), lib.C_VerifySignature(session, data)]
    out["other_data"] = [lib.C_VerifySignatureInit(session, mech, key, signature),
                         lib.C_VerifySignature(session, data + b"!")]
    # The operation ended with each answer: nothing is left to finish.
    out["ended"] = lib.C_VerifySignatureFinal(session)
    # Outside FIPS mode no operation is a validated one: the flags are
    # written as 0 (the holder held 7).
    flags = h(7)
    out["validation"] = [lib.C_GetSessionValidationFlags(session, 0, flags), flags.value()]
    # What the release leaves out, answered by the soft token itself (its
    # entries are set).
    gcm = H.mechanism(L.CKM_AES_GCM)
    out["refused"] = [lib.C_AsyncGetID(session, "C_Sign", h()),
                      lib.C_AsyncComplete(session, "C_Sign", L.CK_ASYNC_DATA()),
                      lib.C_AsyncJoin(session, "C_Sign", 1, L.ckbytelist(4)),
                      lib.C_WrapKeyAuthenticated(session, gcm, key, key, b"aad", L.ckbytelist()),
                      lib.C_UnwrapKeyAuthenticated(session, gcm, key, b"x" * 24, H.template({}), b"aad", h())]
    print(json.dumps(out))
"""


@pytest.mark.parametrize("cls", CLASSES)
def test_nss_verifies_signatures_given_at_init(cls):
    """PKCS#11 3.2's verification with the signature given first, in one
    call and in parts, against cryptography's RSA signature; the session's
    validation flags; the 3.2 functions NSS 3.132 refuses."""
    path = nss.softokn()
    needs_3_2("NSS's soft token", path)
    private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    numbers = private.public_key().public_numbers()
    data = b"signed by cryptography, verified by the soft token " * 3
    signature = private.sign(data, padding.PKCS1v15(), hashes.SHA256())
    out = child(NSS_VERIFY, cls, path, nss.NO_DATABASE, numbers.n.to_bytes(256, "big").hex(),
                numbers.e.to_bytes(3, "big").hex(), data.hex(), signature.hex())
    assert out["one"] == out["parts"][:1] + out["parts"][3:] == [L.CKR_OK, L.CKR_OK]
    assert out["parts"] == [L.CKR_OK] * 4
    assert out["bad"] == out["other_data"] == [L.CKR_OK, L.CKR_SIGNATURE_INVALID]
    assert out["ended"] == L.CKR_OPERATION_NOT_INITIALIZED
    assert out["validation"] == [L.CKR_OK, 0]
    assert out["refused"] == [NOT_SUPPORTED] * 5


ML_KEM = """
    import json
    from pkcs11_lowlevel import LowLevel as L, helpers as H
    cls, path, params, slot, pin = ARGS
    lib = getattr(L, cls)()
    assert (lib.LoadWithReserved(path, params) if params else lib.Load(path)) == L.CKR_OK
    session = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, session) == L.CKR_OK
    if pin:
        assert lib.C_Login(session, L.CKU_USER, pin.encode()) == L.CKR_OK
    public, private = H.generate_key_pair(lib, session, H.mechanism(CKM_ML_KEM_KEY_PAIR_GEN),
                                          {CKA_PARAMETER_SET: CKP_ML_KEM_768, CKA_ENCAPSULATE: True,
                                           L.CKA_TOKEN: False},
                                          {CKA_DECAPSULATE: True, L.CKA_TOKEN: False, L.CKA_SENSITIVE: False,
                                           L.CKA_EXTRACTABLE: True})
    secret = H.template({L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: L.CKK_GENERIC_SECRET,
                         L.CKA_TOKEN: False, L.CKA_SENSITIVE: False, L.CKA_EXTRACTABLE: True,
                         L.CKA_VALUE_LEN: 32})
    kem = H.mechanism(CKM_ML_KEM)

    def value(handle, attribute=L.CKA_VALUE):
        try:
            return H.read_attributes(lib, session, handle, [attribute])[attribute].hex()
        except H.PKCS11Error as e:
            return e.rv

    out = {"public": value(public)}
    # A length query, then the ciphertext; a new key either way.
    query, ours = L.ckbytelist(), L.CK_OBJECT_HANDLE()
    out["query"] = [lib.C_EncapsulateKey(session, kem, public, secret, query, ours), len(query)]
    ciphertext, ours = L.ckbytelist(1088), L.CK_OBJECT_HANDLE()
    out["encapsulate"] = lib.C_EncapsulateKey(session, kem, public, secret, ciphertext, ours)
    out["ciphertext"] = bytes(ciphertext).hex()
    out["ours"] = value(ours)
    back = L.CK_OBJECT_HANDLE()
    out["decapsulate"] = lib.C_DecapsulateKey(session, kem, private, secret, ciphertext, back)
    out["back"] = value(back)
    # cryptography's encapsulation to the public key, decapsulated here.
    from cryptography.hazmat.primitives.asymmetric.mlkem import MLKEM768PublicKey
    shared, sealed = MLKEM768PublicKey.from_public_bytes(bytes.fromhex(out["public"])).encapsulate()
    theirs_key = L.CK_OBJECT_HANDLE()
    out["theirs"] = [lib.C_DecapsulateKey(session, kem, private, secret, sealed, theirs_key), shared.hex()]
    out["theirs"].append(value(theirs_key))
    print(json.dumps(out))
"""


def check_ml_kem(out, query):
    assert len(bytes.fromhex(out["public"])) == 1184
    assert out["query"] == query
    assert out["encapsulate"] == out["decapsulate"] == L.CKR_OK
    assert len(bytes.fromhex(out["ciphertext"])) == 1088
    assert out["ours"] == out["back"] and len(bytes.fromhex(out["ours"])) == 32
    assert out["theirs"][0] == L.CKR_OK and out["theirs"][1] == out["theirs"][2]


@pytest.mark.parametrize("cls", CLASSES)
def test_nss_encapsulates_with_ml_kem(cls):
    """ML-KEM-768 through the "PKCS 11" 3.2 interface: the key encapsulated
    is the one decapsulated, and cryptography's encapsulation to the
    token's public key gives cryptography's shared secret."""
    pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mlkem")
    path = nss.softokn()
    needs_3_2("NSS's soft token", path)
    # The soft token answers a length query (a null ciphertext pointer) with
    # CKR_BUFFER_TOO_SMALL: the list stays empty.
    check_ml_kem(child(ML_KEM, cls, path, nss.NO_DATABASE, 1, ""), [L.CKR_BUFFER_TOO_SMALL, 0])


# --- opencryptoki's soft token ----------------------------------------------------

OCK_3X = """
    import json
    from pkcs11_lowlevel import LowLevel as L, helpers as H
    cls, path, slot, pin = ARGS
    pin = pin.encode()
    lib = getattr(L, cls)()
    assert lib.Load(path) == L.CKR_OK
    session = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, session) == L.CKR_OK
    out = {"in_use": H.interface(lib), "login_user": lib.C_LoginUser(session, L.CKU_USER, pin, b"someone")}
    assert lib.C_Login(session, L.CKU_USER, pin) == L.CKR_OK
    key = H.generate_key(lib, session, H.mechanism(L.CKM_AES_KEY_GEN), {
        L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_VALUE_LEN: 16, L.CKA_TOKEN: False, L.CKA_ENCRYPT: True,
        L.CKA_DECRYPT: True})
    gcm = H.mechanism(L.CKM_AES_GCM)
    out["message"] = [lib.C_MessageEncryptInit(session, gcm, key), lib.C_MessageDecryptInit(session, gcm, key),
                      lib.C_MessageSignInit(session, H.mechanism(L.CKM_SHA256_HMAC), key)]
    assert lib.C_DigestInit(session, H.mechanism(L.CKM_SHA256)) == L.CKR_OK
    out["cancel_digest"] = lib.C_SessionCancel(session, CKF_DIGEST)
    out["digest_again"] = lib.C_DigestInit(session, H.mechanism(L.CKM_SHA256))
    print(json.dumps(out))
"""


@pytest.mark.parametrize("cls", CLASSES)
def test_opencryptoki_soft_token_3x(opencryptoki, cls):
    """opencryptoki 3.27's 3.2 interface, every entry set: C_SessionCancel
    ends an active digest; C_LoginUser and the message functions are
    refused by the soft token itself."""
    needs_3_2("opencryptoki", opencryptoki.path)
    out = child(OCK_3X, cls, opencryptoki.path, opencryptoki.token_slot(), opencryptoki.user_pin)
    assert out["in_use"] == ["PKCS 11", [3, 2], I.CKF_INTERFACE_FORK_SAFE]
    assert (out["cancel_digest"], out["digest_again"]) == (L.CKR_OK, L.CKR_OK)
    assert out["login_user"] == NOT_SUPPORTED
    assert out["message"] == [NOT_SUPPORTED] * 3


@pytest.mark.parametrize("cls", CLASSES)
def test_opencryptoki_encapsulates_with_ml_kem(opencryptoki, cls):
    pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mlkem")
    needs_3_2("opencryptoki", opencryptoki.path)
    check_ml_kem(child(ML_KEM, cls, opencryptoki.path, "", opencryptoki.token_slot(), opencryptoki.user_pin),
                 [L.CKR_OK, 1088])


# --- p11-kit-proxy ------------------------------------------------------------------

P11_KIT = """
    import json
    from pkcs11_lowlevel import LowLevel as L, helpers as H
    from support.builders import object_holder as h
    cls, path, slot, names_3_2 = ARGS
    lib = getattr(L, cls)()
    assert lib.Load(path) == L.CKR_OK
    session = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION, session) == L.CKR_OK
    args = {
        "C_EncapsulateKey": (session, H.mechanism(0x17), h(1), H.template({}), L.ckbytelist(), h()),
        "C_DecapsulateKey": (session, H.mechanism(0x17), h(1), H.template({}), b"x", h()),
        "C_VerifySignatureInit": (session, H.mechanism(L.CKM_SHA256_RSA_PKCS), h(1), b"sig"),
        "C_VerifySignature": (session, b"data"),
        "C_VerifySignatureUpdate": (session, b"data"),
        "C_VerifySignatureFinal": (session,),
        "C_GetSessionValidationFlags": (session, 0, h()),
        "C_AsyncComplete": (session, "C_Sign", L.CK_ASYNC_DATA()),
        "C_AsyncGetID": (session, "C_Sign", h()),
        "C_AsyncJoin": (session, "C_Sign", 1, L.ckbytelist(4)),
        "C_WrapKeyAuthenticated": (session, H.mechanism(L.CKM_AES_GCM), h(1), h(2), b"", L.ckbytelist()),
        "C_UnwrapKeyAuthenticated": (session, H.mechanism(L.CKM_AES_GCM), h(1), b"w", H.template({}), b"",
                                     h()),
    }
    assert sorted(args) == sorted(names_3_2)
    out = {"in_use": H.interface(lib), "interfaces": H.interfaces(lib),
           "3.2": {name: getattr(lib, name)(*a) for name, a in args.items()},
           "3.0": {"C_SessionCancel": lib.C_SessionCancel(session, 0),
                   "C_LoginUser": lib.C_LoginUser(session, L.CKU_USER, b"1234", b"someone"),
                   "C_MessageEncryptInit": lib.C_MessageEncryptInit(session, H.mechanism(L.CKM_AES_GCM), h(1))},
           "2.x": lib.C_GetSessionInfo(session, L.CK_SESSION_INFO())}
    print(json.dumps(out))
"""


@pytest.mark.parametrize("cls", CLASSES)
def test_p11_kit_proxy_3_2_interface_with_null_entries(p11_kit_softhsm, cls):
    """p11-kit-proxy 0.26.5: every 3.2 entry of its 3.2 list is null, so
    each 3.2 method answers CKR_FUNCTION_NOT_SUPPORTED without a call (a
    call through a null entry would end the child). The list is also an
    instance of the proxy of its own that Load's C_Initialize, made through
    the list of C_GetFunctionList, did not initialise: its 3.0 entries
    answer CKR_CRYPTOKI_NOT_INITIALIZED, while the 2.x calls work."""
    newest, nulls = I.offered(p11_kit_softhsm.path)
    if not newest:
        pytest.skip("p11-kit-proxy hands out no interface (Debian 12's 0.24)")
    if newest[0] < (3, 2) or set(nulls) != set(I.NAMES_3_2):
        pytest.skip("this p11-kit-proxy's 3.2 entries are not all null (tested on 0.26.5)")
    out = child(P11_KIT, cls, p11_kit_softhsm.path, p11_kit_softhsm.token_slot(), I.NAMES_3_2,
                prelude=p11_kit_softhsm.prelude)
    assert out["in_use"] == ["PKCS 11", [3, 2], 0]
    assert [(n, tuple(v), f) for n, v, f in out["interfaces"]] == [("PKCS 11", (3, 2), 0), ("PKCS 11", (2, 40), 0)]
    assert out["3.2"] == dict.fromkeys(I.NAMES_3_2, NOT_SUPPORTED)
    assert out["3.0"] == dict.fromkeys(out["3.0"], L.CKR_CRYPTOKI_NOT_INITIALIZED)
    assert out["2.x"] == L.CKR_OK
