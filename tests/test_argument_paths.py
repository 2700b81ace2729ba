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


class Index:
    """An integer to operator.index(), yet no int."""

    def __index__(self):
        return 1


LIST_FORMS = {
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

INTEGER_FORMS = {
    "zero": lambda: 0,
    "255": lambda: 255,
    "256": lambda: 256,
    "largest": lambda: 2**64 - 1,
    "too large": lambda: 2**64,
    "negative": lambda: -1,
    "True": lambda: True,
    "float": lambda: 1.0,
    "index": Index,
    "None": lambda: None,
    "holder": L.CK_SESSION_HANDLE,
    "pointer": lambda: L.CK_SESSION_HANDLE().cast(),
}

HOLDER_FORMS = {
    "session": L.CK_SESSION_HANDLE,
    "object": L.CK_OBJECT_HANDLE,
    "view": lambda: L.CK_SESSION_HANDLE.frompointer(L.CK_SESSION_HANDLE().cast()),
    "pointer": lambda: L.CK_SESSION_HANDLE().cast(),
    "int": lambda: 1,
    "None": lambda: None,
    "bytes": lambda: b"ab",
}

TEXT_FORMS = {
    "str": lambda: "label",
    "empty": lambda: "",
    "non-ASCII": lambda: "\u00e9tiquette",
    "NUL inside": lambda: "a\0b",
    "lone surrogate": lambda: "\udc80",
    "bytes": lambda: b"label",
    "None": lambda: None,
    "int": lambda: 1,
}

def destroyed(make):
    """A list of the kind make() builds, destroyed by its delete_X."""
    def build():
        lst = make()
        getattr(L._LowLevel, "delete_" + type(lst).__name__)(lst)
        return lst
    return build


def destroyed_attribute():
    """A list holding an attribute destroyed by its delete_X."""
    attr = L.CK_ATTRIBUTE_SMART()
    L._LowLevel.delete_CK_ATTRIBUTE_SMART(attr)
    return [L.CK_ATTRIBUTE_SMART(), attr]


TEMPLATE_FORMS = dict(LIST_FORMS, **{
    "empty list": list,
    "tuple of attributes": lambda: (L.CK_ATTRIBUTE_SMART(), L.CK_ATTRIBUTE_SMART()),
    "element views": lambda: list(L.ckattrlist(2)),
    "non-attribute inside": lambda: [L.CK_ATTRIBUTE_SMART(), 1],
    "None inside": lambda: [None],
    "ckattrlist inside": lambda: [L.ckattrlist(1)],
    "destroyed attribute inside": destroyed_attribute,
    "None": lambda: None,
    "destroyed ckattrlist": destroyed(L.ckattrlist),
})


OUTPUT_FORMS = dict(LIST_FORMS, **{
    "None": lambda: None,
    "destroyed ckbytelist": destroyed(L.ckbytelist),
    "destroyed ckulonglist": destroyed(L.ckulonglist),
    "destroyed ckattrlist": destroyed(L.ckattrlist),
})

# kind: (the plain method, the added function or None, the call with the
# argument given, the forms tried, and the position and declared type the
# messages name with the forms always refused: lists of another kind, taken
# as a whole, never item by item)
KINDS = {
    "byte input": ("C_Sign", "C_SignRecover", lambda f, x: f(S, x, L.ckbytelist()), LIST_FORMS,
                   3, "std::vector< unsigned char >", {"ckulonglist", "empty ckulonglist", "empty ckattrlist"}),
    "template": ("C_SetAttributeValue", "C_CopyObject",
                 lambda f, x: f(S, O, x, *([L.CK_OBJECT_HANDLE()] if f.__name__ == "C_CopyObject" else [])),
                 TEMPLATE_FORMS, 4, "std::vector< CK_ATTRIBUTE_SMART >",
                 {"ckulonglist", "empty ckulonglist", "empty ckbytelist", "non-attribute inside", "None inside",
                  "ckattrlist inside", "destroyed attribute inside"}),
    "session": ("C_SignInit", "C_SignRecoverInit", lambda f, x: f(x, None, O), HOLDER_FORMS,
                2, "CK_SESSION_HANDLE", {"object", "pointer", "int", "bytes"}),
    "CK_ULONG": ("C_CloseAllSessions", None, lambda f, x: f(x), INTEGER_FORMS,
                 2, "unsigned long", {"float", "index", "None", "holder", "pointer"}),
    "label": ("C_InitToken", None, lambda f, x: f(1, b"pin", x), TEXT_FORMS,
              4, "char const *", {"int"}),
    "library path": ("Load", None, lambda f, x: f(x), dict(TEXT_FORMS, str=lambda: "/nonexistent/provider.so"),
                     2, "char const *", {"int"}),
    "byte output": ("C_Sign", "C_SignRecover", lambda f, x: f(S, b"data", x), OUTPUT_FORMS,
                    4, "std::vector< unsigned char > &",
                    {"ckulonglist", "empty ckulonglist", "ckattrlist", "empty ckattrlist", "bytes", "ints"}),
    "provider-sized byte output": ("C_EncryptUpdate", "C_DigestEncryptUpdate", lambda f, x: f(S, b"data", x),
                                   OUTPUT_FORMS, 4, "std::vector< unsigned char > &",
                                   {"ckulonglist", "empty ckulonglist", "ckattrlist", "bytes", "ints"}),
    "CK_ULONG list output": ("C_FindObjects", None, lambda f, x: f(S, x), OUTPUT_FORMS,
                             3, "std::vector< unsigned long > &",
                             {"ckbytelist", "empty ckbytelist", "ckattrlist", "empty ckattrlist", "ints"}),
    "template output": ("C_GetAttributeValue", None, lambda f, x: f(S, O, x), OUTPUT_FORMS,
                        4, "std::vector< CK_ATTRIBUTE_SMART > &",
                        {"ckbytelist", "empty ckbytelist", "ckulonglist", "empty ckulonglist", "attributes"}),
    "flag": ("C_GetSlotList", None, lambda f, x: f(x, L.ckulonglist()), INTEGER_FORMS,
             2, "unsigned char", {"float", "index", "None", "holder", "pointer"}),
}


def outcome(call, function, value):
    try:
        result = call(function, value)
    except Exception as e:
        return type(e), str(e).replace(function.__name__, "F", 1)
    return "accepted", type(result)


def callee(path, kind):
    plain, added = KINDS[kind][:2]
    cls = L.CPKCS11Lib if path == "added function" else L.ConcurrentCPKCS11Lib
    return getattr(cls(), plain if path == "concurrent class" else added)


CASES = [(path, kind, form)
         for kind, (_, added, _, forms, *_) in sorted(KINDS.items())
         for path in ["concurrent class"] + (["added function", "added function, concurrent"] if added else [])
         for form in sorted(forms)]


@pytest.mark.parametrize("path, kind, form", CASES)
def test_every_path_takes_and_refuses_what_the_plain_method_does(path, kind, form):
    plain, _, call, forms, position, declared, refused = KINDS[kind]
    reference = outcome(call, getattr(L.CPKCS11Lib(), plain), forms[form]())
    if form in refused:
        assert reference == (TypeError, message("CPKCS11Lib_F", position, declared))
    assert outcome(call, callee(path, kind), forms[form]()) == reference
