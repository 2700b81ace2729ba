"""An object destroyed by delete_X and a view whose memory went away are
refused with the same exception and message whichever path meets them: the
plain class, the concurrent class, the added functions, the helpers and the
lists' and attributes' special methods all say what _LowLevel's own
conversion says ("in method 'F', argument N of type 'T'": TypeError for a
destroyed object, ValueError for a stale view)."""
import pytest

from pkcs11_lowlevel import LowLevel as L, _LowLevel as ll, helpers

from support.messages import exactly, message


def destroyed_session():
    session = L.CK_SESSION_HANDLE()
    ll.delete_CK_SESSION_HANDLE(session)
    return session


def stale_session():
    """A view of a holder's value (frompointer), the holder then destroyed."""
    holder = L.CK_SESSION_HANDLE()
    view = L.CK_SESSION_HANDLE.frompointer(holder.cast())
    ll.delete_CK_SESSION_HANDLE(holder)
    return view


STATES = [pytest.param(destroyed_session, TypeError, id="destroyed"),
          pytest.param(stale_session, ValueError, id="stale view")]

# (the function the message names, the call with the session as argument 2)
SESSION_PATHS = {
    "plain class": ("C_GetSessionInfo", lambda lib, clib, s: lib.C_GetSessionInfo(s, L.CK_SESSION_INFO())),
    "concurrent class": ("C_GetSessionInfo", lambda lib, clib, s: clib.C_GetSessionInfo(s, L.CK_SESSION_INFO())),
    "added function": ("C_CopyObject",
                       lambda lib, clib, s: lib.C_CopyObject(s, L.CK_OBJECT_HANDLE(), L.ckattrlist(),
                                                             L.CK_OBJECT_HANDLE())),
    "added function, concurrent": ("C_SignRecoverInit",
                                   lambda lib, clib, s: clib.C_SignRecoverInit(s, None, L.CK_OBJECT_HANDLE())),
    "helpers.random_bytes": ("C_GenerateRandom", lambda lib, clib, s: helpers.random_bytes(lib, s, 4)),
    "helpers.find_objects": ("C_FindObjectsInit", lambda lib, clib, s: helpers.find_objects(lib, s, {})),
    "helpers.sign": ("C_SignInit",
                     lambda lib, clib, s: helpers.sign(lib, s, helpers.mechanism(L.CKM_SHA256_RSA_PKCS),
                                                       L.CK_OBJECT_HANDLE(), b"data")),
}


@pytest.mark.parametrize("make, error", STATES)
@pytest.mark.parametrize("path", sorted(SESSION_PATHS))
def test_a_refused_session_gives_the_modules_own_error(path, make, error):
    function, call = SESSION_PATHS[path]
    lib, clib = L.CPKCS11Lib(), L.ConcurrentCPKCS11Lib()
    session = make()
    with pytest.raises(Exception) as raised:
        call(lib, clib, session)
    assert raised.type is error
    assert str(raised.value) == message("CPKCS11Lib_" + function, 2, "CK_SESSION_HANDLE")


def destroyed_attribute():
    attribute = L.CK_ATTRIBUTE_SMART()
    ll.delete_CK_ATTRIBUTE_SMART(attribute)
    return attribute


def stale_attribute():
    """An element of a list, the list then grown past its storage."""
    template = L.ckattrlist(2)
    view = template[1]
    for _ in range(100):
        template.append(L.CK_ATTRIBUTE_SMART())
    return view


def destroyed_byte_list():
    lst = L.ckbytelist(b"abc")
    ll.delete_ckbytelist(lst)
    return lst


# (the object, the special method's call, a generated method of the same
# class as the reference for the exception's class)
SPECIAL_METHODS = [
    pytest.param(destroyed_attribute, bytes, "__bytes__", lambda a: a.GetType(), id="attribute destroyed, bytes"),
    pytest.param(stale_attribute, bytes, "__bytes__", lambda a: a.GetType(), id="attribute stale, bytes"),
    pytest.param(destroyed_byte_list, bytes, "__bytes__", len, id="byte list destroyed, bytes"),
    pytest.param(destroyed_byte_list, iter, "__iter__", len, id="byte list destroyed, iter"),
]


@pytest.mark.parametrize("make, special, name, reference", SPECIAL_METHODS)
def test_a_refused_object_gives_the_classes_own_error_in_special_methods(make, special, name, reference):
    obj = make()
    with pytest.raises(Exception) as expected:
        reference(obj)
    with pytest.raises(Exception) as raised:
        special(obj)
    assert raised.type is expected.type
    declared = "CK_ATTRIBUTE_SMART *" if isinstance(obj, L.CK_ATTRIBUTE_SMART) else "std::vector< unsigned char > *"
    assert raised.match(exactly(message("%s_%s" % (type(obj).__name__, name), 1, declared)))
