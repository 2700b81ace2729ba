"""NSS's soft token loaded directly, through ctypes in a child process (a
bad parameter string can crash it): the fixture's database and parameter
strings, its interfaces, and AES-GCM and ChaCha20-Poly1305 through its
message functions checked with cryptography. These are the reference results for the module's own
message functions."""
import json
import textwrap

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

from support import interfaces as I
from support.nss import nss_softokn  # noqa: F401 (a fixture)
from support.processes import run_python

KEY, PLAINTEXT, AAD = bytes(range(16)), b"a message of some length", b"associated"
CKR_ENCRYPTED_DATA_INVALID = 0x40
CKR_AEAD_DECRYPT_FAILED = 0x35


def run_child(code, *args):
    result = run_python(textwrap.dedent(code).replace("ARGS", repr(args)), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout)


INTERFACES = """
    import json
    from support import interfaces as I
    (path,) = ARGS
    library = I.Library(path)
    rv, found = library.get_interface_list()
    print(json.dumps({"rv": rv, "found": [[i.name.decode(), i.version, i.flags] for i in found],
                      "default": library.get_interface()[1].version,
                      "2.x": library.function_list().version}))
"""


@pytest.mark.fresh_interpreter
def test_soft_token_offers_a_3_0_interface(nss_softokn):
    out = run_child(INTERFACES, nss_softokn.path)
    assert out["rv"] == I.CKR_OK
    pkcs11 = {tuple(version): flags for name, version, flags in out["found"] if name == "PKCS 11"}
    assert pkcs11[(3, 0)] & I.CKF_INTERFACE_FORK_SAFE and (2, 40) in pkcs11
    assert tuple(out["default"]) == max(pkcs11)
    assert tuple(out["2.x"])[0] == 2


GCM = """
    import ctypes, json
    from support import interfaces as I, nss
    path, params, key_bytes, plaintext, aad = ARGS
    session = nss.Session(path, params)
    fl, h = session.functions, session.handle
    key = session.secret_key(key_bytes)
    gcm = ctypes.byref(I.CK_MECHANISM(I.CKM_AES_GCM))
    out = {"messages": [], "decrypted": []}

    def encrypt(params):
        rv, ciphertext = I.encrypt_message(fl, h, params, plaintext, aad)
        nss.check("C_EncryptMessage", rv)
        out["messages"].append([bytes(params.iv).hex(), ciphertext.hex(), bytes(params.tag).hex()])

    # The IV given; then, in an operation of its own (the soft token keeps
    # one way of making IVs per operation), made twice by the counter
    # generator after a fixed part.
    nss.check("C_MessageEncryptInit", fl.C_MessageEncryptInit(h, gcm, key))
    encrypt(I.gcm_message_params(bytes(range(12))))
    nss.check("C_MessageEncryptFinal", fl.C_MessageEncryptFinal(h))
    nss.check("C_MessageEncryptInit", fl.C_MessageEncryptInit(h, gcm, key))
    for _ in range(2):
        encrypt(I.gcm_message_params(b"fixd" + bytes(8), fixed_bits=32, generator=I.CKG_GENERATE_COUNTER))
    nss.check("C_MessageEncryptFinal", fl.C_MessageEncryptFinal(h))
    # Each decrypted with the IV read back and its tag, then one with a zero tag.
    nss.check("C_MessageDecryptInit", fl.C_MessageDecryptInit(h, gcm, key))
    for iv, ciphertext, tag in out["messages"]:
        params = I.gcm_message_params(bytes.fromhex(iv))
        ctypes.memmove(params.tag, bytes.fromhex(tag), 16)
        rv, back = I.decrypt_message(fl, h, params, bytes.fromhex(ciphertext), aad)
        out["decrypted"].append([rv, back.hex() if back is not None else None])
    params = I.gcm_message_params(bytes.fromhex(out["messages"][0][0]))
    out["bad_tag"] = I.decrypt_message(fl, h, params, bytes.fromhex(out["messages"][0][1]), aad)[0]
    nss.check("C_MessageDecryptFinal", fl.C_MessageDecryptFinal(h))
    session.close()
    print(json.dumps(out))
"""


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("database", [False, True], ids=["no database", "database"])
def test_aes_gcm_through_the_message_functions(nss_softokn, database):
    params = nss_softokn.parameters if database else nss_softokn.no_database
    out = run_child(GCM, nss_softokn.path, params, KEY, PLAINTEXT, AAD)
    ivs = [bytes.fromhex(iv) for iv, _, _ in out["messages"]]
    assert ivs[0] == bytes(range(12))
    assert ivs[1][:4] == ivs[2][:4] == b"fixd" and len({ivs[1], ivs[2]}) == 2
    for iv, ciphertext, tag in out["messages"]:
        assert AESGCM(KEY).encrypt(bytes.fromhex(iv), PLAINTEXT, AAD) == bytes.fromhex(ciphertext + tag)
    assert out["decrypted"] == [[I.CKR_OK, PLAINTEXT.hex()]] * 3
    assert out["bad_tag"] in (CKR_ENCRYPTED_DATA_INVALID, CKR_AEAD_DECRYPT_FAILED)


CHACHA = """
    import ctypes, json
    from support import interfaces as I, nss
    path, params, key_bytes, nonce, plaintext, aad = ARGS
    session = nss.Session(path, params)
    fl, h = session.functions, session.handle
    key = session.secret_key(key_bytes, I.CKK_CHACHA20)
    mechanism = ctypes.byref(I.CK_MECHANISM(I.CKM_CHACHA20_POLY1305))
    nss.check("C_MessageEncryptInit", fl.C_MessageEncryptInit(h, mechanism, key))
    sealed = I.chacha20_poly1305_message_params(nonce)
    rv, ciphertext = I.encrypt_message(fl, h, sealed, plaintext, aad)
    nss.check("C_EncryptMessage", rv)
    nss.check("C_MessageEncryptFinal", fl.C_MessageEncryptFinal(h))
    nss.check("C_MessageDecryptInit", fl.C_MessageDecryptInit(h, mechanism, key))
    opened = I.chacha20_poly1305_message_params(nonce)
    ctypes.memmove(opened.tag, sealed.tag, 16)
    rv, back = I.decrypt_message(fl, h, opened, ciphertext, aad)
    nss.check("C_MessageDecryptFinal", fl.C_MessageDecryptFinal(h))
    session.close()
    print(json.dumps({"sealed": (ciphertext + bytes(sealed.tag)).hex(), "opened": [rv, back.hex()]}))
"""


@pytest.mark.fresh_interpreter
def test_chacha20_poly1305_through_the_message_functions(nss_softokn):
    key, nonce = bytes(range(32)), bytes(range(100, 112))
    out = run_child(CHACHA, nss_softokn.path, nss_softokn.no_database, key, nonce, PLAINTEXT, AAD)
    assert bytes.fromhex(out["sealed"]) == ChaCha20Poly1305(key).encrypt(nonce, PLAINTEXT, AAD)
    assert out["opened"] == [I.CKR_OK, PLAINTEXT.hex()]


@pytest.mark.fresh_interpreter
def test_the_database_string_is_read(nss_softokn, tmp_path):
    """A configdir that names no database makes C_Initialize fail: the
    fixture's string is what the soft token goes by."""
    params = nss_softokn.parameters.replace(str(nss_softokn.database), str(tmp_path / "none"))
    result = run_python(textwrap.dedent("""
        from support import interfaces as I
        functions = I.Library(%r).get_interface()[1].functions()
        print(hex(I.initialize(functions, %r)))
    """) % (nss_softokn.path, params.encode()), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() != "0x0"
