"""The three short examples (examples/sign_file.py, read_certificate.py and
encrypt_file.py), run as a user runs them on a throwaway SoftHSM2 token, and
their results checked outside the module: with openssl and `cryptography`."""
import os
import pathlib
import shutil
import subprocess

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from conftest import find_softhsm
from support.processes import python_path, run_interpreter, without_sanitizer


EXAMPLES = pathlib.Path(__file__).parent.parent / "examples"
PIN = "example-pin-9753"


@pytest.fixture(scope="module")
def token(tmp_path_factory):
    base = tmp_path_factory.mktemp("short-examples")
    (base / "tokens").mkdir()
    conf = base / "softhsm2.conf"
    conf.write_text("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % (base / "tokens"))
    env = dict(os.environ, SOFTHSM2_CONF=str(conf), PKCS11_PROVIDER=find_softhsm(), PKCS11_PIN=PIN)
    env["PYTHONPATH"] = python_path(env)
    subprocess.run([shutil.which("softhsm2-util"), "--init-token", "--free", "--label", "examples",
                    "--so-pin", "so-pin-2468", "--pin", PIN], check=True, capture_output=True, env=without_sanitizer(env))
    return base, env


def example(name, *args, env):
    out = run_interpreter("script", str(EXAMPLES / name), args, env=env, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert PIN not in out.stdout + out.stderr
    return out.stdout


@pytest.mark.parametrize("name", ["sign_file.py", "read_certificate.py", "encrypt_file.py"])
def test_short(name):
    assert len((EXAMPLES / name).read_text().splitlines()) <= 40


@pytest.mark.fresh_interpreter
def test_sign_file_verified_by_openssl(token):
    base, env = token
    data = base / "contract.txt"
    data.write_bytes(os.urandom(100000))
    assert "256-byte signature" in example("sign_file.py", str(data), env=env)
    out = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(data) + ".pub.pem", "-signature",
                          str(data) + ".sig", str(data)], capture_output=True, text=True, env=without_sanitizer())
    assert out.returncode == 0 and "Verified OK" in out.stdout
    data.write_bytes(b"changed")
    out = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(data) + ".pub.pem", "-signature",
                          str(data) + ".sig", str(data)], capture_output=True, text=True, env=without_sanitizer())
    assert out.returncode != 0


@pytest.mark.fresh_interpreter
def test_read_certificate_written_by_pkcs11_tool(token):
    base, env = token
    der = base / "cert.der"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(base / "cert.key"), "-subj", "/CN=Example Signer/O=Example Ltd", "-days", "10",
                    "-outform", "DER", "-out", str(der)], check=True, capture_output=True, env=without_sanitizer())
    subprocess.run([shutil.which("pkcs11-tool"), "--module", env["PKCS11_PROVIDER"], "--login", "--pin", PIN,
                    "--write-object", str(der), "--type", "cert", "--label", "signer", "--id", "07"],
                   check=True, capture_output=True, env=without_sanitizer(env))
    cert = x509.load_der_x509_certificate(der.read_bytes())
    out = example("read_certificate.py", "signer", env=env)
    assert out.startswith("signer: CN=Example Signer,O=Example Ltd\n") or \
        out.startswith("signer: O=Example Ltd,CN=Example Signer\n"), out
    assert "serial:  %X" % cert.serial_number in out
    assert str(cert.not_valid_after_utc) in out
    assert example("read_certificate.py", "no such label", env=env) == ""


@pytest.mark.fresh_interpreter
def test_encrypt_file_in_parts_checked_with_cryptography(token):
    base, env = token
    key = os.urandom(32)
    # The key the example will find: made here with a known value.
    code = ("import os\nfrom pkcs11_lowlevel import LowLevel as L\n"
            "from pkcs11_lowlevel.helpers import check, find_token, loaded, logged_in, template\n"
            "with loaded(os.environ['PKCS11_PROVIDER']) as lib, logged_in(lib, find_token(lib), "
            "os.environ['PKCS11_PIN'], rw=True) as s:\n"
            "    check('C_CreateObject', lib.C_CreateObject(s, template({L.CKA_CLASS: L.CKO_SECRET_KEY, "
            "L.CKA_KEY_TYPE: L.CKK_AES, L.CKA_TOKEN: True, L.CKA_LABEL: 'file key', L.CKA_ENCRYPT: True, "
            "L.CKA_DECRYPT: True, L.CKA_VALUE: bytes.fromhex(%r)}), L.CK_OBJECT_HANDLE()))\n" % key.hex())
    made = run_interpreter("code", code, env=env)
    assert made.returncode == 0, made.stderr
    plain = base / "big.bin"
    plain.write_bytes(os.urandom(10 * 1024 * 1024 + 5))
    out = example("encrypt_file.py", str(plain), env=env)
    assert out.count("decrypted in parts: True") == 2, out
    gcm = (base / "big.bin.gcm").read_bytes()
    assert AESGCM(key).decrypt(gcm[:12], gcm[12:], None) == plain.read_bytes()
    cbc = (base / "big.bin.cbc").read_bytes()
    decryptor = Cipher(algorithms.AES(key), modes.CBC(cbc[:16])).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    padded = decryptor.update(cbc[16:]) + decryptor.finalize()
    assert unpadder.update(padded) + unpadder.finalize() == plain.read_bytes()
