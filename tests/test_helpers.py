"""pkcs11_lowlevel.helpers and the values repr() shows, used as a program
uses them, on the SoftHSM2 test token."""
import re

import pytest

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import (TOKEN_SEARCH_PAUSE, TOKEN_SEARCH_ROUNDS, LoadError, PKCS11Error, Unavailable,
                                     caller_sized, find_objects, find_token, loaded, logged_in, mechanism,
                                     read_attributes, template, token_slots)


@pytest.fixture
def user_session(softhsm, softhsm_slot):
    with loaded(softhsm.path) as lib, logged_in(lib, softhsm_slot, softhsm.user_pin, rw=True) as session:
        yield lib, session


def test_template_values_and_read_back(user_session):
    lib, session = user_session
    handle = L.CK_OBJECT_HANDLE()
    assert lib.C_CreateObject(session, template({
        L.CKA_CLASS: L.CKO_DATA, L.CKA_TOKEN: False, L.CKA_LABEL: "a\0b é", L.CKA_VALUE: memoryview(b"\x01\x02"),
        L.CKA_APPLICATION: ""}), handle) == L.CKR_OK
    attrs = read_attributes(lib, session, handle, [L.CKA_CLASS, L.CKA_LABEL, L.CKA_VALUE, L.CKA_APPLICATION,
                                                   L.CKA_MODULUS, L.CKA_TOKEN])
    assert attrs == {L.CKA_CLASS: L.CKO_DATA, L.CKA_LABEL: "a\0b é", L.CKA_VALUE: b"\x01\x02",
                     L.CKA_APPLICATION: "", L.CKA_MODULUS: Unavailable.INVALID, L.CKA_TOKEN: False}
    assert find_objects(lib, session, {L.CKA_LABEL: "a\0b é"})[0].value() == handle.value()


def test_sensitive_value_reported_as_such(user_session):
    lib, session = user_session
    key = L.CK_OBJECT_HANDLE()
    assert lib.C_GenerateKey(session, mechanism(L.CKM_AES_KEY_GEN), template(
        {L.CKA_TOKEN: False, L.CKA_VALUE_LEN: 16, L.CKA_SENSITIVE: True,
         L.CKA_WRAP_TEMPLATE: {L.CKA_CLASS: L.CKO_SECRET_KEY}}), key) == L.CKR_OK
    attrs = read_attributes(lib, session, key, [L.CKA_VALUE, L.CKA_VALUE_LEN])
    assert attrs[L.CKA_VALUE] is Unavailable.SENSITIVE and attrs.get_int(L.CKA_VALUE_LEN) == 16
    with pytest.raises(ValueError, match="unavailable"):
        attrs.get_bytes(L.CKA_VALUE)


@pytest.mark.parametrize("attr_type, value, error", [
    (L.CKA_ID, None, TypeError), (L.CKA_ID, 1.5, TypeError), (L.CKA_VALUE_LEN, -1, OverflowError),
    (L.CKA_ID, -1, TypeError), (L.CKA_ID, [1, 2], TypeError)])
def test_bad_template_values_raise(attr_type, value, error):
    with pytest.raises(error):
        template({attr_type: value})


def test_outputs_and_errors(user_session):
    lib, session = user_session
    assert lib.C_DigestInit(session, mechanism(L.CKM_SHA256)) == L.CKR_OK
    import hashlib
    assert caller_sized(lib.C_Digest, session, b"abc") == hashlib.sha256(b"abc").digest()
    with pytest.raises(PKCS11Error) as e:
        caller_sized(lib.C_Digest, session, b"abc")
    assert (e.value.function, e.value.name, e.value.rv) == ("C_Digest", "CKR_OPERATION_NOT_INITIALIZED", 0x91)


def test_load_error_carries_the_loaders_reason():
    with pytest.raises(LoadError) as e:
        with loaded("/nonexistent/provider.so"):
            pass
    assert e.value.code == -1 and "No such file or directory" in e.value.reason


def test_repr_shows_values():
    handle = L.CK_OBJECT_HANDLE()
    handle.assign(7)
    assert repr(handle) == "CK_OBJECT_HANDLE(7)"
    assert repr(L.ckbytelist(b"ab")) == "ckbytelist(b'ab')"
    assert repr(L.ckbytelist(100)).endswith("... (100 in all))")
    assert repr(template({L.CKA_LABEL: "k", L.CKA_TOKEN: True})) == \
        "ckattrlist([CK_ATTRIBUTE_SMART(CKA_LABEL, 'k'), CK_ATTRIBUTE_SMART(CKA_TOKEN, True)])"
    info = repr(L.CK_MECHANISM_INFO())
    assert info == "CK_MECHANISM_INFO(ulMinKeySize=0, ulMaxKeySize=0, flags=0x0)"
    gcm = L.CK_GCM_PARAMS()
    gcm.pIv = L.ckbytelist(b"iv")
    assert "pIv=ckbytelist(b'iv')" in repr(mechanism(L.CKM_AES_GCM, gcm))


# --- a slot list that changes between its count and its fetch ----------------------------

@pytest.mark.parametrize("changes, outcome", [(0, [1, 2]), (1, [1, 2]), (4, [1, 2]), (5, "raised"), (None, "raised")])
def test_slot_list_is_asked_for_again_while_it_changes(fake, changes, outcome):
    """The module asks the provider for the count, then fetches; a slot that
    comes in between makes the fetch CKR_BUFFER_TOO_SMALL. The helpers ask
    again, SLOT_LIST_ROUNDS times at most; token_slots and find_token with
    them. `changes`: how many rounds see the count change (None: all)."""
    from pkcs11_lowlevel.helpers import SLOT_LIST_ROUNDS, find_token, slot_list, token_slots

    lib = L.CPKCS11Lib()
    assert lib.Load(fake.path) == L.CKR_OK
    try:
        for helper in (slot_list, token_slots, find_token):
            fake.reset()
            assert lib.C_Initialize() == L.CKR_OK
            fake.set_ulongs("C_GetSlotList", [1, 2])
            if changes is None:
                fake.set_claimed_len("C_GetSlotList", 1)
            for round in range(changes or 0):
                fake.set_claimed_len("C_GetSlotList", 1, 2 * round + 1)     # the count: one slot still
            if outcome == "raised":
                with pytest.raises(PKCS11Error, match="C_GetSlotList returned CKR_BUFFER_TOO_SMALL"):
                    helper(lib)
                assert fake.call_count("C_GetSlotList") == 2 * SLOT_LIST_ROUNDS
            else:
                found = helper(lib)
                assert (list(found) if helper is not find_token else found) == \
                    (outcome if helper is not find_token else 1)
                assert fake.call_count("C_GetSlotList") == 2 * changes + 2
    finally:
        lib.Unload()



# --- a token store that changes while the token is searched for ---------------------------

def _token(label=b"", flags=L.CKF_RNG):
    """A token record; by default one with no CKF_TOKEN_INITIALIZED, as a
    token file read half-written shows."""
    from fake import CK_TOKEN_INFO

    token = CK_TOKEN_INFO()
    token.label, token.model, token.flags = label.ljust(32), b"Fake".ljust(16), flags
    return token


@pytest.fixture
def searching(fake, monkeypatch):
    """The fake provider loaded and initialised; the token search's pauses
    recorded instead of slept."""
    import types
    from pkcs11_lowlevel import helpers

    pauses = []
    monkeypatch.setattr(helpers, "time", types.SimpleNamespace(sleep=pauses.append))
    lib = L.CPKCS11Lib()
    assert lib.Load(fake.path) == L.CKR_OK
    fake.reset()
    assert lib.C_Initialize() == L.CKR_OK
    try:
        yield lib, pauses
    finally:
        lib.Unload()


# Each search for the fake provider's token (slot 1, "Fake Token"), and what it gives when found.
SEARCHES = {
    "first": (lambda lib: find_token(lib), 1),
    "label": (lambda lib: find_token(lib, "Fake Token"), 1),
    "uri": (lambda lib: find_token(lib, "pkcs11:token=Fake%20Token"), 1),
    "token_slots": (lambda lib: token_slots(lib, "pkcs11:model=Fake;token=Fake%20Token"), [1]),
}


@pytest.mark.parametrize("search", SEARCHES)
@pytest.mark.parametrize("how", ["uninitialised", "CKR_GENERAL_ERROR", "CKR_DEVICE_ERROR", "CKR_TOKEN_NOT_PRESENT"])
@pytest.mark.parametrize("changing", [0, 1, TOKEN_SEARCH_ROUNDS - 1, TOKEN_SEARCH_ROUNDS])
def test_token_search_asks_again_while_the_store_changes(fake, searching, search, how, changing):
    """The token shows uninitialised, or C_GetTokenInfo fails with a code a
    changing store gives, for the first `changing` calls: the search asks
    again, a round per call, with a pause that doubles, TOKEN_SEARCH_ROUNDS
    rounds at most; a token found on the first round costs no extra call."""
    lib, pauses = searching
    helper, found = SEARCHES[search]
    if changing and how == "uninitialised":
        fake.set_record("C_GetTokenInfo", _token(), calls=changing)
    elif changing:
        for call in range(1, changing + 1):
            fake.set_rv("C_GetTokenInfo", getattr(L, how), call)
    if changing < TOKEN_SEARCH_ROUNDS:
        assert helper(lib) == found
    elif search == "token_slots":
        assert helper(lib) == []
    else:
        with pytest.raises(LookupError):
            helper(lib)
    rounds = min(changing + 1, TOKEN_SEARCH_ROUNDS)
    assert (fake.call_count("C_GetSlotList"), fake.call_count("C_GetTokenInfo")) == (2 * rounds, rounds)
    assert pauses == [TOKEN_SEARCH_PAUSE * 2 ** n for n in range(rounds - 1)]


@pytest.mark.parametrize("search, message", [
    ("first", "no initialised token"), ("label", "no token labelled 'Fake Token'"),
    ("uri", "no token matches pkcs11:token=Fake%20Token"), ("token_slots", None)])
@pytest.mark.parametrize("absence, rounds", [
    ("uninitialised", TOKEN_SEARCH_ROUNDS),
    ("no slot", 1),                            # nothing shown: nothing to wait for
    ("CKR_SLOT_ID_INVALID", 1), ("CKR_FUNCTION_FAILED", 1)])    # codes that another round would not change
def test_a_token_that_is_not_there_still_raises(fake, searching, search, message, absence, rounds):
    """No such token: LookupError (token_slots: an empty list) after every
    round while a token shows up uninitialised, after the first when no slot
    holds a token or C_GetTokenInfo fails with a lasting code."""
    lib, pauses = searching
    if absence == "uninitialised":
        fake.set_record("C_GetTokenInfo", _token())
    elif absence == "no slot":
        fake.set_ulongs("C_GetSlotList", [])
    else:
        fake.set_rv("C_GetTokenInfo", getattr(L, absence))
    helper, _ = SEARCHES[search]
    if message is None:
        assert helper(lib) == []
    else:
        with pytest.raises(LookupError, match="^%s$" % re.escape(message)):
            helper(lib)
    assert (fake.call_count("C_GetSlotList"), len(pauses)) == (2 * rounds, rounds - 1)


@pytest.mark.parametrize("search", ["label", "uri", "token_slots"])
def test_a_token_of_another_label_is_not_taken(fake, searching, search):
    """An initialised token of another label: the search asks again (the
    label may be the half-written part) and then finds nothing; the first
    initialised token is that one, at once."""
    lib, pauses = searching
    fake.set_record("C_GetTokenInfo", _token(b"Other Token", L.CKF_TOKEN_INITIALIZED))
    helper, _ = SEARCHES[search]
    if search == "token_slots":
        assert helper(lib) == []
    else:
        with pytest.raises(LookupError):
            helper(lib)
    assert len(pauses) == TOKEN_SEARCH_ROUNDS - 1
    pauses.clear()
    assert find_token(lib) == 1 and pauses == []
