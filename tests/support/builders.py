"""The objects tests build that `pkcs11_lowlevel.helpers` does not: holders
with a chosen number and a lone attribute outside any list. Templates and
mechanisms come from the helpers, as a program makes them."""
from pkcs11_lowlevel import LowLevel as L


def session_holder(value=1):
    holder = L.CK_SESSION_HANDLE()
    holder.assign(value)
    return holder


def object_holder(value=0):
    holder = L.CK_OBJECT_HANDLE()
    holder.assign(value)
    return holder


def attribute(attr_type, value=b""):
    """One CK_ATTRIBUTE_SMART of its own: a bool, an int or bytes (empty for
    a length query)."""
    attr = L.CK_ATTRIBUTE_SMART()
    if isinstance(value, bool):
        attr.SetBool(attr_type, value)
    elif isinstance(value, int):
        attr.SetNum(attr_type, value)
    else:
        attr.SetBin(attr_type, value)
    return attr
