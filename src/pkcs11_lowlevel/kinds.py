"""The kind of value every attribute type carries, as PKCS#11 3.0 defines
it, and the encoding and decoding of each kind.

`KINDS` maps every CKA_ constant the module publishes to its `Kind`.
`CKA_VALUE` is the one type whose kind depends on the object:
`Kind.BY_CLASS` there, and `kind_of(CKA_VALUE, object_class, key_type)`
names the kind for a given object (a big integer for the private value of
DSA, DH and EC keys and the public value of DSA and DH keys; bytes for
secret keys, certificates, data objects and the rest). Types the table does
not know (vendor-defined ones) have no kind: `kind_of` gives None, and the
helpers treat their values by their Python type as they always did.

This table, not `CK_ATTRIBUTE_SMART`'s own `IsBool`/`IsNum`/`IsString`
(short, fixed lists), is what the helpers, `repr`, the inspector and the
type stubs go by.
"""
from __future__ import annotations

import ctypes
import datetime
import enum
import sys
from collections.abc import Iterable, Mapping
from typing import Any, Optional, Union

from . import LowLevel as _C
from . import _tables

__all__ = ["Kind", "KINDS", "KIND_CODES", "BY_CLASS_VALUE", "kind_of", "attribute_name", "encode", "decode",
           "EncodedValue", "DecodedValue", "ULONG_BYTES", "ULONG_MAX"]

ULONG_BYTES = ctypes.sizeof(ctypes.c_ulong)
ULONG_MAX = (1 << (8 * ULONG_BYTES)) - 1


class Kind(enum.Enum):
    """What an attribute's value bytes hold; the value is the kind's name in
    messages."""
    BOOL = "CK_BBOOL"
    ULONG = "CK_ULONG"
    BIG_INTEGER = "big integer"
    BYTES = "byte string"
    TEXT = "UTF-8 text"
    DATE = "date"
    TEMPLATE = "attribute template"
    MECHANISMS = "mechanism list"
    BY_CLASS = "class-dependent value"

    def __repr__(self) -> str:
        return "Kind.%s" % self.name


# The kinds and the kind of every CKA_ type come from the build's tables
# (tables/attribute_kinds.tsv, tables/attributes.tsv): a kind out of step with
# Kind, or a row for a constant the module does not publish, is an error at
# import (see the checks below), never a silent gap.
if [(kind.name, kind.value) for kind in Kind] != [(name, text) for name, _, text in _tables.KINDS]:
    raise ImportError("attribute kinds out of step with the kinds table: %s"      # pragma: no cover
                      % sorted({(k.name, k.value) for k in Kind} ^ {(n, t) for n, _, t in _tables.KINDS}))

_BY_NAME: dict[str, Kind] = {name: Kind[kind] for name, kind in _tables.ATTRIBUTE_KINDS.items()}

_PUBLISHED = {name for name in dir(_C) if name.startswith("CKA_") and type(getattr(_C, name)) is int}
if set(_BY_NAME) != _PUBLISHED:     # pragma: no cover - a table out of step with the constants
    raise ImportError("attribute kinds out of step with the module's CKA_ constants: %s"
                      % sorted(set(_BY_NAME) ^ _PUBLISHED))

# The number each kind goes by between the package and the companion's reader.
KIND_CODES: dict[Kind, int] = {Kind[name]: code for name, code, _ in _tables.KINDS}

KINDS: dict[int, Kind] = {getattr(_C, name): kind for name, kind in _BY_NAME.items()}

# CKA_VALUE by (class, key type): a big integer where PKCS#11 gives it so,
# bytes everywhere else. Edwards and Montgomery private keys and GOST keys
# hold byte strings (fixed-length, or little-endian), so leading zero bytes
# must stay: bytes.
_CKO_PUBLIC_KEY, _CKO_PRIVATE_KEY = _C.CKO_PUBLIC_KEY, _C.CKO_PRIVATE_KEY
_BIG_VALUE_KEYS = {
    _CKO_PRIVATE_KEY: {_C.CKK_DSA, _C.CKK_DH, _C.CKK_X9_42_DH, _C.CKK_EC, _C.CKK_KEA},
    _CKO_PUBLIC_KEY: {_C.CKK_DSA, _C.CKK_DH, _C.CKK_X9_42_DH, _C.CKK_KEA},
}
BY_CLASS_VALUE = "a big integer for the private value of DSA, DH, X9.42 DH, KEA and EC keys and the public " \
    "value of DSA, DH, X9.42 DH and KEA keys; a byte string otherwise"

_NAMES: dict[int, str] = {}
for _name in sorted(_BY_NAME, key=lambda n: (n == "CKA_SUB_PRIME_BITS" or n == "CKA_ECDSA_PARAMS", len(n), n)):
    _NAMES.setdefault(getattr(_C, _name), _name)
# Then the package's own attribute types (PKCS#11 3.0 and 3.2), which have no kind here.
for _name, _value, _type, _ in _tables.NAMES:
    if _type == "CK_ATTRIBUTE_TYPE":
        _NAMES.setdefault(_value, _name)
del _name, _value, _type


def attribute_name(attr_type: int) -> str:
    """CKA_ name of an attribute type; the number in hex for any other."""
    return _NAMES.get(attr_type, "attribute 0x%X" % attr_type)


def kind_of(attr_type: int, object_class: Optional[int] = None, key_type: Optional[int] = None) -> Optional[Kind]:
    """The kind of `attr_type`'s value; for CKA_VALUE that of an object of
    this class and key type (Kind.BY_CLASS while the class is not known, or
    for a key while its key type is not); None for a type the table does not
    know."""
    kind = KINDS.get(attr_type)
    if kind is not Kind.BY_CLASS:
        return kind
    if object_class is None:
        return Kind.BY_CLASS
    if object_class in _BIG_VALUE_KEYS:
        if key_type is None:
            return Kind.BY_CLASS
        return Kind.BIG_INTEGER if key_type in _BIG_VALUE_KEYS[object_class] else Kind.BYTES
    return Kind.BYTES


# --- encoding --------------------------------------------------------------------

EncodedValue = Union[bytes, "list[Any]"]
DecodedValue = Union[bool, int, str, bytes, datetime.date, "list[int]", "dict[int, Any]", None]
_BYTES_LIKE = (bytes, bytearray, memoryview)


def _refuse(attr_type: int, kind: Kind, expected: str, value: object) -> TypeError:
    return TypeError("%s holds a %s (%s), not %s" % (attribute_name(attr_type), kind.value, expected,
                                                     type(value).__name__))


def _bytes_of(value: Union[bytes, bytearray, memoryview]) -> bytes:
    if isinstance(value, memoryview):
        return value.tobytes()
    return bytes(value)


def _ulong(attr_type: int, kind: Kind, value: int) -> bytes:
    if not 0 <= value <= ULONG_MAX:
        raise OverflowError("%s holds a %s: %d is out of its range 0..%d"
                            % (attribute_name(attr_type), kind.value, value, ULONG_MAX))
    return value.to_bytes(ULONG_BYTES, sys.byteorder)


def big_integer_bytes(value: int) -> bytes:
    """A non-negative int as PKCS#11 big integers are written: big-endian,
    without leading zero bytes (zero as one zero byte)."""
    return value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")


def encode(attr_type: int, value: object, object_class: Optional[int] = None,
           key_type: Optional[int] = None) -> EncodedValue:
    """The value bytes of `value` for `attr_type` by its kind: bytes, or for
    an attribute template the list of (type, value) pairs to pack. Raises
    TypeError (OverflowError, ValueError) naming the attribute, its kind and
    the value's type for a value that is not of the kind. A bytes-like value
    or a ckbytelist is taken as the encoded bytes for big integers, text,
    byte strings and CKA_VALUE; an empty one is the empty value of any
    kind."""
    kind = kind_of(attr_type, object_class, key_type)
    if kind is None:
        return _encode_unknown(attr_type, value)
    if isinstance(value, _C.ckbytelist):
        value = bytes(value)
    if isinstance(value, _BYTES_LIKE) and len(value) == 0:
        return b""      # the empty value, of any kind: a slot for C_GetAttributeValue to fill
    if kind is Kind.BOOL:
        if isinstance(value, bool):
            return b"\x01" if value else b"\x00"
        raise _refuse(attr_type, kind, "True or False", value)
    if kind is Kind.ULONG:
        if isinstance(value, int) and not isinstance(value, bool):
            return _ulong(attr_type, kind, value)
        raise _refuse(attr_type, kind, "an int", value)
    if kind is Kind.BIG_INTEGER:
        if isinstance(value, int) and not isinstance(value, bool):
            if value < 0:
                raise ValueError("%s holds a %s: a negative int (%d) has no encoding"
                                 % (attribute_name(attr_type), kind.value, value))
            return big_integer_bytes(value)
        if isinstance(value, _BYTES_LIKE):
            return _bytes_of(value)
        raise _refuse(attr_type, kind, "an int, or its big-endian bytes", value)
    if kind is Kind.TEXT:
        if isinstance(value, str):
            return value.encode("utf-8")
        if isinstance(value, _BYTES_LIKE):
            return _bytes_of(value)
        raise _refuse(attr_type, kind, "a str, or its UTF-8 bytes", value)
    if kind is Kind.DATE:
        if isinstance(value, datetime.datetime):
            raise _refuse(attr_type, kind, "a datetime.date without a time", value)
        if isinstance(value, datetime.date):
            return b"%04d%02d%02d" % (value.year, value.month, value.day)
        if value is None or (isinstance(value, _BYTES_LIKE) and len(value) == 0):
            return b""      # the empty date: no date set
        raise _refuse(attr_type, kind, "a datetime.date, or None for no date", value)
    if kind is Kind.MECHANISMS:
        if isinstance(value, (str, bytes, bytearray, memoryview, Mapping)) or not isinstance(value, Iterable):
            raise _refuse(attr_type, kind, "a sequence of CKM_ ints", value)
        items = list(value)
        for item in items:
            if not isinstance(item, int) or isinstance(item, bool):
                raise TypeError("%s holds a %s (a sequence of CKM_ ints), not a sequence holding %s"
                                % (attribute_name(attr_type), kind.value, type(item).__name__))
        return b"".join(_ulong(attr_type, kind, item) for item in items)
    if kind is Kind.TEMPLATE:
        if isinstance(value, Mapping):
            return list(value.items())
        raise _refuse(attr_type, kind, "a mapping of CKA_ types to values", value)
    if kind is Kind.BY_CLASS:
        # Class unknown: the encoded bytes (or a text's) only; an int could
        # be a big integer or a mistake, and only the class tells.
        if isinstance(value, _BYTES_LIKE):
            return _bytes_of(value)
        if isinstance(value, str):
            return value.encode("utf-8")
        raise TypeError("%s holds a %s (%s): with the object's class and key type unknown, it takes bytes, not %s"
                        % (attribute_name(attr_type), kind.value, BY_CLASS_VALUE, type(value).__name__))
    # Kind.BYTES; a str is taken as its UTF-8 bytes (an ID or subject given as text).
    if isinstance(value, _BYTES_LIKE):
        return _bytes_of(value)
    if isinstance(value, str):
        return value.encode("utf-8")
    raise _refuse(attr_type, kind, "a bytes-like object", value)


def _encode_unknown(attr_type: int, value: object) -> EncodedValue:
    """A type without a kind (vendor-defined): by the value's Python type."""
    if isinstance(value, bool):
        return b"\x01" if value else b"\x00"
    if isinstance(value, int):
        return _ulong(attr_type, Kind.ULONG, value)
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, _C.ckbytelist):
        return bytes(value)
    if isinstance(value, _BYTES_LIKE):
        return _bytes_of(value)
    if isinstance(value, Mapping):
        return list(value.items())
    raise TypeError("%s: a template value is a bool, int, str, bytes-like object or mapping, not %s"
                    % (attribute_name(attr_type), type(value).__name__))


# --- decoding --------------------------------------------------------------------

def _date(raw: bytes) -> Union[datetime.date, None, bytes]:
    if not raw:
        return None
    if len(raw) == 8 and raw.isdigit():
        try:
            return datetime.date(int(raw[:4]), int(raw[4:6]), int(raw[6:]))
        except ValueError:
            pass
    return raw


def decode(attr_type: int, raw: bytes, object_class: Optional[int] = None,
           key_type: Optional[int] = None) -> DecodedValue:
    """The value of `raw` by the kind of `attr_type`: bool, int (CK_ULONG and
    big integers), str (text decoded as UTF-8, an undecodable byte shown as
    U+FFFD), datetime.date (None for the empty date), a list of mechanism
    numbers, bytes. Bytes that do not fit the kind (a CK_BBOOL of two bytes,
    a date that is not one) come back as they are; so does a template's
    packed array, which only the attribute that holds it can read
    (`read_attributes` decodes nested templates itself)."""
    kind = kind_of(attr_type, object_class, key_type)
    if kind is Kind.BOOL and len(raw) == 1:
        return raw != b"\x00"
    if kind is Kind.ULONG and len(raw) == ULONG_BYTES:
        return int.from_bytes(raw, sys.byteorder)
    if kind is Kind.BIG_INTEGER:
        return int.from_bytes(raw, "big")
    if kind is Kind.TEXT:
        return raw.decode("utf-8", "replace")
    if kind is Kind.DATE:
        return _date(raw)
    if kind is Kind.MECHANISMS and len(raw) % ULONG_BYTES == 0:
        return [int.from_bytes(raw[i:i + ULONG_BYTES], sys.byteorder) for i in range(0, len(raw), ULONG_BYTES)]
    return raw
