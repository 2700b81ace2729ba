"""A mechanism and its parameter records keep alive the objects their
pointer members point into: a caller that drops its own references still
has the provider read the bytes it set, not freed memory. Each case runs in
a subprocess, so that under the sanitizer build a read of freed memory ends
that process and fails the case."""
import textwrap

import pytest

from support.processes import run_python


# (mechanism, record, [(member, length member)]); None as the record puts
# the list itself in pParameter.
CASES = [
    ("CKM_AES_GCM", "CK_GCM_PARAMS", [("pIv", "ulIvLen"), ("pAAD", "ulAADLen")]),
    ("CKM_RSA_PKCS_OAEP", "CK_RSA_PKCS_OAEP_PARAMS", [("pSourceData", "ulSourceDataLen")]),
    ("CKM_ECDH1_DERIVE", "CK_ECDH1_DERIVE_PARAMS",
     [("pSharedData", "ulSharedDataLen"), ("pPublicData", "ulPublicDataLen")]),
    ("CKM_CONCATENATE_BASE_AND_DATA", "CK_KEY_DERIVATION_STRING_DATA", [("pData", "ulLen")]),
    ("CKM_EDDSA", "CK_EDDSA_PARAMS", [("pContextData", "ulContextDataLen")]),
    ("CKM_AES_CBC", None, []),
]

SCRIPT = """
import gc
from pkcs11_lowlevel import LowLevel as L
from fake import FakeProvider
fake = FakeProvider(%(path)r)
lib = L.CPKCS11Lib()
assert lib.Load(%(path)r) == 0
members = %(members)r

def build():
    mech = L.CK_MECHANISM()
    mech.mechanism = getattr(L, %(mechanism)r)
    if %(record)r is None:
        iv = L.ckbytelist(bytes(range(16)))
        mech.pParameter = iv
        mech.ulParameterLen = len(iv)
        return mech
    params = getattr(L, %(record)r)()
    for i, (member, length) in enumerate(members):
        value = L.ckbytelist(bytes([0x41 + i]) * (20 + i))
        setattr(params, member, value)
        setattr(params, length, len(value))
    mech.pParameter = params
    mech.ulParameterLen = getattr(L, %(record)r + "_LENGTH")
    return mech

mech = build()            # every list and record is now held only by the mechanism
gc.collect()
# Fresh allocations of the same sizes, to take over freed blocks if any.
junk = [L.ckbytelist(b"\\xee" * n) for n in range(8, 40) for _ in range(4)]
s, key = L.CK_SESSION_HANDLE(), L.CK_OBJECT_HANDLE()
if mech.mechanism in (L.CKM_ECDH1_DERIVE, L.CKM_CONCATENATE_BASE_AND_DATA):
    out = L.CK_OBJECT_HANDLE()
    assert lib.C_DeriveKey(s, mech, key, L.ckattrlist(), out) == 0
    name = "C_DeriveKey"
elif mech.mechanism == L.CKM_EDDSA:
    assert lib.C_SignInit(s, mech, key) == 0
    name = "C_SignInit"
else:
    assert lib.C_EncryptInit(s, mech, key) == 0
    name = "C_EncryptInit"
if members:
    for member, _ in members:
        print(member, fake.last_input(name + ".pParameter." + member).hex())
else:
    print("pParameter", fake.last_input(name + ".pParameter").hex())
# Setting None lets the objects go.
mech.pParameter = None
print(mech.pParameter)
lib.Unload()
"""


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("mechanism, record, members", CASES, ids=[c[0] for c in CASES])
def test_dropped_references_are_still_read(fake_path, mechanism, record, members):
    result = run_python(SCRIPT % dict(path=fake_path, mechanism=mechanism, record=record, members=members))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    if members:
        expected = ["%s %s" % (m, (bytes([0x41 + i]) * (20 + i)).hex()) for i, (m, _) in enumerate(members)]
    else:
        expected = ["pParameter " + bytes(range(16)).hex()]
    assert lines == expected + ["None"]


def test_referent_follows_the_member(ll):
    """The record holds what the member points into now: a new value
    replaces the old reference, None releases it, a failed set keeps it."""
    import weakref
    from pkcs11_lowlevel import LowLevel as L

    params = L.CK_GCM_PARAMS()
    first, second = L.ckbytelist(b"ab"), L.ckbytelist(b"cd")
    params.pIv = first
    watch_first, watch_second = weakref.ref(first), weakref.ref(second)
    del first
    assert watch_first() is not None
    params.pIv = second
    assert watch_first() is None
    with pytest.raises(TypeError):
        params.pIv = b"xy"
    assert ll.cdata(params.pIv, 2) == "cd"
    del second
    assert watch_second() is not None
    params.pIv = None
    assert params.pIv is None and watch_second() is None


@pytest.mark.fresh_interpreter
def test_views_and_records_cascade(fake_path):
    """A mechanism holds its parameter record, which holds its lists."""
    code = textwrap.dedent("""
        import gc, weakref
        from pkcs11_lowlevel import LowLevel as L
        mech = L.CK_MECHANISM()
        params = L.CK_GCM_PARAMS()
        iv = L.ckbytelist(b"123456789012")
        params.pIv = iv
        mech.pParameter = params
        w_params, w_iv = weakref.ref(params), weakref.ref(iv)
        del params, iv
        gc.collect()
        print(w_params() is not None, w_iv() is not None)
        del mech
        gc.collect()
        print(w_params() is None, w_iv() is None)
        """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "True", "True"]
