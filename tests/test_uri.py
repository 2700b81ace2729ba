"""PKCS#11 URIs (pkcs11_lowlevel.uri) and the helpers that take them: parsing
and writing, matching as p11-kit does, the PIN a URI names, the library it
names; on SoftHSM2, tokens and objects found by URI; URIs that slots with
alike tokens print stay distinct (the fake provider's two slots); and round
trips with p11tool (GnuTLS), whose listings are the independent check."""
import json
import os
import re
import shutil
import subprocess

import pytest

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import (URI, check, find_object, find_objects, find_token, loaded, logged_in,
                                     mechanism, read_attributes, template, token_slots)
from pkcs11_lowlevel import uri as uris

from conftest import find_softhsm
from support.processes import without_sanitizer


@pytest.mark.parametrize("text, fields", [
    ("pkcs11:", {}),
    ("PKCS11:token=a", {"token": "a"}),
    ("pkcs11:token=My%20token;object=a%3Bb%25c;id=%01%02%ff;type=private",
     {"token": "My token", "object": "a;b%c", "id": b"\x01\x02\xff", "type": "private"}),
    ("pkcs11:model=SoftHSM%20v2;manufacturer=SoftHSM%20project;serial=2856b64e80fb32af;token=a",
     {"model": "SoftHSM v2", "manufacturer": "SoftHSM project", "serial": "2856b64e80fb32af", "token": "a"}),
    ("pkcs11:slot-id=4294967296;slot-description=d;slot-manufacturer=m",
     {"slot_id": 1 << 32, "slot_description": "d", "slot_manufacturer": "m"}),
    ("pkcs11:library-description=PKCS%2311%20Kit;library-manufacturer=x;library-version=2",
     {"library_description": "PKCS#11 Kit", "library_manufacturer": "x", "library_version": (2, 0)}),
    ("pkcs11:object=a=b:c@d;token=%C3%A9t%C3%A9?pin-source=file:/run/pin%20file&module-name=softhsm2&x-v=1",
     {"object": "a=b:c@d", "token": "\u00e9t\u00e9", "pin_source": "file:/run/pin file",
      "module_name": "softhsm2", "unknown_query": (("x-v", "1"),)}),
    ("pkcs11:token=a;x-vendor=1;type=secret", {"token": "a", "unrecognized": ("x-vendor", "type")}),
    ("pkcs11:token=;;object=k", {"token": "", "object": "k"}),
])
def test_parse(text, fields):
    uri = URI(text)
    for name in ("token", "manufacturer", "model", "serial", "slot_id", "slot_description", "slot_manufacturer",
                 "library_description", "library_manufacturer", "library_version", "object", "id", "type",
                 "pin_source", "pin_value", "module_name", "module_path"):
        assert getattr(uri, name) == fields.get(name), name
    assert uri.unrecognized == fields.get("unrecognized", ())
    assert uri.unknown_query == fields.get("unknown_query", ())


@pytest.mark.parametrize("text, message", [
    ("token=a", "starts with 'pkcs11:'"),
    ("pkcs11:token=a;token=b", "'token' is given twice"),
    ("pkcs11:token=my token", "must be percent-encoded"),
    ("pkcs11:token=a/b", "must be percent-encoded"),
    ("pkcs11:token=%zz", "must be percent-encoded"),
    ("pkcs11:token", "NAME=VALUE"),
    ("pkcs11:Token=a", "NAME=VALUE"),
    ("pkcs11:token=a#hidden", "no fragment"),
    ("pkcs11:token=%ff", "not UTF-8"),
    ("pkcs11:slot-id=-1", "decimal number"),
    ("pkcs11:slot-id=0x10", "decimal number"),
    ("pkcs11:slot-id=%d" % (1 << 64), "out of range"),
    ("pkcs11:library-version=2.x", "MAJOR.MINOR"),
    ("pkcs11:?pin-value=1&pin-value=2", "'pin-value' is given twice"),
])
def test_malformed_uris_are_refused_without_their_values(text, message):
    with pytest.raises(ValueError) as caught:
        URI(text)
    assert message in str(caught.value)
    for secret in ("my token", "hidden", "0x10"):
        assert secret not in str(caught.value)


def test_written_form_round_trips_and_never_holds_pin_value():
    uri = URI(token="a;b c", object="k/\u00e9", id=b"\x00A", type="cert", slot_id=7, library_version=(3, 1),
              pin_value=b"123456", module_path="/x/y.so")
    text = str(uri)
    assert "123456" not in text + repr(uri) and "pin-value" not in text
    assert text == ("pkcs11:library-version=3.1;slot-id=7;token=a%3Bb%20c;id=%00%41;object=k%2F%C3%A9;type=cert"
                    "?module-path=/x/y.so")
    back = URI(text)
    assert (back.token, back.object, back.id, back.type, back.slot_id, back.module_path) == (
        "a;b c", "k/\u00e9", b"\x00A", "cert", 7, "/x/y.so")
    with pytest.raises(ValueError, match="type is one of"):
        URI(type="secret")
    with pytest.raises(TypeError):
        URI("pkcs11:", token="a")


class Record:
    """Stands in for CK_INFO, CK_SLOT_INFO and CK_TOKEN_INFO: the getters
    give the fixed fields as providers fill them, blank padded."""

    def __init__(self, **fields):
        self.fields = fields
        version = type("V", (), {"major": 2, "minor": 40})()
        self.libraryVersion = version

    def __getattr__(self, name):
        if name.startswith("Get"):
            key = name[3:]
            width = {"Label": 32, "ManufacturerID": 32, "Model": 16, "SerialNumber": 16, "SlotDescription": 64,
                     "LibraryDescription": 32}[key]
            return lambda: self.fields.get(key, "").ljust(width)
        raise AttributeError(name)


TOKEN = Record(Label="signing", ManufacturerID="Maker", Model="M1", SerialNumber="0042")


@pytest.mark.parametrize("text, matches", [
    ("pkcs11:", True),
    ("pkcs11:token=signing", True),
    ("pkcs11:token=signing%20%20", True),          # trailing blanks are the padding
    ("pkcs11:token=sign", False),
    ("pkcs11:token=Signing", False),
    ("pkcs11:token=signing;serial=0042;model=M1;manufacturer=Maker", True),
    ("pkcs11:token=signing;serial=0043", False),
    ("pkcs11:token=signing;object=anything;id=%01;type=private", True),   # object attributes: not the token's
    ("pkcs11:token=%s" % ("x" * 33), False),
    ("pkcs11:token=signing;x-vendor=1", False),    # unknown path attribute: matches nothing (p11-kit)
    ("pkcs11:token=signing;type=secret", False),   # unknown value of a known attribute: likewise
    ("pkcs11:token=signing?x-vendor=1&other=2", True),   # unknown query attributes are ignored
])
def test_token_matching(text, matches):
    assert URI(text).matches_token(TOKEN) is matches


def test_slot_and_library_matching():
    slot = Record(SlotDescription="reader 1", ManufacturerID="Acme")
    assert URI("pkcs11:slot-id=5;slot-description=reader%201").matches_slot(5, slot)
    assert not URI("pkcs11:slot-id=6").matches_slot(5, slot)
    assert not URI("pkcs11:slot-manufacturer=Other").matches_slot(5, slot)
    library = Record(ManufacturerID="SoftHSM", LibraryDescription="Implementation of PKCS11")
    assert URI("pkcs11:library-manufacturer=SoftHSM;library-version=2.40").matches_library(library)
    assert not URI("pkcs11:library-version=2.4").matches_library(library)
    assert not URI("pkcs11:library-description=Other").matches_library(library)


@pytest.mark.parametrize("content, pin", [
    (b"1234\n", b"1234"), (b"1234\r\n", b"1234"), (b"12 34", b"12 34"), (b"1234\n\n", b"1234\n"), (b"", b""),
])
@pytest.mark.parametrize("form", ["file:{}", "file://{}", "file://localhost{}", "{}"])
def test_pin_source_file(tmp_path, content, pin, form):
    path = tmp_path / "pin file"
    path.write_bytes(content)
    uri = URI("pkcs11:token=a?pin-source=" + form.format(str(path)).replace(" ", "%20"))
    assert uri.pin() == pin


def test_pin_source_refusals_and_pin_value_only_when_allowed(tmp_path):
    big = tmp_path / "big"
    big.write_bytes(b"1" * (uris.MAX_PIN_FILE + 1))
    for text, message in (("pkcs11:?pin-source=file:%s" % big, "larger than"),
                          ("pkcs11:?pin-source=file:%s/none" % tmp_path, "cannot read"),
                          ("pkcs11:?pin-source=https://example.org/pin", "other schemes are not read"),
                          ("pkcs11:?pin-source=file://host/pin", "on this machine"),
                          ("pkcs11:?pin-value=4321", "allowed explicitly"),
                          ("pkcs11:?pin-value=4321&pin-source=/x", "both")):
        with pytest.raises(ValueError, match=message) as caught:
            URI(text).pin()
        assert "4321" not in str(caught.value) and "1111" not in str(caught.value)
    assert URI("pkcs11:?pin-value=43%2021").pin(allow_value=True) == b"43 21"
    assert URI("pkcs11:token=a").pin() is None


def test_module_path_and_name(tmp_path, monkeypatch):
    assert URI("pkcs11:?module-path=/usr/lib/x.so").library_path() == "/usr/lib/x.so"
    with pytest.raises(ValueError, match="absolute"):
        URI("pkcs11:?module-path=x.so").library_path()
    with pytest.raises(ValueError, match="not a path"):
        URI("pkcs11:?module-name=..%2Fx").library_path()
    (tmp_path / "mine.module").write_text("# comment\nmodule: /opt/mine/libmine.so\ncritical: no\n")
    (tmp_path / "rel.module").write_text("module: librel.so\n")
    monkeypatch.setattr(uris, "MODULE_CONFIG_DIRS", (str(tmp_path),))
    assert URI("pkcs11:?module-name=mine").library_path() == "/opt/mine/libmine.so"
    assert URI("pkcs11:?module-name=rel").library_path() == os.path.join(uris.module_dir(), "librel.so")
    with pytest.raises(LookupError, match="no PKCS#11 module named 'none'"):
        URI("pkcs11:?module-name=none").library_path()
    assert URI("pkcs11:token=a").library_path() is None


# --- on SoftHSM2 ----------------------------------------------------------------------

@pytest.fixture
def keyed(softhsm):
    """The test token with a session EC key pair (label "uri key", ID 0xA1,
    "b") and a data object whose label needs encoding; the library, the
    slot and the handles."""
    with loaded(softhsm.path) as lib:
        slot = softhsm.token_slot()
        with logged_in(lib, slot, softhsm.user_pin, rw=True) as session:
            public, private = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
            pair = {L.CKA_TOKEN: False, L.CKA_LABEL: "uri key", L.CKA_ID: b"\xa1b"}
            check("C_GenerateKeyPair", lib.C_GenerateKeyPair(
                session, mechanism(L.CKM_EC_KEY_PAIR_GEN),
                template({**pair, L.CKA_EC_PARAMS: bytes.fromhex("06082a8648ce3d030107"), L.CKA_VERIFY: True}),
                template({**pair, L.CKA_PRIVATE: True, L.CKA_SIGN: True}), public, private))
            data = L.CK_OBJECT_HANDLE()
            check("C_CreateObject", lib.C_CreateObject(session, template(
                {L.CKA_CLASS: L.CKO_DATA, L.CKA_TOKEN: False, L.CKA_LABEL: "a;b/c?d%e"}), data))
            yield lib, slot, session, {"public": public, "private": private, "data": data}


def test_helpers_find_tokens_and_objects_by_uri(softhsm, keyed):
    lib, slot, session, objects = keyed
    info = L.CK_TOKEN_INFO()
    check("C_GetTokenInfo", lib.C_GetTokenInfo(slot, info))
    serial = info.GetSerialNumber().strip()
    assert find_token(lib, "pkcs11:token=%s" % softhsm.label) == slot
    assert find_token(lib, URI(serial=serial)) == slot
    assert token_slots(lib, "pkcs11:serial=%s;slot-id=%d" % (serial, slot)) == [slot]
    for absent in ("pkcs11:token=other", "pkcs11:token=%s;x-vendor=1" % softhsm.label,
                   "pkcs11:slot-id=%d;serial=%s" % (slot + 1, serial), "pkcs11:library-manufacturer=Other"):
        assert token_slots(lib, absent) == []
        with pytest.raises(LookupError, match="no token matches"):
            find_token(lib, absent)
    assert token_slots(lib, "pkcs11:library-manufacturer=SoftHSM") == token_slots(lib)

    def found(match):
        return sorted(h.value() for h in find_objects(lib, session, match))
    every = found(None)
    assert found("pkcs11:") == every
    assert found("pkcs11:object=uri%20key") == sorted([objects["public"].value(), objects["private"].value()])
    assert found("pkcs11:id=%a1%62;type=private") == [objects["private"].value()]
    assert found("pkcs11:token=%s;object=a%%3Bb%%2Fc%%3Fd%%25e" % softhsm.label) == [objects["data"].value()]
    assert found("pkcs11:token=other;object=uri%20key") == []
    assert found("pkcs11:object=uri%20key;x-vendor=1") == []
    assert find_object(lib, session, URI(object="uri key", type="public")).value() == objects["public"].value()
    with pytest.raises(LookupError, match="2 objects match pkcs11:object=uri%20key"):
        find_object(lib, session, "pkcs11:object=uri%20key")


def test_logged_in_and_loaded_by_uri(softhsm, tmp_path):
    pin_file = tmp_path / "pin"
    pin_file.write_text(softhsm.user_pin + "\n")
    token = "pkcs11:token=%s" % softhsm.label
    with loaded("pkcs11:?module-path=%s" % softhsm.path) as lib:
        with logged_in(lib, token + "?pin-source=file:%s" % pin_file, None) as session:
            info = L.CK_SESSION_INFO()
            check("C_GetSessionInfo", lib.C_GetSessionInfo(session, info))
            assert info.state == L.CKS_RO_USER_FUNCTIONS and info.slotID == softhsm.token_slot()
        with logged_in(lib, token + "?pin-value=" + softhsm.user_pin, None, allow_pin_value=True):
            pass
        with pytest.raises(ValueError, match="allowed explicitly"):
            with logged_in(lib, token + "?pin-value=" + softhsm.user_pin, None):
                pass
    with pytest.raises(ValueError, match="names no library"):
        with loaded("pkcs11:token=a"):
            pass


def test_alike_tokens_get_their_slot_id(fake):
    """Two slots whose tokens have the same label, maker, model and serial
    (as opencryptoki's uninitialised software tokens do) print distinct
    URIs, each of which names its own slot."""
    from fake import CK_TOKEN_INFO
    from pkcs11_lowlevel.inspector import token_uris
    fake.set_ulongs("C_GetSlotList", [3, 9])
    fake.set_record("C_GetTokenInfo", CK_TOKEN_INFO(label=b"same".ljust(32), manufacturerID=b"m".ljust(32),
                                                    model=b"x".ljust(16), serialNumber=b"1".ljust(16)))
    with loaded(fake.path) as lib:
        named = token_uris(lib)
        assert {slot: str(u) for slot, u in named.items()} == {
            3: "pkcs11:slot-id=3;model=x;manufacturer=m;serial=1;token=same",
            9: "pkcs11:slot-id=9;model=x;manufacturer=m;serial=1;token=same"}
        assert token_slots(lib, str(named[9])) == [9]
        assert token_slots(lib, "pkcs11:token=same") == [3, 9]


# --- round trips with p11tool ------------------------------------------------------------

PIN = "uri-pin-9753"


def tool(*args, env, check_rc=True):
    path = shutil.which(args[0])
    if not path:
        pytest.fail("%s is missing (Debian package %s)" % (args[0], {"p11tool": "gnutls-bin"}.get(args[0], "opensc")))
    out = subprocess.run([path, *args[1:]], capture_output=True, text=True, env=without_sanitizer(env), timeout=300)
    if check_rc:
        assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


@pytest.fixture(scope="module")
def two_tokens(tmp_path_factory):
    """Its own SoftHSM2 store with two tokens of the same label, one holding
    a key pair and a data object made by pkcs11-tool. p11tool takes the PIN
    from GNUTLS_PIN; pkcs11-tool only on its command line (--pin)."""
    module = find_softhsm()
    base = tmp_path_factory.mktemp("uri-peers")
    (base / "tokens").mkdir()
    conf = base / "softhsm2.conf"
    conf.write_text("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % (base / "tokens"))
    env = dict(os.environ, SOFTHSM2_CONF=str(conf), GNUTLS_PIN=PIN)
    for _ in range(2):
        tool("softhsm2-util", "--init-token", "--free", "--label", "twin", "--so-pin", "so-pin-1357", "--pin", PIN,
             env=env)
    slots = re.findall(r"^Slot (\d+)\n(?:.*\n)*?\s+Label:\s+twin", tool("softhsm2-util", "--show-slots", env=env),
                       re.M)
    p11 = ("pkcs11-tool", "--module", module, "--slot", slots[1], "--login", "--pin", PIN)
    tool(*p11, "--keypairgen", "--key-type", "EC:prime256v1", "--label", "key; one", "--id", "c0ffee", env=env)
    (base / "data").write_bytes(b"data")
    tool(*p11, "--write-object", str(base / "data"), "--type", "data", "--label", "d/1?x", env=env)
    return module, env, [int(s) for s in slots]


def test_uris_p11tool_prints_resolve_in_the_helpers(two_tokens):
    module, env, slots = two_tokens
    listing = tool("p11tool", "--provider", module, "--list-all", "--login", "pkcs11:token=twin", env=env)
    printed = re.findall(r"URL: (\S+)", listing)
    assert len(printed) == 3
    # The session's SoftHSM2 settings, if this worker made them yet, come back afterwards.
    os.environ["SOFTHSM2_CONF"], saved = env["SOFTHSM2_CONF"], os.environ.get("SOFTHSM2_CONF")
    try:
        with loaded(module) as lib:
            for text in printed:
                slot = find_token(lib, text)
                assert slot == slots[1]
                with logged_in(lib, text, PIN) as session:
                    obj = find_object(lib, session, text)
                    attrs = read_attributes(lib, session, obj, [L.CKA_CLASS, L.CKA_LABEL])
                    uri = URI(text)
                    assert attrs[L.CKA_LABEL] == uri.object and attrs[L.CKA_CLASS] == uris.TYPES[uri.type]
    finally:
        if saved is None:
            del os.environ["SOFTHSM2_CONF"]
        else:
            os.environ["SOFTHSM2_CONF"] = saved


@pytest.mark.fresh_interpreter
def test_uris_the_inspector_prints_resolve_in_p11tool(two_tokens):
    from test_inspector import inspector
    module, env, slots = two_tokens
    out = inspector("--json", "objects", "--provider", module, "--slot", str(slots[1]), "--pin-env", "GNUTLS_PIN",
                    env={"SOFTHSM2_CONF": env["SOFTHSM2_CONF"], "GNUTLS_PIN": PIN})
    assert out.returncode == 0, out.stderr
    objects = json.loads(out.stdout)["objects"]
    assert len(objects) == 3
    for o in objects:
        listing = tool("p11tool", "--provider", module, "--list-all", "--login", o["uri"], env=env)
        assert re.findall(r"URL: (\S+)", listing) and all(URI(u) == URI(o["uri"])
                                                          for u in re.findall(r"URL: (\S+)", listing))
        assert ("Label: %s" % o["label"]) in listing
    # The token URIs differ by serial number; each lists only its own token's objects.
    tokens = json.loads(inspector("--json", "slots", "--provider", module,
                                                env={"SOFTHSM2_CONF": env["SOFTHSM2_CONF"]}).stdout)
    twins = [s["token"]["uri"] for s in tokens if s["token"] and s["token"]["label"] == "twin"]
    assert len(set(twins)) == 2
    counts = sorted(len(re.findall("URL:", tool("p11tool", "--provider", module, "--list-all", "--login", u,
                                                env=env, check_rc=False))) for u in twins)
    assert counts == [0, 3]


@pytest.mark.fresh_interpreter
def test_inspector_library_uri_and_token_by_uri(softhsm):
    from test_inspector import inspector
    info = json.loads(inspector("--json", "--provider", softhsm.path, "info").stdout)
    assert info["uri"] == "pkcs11:library-description=%s;library-manufacturer=SoftHSM;library-version=%s" % (
        info["library_description"].replace(" ", "%20"), info["library_version"])
    with loaded(softhsm.path) as lib:
        assert token_slots(lib, info["uri"]) == token_slots(lib)
    for selector in ("pkcs11:token=%s" % softhsm.label, info["uri"] + ";token=%s" % softhsm.label):
        out = inspector("--json", "--provider", softhsm.path, "random", "4", "--token", selector)
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout)["slot"] == softhsm.token_slot()
    out = inspector("--provider", softhsm.path, "random", "4", "--token", "pkcs11:token=none")
    assert out.returncode == 1 and "no token matches the URI pkcs11:token=none" in out.stderr
    out = inspector("--provider", softhsm.path, "objects", "--token", "pkcs11:token=a?pin-value=13572468")
    assert out.returncode == 1 and "never taken from the command line" in out.stderr
    assert "13572468" not in out.stdout + out.stderr


@pytest.mark.fresh_interpreter
@pytest.mark.xdist_group("opencryptoki")
def test_opencryptoki_slots_print_distinct_uris_that_name_them(opencryptoki):
    """opencryptoki's slots hold tokens alike but for their label until
    initialised; every token URI the inspector prints names its own slot."""
    from test_inspector import inspector
    out = inspector("--json", "slots", "--provider", opencryptoki.path)
    assert out.returncode == 0, out.stderr
    tokens = {s["slot"]: s["token"]["uri"] for s in json.loads(out.stdout) if s["token"]}
    assert opencryptoki.token_slot() in tokens
    assert len(set(tokens.values())) == len(tokens)
    with loaded(opencryptoki.path) as lib:
        for slot, text in tokens.items():
            assert token_slots(lib, text) == [slot], text


@pytest.mark.fresh_interpreter
def test_inspector_objects_with_the_pin_a_token_uri_names(softhsm, tmp_path):
    from test_inspector import inspector
    pin_file = tmp_path / "pin"
    pin_file.write_text(softhsm.user_pin)
    with loaded(softhsm.path) as lib, logged_in(lib, softhsm.token_slot(), softhsm.user_pin, rw=True) as session:
        handle = L.CK_OBJECT_HANDLE()
        check("C_CreateObject", lib.C_CreateObject(session, template(
            {L.CKA_CLASS: L.CKO_DATA, L.CKA_TOKEN: True, L.CKA_PRIVATE: True, L.CKA_LABEL: "seen logged in"}),
            handle))
        try:
            token = "pkcs11:token=%s?pin-source=file:%s" % (softhsm.label, pin_file)
            out = inspector("--json", "--provider", softhsm.path, "objects", "--token", token)
            assert out.returncode == 0, out.stderr
            assert json.loads(out.stdout)["logged_in"] is True
            assert "seen logged in" in [o["label"] for o in json.loads(out.stdout)["objects"]]
            out = inspector("--provider", softhsm.path, "objects", "--token", token + "-missing")
            assert out.returncode == 1 and "cannot read the pin-source file" in out.stderr
            assert "Traceback" not in out.stderr
        finally:
            lib.C_DestroyObject(session, handle)
