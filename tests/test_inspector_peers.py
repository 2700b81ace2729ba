"""The inspector's `objects` against what pkcs11-tool -O and p11tool
--list-all report for the same SoftHSM2 token: the same objects, labels,
IDs, key sizes, certificate details and PKCS#11 URIs. The token is filled
with the peers' own tools and openssl, not through the module."""
import json
import os
import re
import shutil
import subprocess
import urllib.parse

import pytest

from conftest import find_softhsm
from support.processes import without_sanitizer
from test_inspector import inspector


PIN = "peer-pin-8642"


def tool(*args, env):
    path = shutil.which(args[0])
    if not path:
        pytest.fail("%s is missing (Debian package %s)" % (args[0], {"p11tool": "gnutls-bin"}.get(args[0], "opensc")))
    out = subprocess.run([path, *args[1:]], capture_output=True, text=True, env=without_sanitizer(env), timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


@pytest.fixture(scope="module")
def filled_token(tmp_path_factory):
    module = find_softhsm()
    base = tmp_path_factory.mktemp("peers")
    (base / "tokens").mkdir()
    conf = base / "softhsm2.conf"
    conf.write_text("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % (base / "tokens"))
    env = dict(os.environ, SOFTHSM2_CONF=str(conf), PEER_PIN=PIN, GNUTLS_PIN=PIN)
    tool("softhsm2-util", "--init-token", "--free", "--label", "peers", "--so-pin", "so-pin-1357", "--pin", PIN,
         env=env)
    p11 = ("pkcs11-tool", "--module", module, "--token-label", "peers", "--login", "--pin", PIN)
    tool(*p11, "--keypairgen", "--key-type", "rsa:2048", "--label", "rsa key", "--id", "01", env=env)
    tool(*p11, "--keypairgen", "--key-type", "EC:prime256v1", "--label", "ec", "--id", "02", env=env)
    tool(*p11, "--keygen", "--key-type", "AES:32", "--label", "aes", "--id", "03", env=env)
    tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(base / "k.pem"), "-days", "30",
         "-subj", "/CN=peer test/O=Example", "-outform", "DER", "-out", str(base / "c.der"), env=env)
    tool(*p11, "--write-object", str(base / "c.der"), "--type", "cert", "--label", "cert", "--id", "04", env=env)
    (base / "data").write_bytes(b"some data")
    tool(*p11, "--write-object", str(base / "data"), "--type", "data", "--label", "data1", env=env)
    return module, env


@pytest.fixture(scope="module")
def ours(filled_token):
    module, env = filled_token
    out = inspector("--json", "objects", "--provider", module, "--token", "peers", "--pin-env", "PEER_PIN",
                    env={"SOFTHSM2_CONF": env["SOFTHSM2_CONF"], "PEER_PIN": PIN})
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)["objects"]


def uri_fields(uri):
    assert uri.startswith("pkcs11:")
    return {k: urllib.parse.unquote(v) for k, v in (part.split("=", 1) for part in uri[len("pkcs11:"):].split(";"))}


def test_same_objects_and_uris_as_p11tool(filled_token, ours):
    module, env = filled_token
    listing = tool("p11tool", "--provider", module, "--list-all", "--login", "pkcs11:token=peers", env=env)
    theirs = sorted(tuple(sorted(uri_fields(u).items())) for u in re.findall(r"URL: (\S+)", listing))
    assert len(theirs) == 7
    assert sorted(tuple(sorted(uri_fields(o["uri"]).items())) for o in ours) == theirs
    sizes = dict(re.findall(r"URL: \S+;object=([^;]+);type=private\n\tType: Private key \((?:RSA-)?([^)]+)\)", listing))
    ours_private = {o["label"]: o["key_size"] for o in ours if o["class"] == "CKO_PRIVATE_KEY"}
    assert sizes["rsa%20key"] == str(ours_private["rsa key"]) == "2048"
    assert "SECP256R1" in sizes["ec"] and ours_private["ec"] == 256


def parse_pkcs11_tool(listing):
    """[(heading, {field: value})] of pkcs11-tool -O."""
    objects = []
    for line in listing.splitlines():
        if line and not line.startswith(" "):
            objects.append((line.strip(), {}))
        elif ":" in line and objects:
            key, value = line.strip().split(":", 1)
            objects[-1][1][key] = value.strip().strip("'")
    return objects


def test_same_objects_sizes_usage_and_certificate_as_pkcs11_tool(filled_token, ours):
    module, env = filled_token
    theirs = parse_pkcs11_tool(tool("pkcs11-tool", "--module", module, "--token-label", "peers", "--login",
                                    "--pin", PIN, "-O", env=env))
    kinds = {"Private Key Object": "CKO_PRIVATE_KEY", "Public Key Object": "CKO_PUBLIC_KEY",
             "Secret Key Object": "CKO_SECRET_KEY", "Certificate Object": "CKO_CERTIFICATE", "Data object": "CKO_DATA"}
    by_key = {(o["class"], o["label"]): o for o in ours}
    assert len(theirs) == len(ours) == 7
    for heading, fields in theirs:
        kind = next(v for k, v in kinds.items() if heading.startswith(k))
        mine = by_key[(kind, fields["label"])]
        assert (mine["id"] or "") == fields.get("ID", "").replace(":", "")
        bits = re.search(r"(\d+) bits", heading)
        if bits:
            assert mine["key_size"] == int(bits.group(1)), heading
        length = re.search(r"length (\d+)", heading)
        if length:
            assert mine["key_size"] == 8 * int(length.group(1)), heading
        if "Usage" in fields:
            assert set(fields["Usage"].split(", ")) <= set(mine["usage"]), heading
        if kind == "CKO_CERTIFICATE":
            cert = mine["certificate"]
            assert cert["serial"] == fields["serial"]
            assert set(cert["subject"].split(",")) == set(fields["subject"][len("DN: "):].split(", "))
            assert cert["issuer"] == cert["subject"] and cert["not_before"] < cert["not_after"]


@pytest.mark.fresh_interpreter
def test_text_listing_shows_the_same(filled_token, ours):
    module, env = filled_token
    out = inspector("objects", "--token", "peers", "--provider", module, "--pin-env", "PEER_PIN",
                    env={"SOFTHSM2_CONF": env["SOFTHSM2_CONF"], "PEER_PIN": PIN})
    assert out.returncode == 0, out.stderr
    assert "CKO_PRIVATE_KEY CKK_RSA 2048 bits label 'rsa key' id 01" in out.stdout
    assert "CKO_SECRET_KEY CKK_AES 256 bits label 'aes' id 03" in out.stdout
    assert "subject: O=Example,CN=peer test" in out.stdout
    for o in ours:
        assert "URI: %s" % o["uri"] in out.stdout
    assert PIN not in out.stdout + out.stderr
