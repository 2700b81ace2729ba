"""The native helpers (pkcs11_lowlevel.helpers, done in the companion module)
against their Python versions (helpers.python) over the same cases: every
attribute kind both ways, errors and their messages, empty inputs, outputs
of every size rule, and a provider that lies about lengths; on SoftHSM2, on
the fake provider, and with the concurrent class from several threads."""
import datetime
import enum
import hashlib
import hmac
import threading

import pytest

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel import helpers
from pkcs11_lowlevel.helpers import PKCS11Error, logged_in, mechanism

from support.outcomes import Steps, outcome

REF = helpers.python
CLASSES = ["CPKCS11Lib", "ConcurrentCPKCS11Lib"]


def dump(attrs):
    """A template as (type, value bytes); a nested template by its length."""
    return [(a.GetType(), len(bytes(a)) if a.GetType() in NESTED else bytes(a)) for a in attrs]


# Types whose value is a nested template in these tests: packed records with pointers.
NESTED = {L.CKA_WRAP_TEMPLATE, L.CKA_UNWRAP_TEMPLATE, L.CKA_DERIVE_TEMPLATE, L.CKA_VENDOR_DEFINED + 4}


def same(native, reference, convert=lambda v: v):
    if native[0] == "ok" and reference[0] == "ok":
        assert convert(native[1]) == convert(reference[1])
    else:
        assert native == reference


class Vendor(enum.IntEnum):
    LABEL = L.CKA_LABEL


@pytest.mark.parametrize("attributes, extra", [
    ({L.CKA_TOKEN: True, L.CKA_PRIVATE: False}, {}),
    ({L.CKA_TOKEN: 1}, {}),
    ({L.CKA_TOKEN: b"\x01"}, {}),
    ({L.CKA_TOKEN: b""}, {}),
    ({L.CKA_VALUE_LEN: 32, L.CKA_CLASS: L.CKO_SECRET_KEY}, {}),
    ({L.CKA_VALUE_LEN: -1}, {}),
    ({L.CKA_VALUE_LEN: 1 << 64}, {}),
    ({L.CKA_VALUE_LEN: True}, {}),
    ({L.CKA_MODULUS_BITS: "2048"}, {}),
    ({L.CKA_PUBLIC_EXPONENT: 65537, L.CKA_MODULUS: (1 << 2047) + 12345}, {}),
    ({L.CKA_PUBLIC_EXPONENT: 0}, {}),
    ({L.CKA_PUBLIC_EXPONENT: -3}, {}),
    ({L.CKA_PUBLIC_EXPONENT: b"\x01\x00\x01"}, {}),
    ({L.CKA_PUBLIC_EXPONENT: bytearray(b"\x03")}, {}),
    ({L.CKA_LABEL: "é\0x", L.CKA_APPLICATION: b"raw", L.CKA_URL: memoryview(b"u")}, {}),
    ({L.CKA_LABEL: "\udcff"}, {}),
    ({L.CKA_LABEL: 5}, {}),
    ({L.CKA_ID: b"\x00\x01", L.CKA_SUBJECT: "cn", L.CKA_ISSUER: L.ckbytelist(b"ab")}, {}),
    ({L.CKA_ID: None}, {}),
    ({L.CKA_ID: 1.5}, {}),
    ({L.CKA_START_DATE: datetime.date(2024, 2, 29), L.CKA_END_DATE: None}, {}),
    ({L.CKA_START_DATE: datetime.datetime(2024, 2, 29, 1, 2)}, {}),
    ({L.CKA_START_DATE: "20240229"}, {}),
    ({L.CKA_ALLOWED_MECHANISMS: [L.CKM_SHA256, L.CKM_AES_CBC]}, {}),
    ({L.CKA_ALLOWED_MECHANISMS: []}, {}),
    ({L.CKA_ALLOWED_MECHANISMS: [True]}, {}),
    ({L.CKA_WRAP_TEMPLATE: {L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_EXTRACTABLE: False}}, {}),
    ({L.CKA_WRAP_TEMPLATE: [1]}, {}),
    ({L.CKA_CLASS: L.CKO_PRIVATE_KEY, L.CKA_KEY_TYPE: L.CKK_EC, L.CKA_VALUE: 12345}, {}),
    ({L.CKA_CLASS: L.CKO_PRIVATE_KEY, L.CKA_KEY_TYPE: L.CKK_EC_EDWARDS, L.CKA_VALUE: 12345}, {}),
    ({L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_VALUE: b"k" * 16}, {}),
    ({L.CKA_VALUE: 7}, {}),
    ({L.CKA_VALUE: 7}, {"object_class": L.CKO_PUBLIC_KEY, "key_type": L.CKK_DSA}),
    ({L.CKA_VALUE: b"v", L.CKA_CLASS: L.CKO_DATA}, {"object_class": -1}),
    ({L.CKA_VALUE: "text"}, {}),
    ({L.CKA_VENDOR_DEFINED + 1: True, L.CKA_VENDOR_DEFINED + 2: 3, L.CKA_VENDOR_DEFINED + 3: "s",
      L.CKA_VENDOR_DEFINED + 4: {L.CKA_TOKEN: True}}, {}),
    ({L.CKA_VENDOR_DEFINED + 1: object()}, {}),
    ({Vendor.LABEL: "by an enum"}, {}),
    ({L.CKA_CLASS: Vendor.LABEL}, {}),
    ({"CKA_LABEL": "x"}, {}),
    ({}, {}),
])
def test_template_building_matches_the_reference(attributes, extra):
    same(outcome(helpers.template, attributes, **extra), outcome(REF.template, attributes, **extra), dump)


def test_template_keeps_the_attributes_order_and_pairs_go_to_the_reference():
    attrs = {L.CKA_LABEL: "b", L.CKA_TOKEN: False, L.CKA_ID: b"a"}
    assert [a.GetType() for a in helpers.template(attrs)] == list(attrs)
    pairs = [(L.CKA_LABEL, "a"), (L.CKA_LABEL, "b")]
    assert dump(helpers.template(pairs)) == dump(REF.template(pairs)) == [(L.CKA_LABEL, b"a"), (L.CKA_LABEL, b"b")]


# --- on SoftHSM2 ------------------------------------------------------------------------

@pytest.fixture(params=CLASSES)
def user_session(request, softhsm, softhsm_slot):
    with helpers.loaded(softhsm.path, concurrent=request.param == "ConcurrentCPKCS11Lib") as lib, \
            logged_in(lib, softhsm_slot, softhsm.user_pin, rw=True) as session:
        assert type(lib).__name__ == request.param
        yield lib, session


def _rsa_pair(lib, session):
    return helpers.generate_key_pair(lib, session, L.CKM_RSA_PKCS_KEY_PAIR_GEN,
                                     {L.CKA_TOKEN: False, L.CKA_MODULUS_BITS: 1024, L.CKA_PUBLIC_EXPONENT: 65537,
                                      L.CKA_VERIFY: True, L.CKA_LABEL: "native-rsa",
                                      L.CKA_START_DATE: datetime.date(2020, 1, 2)},
                                     {L.CKA_TOKEN: False, L.CKA_SIGN: True, L.CKA_SENSITIVE: True,
                                      L.CKA_ALLOWED_MECHANISMS: [L.CKM_SHA256_RSA_PKCS, L.CKM_RSA_PKCS]})


READ = [L.CKA_CLASS, L.CKA_KEY_TYPE, L.CKA_LABEL, L.CKA_ID, L.CKA_MODULUS, L.CKA_MODULUS_BITS,
        L.CKA_PUBLIC_EXPONENT, L.CKA_START_DATE, L.CKA_END_DATE, L.CKA_VERIFY, L.CKA_TOKEN, L.CKA_ALLOWED_MECHANISMS,
        L.CKA_LOCAL, L.CKA_KEY_GEN_MECHANISM]


@pytest.mark.parametrize("which, types, extra", [
    ("public", READ, {}),
    ("public", READ + READ[:3], {}),
    ("public", tuple(READ), {}),
    ("public", iter(READ), {}),
    ("public", [L.CKA_VALUE], {}),
    ("public", [L.CKA_VALUE, L.CKA_MODULUS], {"object_class": L.CKO_PUBLIC_KEY}),
    ("private", READ + [L.CKA_PRIVATE_EXPONENT, L.CKA_SENSITIVE], {}),
    ("private", [L.CKA_ALLOWED_MECHANISMS, L.CKA_PRIME_1], {}),
    ("public", [L.CKA_VENDOR_DEFINED + 77], {}),
    ("public", [], {}),
    ("public", ["CKA_LABEL"], {}),
    ("public", [-1], {}),
    ("public", [L.CKA_LABEL], {"object_class": "x"}),
    ("secret", [L.CKA_VALUE, L.CKA_VALUE_LEN, L.CKA_WRAP_TEMPLATE, L.CKA_CHECK_VALUE], {}),
    ("data", [L.CKA_VALUE, L.CKA_APPLICATION, L.CKA_OBJECT_ID, L.CKA_LABEL], {}),
])
def test_read_attributes_matches_the_reference(user_session, which, types, extra):
    lib, session = user_session
    pub, priv = _rsa_pair(lib, session)
    objects = {"public": pub, "private": priv,
               "secret": helpers.generate_key(lib, session, L.CKM_AES_KEY_GEN, {
                   L.CKA_TOKEN: False, L.CKA_VALUE_LEN: 16, L.CKA_SENSITIVE: False, L.CKA_EXTRACTABLE: True,
                   L.CKA_WRAP_TEMPLATE: {L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_VALUE_LEN: 16}})}
    data = L.CK_OBJECT_HANDLE()
    helpers.check("C_CreateObject", lib.C_CreateObject(session, helpers.template({
        L.CKA_CLASS: L.CKO_DATA, L.CKA_TOKEN: False, L.CKA_VALUE: b"", L.CKA_APPLICATION: "app", L.CKA_LABEL: "d"}),
        data))
    objects["data"] = data
    listed = list(types) if not isinstance(types, (list, tuple)) else types
    native = outcome(helpers.read_attributes, lib, session, objects[which], listed, **extra)
    reference = outcome(REF.read_attributes, lib, session, objects[which], listed, **extra)
    same(native, reference)
    if native[0] == "ok":
        assert type(native[1]) is helpers.Attributes and list(native[1]) == list(reference[1])


def test_read_attributes_of_a_missing_object_raises_as_the_reference(user_session):
    lib, session = user_session
    gone = L.CK_OBJECT_HANDLE()
    gone.assign(0x7FFFFF)
    native = outcome(helpers.read_attributes, lib, session, gone, [L.CKA_LABEL])
    assert native == outcome(REF.read_attributes, lib, session, gone, [L.CKA_LABEL])
    assert native[1] is PKCS11Error and "C_GetAttributeValue returned CKR_OBJECT_HANDLE_INVALID" in native[2]


def _run_both(lib, session, init, function, *args, sized=helpers.caller_sized, reference=REF.caller_sized):
    init()
    native = outcome(sized, function, *args)
    init()
    theirs = outcome(reference, function, *args)
    return native, theirs


@pytest.mark.parametrize("data", [b"", b"x", b"a" * 64, bytearray(b"b" * 1000), memoryview(b"c" * 100_000)])
def test_outputs_match_the_reference(user_session, data):
    lib, session = user_session
    native, theirs = _run_both(lib, session, lambda: helpers.check(
        "C_DigestInit", lib.C_DigestInit(session, mechanism(L.CKM_SHA256))), lib.C_Digest, session, data)
    assert native == theirs == ("ok", hashlib.sha256(data).digest())
    key = helpers.generate_key(lib, session, L.CKM_GENERIC_SECRET_KEY_GEN, {
        L.CKA_TOKEN: False, L.CKA_VALUE_LEN: 32, L.CKA_SIGN: True, L.CKA_SENSITIVE: False,
        L.CKA_EXTRACTABLE: True})
    secret = helpers.read_attributes(lib, session, key, [L.CKA_VALUE])[L.CKA_VALUE]
    native, theirs = _run_both(lib, session, lambda: helpers.check(
        "C_SignInit", lib.C_SignInit(session, mechanism(L.CKM_SHA256_HMAC), key)), lib.C_Sign, session, data)
    assert native == theirs == ("ok", hmac.new(secret, data, "sha256").digest())
    aes = helpers.generate_key(lib, session, L.CKM_AES_KEY_GEN, {
        L.CKA_TOKEN: False, L.CKA_VALUE_LEN: 16, L.CKA_ENCRYPT: True, L.CKA_DECRYPT: True})
    cbc = mechanism(L.CKM_AES_CBC_PAD, b"\x00" * 16)
    one_go = helpers.encrypt(lib, session, cbc, aes, bytes(data))
    helpers.check("C_EncryptInit", lib.C_EncryptInit(session, cbc, aes))
    parts = (helpers.provider_sized(lib.C_EncryptUpdate, session, data) if data else b"") \
        + helpers.provider_sized(lib.C_EncryptFinal, session)
    assert parts == one_go and len(one_go) == (len(data) // 16 + 1) * 16
    assert helpers.decrypt(lib, session, cbc, aes, one_go) == bytes(data)
    # An operation not started: the same PKCS11Error both ways.
    for function, args in ((lib.C_Digest, (session, b"abc")), (lib.C_SignFinal, (session,))):
        assert outcome(helpers.caller_sized, function, *args) == outcome(REF.caller_sized, function, *args)
    assert outcome(helpers.provider_sized, lib.C_EncryptUpdate, session, b"x") == \
        outcome(REF.provider_sized, lib.C_EncryptUpdate, session, b"x")


@pytest.mark.parametrize("count", [0, 1, 32, 4096, -1, True, 2.0])
def test_random_bytes_matches_the_reference(user_session, count):
    lib, session = user_session
    native, theirs = outcome(helpers.random_bytes, lib, session, count), outcome(REF.random_bytes, lib, session, count)
    if native[0] == "ok":
        assert theirs[0] == "ok" and type(native[1]) is bytes and len(native[1]) == len(theirs[1]) == count
    else:
        assert native == theirs


@pytest.mark.parametrize("match", [None, {}, {L.CKA_LABEL: "native-find"}, {L.CKA_LABEL: "nothing"},
                                   {L.CKA_CLASS: L.CKO_DATA, L.CKA_LABEL: "native-find"}, {L.CKA_LABEL: 3},
                                   "pkcs11:object=native-find", [(L.CKA_LABEL, "native-find")]])
def test_find_objects_matches_the_reference(user_session, match):
    lib, session = user_session
    for _ in range(70):    # more than one page
        helpers.check("C_CreateObject", lib.C_CreateObject(session, helpers.template(
            {L.CKA_CLASS: L.CKO_DATA, L.CKA_TOKEN: False, L.CKA_LABEL: "native-find"}), L.CK_OBJECT_HANDLE()))
    native, theirs = outcome(helpers.find_objects, lib, session, match), outcome(REF.find_objects, lib, session, match)
    same(native, theirs, lambda found: sorted(h.value() for h in found))
    if native[0] == "ok":
        assert all(type(h) is L.CK_OBJECT_HANDLE for h in native[1])
    criteria = outcome(helpers.template, match)[1] if isinstance(match, dict) else None
    if isinstance(criteria, L.ckattrlist):
        same(outcome(helpers.find_objects, lib, session, criteria), theirs, lambda f: sorted(h.value() for h in f))


def handle_life(lib, session, handle):
    """What a handle found by a search does over its life: read, used as an
    argument through the class, the flat function and a list, seen through
    cast(), written, deleted, used again."""
    from pkcs11_lowlevel import _LowLevel as ll

    life = Steps()
    label = L.ckattrlist(1)
    label[0].SetType(L.CKA_LABEL)
    life(lambda: handle.value())
    life(lambda: handle.thisown)
    life(lambda: lib.C_GetAttributeValue(session, handle, label))
    life(lambda: ll.CPKCS11Lib_C_GetAttributeValue(lib, session, handle, label))
    life(lambda: label[0].GetLen())
    seen = handle.cast()
    life(lambda: L.CK_OBJECT_HANDLE.frompointer(seen).value())
    life(lambda: handle.assign(handle.value() + 0))
    life(lambda: setattr(handle, "thisown", False))
    life(lambda: handle.thisown)
    life(lambda: ll.delete_CK_OBJECT_HANDLE(handle))
    life(lambda: handle.thisown)
    life(lambda: handle.value())
    life(lambda: lib.C_GetAttributeValue(session, handle, label))
    life(lambda: L.CK_OBJECT_HANDLE.frompointer(seen).value())
    life(lambda: ll.delete_CK_OBJECT_HANDLE(handle))
    return life


def test_found_handles_live_as_handles_made_through_the_class(user_session):
    """The handles a search gives are made natively (the value inside the
    pointer object); each behaves as one on the heap and as one the
    reference makes, through its whole life, and the search leaves the
    cycle collector as it was."""
    import gc

    lib, session = user_session
    made = L.CK_OBJECT_HANDLE()
    helpers.check("C_CreateObject", lib.C_CreateObject(session, helpers.template(
        {L.CKA_CLASS: L.CKO_DATA, L.CKA_TOKEN: False, L.CKA_LABEL: "box-life"}), made))
    match = {L.CKA_LABEL: "box-life"}
    [native], [theirs] = helpers.find_objects(lib, session, match), REF.find_objects(lib, session, match)
    assert native.value() == theirs.value() == made.value()
    # One on the heap, owned by SWIG's pointer object, as the generated
    # __init__ makes it (the class makes boxes too).
    heap = L.CK_OBJECT_HANDLE.__new__(L.CK_OBJECT_HANDLE)
    L.CK_OBJECT_HANDLE.__init__.__wrapped__(heap)
    heap.assign(made.value())
    assert type(heap.this) is not type(native.this)
    life = handle_life(lib, session, native)
    assert life == handle_life(lib, session, heap) == handle_life(lib, session, theirs)
    assert life[0] == ("ok", made.value()) and life[2] == ("ok", L.CKR_OK) and life[11][0] == "raised"
    for enabled in (True, False):
        (gc.enable if enabled else gc.disable)()
        try:
            assert len(helpers.find_objects(lib, session, match)) == 1
            assert gc.isenabled() is enabled
        finally:
            gc.enable()


# --- on the fake provider: errors and lengths it lies about --------------------------------

@pytest.mark.parametrize("function, claimed, call", [
    ("C_Sign", None, None), ("C_Sign", 3, 2), ("C_Sign", 100, 2), ("C_Sign", 0, 1), ("C_Sign", 0, 2),
    ("C_Digest", 1 << 20, 1), ("C_Encrypt", 5, None), ("C_DigestFinal", 2, 2),
    ("C_EncryptUpdate", 3, 2), ("C_EncryptUpdate", 100, 2), ("C_EncryptFinal", 7, 2), ("C_DecryptFinal", 0, 1),
])
def test_lying_output_lengths_give_what_the_reference_gives(fake, fake_session, function, claimed, call):
    lib, session = fake_session
    args = (session,) if function.endswith("Final") else (session, b"input")
    provider_sized = function.endswith("Update") or function in ("C_EncryptFinal", "C_DecryptFinal")
    sized, reference = ((helpers.provider_sized, REF.provider_sized) if provider_sized
                        else (helpers.caller_sized, REF.caller_sized))
    results = []
    for helper in (sized, reference):
        fake.reset()
        assert lib.C_Initialize() in (L.CKR_OK, L.CKR_CRYPTOKI_ALREADY_INITIALIZED)
        fake.set_output(function, b"0123456789")
        if claimed is not None:
            fake.set_claimed_len(function, claimed, call)
        results.append(outcome(helper, getattr(lib, function), *args))
    assert results[0] == results[1]


@pytest.mark.parametrize("rv, call", [(L.CKR_DEVICE_ERROR, 1), (L.CKR_DEVICE_ERROR, 2), (L.CKR_BUFFER_TOO_SMALL, 2),
                                      (0x80000001, 1)])
def test_provider_errors_give_the_references_exception(fake, fake_session, rv, call):
    lib, session = fake_session
    for function, args, sized, reference in (
            ("C_Sign", (session, b"x"), helpers.caller_sized, REF.caller_sized),
            ("C_DecryptUpdate", (session, b"x"), helpers.provider_sized, REF.provider_sized)):
        results = []
        for helper in (sized, reference):
            fake.reset()
            assert lib.C_Initialize() in (L.CKR_OK, L.CKR_CRYPTOKI_ALREADY_INITIALIZED)
            fake.set_output(function, b"abc")
            fake.set_rv(function, rv, call)
            results.append(outcome(helper, getattr(lib, function), *args))
        assert results[0] == results[1]
        # A length that grew is asked for again; every other code raises.
        assert results[0][0] == ("ok" if rv == L.CKR_BUFFER_TOO_SMALL and call == 2 else "raised")


@pytest.mark.parametrize("setup", [
    lambda f: f.set_attribute(L.CKA_LABEL, b"label"),
    lambda f: (f.set_attribute(L.CKA_LABEL, b"label"), f.set_attribute_claimed_len(L.CKA_LABEL, 1 << 20)),
    lambda f: (f.set_attribute(L.CKA_LABEL, b"label"), f.set_attribute_claimed_len(L.CKA_LABEL, 2)),
    lambda f: (f.set_attribute(L.CKA_LABEL, b"label"), f.set_attribute_sensitive(L.CKA_ID)),
    lambda f: (f.set_attribute(L.CKA_LABEL, b"label"), f.set_attribute(L.CKA_ID, None)),
    # (A mixed first answer hands the rest to the reference, which makes its
    # own calls: the failures counted by call come with both attributes set.)
    lambda f: (f.set_attribute(L.CKA_LABEL, b"label"), f.set_attribute(L.CKA_ID, b"id"),
               f.set_rv("C_GetAttributeValue", L.CKR_DEVICE_ERROR, 2)),
    lambda f: (f.set_attribute(L.CKA_LABEL, b"label"), f.set_attribute(L.CKA_ID, b"id"),
               f.set_rv("C_GetAttributeValue", L.CKR_BUFFER_TOO_SMALL, 2)),
    lambda f: (f.set_attribute(L.CKA_LABEL, b"label"), f.set_attribute(L.CKA_ID, b"id"),
               f.set_rv("C_GetAttributeValue", L.CKR_BUFFER_TOO_SMALL)),
    lambda f: (f.set_attribute(L.CKA_LABEL, b"\xff\xfe"), f.set_attribute(L.CKA_ID, b"")),
])
def test_read_attributes_from_a_lying_provider_matches_the_reference(fake, fake_session, setup):
    lib, session = fake_session
    obj = L.CK_OBJECT_HANDLE()
    obj.assign(1)
    results = []
    for read in (helpers.read_attributes, REF.read_attributes):
        fake.reset()
        assert lib.C_Initialize() in (L.CKR_OK, L.CKR_CRYPTOKI_ALREADY_INITIALIZED)
        setup(fake)
        results.append(outcome(read, lib, session, obj, [L.CKA_LABEL, L.CKA_ID]))
    assert results[0] == results[1]


def test_unloaded_library_raises_as_the_reference():
    lib = L.CPKCS11Lib()
    session, obj = L.CK_SESSION_HANDLE(), L.CK_OBJECT_HANDLE()
    assert outcome(helpers.read_attributes, lib, session, obj, [L.CKA_LABEL]) == \
        outcome(REF.read_attributes, lib, session, obj, [L.CKA_LABEL])
    assert outcome(helpers.random_bytes, lib, session, 8) == outcome(REF.random_bytes, lib, session, 8)
    assert outcome(helpers.find_objects, lib, session) == outcome(REF.find_objects, lib, session)
    assert outcome(helpers.caller_sized, lib.C_Sign, session, b"x") == \
        outcome(REF.caller_sized, lib.C_Sign, session, b"x")


# --- threads -----------------------------------------------------------------------------

@pytest.mark.threads
def test_concurrent_class_reads_from_several_threads(softhsm, softhsm_slot):
    with helpers.loaded(softhsm.path, concurrent=True) as lib, \
            logged_in(lib, softhsm_slot, softhsm.user_pin, rw=True) as setup:
        pub, _ = _rsa_pair(lib, setup)
        expected = REF.read_attributes(lib, setup, pub, READ)
        errors = []

        def work():
            try:
                with helpers.session(lib, softhsm_slot) as mine:
                    for _ in range(50):
                        assert helpers.read_attributes(lib, mine, pub, READ) == expected
                        assert len(helpers.random_bytes(lib, mine, 16)) == 16
                        assert helpers.digest(lib, mine, L.CKM_SHA256, b"t") == hashlib.sha256(b"t").digest()
                        assert any(h.value() == pub.value() for h in helpers.find_objects(
                            lib, mine, {L.CKA_LABEL: "native-rsa"}))
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors


# --- the plain class's information methods, straight to the core -------------------------

def test_information_methods_answer_as_the_flat_functions(softhsm, softhsm_slot):
    from pkcs11_lowlevel import _LowLevel as ll
    with helpers.loaded(softhsm.path) as lib, helpers.session(lib, softhsm_slot) as session:
        assert type(vars(L.CPKCS11Lib)["C_GetSessionInfo"]).__name__ == "concurrent_method"
        for name, args, record in [
                ("C_GetSessionInfo", (session,), L.CK_SESSION_INFO), ("C_GetInfo", (), L.CK_INFO),
                ("C_GetSlotInfo", (softhsm_slot,), L.CK_SLOT_INFO), ("C_GetTokenInfo", (softhsm_slot,), L.CK_TOKEN_INFO),
                ("C_GetMechanismInfo", (softhsm_slot, L.CKM_SHA256), L.CK_MECHANISM_INFO)]:
            mine, theirs = record(), record()
            assert getattr(lib, name)(*args, mine) == getattr(ll, "CPKCS11Lib_" + name)(lib, *args, theirs) == 0
            assert repr(mine) == repr(theirs)
        gone = L.CK_SESSION_INFO()
        del gone.this
        for bad in ([session, None], [session, L.CK_INFO()], [None, L.CK_SESSION_INFO()], [session, gone]):
            assert outcome(lib.C_GetSessionInfo, *bad) == outcome(ll.CPKCS11Lib_C_GetSessionInfo, lib, *bad)
        closed = L.CK_SESSION_HANDLE()
        closed.assign(0xFFFF)
        assert lib.C_GetSessionInfo(closed, L.CK_SESSION_INFO()) == L.CKR_SESSION_HANDLE_INVALID
    assert lib.C_GetSessionInfo(session, L.CK_SESSION_INFO()) == L.CKR_CRYPTOKI_NOT_INITIALIZED


def test_an_attribute_asked_alone_gives_its_value_not_zeros(fake, fake_session):
    # A mixed first answer that wrote no lengths: each attribute is asked
    # about alone, its length and then its value.
    lib, session = fake_session
    obj = L.CK_OBJECT_HANDLE()
    obj.assign(1)
    for read in (helpers.read_attributes, REF.read_attributes):
        fake.reset()
        assert lib.C_Initialize() in (L.CKR_OK, L.CKR_CRYPTOKI_ALREADY_INITIALIZED)
        fake.set_attribute(L.CKA_LABEL, b"label")
        fake.set_attribute_sensitive(L.CKA_ID)
        fake.set_rv("C_GetAttributeValue", L.CKR_ATTRIBUTE_SENSITIVE, 1)
        assert read(lib, session, obj, [L.CKA_LABEL, L.CKA_ID]) == {L.CKA_LABEL: "label",
                                                                    L.CKA_ID: helpers.Unavailable.SENSITIVE}
