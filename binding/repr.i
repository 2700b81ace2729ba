/* repr() of the lists, holders, records and mechanism parameters: their
 * values instead of SWIG's "<... proxy of <Swig Object ...>>". Long lists are
 * cut after a few elements with the total length named. A repr never raises:
 * an object it cannot read (one whose C++ side was destroyed) falls back to
 * the plain object repr. */

%pythoncode %{
_REPR_BYTES = 32       # bytes shown of a ckbytelist
_REPR_ITEMS = 16       # elements shown of the other lists


def _repr_guard(render):
    def __repr__(self):
        try:
            return render(self)
        except Exception:
            return object.__repr__(self)
    return __repr__


def _repr_cut(lst, limit, show):
    count = len(lst)
    shown = show(lst[:limit] if count > limit else lst)
    return shown if count <= limit else "%s ... (%d in all)" % (shown, count)


def _repr_bytelist(self):
    return "ckbytelist(%s)" % _repr_cut(self, _REPR_BYTES, lambda part: repr(bytes(part)))


def _repr_ulonglist(self):
    return "ckulonglist(%s)" % _repr_cut(self, _REPR_ITEMS, lambda part: repr(list(part)))


def _repr_attrlist(self):
    return "ckattrlist(%s)" % _repr_cut(self, _REPR_ITEMS, lambda part: "[%s]" % ", ".join(map(repr, part)))


def _repr_bytes(raw):
    return repr(raw[:_REPR_BYTES]) + (" ... (%d in all)" % len(raw) if len(raw) > _REPR_BYTES else "")


def _repr_attribute(self):
    # By the package's table of attribute kinds. A nested template shows the
    # types of its records only: its bytes hold addresses, never followed here.
    from .kinds import KINDS, Kind, attribute_name, decode, kind_of
    def name(t):
        return attribute_name(t) if t in KINDS else "0x%X" % t
    attr_type = self.GetType()
    raw = bytes(self)
    kind = kind_of(attr_type)
    if kind is Kind.TEMPLATE:
        size = 3 * _ctypes.sizeof(_ctypes.c_ulong) if _sys.platform == "win32" else \
            2 * _ctypes.sizeof(_ctypes.c_ulong) + _ctypes.sizeof(_ctypes.c_void_p)
        types = [int.from_bytes(raw[i:i + _ctypes.sizeof(_ctypes.c_ulong)], _sys.byteorder)
                 for i in range(0, len(raw) - len(raw) % size, size)]
        value = "{%s}" % ", ".join(name(t) for t in types[:_REPR_ITEMS]) + \
            (" ... (%d in all)" % len(types) if len(types) > _REPR_ITEMS else "")
    else:
        decoded = decode(attr_type, raw)
        if kind is Kind.BIG_INTEGER and len(raw) > _REPR_BYTES:
            value = "0x%s... (%d bytes in all)" % (raw[:_REPR_BYTES].hex().upper(), len(raw))
        elif kind is Kind.BIG_INTEGER:
            value = "0x%X" % decoded
        elif isinstance(decoded, bytes):
            value = _repr_bytes(decoded)
        elif isinstance(decoded, list):
            value = _repr_cut(decoded, _REPR_ITEMS, repr)
        else:
            value = repr(decoded)
    return "CK_ATTRIBUTE_SMART(%s, %s)" % (name(attr_type), value)


def _repr_holder(self):
    return "%s(%d)" % (type(self).__name__, self.value())


def _repr_version(self):
    return "CK_VERSION(major=%d, minor=%d)" % (self.major, self.minor)


def _repr_member(record, name):
    kept = getattr(record, "__swig_" + name, None)   # the object a pointer member points into
    if kept is not None:
        return repr(kept)
    value = getattr(record, name)
    if name == "cb":                                  # the counter block, kept inside the record
        block = cdata(value, 16)
        return repr(block.encode("latin-1") if isinstance(block, str) else bytes(block))
    if name in ("flags", "mechanism", "hashAlg") and isinstance(value, int):
        return "0x%X" % value
    return repr(value)


def _repr_record(self):
    cls = type(self)
    parts = []
    texts = {}
    for name, method in cls.__dict__.items():
        if name.startswith("Get") and callable(method) and not name.endswith("Version"):
            shown = name[3].lower() + name[4:] if not name[4:5].isupper() else name[3:]
            texts[shown] = method(self).rstrip(" \0")
    for name in cls.__dict__:
        # A member read natively stands in front of its property; the class
        # gives the property either way.
        if name != "thisown" and name not in texts and isinstance(getattr(cls, name, None), property):
            parts.append("%s=%s" % (name, _repr_member(self, name)))
    parts.extend("%s=%r" % item for item in texts.items())
    return "%s(%s)" % (cls.__name__, ", ".join(parts))


import ctypes as _ctypes
import sys as _sys
%}

/* Which render each class takes: the types table (generated repr_classes.i). */
%include "repr_classes.i"

%pythoncode %{
for _cls, _render in _REPR_CLASSES:
    _cls.__repr__ = _repr_guard(_render)
del _cls, _render, _REPR_CLASSES
%}
