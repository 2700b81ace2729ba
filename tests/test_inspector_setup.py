"""The inspector's token set-up and key commands, checked with the peers on
the same SoftHSM2 store: a token initialised and its PINs set here is used
by pkcs11-tool and p11tool; keys generated here are listed by them, and
keys they generate are used here; signatures made here verify in openssl
and signatures made by pkcs11-tool verify here; files encrypted by
openssl or here are decrypted here or by pkcs11-tool.

PINs reach the inspector and p11tool through the environment (--pin-env,
GNUTLS_PIN). pkcs11-tool 0.23 takes a PIN only on its command line (--pin)
or from a terminal, so its calls carry the test PIN there."""
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from support.processes import BUILD, run_python, without_sanitizer
from conftest import find_softhsm
from test_inspector import inspector

# Every case runs the inspector in an interpreter of its own.
pytestmark = pytest.mark.fresh_interpreter

USER_PIN, SO_PIN = "setup-pin-2468", "setup-so-1357"


def tool(*args, env, input=None, check=True):
    path = shutil.which(args[0])
    if not path:
        pytest.fail("%s is missing (Debian package %s)" % (args[0], {"p11tool": "gnutls-bin"}.get(args[0], "opensc")))
    out = subprocess.run([path, *args[1:]], capture_output=True, env=without_sanitizer(env), timeout=300,
                         input=input)
    if check:
        assert out.returncode == 0, (out.stdout + out.stderr).decode(errors="replace")
    return out


class Store:
    """A SoftHSM2 store of its own with one token, "setup", that the
    inspector initialised."""

    def __init__(self, base):
        self.module = find_softhsm()
        (base / "tokens").mkdir()
        conf = base / "softhsm2.conf"
        conf.write_text("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                        % (base / "tokens"))
        self.base = base
        self.env = {"SOFTHSM2_CONF": str(conf), "PKCS11_PROVIDER": self.module, "USER_PIN": USER_PIN,
                    "SO_PIN": SO_PIN, "GNUTLS_PIN": USER_PIN}
        self.peer_env = dict(os.environ, **self.env)

    def run(self, *args, status=0):
        out = inspector("--json", *args, env=self.env)
        assert out.returncode == status, out.stdout + out.stderr
        for pin in (USER_PIN, SO_PIN):
            assert pin not in out.stdout + out.stderr
        return json.loads(out.stdout) if out.stdout.strip() else None

    def pkcs11_tool(self, *args, pin=USER_PIN, check=True):
        login = ("--login", "--pin", pin) if pin else ()
        return tool("pkcs11-tool", "--module", self.module, "--token-label", "setup", *login, *args,
                    env=self.peer_env, check=check)

    def p11tool(self, *args, check=True):
        return tool("p11tool", "--provider", self.module, *args, env=self.peer_env, check=check)

    def path(self, name, content=None):
        path = self.base / name
        if content is not None:
            path.write_bytes(content)
        return str(path)


@pytest.fixture
def store(tmp_path):
    s = Store(tmp_path)
    free = min(slot["slot"] for slot in s.run("slots") if slot["token"])
    s.run("init-token", "--slot", str(free), "--label", "setup", "--so-pin-env", "SO_PIN")
    s.run("init-pin", "--token", "setup", "--so-pin-env", "SO_PIN", "--new-pin-env", "USER_PIN")
    return s


def test_token_and_pins_set_here_work_in_the_peers(store):
    assert "Label: setup" in store.p11tool("--list-tokens").stdout.decode()
    assert "Private Key Object" not in store.pkcs11_tool("-O").stdout.decode()     # the user PIN works
    store.env["NEW_PIN"] = "setup-new-8642"
    store.run("change-pin", "--token", "setup", "--pin-env", "USER_PIN", "--new-pin-env", "NEW_PIN")
    assert store.pkcs11_tool("-O", check=False).returncode != 0                    # the old PIN is gone
    store.pkcs11_tool("-O", pin="setup-new-8642")
    store.run("change-pin", "--so", "--token", "setup", "--pin-env", "SO_PIN", "--new-pin-env", "NEW_PIN")
    tool("pkcs11-tool", "--module", store.module, "--token-label", "setup", "--login", "--login-type", "so",
         "--so-pin", "setup-new-8642", "--init-pin", "--new-pin", USER_PIN, env=store.peer_env)
    store.pkcs11_tool("-O")                                    # the SO PIN changed here set the user PIN there


def test_init_token_guards(store):
    out = inspector("init-token", "--label", "x", "--so-pin-env", "SO_PIN", env=store.env)
    assert out.returncode == 1 and "name it with --slot" in out.stderr
    out = inspector("init-token", "--token", "setup", "--label", "x", "--so-pin-env", "SO_PIN", env=store.env)
    assert out.returncode == 1 and "--reinitialise erases it" in out.stderr
    store.pkcs11_tool("--keygen", "--key-type", "AES:16", "--label", "kept")
    assert "kept" in store.pkcs11_tool("-O").stdout.decode()
    store.run("init-token", "--token", "setup", "--label", "setup", "--so-pin-env", "SO_PIN", "--reinitialise")
    store.run("init-pin", "--token", "setup", "--so-pin-env", "SO_PIN", "--new-pin-env", "USER_PIN")
    assert "kept" not in store.pkcs11_tool("-O").stdout.decode()


def test_keys_generated_here_are_seen_and_used_by_the_peers(store):
    made = []
    for kind, label, ident in (("rsa:2048", "rsa", "01"), ("ec:secp384r1", "ec", "02"), ("aes:128", "aes", "03")):
        made += store.run("generate", kind, "--token", "setup", "--label", label, "--id", ident,
                          "--pin-env", "USER_PIN")["created"]
    listing = store.pkcs11_tool("-O").stdout.decode()
    assert "Private Key Object; RSA" in listing and "Public Key Object; RSA 2048 bits" in listing
    assert "Private Key Object; EC" in listing and "Secret Key Object; AES length 16" in listing
    theirs = re.findall(r"URL: (\S+)", store.p11tool("--list-all", "--login", "pkcs11:token=setup").stdout.decode())
    from pkcs11_lowlevel.uri import URI
    assert sorted(map(str, map(URI, theirs))) == sorted(map(str, map(URI, made)))

    # Signatures made here verify in openssl, with the public key p11tool exports.
    data = store.path("data", os.urandom(100000))
    for key, extra, digest in (("pkcs11:token=setup;object=rsa;type=private", (), "-sha256"),
                               ("pkcs11:token=setup;id=%02", ("--format", "der"), "-sha256")):
        store.run("sign", "--key", key, data, "-o", store.path("sig"), "--pin-env", "USER_PIN", *extra)
        public = store.path("pub.pem")
        with open(public, "wb") as f:
            f.write(store.p11tool("--export-pubkey", key.replace(";type=private", "") + ";type=public"
                                  if "type" in key else key + ";type=public").stdout)
        tool("openssl", "dgst", digest, "-verify", public, "-signature", store.path("sig"), data, env=store.peer_env)
        store.run("verify", "--key", key.replace("private", "public"), data, store.path("sig"), "--pin-env",
                  "USER_PIN", *extra)

    # AES-CBC-PAD here, decrypted by pkcs11-tool with the IV that leads the file.
    store.run("encrypt", "--token", "setup", "--label", "aes", "--mechanism", "CKM_AES_CBC_PAD", data, "-o",
              store.path("enc"), "--pin-env", "USER_PIN")
    sealed = open(store.path("enc"), "rb").read()
    store.path("body", sealed[16:])
    # (pkcs11-tool 0.23's --decrypt finds a secret key by --id, not by --label)
    out = store.pkcs11_tool("--decrypt", "--id", "03", "-m", "AES-CBC-PAD", "--iv", sealed[:16].hex(),
                            "--input-file", store.path("body"), "--output-file", store.path("plain"))
    assert open(store.path("plain"), "rb").read() == open(data, "rb").read(), out


def test_keys_generated_by_pkcs11_tool_are_used_here(store):
    store.pkcs11_tool("--keypairgen", "--key-type", "rsa:2048", "--label", "peer rsa", "--id", "a1")
    store.pkcs11_tool("--keypairgen", "--key-type", "EC:prime256v1", "--label", "peer ec", "--id", "a2")
    data = store.path("data", b"signed by the peer\n" * 100)
    public = store.path("pub.pem", store.p11tool("--export-pubkey", "pkcs11:token=setup;object=peer%20rsa;"
                                                 "type=public").stdout)
    # pkcs11-tool signs, the inspector verifies; the inspector signs, openssl verifies.
    store.pkcs11_tool("--sign", "--id", "a1", "-m", "SHA256-RSA-PKCS", "--input-file", data, "--output-file",
                      store.path("peer.sig"))
    store.run("verify", "--label", "peer rsa", data, store.path("peer.sig"), "--pin-env", "USER_PIN")
    store.run("sign", "--id", "a1", data, "-o", store.path("our.sig"), "--pin-env", "USER_PIN")
    assert open(store.path("our.sig"), "rb").read() == open(store.path("peer.sig"), "rb").read()   # PKCS#1 v1.5
    digest = store.path("digest", __import__("hashlib").sha256(open(data, "rb").read()).digest())
    store.pkcs11_tool("--sign", "--id", "a2", "-m", "ECDSA", "--input-file", digest, "--output-file",
                      store.path("peer.ec.sig"))
    store.run("verify", "--id", "a2", data, store.path("peer.ec.sig"), "--pin-env", "USER_PIN")
    out = store.run("verify", "--id", "a2", store.path("digest"), store.path("peer.ec.sig"), "--pin-env", "USER_PIN",
                    status=1)
    assert out["rv_name"] == "CKR_SIGNATURE_INVALID"

    # openssl encrypts with RSA-OAEP (SHA-1, as SoftHSM2 2.6 offers it); the inspector decrypts.
    secret = store.path("secret", b"a secret of some bytes")
    tool("openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", public, "-pkeyopt", "rsa_padding_mode:oaep",
         "-in", secret, "-out", store.path("secret.enc"), env=store.peer_env)
    store.run("decrypt", "--key", "pkcs11:object=peer%20rsa;type=private", store.path("secret.enc"), "-o",
              store.path("secret.out"), "--pin-env", "USER_PIN")
    assert open(store.path("secret.out"), "rb").read() == b"a secret of some bytes"


def test_import_then_use_in_the_peers(store):
    key, cert = store.path("key.pem"), store.path("cert.der")
    tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-days", "1", "-subj",
         "/CN=imported", "-outform", "DER", "-out", cert, env=store.peer_env)
    store.run("import", key, "--type", "private", "--label", "imp", "--id", "0b", "--token", "setup",
              "--pin-env", "USER_PIN")
    store.run("import", cert, "--type", "cert", "--label", "imp", "--id", "0b", "--token", "setup",
              "--pin-env", "USER_PIN")
    out = store.pkcs11_tool("--read-object", "--type", "cert", "--id", "0b").stdout
    assert out == open(cert, "rb").read()
    data = store.path("data", b"imported key\n")
    store.pkcs11_tool("--sign", "--id", "0b", "-m", "SHA256-RSA-PKCS", "--input-file", data, "--output-file",
                      store.path("sig"))
    public = store.path("pub.pem")
    tool("openssl", "x509", "-inform", "DER", "-in", cert, "-pubkey", "-noout", "-out", public, env=store.peer_env)
    tool("openssl", "dgst", "-sha256", "-verify", public, "-signature", store.path("sig"), data, env=store.peer_env)
    listing = store.p11tool("--list-all-certs", "pkcs11:token=setup").stdout.decode()
    assert "Label: imp" in listing and "type=cert" in listing


def test_delete(store):
    store.pkcs11_tool("--keypairgen", "--key-type", "EC:prime256v1", "--label", "gone", "--id", "0d")
    out = store.run("delete", "--label", "gone", "--pin-env", "USER_PIN", status=1)
    assert "2 objects match pkcs11:object=gone: add --all" in out["error"]
    deleted = store.run("delete", "--key", "pkcs11:object=gone;type=private", "--pin-env", "USER_PIN")["deleted"]
    assert len(deleted) == 1 and deleted[0].endswith(";id=%0D;object=gone;type=private")
    listing = store.pkcs11_tool("-O").stdout.decode()
    assert "Public Key Object; EC" in listing and "Private Key Object" not in listing
    store.run("delete", "--id", "0d", "--all", "--pin-env", "USER_PIN")
    assert "gone" not in store.pkcs11_tool("-O").stdout.decode()
    assert "no object matches" in store.run("delete", "--id", "0d", "--pin-env", "USER_PIN", status=1)["error"]


def test_pins_from_a_uri_file_never_from_its_value(store):
    store.pkcs11_tool("--keygen", "--key-type", "AES:32", "--label", "k")
    pin_file = store.path("pin", (USER_PIN + "\n").encode())
    data = store.path("data", b"x" * 33)
    store.run("encrypt", "--key", "pkcs11:token=setup;object=k?pin-source=file:" + pin_file, data, "-o",
              store.path("enc"))
    store.run("decrypt", "--key", "pkcs11:object=k", "--token", "pkcs11:token=setup?pin-source=" + pin_file,
              store.path("enc"), "-o", store.path("dec"))
    assert open(store.path("dec"), "rb").read() == b"x" * 33
    out = inspector("encrypt", "--key", "pkcs11:object=k?pin-value=" + USER_PIN, data, "-o", store.path("e2"),
                    env=store.env)
    assert out.returncode == 1 and "never taken from the command line" in out.stderr
    assert USER_PIN not in out.stdout + out.stderr
    out = inspector("sign", "--key", "pkcs11:object=k", "--pin-env", USER_PIN, data, "-o", "x", env=store.env)
    assert out.returncode == 2 and USER_PIN not in out.stdout + out.stderr


@pytest.mark.parametrize("args, message", [
    (("sign", "--key", "token=setup", "IN", "-o", "OUT"), "--key takes a pkcs11: URI"),
    (("sign", "--key", "pkcs11:object=k;x-v=1", "IN", "-o", "OUT"), "would match nothing"),
    (("sign", "--key", "pkcs11:object=a b", "IN", "-o", "OUT"), "must be percent-encoded"),
    (("sign", "--label", "none", "IN", "-o", "OUT"), "no keys match pkcs11:object=none"),
    (("sign", "IN", "-o", "OUT"), "name the key"),
    (("generate", "dsa:1024", "--label", "x"), "KIND is rsa:BITS, ec:CURVE or aes:BITS"),
    (("generate", "ec:P-255", "--label", "x"), "unknown curve"),
    (("encrypt", "--label", "k", "--mechanism", "CKM_DES_CBC", "IN", "-o", "OUT"), "not CKM_DES_CBC"),
    (("encrypt", "--label", "k", "--mechanism", "13572468", "IN", "-o", "OUT"), "names no CKM_ mechanism"),
    (("import", "IN", "--type", "private", "--label", "x"), "cannot import"),
])
def test_refusals(store, args, message):
    store.pkcs11_tool("--keygen", "--key-type", "AES:32", "--label", "k")
    store.path("IN", b"not a key")
    args = [store.path(a) if a in ("IN", "OUT") else a for a in args]
    out = store.run(*args, "--pin-env", "USER_PIN", status=1)
    assert message in out["error"] and "13572468" not in out["error"]


def test_imported_keys_and_the_other_mechanisms_checked_outside(store):
    """A raw AES key and a public key imported here; AES-GCM files here
    decrypted by `cryptography` with the same key; RSA-PSS and ECDSA with
    SHA-384 signatures here verified by openssl, and openssl's ECDSA
    signature (DER) verified here with the imported public key."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    aes = os.urandom(32)
    store.run("import", store.path("aes.key", aes), "--type", "secret-key", "--label", "raw aes", "--token",
              "setup", "--pin-env", "USER_PIN")
    data = store.path("data", os.urandom(5000))
    store.run("encrypt", "--key", "pkcs11:object=raw%20aes", data, "-o", store.path("gcm"), "--pin-env", "USER_PIN")
    sealed = open(store.path("gcm"), "rb").read()
    assert AESGCM(aes).decrypt(sealed[:12], sealed[12:], None) == open(data, "rb").read()
    assert os.stat(store.path("gcm")).st_mode & 0o077 == 0

    store.run("generate", "rsa:2048", "--label", "pss", "--pin-env", "USER_PIN")
    store.run("sign", "--label", "pss", "--mechanism", "sha256-rsa-pkcs-pss", data, "-o", store.path("pss.sig"),
              "--pin-env", "USER_PIN")
    public = store.path("pss.pem", store.p11tool("--export-pubkey", "pkcs11:object=pss;type=public").stdout)
    tool("openssl", "dgst", "-sha256", "-verify", public, "-sigopt", "rsa_padding_mode:pss", "-sigopt",
         "rsa_pss_saltlen:32", "-signature", store.path("pss.sig"), data, env=store.peer_env)

    key = store.path("ec.pem")
    tool("openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", key, env=store.peer_env)
    tool("openssl", "ec", "-in", key, "-pubout", "-out", store.path("ec.pub.pem"), env=store.peer_env)
    store.run("import", key, "--type", "private", "--label", "p384", "--pin-env", "USER_PIN")
    store.run("import", store.path("ec.pub.pem"), "--type", "public", "--label", "p384", "--pin-env", "USER_PIN")
    store.run("sign", "--label", "p384", "--hash", "sha384", "--format", "der", data, "-o", store.path("ec.sig"),
              "--pin-env", "USER_PIN")
    tool("openssl", "dgst", "-sha384", "-verify", store.path("ec.pub.pem"), "-signature", store.path("ec.sig"), data,
         env=store.peer_env)
    tool("openssl", "dgst", "-sha384", "-sign", key, "-out", store.path("openssl.sig"), data, env=store.peer_env)
    store.run("verify", "--label", "p384", "--hash", "sha384", "--format", "der", data, store.path("openssl.sig"),
              "--pin-env", "USER_PIN")
    out = store.run("verify", "--label", "p384", "--format", "der", data, store.path("openssl.sig"), "--pin-env",
                    "USER_PIN", status=1)                       # the default hash is SHA-256: another digest
    assert out["rv_name"] == "CKR_SIGNATURE_INVALID"


def test_without_the_cryptography_extra(store):
    """EC keys are generated without `cryptography`; what needs it (import,
    DER signatures) says which extra to install."""
    code = ("import sys; sys.modules['cryptography'] = None\n"
            "from pkcs11_lowlevel.inspector import main\n"
            "sys.exit(main(sys.argv[1:]))\n")

    def run(*args):
        env = dict(os.environ, **store.env)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [BUILD, env.get("PYTHONPATH")]))
        return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=env,
                              timeout=300)
    out = run("generate", "ec:P-384", "--label", "no extra", "--pin-env", "USER_PIN")
    assert out.returncode == 0, out.stderr
    assert "Private Key Object; EC" in store.pkcs11_tool("-O").stdout.decode()
    out = run("import", store.path("cert.pem", b"-----BEGIN CERTIFICATE-----\n"), "--type", "cert", "--label", "c",
              "--pin-env", "USER_PIN")
    assert out.returncode == 1 and "pip install 'pkcs11-lowlevel[cryptography]'" in out.stderr, out.stderr
    assert "Traceback" not in out.stderr


def binary_inspector(store, *args):
    """The inspector's standard output as bytes (DER written there): its
    descriptor 1 is a file, read back afterwards."""
    out_path = store.path("stdout.bin")
    code = ("import os, sys\n"
            "fd = os.open(%r, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)\n"
            "os.dup2(fd, 1)\n"
            "from pkcs11_lowlevel.inspector import main\n"
            "sys.exit(main(%r))\n" % (out_path, list(args)))
    out = run_python(code, env=store.env)
    assert out.returncode == 0, out.stderr
    with open(out_path, "rb") as f:
        return f.read()


def test_exported_keys_and_certificates_match_the_peers_and_verify_our_signatures(store):
    """Public keys exported here (PEM to a file, DER to standard output)
    are the SubjectPublicKeyInfo pkcs11-tool reads for them, and openssl
    verifies this inspector's signatures with them; a certificate comes
    out as the DER imported and as the PEM openssl makes of it."""
    data = store.path("data", os.urandom(70000))
    for kind, label, extra in (("rsa:2048", "rsa", ()), ("ec:secp256r1", "ec", ("--format", "der"))):
        store.run("generate", kind, "--label", label, "--id", {"rsa": "31", "ec": "32"}[label], "--pin-env",
                  "USER_PIN")
        store.run("sign", "--label", label, *extra, data, "-o", store.path(label + ".sig"), "--pin-env", "USER_PIN")
        pem = store.run("export", "--key", "pkcs11:object=%s;type=public" % label, "-o", store.path(label + ".pem"))
        assert pem["exported"].endswith(";object=%s;type=public" % label) and pem["format"] == "pem"
        tool("openssl", "dgst", "-sha256", "-verify", store.path(label + ".pem"), "-signature",
             store.path(label + ".sig"), data, env=store.peer_env)
        der = binary_inspector(store, "export", "--label", label, "--type", "public", "--format", "der")
        theirs = store.pkcs11_tool("--read-object", "--type", "pubkey", "--label", label, pin=None).stdout
        assert der == theirs
        converted = tool("openssl", "pkey", "-pubin", "-in", store.path(label + ".pem"), "-outform", "DER",
                         env=store.peer_env).stdout
        assert converted == theirs

    key, cert = store.path("key.pem"), store.path("cert.der")
    tool("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
         "-days", "1", "-subj", "/CN=exported", "-outform", "DER", "-out", cert, env=store.peer_env)
    store.run("import", cert, "--type", "cert", "--label", "crt", "--id", "33", "--pin-env", "USER_PIN")
    store.run("export", "--id", "33", "--format", "der", "-o", store.path("out.der"))
    assert open(store.path("out.der"), "rb").read() == open(cert, "rb").read()
    pem = store.run("export", "--label", "crt")["pem"]
    assert pem.startswith("-----BEGIN CERTIFICATE-----\n")
    assert tool("openssl", "x509", "-outform", "DER", env=store.peer_env, input=pem.encode()).stdout == \
        open(cert, "rb").read()


@pytest.mark.parametrize("args, message", [
    (("export", "--label", "nothing"), "no objects match pkcs11:object=nothing (wanted: public or cert)"),
    (("export", "--key", "pkcs11:object=pair;type=private"), "not type=private"),
    (("export", "--label", "pair", "-o", "/nonexistent/dir/x.pem"), "cannot write /nonexistent/dir/x.pem"),
    (("export", "--id", "44"), "2 objects match pkcs11:id=%44"),
])
def test_export_refusals(store, args, message):
    store.pkcs11_tool("--keypairgen", "--key-type", "EC:prime256v1", "--label", "pair", "--id", "44")
    tool("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         store.path("k.pem"), "-days", "1", "-subj", "/CN=x", "-outform", "DER", "-out", store.path("c.der"),
         env=store.peer_env)
    store.pkcs11_tool("--write-object", store.path("c.der"), "--type", "cert", "--id", "44", "--label", "pair cert")
    out = store.run(*args, "--pin-env", "USER_PIN", status=1)
    assert message in out["error"], out["error"]


def test_public_keys_are_used_without_a_login(store):
    """verify, export and encrypt with a public key need no PIN: they run
    with no terminal, nothing on standard input and no --pin-env. A public
    key private to the token (CKA_PRIVATE) is found after a login, and
    without a way to give the PIN that is a clear error (status 2)."""
    store.run("generate", "rsa:2048", "--label", "open", "--pin-env", "USER_PIN")
    data = store.path("data", b"verified without a PIN\n" * 50)
    store.run("sign", "--label", "open", data, "-o", store.path("sig"), "--pin-env", "USER_PIN")
    for args in (("verify", "--label", "open", data, store.path("sig")),
                 ("export", "--label", "open", "-o", store.path("open.pem")),
                 ("encrypt", "--key", "pkcs11:object=open;type=public", store.path("small", b"x" * 40),
                  "-o", store.path("enc"))):
        out = inspector(*args, env=store.env, stdin="", detach=True)
        assert out.returncode == 0, out.stdout + out.stderr
        assert "PIN" not in out.stderr and "Warning" not in out.stderr
    store.run("decrypt", "--label", "open", store.path("enc"), "-o", store.path("dec"), "--pin-env", "USER_PIN")
    assert open(store.path("dec"), "rb").read() == b"x" * 40

    # The same public key written again as a private object: seen only after a login.
    der = store.pkcs11_tool("--read-object", "--type", "pubkey", "--label", "open", pin=None).stdout
    store.pkcs11_tool("--write-object", store.path("pub.der", der), "--type", "pubkey", "--label", "hidden",
                      "--private")
    assert "hidden" not in store.pkcs11_tool("-O", pin=None).stdout.decode()
    out = inspector("verify", "--label", "hidden", data, store.path("sig"), env=store.env, stdin="", detach=True)
    assert out.returncode == 2 and "no PIN" in out.stderr and "Warning" not in out.stderr, out.stderr
    store.run("verify", "--label", "hidden", data, store.path("sig"), "--pin-env", "USER_PIN")
    out = inspector("verify", "--label", "hidden", data, store.path("sig"), env=store.env,
                    stdin=USER_PIN + "\n", detach=True)          # a PIN piped in, without a terminal
    assert out.returncode == 0 and "Warning" not in out.stderr, out.stderr


def test_encrypted_key_files_take_their_password_from_the_environment(store):
    """--password-env names the variable; without it the password is asked
    for (here: read from standard input, as there is no terminal); a wrong
    one, or none, is a clear error that never shows it."""
    key = store.path("enc.pem")
    password = "key-password-9753"
    env = dict(store.peer_env, KEY_PASSWORD=password)
    tool("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-aes-256-cbc", "-pass",
         "env:KEY_PASSWORD", "-out", key, env=env)
    tool("openssl", "pkey", "-in", key, "-passin", "env:KEY_PASSWORD", "-pubout", "-out", store.path("enc.pub.pem"),
         env=env)
    store.env["KEY_PASSWORD"], store.env["WRONG_PASSWORD"] = password, "not-the-password"

    def run(*extra, label="k", stdin="", status=0):
        out = inspector("import", key, "--type", "private", "--label", label, "--pin-env", "USER_PIN", *extra,
                        env=store.env, stdin=stdin, detach=True)
        assert out.returncode == status, out.stdout + out.stderr
        assert password not in out.stdout + out.stderr and "Warning" not in out.stderr
        return out

    out = run(status=2)
    assert "no password" in out.stderr and "--password-env NAME" in out.stderr
    out = run("--password-env", "WRONG_PASSWORD", status=1)
    assert "cannot import" in out.stderr and "not-the-password" not in out.stderr
    run("--password-env", "KEY_PASSWORD", label="from env")
    run(label="piped", stdin=password + "\n")                  # asked for, and piped in
    listed = store.run("objects", "--token", "setup", "--pin-env", "USER_PIN")["objects"]
    assert sorted(o["label"] for o in listed if o["class"] == "CKO_PRIVATE_KEY") == ["from env", "piped"]
    data = store.path("data", b"signed with an imported encrypted key")
    for label in ("from env", "piped"):
        store.run("sign", "--label", label, data, "-o", store.path("sig"), "--pin-env", "USER_PIN")
        tool("openssl", "dgst", "-sha256", "-verify", store.path("enc.pub.pem"), "-signature", store.path("sig"),
             data, env=store.peer_env)


def openssl_eddsa_verify(store, public_pem, data, signature, check=True):
    return tool("openssl", "pkeyutl", "-verify", "-pubin", "-inkey", public_pem, "-rawin", "-in", data, "-sigfile",
                signature, env=store.peer_env, check=check)


@pytest.mark.parametrize("kind, bits", [("ed25519", 255), ("ed448", 448)])
def test_edwards_keys_generated_here_sign_for_openssl_and_export_as_the_peers_read_them(store, kind, bits):
    """generate ed25519|ed448: listed with their curve, signing a file (read
    whole: more than one C_SignUpdate's worth) with CKM_EDDSA by default;
    openssl and cryptography verify with the key exported here, which is
    the one pkcs11-tool reads; verify here takes it and refuses a change."""
    from cryptography.hazmat.primitives import serialization
    store.run("generate", kind, "--label", kind, "--id", "0e", "--pin-env", "USER_PIN")
    listed = [o for o in store.run("objects", "--pin-env", "USER_PIN")["objects"] if o["label"] == kind]
    assert sorted(o["class"] for o in listed) == ["CKO_PRIVATE_KEY", "CKO_PUBLIC_KEY"]
    for o in listed:
        assert (o["key_type"], o["curve"], o["key_size"]) == ("CKK_EC_EDWARDS", kind, bits)
    assert {"sign", "verify"} <= {u for o in listed for u in o["usage"]}
    text = inspector("objects", "--pin-env", "USER_PIN", env=store.env).stdout
    assert "CKO_PRIVATE_KEY CKK_EC_EDWARDS %d bits curve %s label '%s' id 0e" % (bits, kind, kind) in text

    data, sig, pem = store.path("data", os.urandom(100000)), store.path("sig"), store.path("pub.pem")
    signed = store.run("sign", "--label", kind, data, "-o", sig, "--pin-env", "USER_PIN")
    assert signed["mechanism"] == "CKM_EDDSA" and signed["bytes"] == {255: 64, 448: 114}[bits]
    store.run("export", "--label", kind, "--type", "public", "-o", pem)
    openssl_eddsa_verify(store, pem, data, sig)
    public = serialization.load_pem_public_key(open(pem, "rb").read())
    public.verify(open(sig, "rb").read(), open(data, "rb").read())
    assert store.run("verify", "--label", kind, data, sig)["mechanism"] == "CKM_EDDSA"
    whole = open(data, "rb").read()
    changed = store.path("changed", whole[:-1] + bytes([whole[-1] ^ 1]))   # never the same file
    assert "CKR_SIGNATURE_INVALID" in store.run("verify", "--label", kind, changed, sig, status=1)["error"]
    assert openssl_eddsa_verify(store, pem, changed, sig, check=False).returncode != 0

    der = binary_inspector(store, "export", "--label", kind, "--type", "public", "--format", "der")
    assert der == public.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    theirs = store.pkcs11_tool("--read-object", "--type", "pubkey", "--label", kind, pin=None, check=kind != "ed448")
    if theirs.returncode == 0:
        # It writes an EdDSA public key as PEM (an RSA or EC one as DER).
        assert theirs.stdout in (der, open(pem, "rb").read())
    else:
        # pkcs11-tool 0.23 reads Ed25519 public keys only ("expected NID_ED25519"); later ones read both.
        assert kind == "ed448"


@pytest.mark.parametrize("kind", ["ed25519", "ed448"])
def test_edwards_key_files_imported_here_sign_as_cryptography_does(store, kind):
    """import --type private/public of Ed25519 and Ed448 PEM files: the
    token's signature is cryptography's own (EdDSA is deterministic), and
    the imported public key verifies it."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed448, ed25519
    outside = {"ed25519": ed25519.Ed25519PrivateKey, "ed448": ed448.Ed448PrivateKey}[kind].generate()
    store.path("key.pem", outside.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                serialization.NoEncryption()))
    store.path("pub.der", outside.public_key().public_bytes(serialization.Encoding.DER,
                                                            serialization.PublicFormat.SubjectPublicKeyInfo))
    store.run("import", store.path("key.pem"), "--type", "private", "--label", "file", "--pin-env", "USER_PIN")
    store.run("import", store.path("pub.der"), "--type", "public", "--label", "file", "--pin-env", "USER_PIN")
    data = store.path("data", b"signed with an imported Edwards key\n")
    store.run("sign", "--label", "file", data, "-o", store.path("sig"), "--pin-env", "USER_PIN")
    assert open(store.path("sig"), "rb").read() == outside.sign(open(data, "rb").read())
    store.run("verify", "--label", "file", data, store.path("sig"))
    exported = store.run("export", "--label", "file", "--format", "der")["der"]
    assert exported == open(store.path("pub.der"), "rb").read().hex()


def test_edwards_keys_of_pkcs11_tool(store):
    """pkcs11-tool's Ed25519 keys (0.23 writes CKA_EC_PARAMS as the
    PrintableString "edwards25519", later versions may write the OID; the
    fake provider's tests hold both forms): listed, used and exported here
    all the same, and openssl verifies the signature."""
    store.pkcs11_tool("--keypairgen", "--key-type", "EC:edwards25519", "--label", "peer ed", "--id", "e1")
    listed = [o for o in store.run("objects", "--pin-env", "USER_PIN")["objects"] if o["label"] == "peer ed"]
    assert [(o["key_type"], o["curve"], o["key_size"]) for o in listed] == [("CKK_EC_EDWARDS", "ed25519", 255)] * 2
    data, sig, pem = store.path("data", os.urandom(5000)), store.path("sig"), store.path("pub.pem")
    store.run("sign", "--id", "e1", data, "-o", sig, "--pin-env", "USER_PIN", "--format", "der")
    store.run("export", "--id", "e1", "--type", "public", "-o", pem)
    openssl_eddsa_verify(store, pem, data, sig)
    store.run("verify", "--id", "e1", "--format", "der", data, sig)


@pytest.mark.parametrize("args, message", [
    (("generate", "x25519", "--label", "x"), "KIND is rsa:BITS"),
    (("generate", "ec:x25519", "--label", "x"), "generates no Montgomery (x25519) keys"),
    (("sign", "--label", "ed", "--hash", "sha256", "DATA", "-o", "OUT"), "CKM_EDDSA signs the message itself"),
    (("sign", "--label", "ed", "EMPTY", "-o", "OUT"), "is empty"),
    (("verify", "--label", "ed", "EMPTY", "DATA"), "is empty"),
])
def test_edwards_refusals(store, args, message):
    """Refused before any Init: the session and the token are as they were,
    and the next signature is made."""
    store.run("generate", "ed25519", "--label", "ed", "--pin-env", "USER_PIN")
    store.path("DATA", b"data")
    store.path("EMPTY", b"")
    args = [store.path(a) if a in ("DATA", "EMPTY", "OUT") else a for a in args]
    assert message in store.run(*args, "--pin-env", "USER_PIN", status=1)["error"]
    assert not os.path.exists(store.path("OUT"))
    store.run("sign", "--label", "ed", store.path("DATA"), "-o", store.path("OUT"), "--pin-env", "USER_PIN")
