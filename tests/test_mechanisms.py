"""Mechanism records and their parameter records: initial values, member
conversions and the parameter pointer."""
import pytest

from support.constants import ULONG_MAX
from support.messages import message


ULONG_MEMBERS = {
    "CK_MECHANISM": ["mechanism", "ulParameterLen"],
    "CK_GCM_PARAMS": ["ulIvLen", "ulIvBits", "ulAADLen", "ulTagBits"],
    "CK_AES_CTR_PARAMS": ["ulCounterBits"],
    "CK_RSA_PKCS_OAEP_PARAMS": ["hashAlg", "mgf", "source", "ulSourceDataLen"],
    "CK_RSA_PKCS_PSS_PARAMS": ["hashAlg", "mgf", "sLen"],
    "CK_ECDH1_DERIVE_PARAMS": ["kdf", "ulSharedDataLen", "ulPublicDataLen"],
    "CK_KEY_DERIVATION_STRING_DATA": ["ulLen"],
    "CK_EDDSA_PARAMS": ["ulContextDataLen"],
}
BYTE_POINTERS = [
    ("CK_GCM_PARAMS", "pIv"), ("CK_GCM_PARAMS", "pAAD"),
    ("CK_ECDH1_DERIVE_PARAMS", "pSharedData"), ("CK_ECDH1_DERIVE_PARAMS", "pPublicData"),
    ("CK_KEY_DERIVATION_STRING_DATA", "pData"), ("CK_EDDSA_PARAMS", "pContextData"),
]
INITIAL = {("CK_AES_CTR_PARAMS", "ulCounterBits"): 128, ("CK_ECDH1_DERIVE_PARAMS", "kdf"): 1}
PARAMETER_RECORDS = [
    "CK_RSA_PKCS_OAEP_PARAMS", "CK_RSA_PKCS_PSS_PARAMS", "CK_GCM_PARAMS", "CK_ECDH1_DERIVE_PARAMS",
    "CK_AES_CTR_PARAMS", "CK_KEY_DERIVATION_STRING_DATA", "CK_EXTRACT_PARAMS", "CK_EDDSA_PARAMS",
    "CK_OBJECT_HANDLE",
]
SIZES = {
    "CK_GCM_PARAMS": 48, "CK_AES_CTR_PARAMS": 24, "CK_RSA_PKCS_OAEP_PARAMS": 40, "CK_RSA_PKCS_PSS_PARAMS": 24,
    "CK_ECDH1_DERIVE_PARAMS": 40, "CK_KEY_DERIVATION_STRING_DATA": 16, "CK_EXTRACT_PARAMS": 8,
    "CK_EDDSA_PARAMS": 24, "CK_OBJECT_HANDLE": 8,
}


def new(ll, record):
    return getattr(ll, "new_" + record)()


def bytelist(ll, data):
    return ll.new_ckbytelist(bytes(data))


@pytest.mark.parametrize("record, member", [(r, m) for r, ms in ULONG_MEMBERS.items() for m in ms])
def test_ulong_members(ll, record, member):
    obj = new(ll, record)
    get, set_ = getattr(ll, "%s_%s_get" % (record, member)), getattr(ll, "%s_%s_set" % (record, member))
    assert get(obj) == INITIAL.get((record, member), 0)
    assert set_(obj, ULONG_MAX) is None and get(obj) == ULONG_MAX
    for bad, error in [(-1, OverflowError), (ULONG_MAX + 1, OverflowError), (1.0, TypeError), (None, TypeError)]:
        with pytest.raises(error) as e:
            set_(obj, bad)
        assert type(e.value) is error
        assert str(e.value) == message("%s_%s_set" % (record, member), 2, "unsigned long")
    assert get(obj) == ULONG_MAX
    with pytest.raises(TypeError, match="^%s$" % message("%s_%s_set" % (record, member), 1, record + " *")
                       .replace("*", r"\*")):
        set_(None, 1)


@pytest.mark.parametrize("record, member", BYTE_POINTERS + [("CK_RSA_PKCS_OAEP_PARAMS", "pSourceData")])
def test_byte_pointer_members(ll, record, member):
    obj = new(ll, record)
    get, set_ = getattr(ll, "%s_%s_get" % (record, member)), getattr(ll, "%s_%s_set" % (record, member))
    assert get(obj) is None
    data = bytelist(ll, b"\x01\x02\x03")
    set_(obj, data)
    pointer = get(obj)
    pointer_type = "void *" if member == "pSourceData" else "unsigned char *"
    assert "of type '%s'" % pointer_type in repr(pointer)
    assert pointer.own() is False
    # The member addresses the list's own storage: no copy.
    assert ll.cdata(pointer, 3).encode("utf-8", "surrogateescape") == b"\x01\x02\x03"
    ll.ckbytelist___setitem__(data, 0, 9)
    assert ll.cdata(pointer, 1) == "\t"
    kind = "void *" if member == "pSourceData" else "CK_BYTE_PTR"
    for bad in ([1, 2], b"\x01", 5, ll.new_ckulonglist(2), new(ll, "CK_MECHANISM")):
        with pytest.raises(TypeError) as e:
            set_(obj, bad)
        assert str(e.value) == "%s members of CK_* mechanism params must be represented as ckbytelist type" % kind
    assert int(get(obj)) == int(pointer)
    set_(obj, None)
    assert get(obj) is None
    # The companion length is the caller's to set.
    length = {"pIv": "ulIvLen", "pAAD": "ulAADLen", "pSharedData": "ulSharedDataLen",
              "pPublicData": "ulPublicDataLen", "pData": "ulLen", "pContextData": "ulContextDataLen",
              "pSourceData": "ulSourceDataLen"}[member]
    assert getattr(ll, "%s_%s_get" % (record, length))(obj) == 0


def test_empty_bytelist_stores_null(ll):
    gcm = new(ll, "CK_GCM_PARAMS")
    ll.CK_GCM_PARAMS_pIv_set(gcm, ll.new_ckbytelist())
    assert ll.CK_GCM_PARAMS_pIv_get(gcm) is None


def test_counter_block_is_copied(ll):
    ctr = new(ll, "CK_AES_CTR_PARAMS")
    assert ll.cdata(ll.CK_AES_CTR_PARAMS_cb_get(ctr), 16) == "\0" * 16
    block = bytelist(ll, range(16))
    ll.CK_AES_CTR_PARAMS_cb_set(ctr, block)
    ll.ckbytelist___setitem__(block, 0, 0xFF)
    cb = ll.CK_AES_CTR_PARAMS_cb_get(ctr)
    assert ll.cdata(cb, 16).encode("utf-8", "surrogateescape") == bytes(range(16))
    for size in (15, 17, 0):
        with pytest.raises(ValueError, match="^Expected a ckbytelist with 16 elements$"):
            ll.CK_AES_CTR_PARAMS_cb_set(ctr, bytelist(ll, bytes(size)))
    for bad in (list(range(16)), bytes(16), None, ll.new_ckulonglist(16)):
        with pytest.raises(TypeError) as e:
            ll.CK_AES_CTR_PARAMS_cb_set(ctr, bad)
        assert str(e.value) == "CK_BYTE arrays of CK_* mechanism params must be represented as ckbytelist type"
    assert ll.cdata(cb, 16).encode("utf-8", "surrogateescape") == bytes(range(16))


@pytest.mark.parametrize("value, error", [(256, OverflowError), (-1, OverflowError), ("a", TypeError)])
def test_eddsa_flag_is_a_byte(ll, value, error):
    params = new(ll, "CK_EDDSA_PARAMS")
    ll.CK_EDDSA_PARAMS_phFlag_set(params, 255)
    with pytest.raises(error) as e:
        ll.CK_EDDSA_PARAMS_phFlag_set(params, value)
    assert type(e.value) is error
    assert str(e.value) == message("CK_EDDSA_PARAMS_phFlag_set", 2, "unsigned char")
    assert ll.CK_EDDSA_PARAMS_phFlag_get(params) == 255


@pytest.mark.parametrize("record", PARAMETER_RECORDS)
def test_parameter_pointer_takes_a_record_by_address(ll, record):
    mech = new(ll, "CK_MECHANISM")
    ll.CK_MECHANISM_ulParameterLen_set(mech, 7)
    params = new(ll, record)
    ll.CK_MECHANISM_pParameter_set(mech, params)
    pointer = ll.CK_MECHANISM_pParameter_get(mech)
    assert "of type 'void *'" in repr(pointer) and pointer.own() is False
    assert int(pointer) == int(params)
    assert ll.CK_MECHANISM_ulParameterLen_get(mech) == 7  # never touched
    ll.CK_MECHANISM_pParameter_set(mech, None)
    assert ll.CK_MECHANISM_pParameter_get(mech) is None


def test_parameter_pointer_takes_a_bytelist_storage(ll):
    mech = new(ll, "CK_MECHANISM")
    data = bytelist(ll, b"iv-bytes")
    ll.CK_MECHANISM_pParameter_set(mech, data)
    assert ll.cdata(ll.CK_MECHANISM_pParameter_get(mech), 8) == "iv-bytes"
    ll.CK_MECHANISM_pParameter_set(mech, ll.new_ckbytelist())
    assert ll.CK_MECHANISM_pParameter_get(mech) is None


def test_parameter_pointer_refuses_other_kinds(ll):
    mech = new(ll, "CK_MECHANISM")
    params = new(ll, "CK_GCM_PARAMS")
    ll.CK_MECHANISM_pParameter_set(mech, params)
    for bad in ([1], b"\x01", 5, ll.new_ckulonglist(1), new(ll, "CK_MECHANISM"),
                ll.CK_MECHANISM_pParameter_get(mech), new(ll, "CK_SESSION_HANDLE")):
        with pytest.raises(TypeError, match=r"^unsupported CK_MECHANISM Parameter type\.$"):
            ll.CK_MECHANISM_pParameter_set(mech, bad)
    assert int(ll.CK_MECHANISM_pParameter_get(mech)) == int(params)
    with pytest.raises(TypeError) as e:
        ll.CK_MECHANISM_pParameter_set(None, None)
    assert str(e.value) == message("CK_MECHANISM_pParameter_set", 1, "CK_MECHANISM *")


@pytest.mark.parametrize("record, size", SIZES.items())
def test_size_constants_are_the_records_sizes(ll, record, size):
    assert getattr(ll, record + "_LENGTH") == size


def test_extract_params_box(ll):
    box = ll.new_CK_EXTRACT_PARAMS()
    assert ll.CK_EXTRACT_PARAMS_value(box) == 0
    ll.CK_EXTRACT_PARAMS_assign(box, 12)
    assert ll.CK_EXTRACT_PARAMS_value(box) == 12
    view = ll.CK_EXTRACT_PARAMS_frompointer(ll.CK_EXTRACT_PARAMS_cast(box))
    ll.CK_EXTRACT_PARAMS_assign(view, 13)
    assert ll.CK_EXTRACT_PARAMS_value(box) == 13
