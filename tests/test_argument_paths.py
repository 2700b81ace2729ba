"""An argument is taken or refused alike on every path that converts it: the
plain class (_LowLevel's own conversion), the concurrent class, and the
added functions with the lock held and released. The plain method of the
same argument kind is the reference: the same forms are accepted, and
anything else gets the same exception class and message, the function's
name aside."""
import array

import pytest

from pkcs11_lowlevel import LowLevel as L

from support.messages import message

S, O = L.CK_SESSION_HANDLE(), L.CK_OBJECT_HANDLE()

FORMS = {
    "bytes": lambda: b"ab",
    "ints": lambda: [1, 2],
    "ints out of range": lambda: [300],
    "array": lambda: array.array("B", b"ab"),
    "str": lambda: "ab",
    "ckbytelist": lambda: L.ckbytelist(b"ab"),
    "empty ckbytelist": L.ckbytelist,
    "attributes": lambda: [L.CK_ATTRIBUTE_SMART()],
    "ckattrlist": lambda: L.ckattrlist(1),
    "empty ckattrlist": L.ckattrlist,
    "ckulonglist": lambda: L.ckulonglist([1, 2]),
    "empty ckulonglist": L.ckulonglist,
    "holder": L.CK_OBJECT_HANDLE,
}

# kind: (the plain method, the added function, the call with the argument
# given, the position and declared type the messages name, the forms a list
# of another kind: refused as a whole, never read item by item)
KINDS = {
    "byte input": ("C_Sign", "C_SignRecover", lambda f, x: f(S, x, L.ckbytelist()),
                   3, "std::vector< unsigned char >", {"ckulonglist", "empty ckulonglist", "empty ckattrlist"}),
    "template": ("C_SetAttributeValue", "C_CopyObject",
                 lambda f, x: f(S, O, x, *([L.CK_OBJECT_HANDLE()] if f.__name__ == "C_CopyObject" else [])),
                 4, "std::vector< CK_ATTRIBUTE_SMART >", {"ckulonglist", "empty ckulonglist", "empty ckbytelist"}),
}


def outcome(call, function, value):
    try:
        result = call(function, value)
    except Exception as e:
        return type(e), str(e).replace(function.__name__, "F", 1)
    return "accepted", type(result)


PATHS = ["concurrent class", "added function", "added function, concurrent"]


def callee(path, kind):
    plain, added = KINDS[kind][:2]
    cls = L.CPKCS11Lib if path == "added function" else L.ConcurrentCPKCS11Lib
    return getattr(cls(), plain if path == "concurrent class" else added)


@pytest.mark.parametrize("form", sorted(FORMS))
@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("path", PATHS)
def test_every_path_takes_and_refuses_what_the_plain_method_does(path, kind, form):
    plain, _, call, position, declared, other_lists = KINDS[kind]
    reference = outcome(call, getattr(L.CPKCS11Lib(), plain), FORMS[form]())
    if form in other_lists:
        assert reference == (TypeError, message("CPKCS11Lib_F", position, declared))
    assert outcome(call, callee(path, kind), FORMS[form]()) == reference
