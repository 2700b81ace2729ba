"""Helpers for the chores every program around `LowLevel` repeats: turning a
return code into an exception, building templates from Python values,
reading attributes with their two calls, finding every object, fetching
byte outputs with the length query done, whole operations (Init to the
last call), context managers for a loaded provider and a logged-in session,
and a pool of sessions, one per thread, for services.

They sit beside the one-to-one API and only call it: everything they hand
back (`CPKCS11Lib`, `CK_SESSION_HANDLE`, `CK_OBJECT_HANDLE`, `ckattrlist`,
`CK_MECHANISM`) is the module's own object and works with every method.
Every helper may be called from several threads at once, each with its own
session; the login that `logged_in` and `SessionPool` hold is counted per
provider and token, as PKCS#11 keeps it.
"""
from __future__ import annotations

import _ctypes
import contextlib
import ctypes
import datetime
import enum
import importlib
import os
import sys
import threading
import time
import types as _types
import weakref
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any, Generic, NamedTuple, TypeVar, Union

from . import LowLevel as L
from . import _names, _tables
from .kinds import KIND_CODES, Kind, ULONG_BYTES, attribute_name, big_integer_bytes, decode, encode, kind_of
from .names import as_ulong, generator_name, mechanism_name, rv_name
from .uri import URI, is_uri

_speedups = importlib.import_module("._speedups", __package__)

__all__ = ["PKCS11Error", "OperationActiveError", "LoadError", "Unavailable", "Attributes", "AttributeValue", "Template", "check", "template",
           "mechanism", "read_attributes", "find_objects", "caller_sized", "provider_sized", "random_bytes",
           "sign", "verify", "encrypt", "decrypt", "digest", "generate_key", "generate_key_pair", "loaded",
           "session", "logged_in", "SessionPool", "provider_id", "slot_list", "token_slots", "find_token",
           "find_object", "URI", "interfaces", "interface", "use_interface", "Sealed", "encrypt_message",
           "decrypt_message", "sign_message", "verify_message", "cancel", "ALL_OPERATIONS"]

# What a template maps an attribute type to; a nested mapping is the value of
# an attribute-list attribute (CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE).
Template = Mapping[int, "TemplateValue"]
TemplateValue = Union[bool, int, str, bytes, bytearray, memoryview, L.ckbytelist, datetime.date, None,
                      Iterable[int], Template, L.ckattrlist]
Parameter = Union[L.ckbytelist, L.CK_GCM_PARAMS, L.CK_AES_CTR_PARAMS, L.CK_RSA_PKCS_OAEP_PARAMS,
                  L.CK_RSA_PKCS_PSS_PARAMS, L.CK_ECDH1_DERIVE_PARAMS, L.CK_KEY_DERIVATION_STRING_DATA,
                  L.CK_EXTRACT_PARAMS, L.CK_EDDSA_PARAMS, L.CK_OBJECT_HANDLE]

PAGE = 64   # handles asked for per C_FindObjects call
_T = TypeVar("_T")


class PKCS11Error(Exception):
    """A provider call that did not return CKR_OK. `rv` is the code as the
    unsigned CK_ULONG it is, `name` its CKR_ name (or a description of a
    vendor-defined code), `function` the PKCS#11 function that returned it.
    `hint`, when not None, says what the code most likely means for this
    provider (`loaded` sets it for a failed C_Initialize of a provider the
    package knows: see `pkcs11_lowlevel.providers.load_hint`)."""

    def __init__(self, function: str, rv: int, hint: str | None = None) -> None:
        self.function = function
        self.rv = as_ulong(rv)
        self.name = rv_name(rv)
        self.hint = hint
        super().__init__("%s returned %s (0x%X)" % (function, self.name, self.rv) + (": " + hint if hint else ""))

    def __reduce__(self) -> tuple[object, ...]:
        # Made again from what __init__ takes (a worker process's error
        # reaches its pool's parent this way), with any attribute set since.
        return type(self), (self.function, self.rv, self.hint), self.__dict__


class OperationActiveError(PKCS11Error):
    """A whole operation failed and no call could end it without risk: the
    operation is still active in the session `session` (the handle's
    value), so a new one of its kind there answers CKR_OPERATION_ACTIVE
    (on some providers, any operation does). Renew the session:
    `SessionPool.renew()` in the thread that uses it (the `aio` forms renew
    their pool thread's session themselves), or close it and open another
    (which also destroys the session objects it made)."""

    def __init__(self, function: str, rv: int, hint: str | None = None, session: int | None = None) -> None:
        super().__init__(function, rv, hint)
        self.session = session


class LoadError(Exception):
    """`Load` could not open the library or found no C_GetFunctionList in it.
    `reason` is what the dynamic loader said, `code` what `Load` returned."""

    def __init__(self, path: str, code: int, reason: str) -> None:
        self.path, self.code, self.reason = path, code, reason
        what = ("cannot open the library %s" if code == -1 else "%s is not a PKCS#11 provider (it has no "
                "C_GetFunctionList)") % path
        super().__init__(what + (": " + reason if reason else ""))

    def __reduce__(self) -> tuple[object, ...]:
        return type(self), (self.path, self.code, self.reason), self.__dict__


def check(function: str, rv: int) -> None:
    """Raises PKCS11Error unless `rv` is CKR_OK."""
    if rv != L.CKR_OK:
        raise PKCS11Error(function, rv)


def _name(method: Callable[..., object]) -> str:
    return getattr(method, "__name__", "the call")


# --- templates and mechanisms --------------------------------------------------

def _attribute(attr_type: int, value: TemplateValue, object_class: int | None = None,
               key_type: int | None = None, nested: Callable[..., L.ckattrlist] | None = None
               ) -> L.CK_ATTRIBUTE_SMART:
    """One attribute, its value encoded by its kind; a nested template is
    built by `nested` (the native template building when None)."""
    attr = L.CK_ATTRIBUTE_SMART()
    if isinstance(value, L.ckattrlist) and kind_of(attr_type) in (Kind.TEMPLATE, None):
        attr.SetList(attr_type, value)
        return attr
    encoded = encode(attr_type, value, object_class, key_type)
    if isinstance(encoded, list):
        attr.SetList(attr_type, (nested or template)(encoded))
    else:
        attr.SetBin(attr_type, encoded)
    return attr


def _context(pairs: list[tuple[int, TemplateValue]], object_class: int | None,
             key_type: int | None) -> tuple[int | None, int | None]:
    """The object's class and key type, from the template where it names them."""
    for attr_type, value in pairs:
        if isinstance(value, int) and not isinstance(value, bool):
            if attr_type == L.CKA_CLASS and object_class is None:
                object_class = value
            elif attr_type == L.CKA_KEY_TYPE and key_type is None:
                key_type = value
    return object_class, key_type


def _python_template(attributes: Template | Iterable[tuple[int, TemplateValue]], *, object_class: int | None = None,
             key_type: int | None = None) -> L.ckattrlist:
    """A `ckattrlist` from {CKA_...: value}, each value encoded by its
    attribute's kind (`pkcs11_lowlevel.kinds`): bool for a CK_BBOOL, int for
    a CK_ULONG, int (or big-endian bytes) for a big integer, str (or UTF-8
    bytes) for text, `datetime.date` for a date, a sequence of CKM_ ints for
    a mechanism list, a nested mapping for an attribute template, bytes-like
    for the rest; a value of the wrong kind raises TypeError naming the
    attribute. CKA_VALUE follows the object's class and key type, taken from
    CKA_CLASS and CKA_KEY_TYPE in the template or given here (as for
    C_GenerateKeyPair's templates, which name no class). Pairs are accepted
    too, for a type given twice on purpose."""
    pairs = list(attributes.items() if isinstance(attributes, Mapping) else attributes)  # the reference
    object_class, key_type = _context(pairs, object_class, key_type)
    result = L.ckattrlist()
    for attr_type, value in pairs:
        result.append(_attribute(attr_type, value, object_class, key_type, _python_template))
    return result


def mechanism(mechanism_type: int, parameter: Parameter | bytes | None = None) -> L.CK_MECHANISM:
    """A CK_MECHANISM with its parameter and the parameter's length: a record's
    *_LENGTH constant, a byte list's length (bytes are copied into one). The
    mechanism keeps the parameter alive."""
    m = L.CK_MECHANISM()
    m.mechanism = mechanism_type
    if parameter is not None:
        if isinstance(parameter, (bytes, bytearray, memoryview)):
            parameter = L.ckbytelist(bytes(parameter))
        if isinstance(parameter, L.ckbytelist):
            length = len(parameter)
        else:
            length = getattr(L, type(parameter).__name__ + "_LENGTH")
        m.pParameter = parameter
        m.ulParameterLen = length
    return m


# --- attributes and objects ----------------------------------------------------

class Unavailable(enum.Enum):
    """Why an attribute has no value: the token will not reveal it, or the
    object has no such attribute (or the token cannot tell)."""
    SENSITIVE = "sensitive"
    INVALID = "invalid"

    def __repr__(self) -> str:
        return "Unavailable.%s" % self.name


AttributeValue = Union[bool, int, str, bytes, datetime.date, None, list[int], "dict[int, AttributeValue]"]
# Codes after which C_GetAttributeValue has still answered for every
# attribute it could (PKCS#11 says it must go through the whole template).
_PARTIAL = (L.CKR_OK, L.CKR_ATTRIBUTE_SENSITIVE, L.CKR_ATTRIBUTE_TYPE_INVALID, L.CKR_BUFFER_TOO_SMALL)
_UNAVAILABLE = ctypes.c_ulong(-1).value


class Attributes(dict[int, Union[AttributeValue, Unavailable]]):
    """{CKA_...: value or Unavailable} as `read_attributes` returns it, each
    value decoded by its attribute's kind (`pkcs11_lowlevel.kinds`), with
    typed accessors that raise KeyError for an attribute not read and
    ValueError for one the token did not give or of another kind."""

    def _get(self, attr_type: int, wanted: str, *kinds: type) -> AttributeValue:
        value = self[attr_type]
        if isinstance(value, Unavailable):
            raise ValueError("%s is unavailable (%s)" % (attribute_name(attr_type), value.value))
        if not isinstance(value, kinds) or (bool not in kinds and isinstance(value, bool)):
            raise ValueError("%s holds %s, not %s" % (attribute_name(attr_type), type(value).__name__, wanted))
        return value

    def get_bytes(self, attr_type: int) -> bytes:
        """The value's bytes: a byte string as it is, text as UTF-8, a big
        integer big-endian without leading zeros."""
        value = self[attr_type]
        if isinstance(value, str):
            return value.encode()
        if isinstance(value, int) and not isinstance(value, bool) and kind_of(attr_type) in (
                Kind.BIG_INTEGER, Kind.BY_CLASS):
            return big_integer_bytes(value)
        return self._get(attr_type, "bytes", bytes)  # type: ignore[return-value]

    def get_int(self, attr_type: int) -> int:
        """A CK_ULONG or a big integer."""
        return self._get(attr_type, "int", int)  # type: ignore[return-value]

    def get_bool(self, attr_type: int) -> bool:
        return self._get(attr_type, "bool", bool)  # type: ignore[return-value]

    def get_str(self, attr_type: int) -> str:
        return self._get(attr_type, "str", str)  # type: ignore[return-value]

    def get_date(self, attr_type: int) -> datetime.date | None:
        """A date; None for the empty date (none set)."""
        if self[attr_type] is None:
            return None
        return self._get(attr_type, "date", datetime.date)  # type: ignore[return-value]

    def get_mechanisms(self, attr_type: int) -> list[int]:
        return self._get(attr_type, "list", list)  # type: ignore[return-value]

    def get_template(self, attr_type: int) -> dict[int, AttributeValue]:
        return self._get(attr_type, "dict", dict)  # type: ignore[return-value]


def _query(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, obj: L.CK_OBJECT_HANDLE,
           attrs: L.ckattrlist) -> int:
    rv = lib.C_GetAttributeValue(session, obj, attrs)
    if rv not in _PARTIAL:
        check("C_GetAttributeValue", rv)
    return rv


class _Record(ctypes.Structure):
    """CK_ATTRIBUTE as the module packs it (1-byte packing on Windows)."""
    if sys.platform == "win32":
        _pack_ = 1
    _fields_ = [("type", ctypes.c_ulong), ("pValue", ctypes.c_void_p), ("ulValueLen", ctypes.c_ulong)]


def _records(raw: bytes) -> list[_Record]:
    size = ctypes.sizeof(_Record)
    return [_Record.from_buffer_copy(raw, i) for i in range(0, len(raw) - len(raw) % size, size)]


def _read_template(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, obj: L.CK_OBJECT_HANDLE, attr_type: int,
                   length: int) -> AttributeValue:
    """A nested template's values, in two more calls: the inner types and
    lengths into an array of empty records, then the values into buffers
    that a SetList attribute owns, read back only where the provider left
    the record pointing at the buffer it was given."""
    shape = L.ckattrlist(1)
    shape[0].SetType(attr_type)
    shape[0].Reserve(length)
    check("C_GetAttributeValue", lib.C_GetAttributeValue(session, obj, shape))
    inner = [(r.type, r.ulValueLen) for r in _records(bytes(shape[0]))]
    buffers = L.ckattrlist()
    for inner_type, inner_length in inner:
        attr = L.CK_ATTRIBUTE_SMART()
        attr.SetType(inner_type)
        if inner_length != _UNAVAILABLE:
            attr.Reserve(inner_length)
        buffers.append(attr)
    outer = L.ckattrlist(1)
    outer[0].SetList(attr_type, buffers)
    given = _records(bytes(outer[0]))
    check("C_GetAttributeValue", lib.C_GetAttributeValue(session, obj, outer))
    found = _records(bytes(outer[0]))
    values: dict[int, bytes] = {}
    for before, after in zip(given, found):
        if after.ulValueLen == _UNAVAILABLE:
            continue
        if not before.pValue:
            if after.ulValueLen == 0:
                values[before.type] = b""
        elif after.pValue == before.pValue and after.ulValueLen <= before.ulValueLen:
            values[before.type] = ctypes.string_at(before.pValue, after.ulValueLen)
    del outer            # the buffers read above live as long as this list
    object_class, key_type = _known_class(values, None, None)
    return {t: decode(t, raw, object_class, key_type) if kind_of(t) is not Kind.TEMPLATE else raw
            for t, raw in values.items()}


def _known_class(raw: Mapping[int, object], object_class: int | None,
                 key_type: int | None) -> tuple[int | None, int | None]:
    for attr_type, current in ((L.CKA_CLASS, object_class), (L.CKA_KEY_TYPE, key_type)):
        value = raw.get(attr_type)
        if current is None and isinstance(value, bytes) and len(value) == ULONG_BYTES:
            current = int.from_bytes(value, sys.byteorder)
        if attr_type == L.CKA_CLASS:
            object_class = current
        else:
            key_type = current
    return object_class, key_type


def _python_read_attributes(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, obj: L.CK_OBJECT_HANDLE,
                    types: Iterable[int], *, object_class: int | None = None,
                    key_type: int | None = None) -> Attributes:
    """Reads the attributes `types` of `obj`: a length query, then the values,
    each decoded by its kind (`pkcs11_lowlevel.kinds`); a nested template
    takes two more calls. CKA_VALUE is decoded by the object's class and key
    type: given here, or read in the same calls. An attribute the token will
    not reveal maps to Unavailable.SENSITIVE, one the object does not have to
    Unavailable.INVALID; an empty value is a real value. Raises PKCS11Error
    for any other failure."""
    wanted = list(dict.fromkeys(types))
    asked = list(wanted)
    if any(kind_of(t) is Kind.BY_CLASS for t in wanted):
        asked += [t for t, known in ((L.CKA_CLASS, object_class), (L.CKA_KEY_TYPE, key_type))
                  if known is None and t not in asked]
    lengths = _python_template((t, b"") for t in asked)
    raw: dict[int, bytes | Unavailable] = {}
    rv = _query(lib, session, obj, lengths)
    sized = L.ckattrlist()
    for attr in lengths:
        attr_type = attr.GetType()
        if attr.GetLen():
            sized.append(attr)
        elif rv == L.CKR_OK:
            raw[attr_type] = b""
        else:
            # The code of a mixed answer does not say which attribute it is
            # about; asked alone, each empty one tells.
            alone = _python_template([(attr_type, b"")])
            one = _query(lib, session, obj, alone)
            if one == L.CKR_OK and alone[0].GetLen():
                # Its length only: now the value, into a buffer that long.
                one = _query(lib, session, obj, alone)
            if one == L.CKR_OK:
                raw[attr_type] = bytes(alone[0])
            elif one == L.CKR_ATTRIBUTE_SENSITIVE:
                raw[attr_type] = Unavailable.SENSITIVE
            elif one == L.CKR_ATTRIBUTE_TYPE_INVALID:
                raw[attr_type] = Unavailable.INVALID
            else:
                check("C_GetAttributeValue", one)
    for _ in range(3):
        if not len(sized):
            break
        rv = _query(lib, session, obj, sized)
        if rv == L.CKR_OK:
            break
        if rv != L.CKR_BUFFER_TOO_SMALL:
            check("C_GetAttributeValue", rv)
        # A value grew between the calls: ask for the lengths again.
        for attr in sized:
            attr.ResetValue()
        _query(lib, session, obj, sized)
    else:
        check("C_GetAttributeValue", L.CKR_BUFFER_TOO_SMALL)
    for attr in sized:
        raw[attr.GetType()] = bytes(attr)
    object_class, key_type = _known_class(raw, object_class, key_type)
    result = Attributes()
    for t in wanted:
        value = raw[t]
        if isinstance(value, Unavailable):
            result[t] = value
        elif kind_of(t) is Kind.TEMPLATE and value:
            result[t] = _read_template(lib, session, obj, t, len(value))
        else:
            result[t] = decode(t, value, object_class, key_type)
    return result


def _handle(number: int) -> L.CK_OBJECT_HANDLE:
    handle = L.CK_OBJECT_HANDLE()
    handle.assign(number)
    return handle


def _as_uri(value: URI | str) -> URI:
    return value if isinstance(value, URI) else URI(value)


def _session_token_matches(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, uri: URI) -> bool:
    """Whether the token (and slot and library) the session is on matches
    the URI's token attributes."""
    if not uri.has_token_attributes() and not uri.unrecognized:
        return True
    info = L.CK_SESSION_INFO()
    check("C_GetSessionInfo", lib.C_GetSessionInfo(session, info))
    return info.slotID in token_slots(lib, uri.without_object())


def _python_find_objects(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE,
                 match: Template | L.ckattrlist | URI | str | None = None) -> list[L.CK_OBJECT_HANDLE]:
    """Every object that matches the template (all the session can see
    without one), found page by page; the search is always finished.
    `match` may be a PKCS#11 URI (`URI` or "pkcs11:..."): its object, id
    and type are searched for, and nothing is found when its token
    attributes do not match the session's token."""
    if is_uri(match):
        uri = _as_uri(match)  # type: ignore[arg-type]
        if uri.unrecognized or not _session_token_matches(lib, session, uri):
            return []
        match = uri.object_template()
    criteria = match if isinstance(match, L.ckattrlist) else _python_template(match or {})  # type: ignore[arg-type]
    check("C_FindObjectsInit", lib.C_FindObjectsInit(session, criteria))
    found: list[L.CK_OBJECT_HANDLE] = []
    page = L.ckulonglist()
    try:
        while True:
            page.resize(PAGE)     # the list's length is how many handles are asked for
            check("C_FindObjects", lib.C_FindObjects(session, page))
            if not len(page):
                return found
            found.extend(_handle(n) for n in page)
    finally:
        lib.C_FindObjectsFinal(session)


def find_object(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE,
                match: Template | L.ckattrlist | URI | str) -> L.CK_OBJECT_HANDLE:
    """The one object that matches (a template or a URI, as for
    `find_objects`). Raises LookupError when none or several do."""
    found = find_objects(lib, session, match)
    if len(found) != 1:
        what = str(_as_uri(match)) if is_uri(match) else "the template"  # type: ignore[arg-type]
        raise LookupError("%s objects match %s" % (len(found) or "no", what))
    return found[0]


# --- byte outputs --------------------------------------------------------------

# The single-part calls and the Final that ends the same operation. The module
# refuses an empty input to the single-part call (CKR_ARGUMENTS_BAD); Init
# then Final is the same operation over no data, as PKCS#11 allows.
_FINALS = {"C_Digest": ("C_DigestFinal", True), "C_Sign": ("C_SignFinal", True),
           "C_Encrypt": ("C_EncryptFinal", False), "C_Decrypt": ("C_DecryptFinal", False)}

# The calls that end their operation (PKCS#11: on any answer but
# CKR_BUFFER_TOO_SMALL and a successful length query), with the operation's
# flag for C_SessionCancel; and those whose result is never empty, with
# what it is called in messages.
_ENDS = {"C_Encrypt": L.CKF_ENCRYPT, "C_EncryptFinal": L.CKF_ENCRYPT, "C_Decrypt": L.CKF_DECRYPT,
         "C_DecryptFinal": L.CKF_DECRYPT, "C_Digest": L.CKF_DIGEST, "C_DigestFinal": L.CKF_DIGEST,
         "C_Sign": L.CKF_SIGN, "C_SignFinal": L.CKF_SIGN, "C_Verify": L.CKF_VERIFY, "C_VerifyFinal": L.CKF_VERIFY}
_NEVER_EMPTY = {"C_Sign": "signature", "C_SignFinal": "signature", "C_Digest": "digest",
                "C_DigestFinal": "digest"}
# The buffers offered, one after the other, to end an operation whose
# output length is not known (beside the input's length, for a cipher).
_ENDING_SIZES = (1 << 12, 1 << 16, 1 << 20, 1 << 24)
ROUNDS = 3   # length queries and fetches asked again when a length grew meanwhile


def _empty_input_final(method: Callable[..., int], args: tuple[object, ...]) -> Callable[..., int] | None:
    """The Final to call instead of `method` when its input is empty."""
    final = _FINALS.get(_name(method))
    owner = getattr(method, "__self__", None)
    if final is None or not isinstance(owner, L.CPKCS11Lib) or len(args) != 2:
        return None
    try:
        empty = len(args[1]) == 0    # type: ignore[arg-type]
    except TypeError:
        return None
    return getattr(owner, final[0]) if empty else None


def _session_cancel(lib: object, session: object, flags: int) -> bool:
    """C_SessionCancel (PKCS#11 3.0) where the library object offers it:
    whether the provider ended the operations of `flags` in the session."""
    cancel = getattr(lib, "C_SessionCancel", None)
    if cancel is None:
        return False
    try:
        return bool(cancel(session, flags) == L.CKR_OK)
    except Exception:
        return False


def _end_operation(method: Callable[..., int], args: tuple[object, ...], provider_sized: bool = False) -> int | None:
    """Ends the operation that `method` (a call in _ENDS) carries, after a
    failure that may have left it active: C_SessionCancel where the library
    offers it, else `method` once more into a buffer of the helper's own,
    larger each time while the provider answers CKR_BUFFER_TOO_SMALL (a
    provider-sized Final sizes its buffer itself: it is asked again). The
    output is dropped. Returns the provider's last answer, None when
    cancelled or when no buffer was taken (the operation may then still be
    active)."""
    name = _name(method)
    lib = getattr(method, "__self__", None)
    if name not in _ENDS or not args:
        return None
    if _session_cancel(lib, args[0], _ENDS[name]):
        return None
    try:
        if name in ("C_Verify", "C_VerifyFinal"):
            return int(method(*args))
        extra = 0
        if len(args) == 2:
            try:
                extra = len(args[1])    # type: ignore[arg-type]
            except TypeError:
                pass
        for size in (_ENDING_SIZES[:ROUNDS] if provider_sized else _ENDING_SIZES):
            rv = int(method(*args, L.ckbytelist() if provider_sized else L.ckbytelist(size + extra)))
            if rv != L.CKR_BUFFER_TOO_SMALL:
                return rv
    except Exception:
        pass      # (arguments the module refuses, memory): nothing more to try
    return None


def _empty_result(method: Callable[..., int], args: tuple[object, ...], what: str) -> PKCS11Error:
    """The error for a length query that announced an empty `what` where none
    can be, once the operation is ended: the provider's own code if its
    answer to a real buffer was an error, CKR_GENERAL_ERROR otherwise. A
    signature is not asked for (_end_signing)."""
    hint = ("its length query announced an empty %s (CKR_OK and 0 bytes), which no mechanism makes: a fault of the "
            "provider" % what)
    if _name(method) in ("C_Sign", "C_SignFinal"):
        if _end_signing(method, args):
            return PKCS11Error(_name(method), L.CKR_GENERAL_ERROR,
                               hint + " (does the mechanism fit the key?); the operation was ended")
        session = args[0] if args else None
        value = getattr(session, "value", None)
        return OperationActiveError(
            _name(method), L.CKR_GENERAL_ERROR,
            hint + " (does the mechanism fit the key?); the operation is still active, as no call ends it without "
            "asking the provider for the signature it cannot size (SoftHSM2 built with a newer OpenSSL crashes "
            "then): renew the session (SessionPool.renew(), or close it and open another)",
            value() if callable(value) else None)
    rv = _end_operation(method, args)
    code = rv if rv not in (None, L.CKR_OK, L.CKR_BUFFER_TOO_SMALL) else L.CKR_GENERAL_ERROR
    return PKCS11Error(_name(method), code, hint + "; the operation was ended")


def _end_signing(method: Callable[..., int], args: tuple[object, ...]) -> bool:
    """Ends a signing operation whose length query announced an empty
    signature, without asking the provider for a signature (a provider that
    cannot size one may crash computing it: SoftHSM2 with an RSA mechanism
    on an EC or Ed25519 key, built with OpenSSL 3.6): C_SessionCancel where
    the library object offers it, else C_SignUpdate with the data (one zero
    byte after C_SignFinal), whose every answer but CKR_OK ends the
    operation (SoftHSM2 ends a single-part mechanism's so). Whether the
    operation was ended."""
    lib = getattr(method, "__self__", None)
    if not args:
        return False
    if _session_cancel(lib, args[0], L.CKF_SIGN):
        return True
    update = getattr(lib, "C_SignUpdate", None)
    if update is None:
        return False
    part: object = b"\0"
    if len(args) == 2:
        try:
            part = args[1] if len(args[1]) else part    # type: ignore[arg-type]
        except TypeError:
            pass
    try:
        return bool(update(args[0], part) != L.CKR_OK)
    except Exception:
        return False     # (memory): nothing more to try


def _nothing_announced(method: Callable[..., int], args: tuple[object, ...]) -> bytes | None:
    """After a length query that announced no bytes: PKCS11Error where the
    output is never empty (a signature, a digest); otherwise the output
    fetched all the same (a length query alone would leave the operation
    active), or None when the provider wants more room after all."""
    name = _name(method)
    if name in _NEVER_EMPTY:
        raise _empty_result(method, args, _NEVER_EMPTY[name])
    out = L.ckbytelist(1)
    rv = method(*args, out)
    if rv == L.CKR_BUFFER_TOO_SMALL:
        return None
    check(name, rv)
    return bytes(out)


def _python_caller_sized(method: Callable[..., int], *args: object) -> bytes:
    """Calls a caller-sized method (C_Encrypt, C_Sign, C_Digest, C_WrapKey,
    ...) with an output list appended to `args`: first for the length, then
    for the bytes, which it returns. For example
    `caller_sized(lib.C_Sign, session, data)`. With empty data, C_Digest,
    C_Sign, C_Encrypt and C_Decrypt end their operation with their Final:
    the digest, MAC, signature or AEAD tag of nothing. The operation ends
    whatever happens: a length query that announces an empty digest raises
    PKCS11Error (CKR_GENERAL_ERROR, or the code the provider then gives),
    one that announces an empty signature CKR_GENERAL_ERROR, the operation
    ended without asking for the signature (C_SessionCancel, C_SignUpdate)
    or, where nothing ends it so, OperationActiveError: renew the session.
    Where the provider's answers leave the operation active
    (CKR_BUFFER_TOO_SMALL after three rounds, an exception between the
    calls) it is ended before the error is raised."""
    final = _empty_input_final(method, args)
    if final is not None:
        if _FINALS[_name(method)][1]:
            return _python_caller_sized(final, args[0])
        return _python_provider_sized(final, args[0])
    name = _name(method)
    out = L.ckbytelist()
    reached = False
    try:
        for _ in range(ROUNDS):
            rv = method(*args, out)                   # the length
            reached = True
            check(name, rv)
            if not len(out):
                got = _nothing_announced(method, args)
                if got is not None:
                    return got
                continue
            rv = method(*args, out)                   # the bytes
            if rv != L.CKR_BUFFER_TOO_SMALL:
                check(name, rv)
                return bytes(out)
            out.resize(0)   # the needed length was not kept: ask again
    except PKCS11Error as e:
        # Any other code ended the operation.
        if e.rv == L.CKR_BUFFER_TOO_SMALL:
            _end_operation(method, args)
        raise
    except BaseException as e:
        if reached or isinstance(e, MemoryError):
            _end_operation(method, args)
        raise
    _end_operation(method, args)
    raise PKCS11Error(name, L.CKR_BUFFER_TOO_SMALL)


def _python_provider_sized(method: Callable[..., int], *args: object) -> bytes:
    """Calls a provider-sized method (C_EncryptUpdate, C_DecryptUpdate,
    C_EncryptFinal, C_DecryptFinal), which sizes its output itself; asked
    again, three rounds at most, when its part came out longer than it
    announced (CKR_BUFFER_TOO_SMALL). A Final that fails so, or with an
    exception, is ended before the error is raised."""
    name = _name(method)
    out = L.ckbytelist()
    try:
        for _ in range(ROUNDS):
            rv = method(*args, out)
            if rv != L.CKR_BUFFER_TOO_SMALL:
                check(name, rv)
                return bytes(out)
    except PKCS11Error:
        raise
    except BaseException:
        if name in _ENDS:
            _end_operation(method, args, provider_sized=True)
        raise
    if name in _ENDS:
        _end_operation(method, args, provider_sized=True)
    raise PKCS11Error(name, L.CKR_BUFFER_TOO_SMALL)


def _python_random_bytes(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, count: int) -> bytes:
    """`count` random bytes from the token; none asked for, none drawn."""
    if count < 0:
        raise ValueError("a byte count cannot be negative")
    if count == 0:
        return b""
    out = L.ckbytelist(count)
    check("C_GenerateRandom", lib.C_GenerateRandom(session, out))
    return bytes(out)


# --- the native helpers ----------------------------------------------------------
#
# The functions above written in Python are the reference; the companion
# extension does the same in one native call each (the interpreter lock
# released for a ConcurrentCPKCS11Lib, as its methods do). The native side
# answers NotImplemented for whatever it leaves to the reference (an argument
# of another form, a mixed answer from the provider, a nested template): the
# results, exceptions and messages are the reference's.

_KIND_CODES = KIND_CODES      # the kinds table's numbering, the one the companion's reader knows
_SIZED = _tables.SIZED        # the functions the native sized helpers call, numbered as the companion numbers them


def _init_native() -> None:
    from . import kinds as _kinds
    concurrent = getattr(L, "ConcurrentCPKCS11Lib", None)
    sized = {}
    for cls in (L.CPKCS11Lib, concurrent):
        if cls is not None:
            for code, name in enumerate(_SIZED):
                function = cls.__dict__.get(name)
                if function is not None:
                    sized[function] = code
    _speedups.helpers_init({t: _KIND_CODES[k] for t, k in _kinds.KINDS.items()},
                           {c: frozenset(keys) for c, keys in _kinds._BIG_VALUE_KEYS.items()},
                           decode, _attribute, Attributes, PKCS11Error, L.ckattrlist, concurrent, sized)


_init_native()


def template(attributes: Template | Iterable[tuple[int, TemplateValue]], *, object_class: int | None = None,
             key_type: int | None = None) -> L.ckattrlist:
    result = _speedups.template(attributes, object_class, key_type)
    if result is NotImplemented:
        return _python_template(attributes, object_class=object_class, key_type=key_type)
    made: L.ckattrlist = result
    return made


def read_attributes(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, obj: L.CK_OBJECT_HANDLE,
                    types: Iterable[int], *, object_class: int | None = None,
                    key_type: int | None = None) -> Attributes:
    if not isinstance(types, (list, tuple)):
        types = list(types)
    result = _speedups.read_attributes(lib, session, obj, types, object_class, key_type)
    if result is NotImplemented:
        return _python_read_attributes(lib, session, obj, types, object_class=object_class, key_type=key_type)
    read: Attributes = result
    return read


def find_objects(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE,
                 match: Template | L.ckattrlist | URI | str | None = None) -> list[L.CK_OBJECT_HANDLE]:
    if not is_uri(match):
        found = _speedups.find_objects(lib, session, match, PAGE)
        if found is not NotImplemented:
            handles: list[L.CK_OBJECT_HANDLE] = found
            return handles
    return _python_find_objects(lib, session, match)


def caller_sized(method: Callable[..., int], *args: object) -> bytes:
    try:
        out = _speedups.caller_sized(method, args)
    except PKCS11Error as e:
        # Any other code ended the operation (the native side raises only
        # after a provider's answer).
        if e.rv == L.CKR_BUFFER_TOO_SMALL:
            _end_operation(method, args)
        raise
    except MemoryError:
        _end_operation(method, args)
        raise
    if out is None:
        # Its length query announced nothing: what the reference does then.
        try:
            out = _nothing_announced(method, args)
        except PKCS11Error as e:
            if e.rv == L.CKR_BUFFER_TOO_SMALL:
                _end_operation(method, args)
            raise
        if out is not None:
            return out
    if out is None or out is NotImplemented:
        return _python_caller_sized(method, *args)
    made: bytes = out
    return made


def provider_sized(method: Callable[..., int], *args: object) -> bytes:
    try:
        out = _speedups.provider_sized(method, args)
    except (PKCS11Error, MemoryError) as e:
        if _name(method) in _ENDS and getattr(e, "rv", None) in (None, L.CKR_BUFFER_TOO_SMALL):
            _end_operation(method, args, provider_sized=True)
        raise
    if out is NotImplemented:
        return _python_provider_sized(method, *args)
    made: bytes = out
    return made


def random_bytes(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, count: int) -> bytes:
    out = _speedups.random_bytes(lib, session, count)
    if out is NotImplemented:
        return _python_random_bytes(lib, session, count)
    made: bytes = out
    return made


for _native, _reference in ((template, _python_template), (read_attributes, _python_read_attributes),
                            (find_objects, _python_find_objects), (caller_sized, _python_caller_sized),
                            (provider_sized, _python_provider_sized), (random_bytes, _python_random_bytes)):
    _native.__doc__ = _reference.__doc__
del _native, _reference

# The reference versions, in Python, for comparison: helpers.python.read_attributes and so on.
python = _types.SimpleNamespace(template=_python_template, read_attributes=_python_read_attributes,
                                find_objects=_python_find_objects, caller_sized=_python_caller_sized,
                                provider_sized=_python_provider_sized, random_bytes=_python_random_bytes)


# --- whole operations ------------------------------------------------------------
#
# Each runs an operation from its Init to its last call, so that the session
# has no operation left when it returns or raises. Every argument is checked
# and converted before the Init: one the module would refuse afterwards
# would leave the operation active. After the Init, PKCS#11 ends the
# operation with its single-part call's answer (all but a successful length
# query and CKR_BUFFER_TOO_SMALL); where the provider's answers leave it
# active, caller_sized and provider_sized end it themselves (_end_operation).

Mechanism = Union[int, L.CK_MECHANISM]


def _mechanism(m: Mechanism) -> L.CK_MECHANISM:
    return mechanism(m) if isinstance(m, int) else m


def _byte_input(value: object, what: str) -> bytes | bytearray | memoryview | L.ckbytelist:
    """`value` as a byte input that the module's methods take, for a
    whole operation to check before its Init: bytes, bytearray, a byte
    memoryview and ckbytelist as they are, any other sequence of byte values
    as the module would read it (into bytes); TypeError otherwise."""
    if isinstance(value, (bytes, bytearray, L.ckbytelist)):
        return value
    if isinstance(value, memoryview) and value.format == "B" and value.ndim == 1 and value.c_contiguous:
        return value
    if not isinstance(value, str) and not hasattr(type(value), "__index__"):
        try:
            return bytes(L.ckbytelist(value))
        except (TypeError, ValueError, OverflowError):
            pass
    raise TypeError("%s must be bytes-like (bytes, bytearray, memoryview, ckbytelist or a sequence of byte values), "
                    "not %s" % (what, type(value).__name__))


_SINGLE_PART_HINT = ("the mechanism is single-part on this provider (SoftHSM2's CKM_EDDSA, CKM_ECDSA) and the "
                     "module takes no empty data to %s, so an empty message is not %s here; the operation was ended")


def _refused_final(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, final: str, rv: int) -> PKCS11Error:
    """The error for a Final that answered CKR_OPERATION_NOT_INITIALIZED to
    the operation just initialised (the Final `sign` and `verify` give
    empty data), once the operation is ended: SoftHSM2 answers so for a
    single-part mechanism and keeps the operation. C_SessionCancel ends it
    where the library object offers it, else the Update with one zero byte,
    which such a provider refuses (an error that ends the operation)."""
    verifying = final == "C_VerifyFinal"
    if not _session_cancel(lib, session, L.CKF_VERIFY if verifying else L.CKF_SIGN):
        with contextlib.suppress(Exception):
            (lib.C_VerifyUpdate if verifying else lib.C_SignUpdate)(session, b"\0")
    return PKCS11Error(final, rv, _SINGLE_PART_HINT % (("C_Verify", "verified") if verifying else ("C_Sign", "signed")))


def sign(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, key: L.CK_OBJECT_HANDLE,
         data: bytes) -> bytes:
    """C_SignInit, then C_Sign (length and bytes): the signature. Empty data
    goes to C_SignFinal, which a single-part mechanism may refuse
    (CKR_OPERATION_NOT_INITIALIZED: the operation is ended, the error
    raised)."""
    m, data = _mechanism(mech), _byte_input(data, "data")   # type: ignore[assignment]
    check("C_SignInit", lib.C_SignInit(session, m, key))
    if len(data):
        return caller_sized(lib.C_Sign, session, data)
    try:
        return caller_sized(lib.C_Sign, session, data)
    except PKCS11Error as e:
        if e.function != "C_SignFinal" or e.rv != L.CKR_OPERATION_NOT_INITIALIZED:
            raise
        raise _refused_final(lib, session, e.function, e.rv) from None


def verify(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, key: L.CK_OBJECT_HANDLE,
           data: bytes, signature: bytes) -> bool:
    """C_VerifyInit, then C_Verify (C_VerifyFinal for empty data): True for
    a valid signature, False for an invalid one (CKR_SIGNATURE_INVALID,
    CKR_SIGNATURE_LEN_RANGE); any other failure raises PKCS11Error. An empty
    signature raises the module's own CKR_ARGUMENTS_BAD, before the Init.
    C_VerifyFinal refused by a single-part mechanism is as for `sign`."""
    m, data = _mechanism(mech), _byte_input(data, "data")   # type: ignore[assignment]
    signature = _byte_input(signature, "signature")         # type: ignore[assignment]
    if not len(signature):
        raise PKCS11Error("C_Verify", L.CKR_ARGUMENTS_BAD)
    ending = lib.C_Verify if len(data) else lib.C_VerifyFinal
    args = (session, data, signature) if len(data) else (session, signature)
    check("C_VerifyInit", lib.C_VerifyInit(session, m, key))
    try:
        rv = ending(*args)
    except BaseException:
        _end_operation(ending, args)
        raise
    if rv in (L.CKR_SIGNATURE_INVALID, L.CKR_SIGNATURE_LEN_RANGE):
        return False
    if not len(data) and rv == L.CKR_OPERATION_NOT_INITIALIZED:
        raise _refused_final(lib, session, "C_VerifyFinal", rv)
    check(_name(ending), rv)
    return True


def encrypt(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, key: L.CK_OBJECT_HANDLE,
            data: bytes) -> bytes:
    """C_EncryptInit, then C_Encrypt (length and bytes). A provider that
    gives an empty ciphertext for data that is not empty (no standard
    mechanism does) raises PKCS11Error (CKR_GENERAL_ERROR)."""
    m, data = _mechanism(mech), _byte_input(data, "data")   # type: ignore[assignment]
    check("C_EncryptInit", lib.C_EncryptInit(session, m, key))
    sealed = caller_sized(lib.C_Encrypt, session, data)
    if not sealed and len(data) and m.mechanism < L.CKM_VENDOR_DEFINED:
        # The fetch of nothing ended the operation.
        raise PKCS11Error("C_Encrypt", L.CKR_GENERAL_ERROR,
                          "the provider announced an empty ciphertext (CKR_OK and 0 bytes) for data that is not "
                          "empty, which no mechanism makes: a fault of the provider; the operation was ended")
    return sealed


def decrypt(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, key: L.CK_OBJECT_HANDLE,
            data: bytes) -> bytes:
    """C_DecryptInit, then C_Decrypt (length and bytes)."""
    m, data = _mechanism(mech), _byte_input(data, "data")   # type: ignore[assignment]
    check("C_DecryptInit", lib.C_DecryptInit(session, m, key))
    return caller_sized(lib.C_Decrypt, session, data)


def digest(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, data: bytes) -> bytes:
    """C_DigestInit, then C_Digest (length and bytes)."""
    m, data = _mechanism(mech), _byte_input(data, "data")   # type: ignore[assignment]
    check("C_DigestInit", lib.C_DigestInit(session, m))
    return caller_sized(lib.C_Digest, session, data)


def generate_key(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism,
                 attributes: Template | L.ckattrlist) -> L.CK_OBJECT_HANDLE:
    """C_GenerateKey: the new key's handle."""
    key = L.CK_OBJECT_HANDLE()
    attrs = attributes if isinstance(attributes, L.ckattrlist) else template(attributes)
    check("C_GenerateKey", lib.C_GenerateKey(session, _mechanism(mech), attrs, key))
    return key


def generate_key_pair(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism,
                      public: Template | L.ckattrlist, private: Template | L.ckattrlist
                      ) -> tuple[L.CK_OBJECT_HANDLE, L.CK_OBJECT_HANDLE]:
    """C_GenerateKeyPair: the handles of the public and the private key."""
    pub, priv = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
    check("C_GenerateKeyPair", lib.C_GenerateKeyPair(
        session, _mechanism(mech), public if isinstance(public, L.ckattrlist) else template(public),
        private if isinstance(private, L.ckattrlist) else template(private), pub, priv))
    return pub, priv


# --- messages (PKCS#11 3.0) ----------------------------------------------------------
#
# One message per call: the message operation's Init, the message call
# (its length query, then the bytes), and the operation's Final on every
# path, so that the session has no message operation left when the helper
# returns or raises. The library object makes the call through the
# provider's 3.0 interface; a provider without one answers
# CKR_FUNCTION_NOT_SUPPORTED (raised as PKCS11Error, as every refusal).

class Sealed(NamedTuple):
    """An AEAD message as `encrypt_message` made it: the ciphertext, the IV
    (or nonce) it was made with, given or generated by the provider, and
    the authentication tag. `decrypt_message` takes it whole."""
    ciphertext: bytes
    iv: bytes
    tag: bytes


# The mechanisms the message helpers make a parameter for: their parameter
# record's name, and whether the provider may generate its IV.
_AEAD = {L.CKM_AES_GCM: ("CK_GCM_MESSAGE_PARAMS", True),
         L.CKM_CHACHA20_POLY1305: ("CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS", False)}
_POLY1305_TAG = 16     # bytes: ChaCha20-Poly1305's tag has one length
IV_LENGTH = 12         # bytes of an IV the provider generates unless told otherwise
# The operations a session can have, for cancel(): every one.
ALL_OPERATIONS = (L.CKF_MESSAGE_ENCRYPT | L.CKF_MESSAGE_DECRYPT | L.CKF_MESSAGE_SIGN | L.CKF_MESSAGE_VERIFY
                  | L.CKF_FIND_OBJECTS | L.CKF_ENCRYPT | L.CKF_DECRYPT | L.CKF_DIGEST | L.CKF_SIGN
                  | L.CKF_SIGN_RECOVER | L.CKF_VERIFY | L.CKF_VERIFY_RECOVER | L.CKF_GENERATE
                  | L.CKF_GENERATE_KEY_PAIR | L.CKF_WRAP | L.CKF_UNWRAP | L.CKF_DERIVE)
_NO_BUILD_HINT = "this build of pkcs11_lowlevel has no %s (it predates the PKCS#11 3.0 functions)"


def _method3(lib: L.CPKCS11Lib, name: str) -> Callable[..., int]:
    """The library object's method for a PKCS#11 3.x function; an older
    build without it answers as a provider without the function would."""
    method: Callable[..., int] | None = getattr(lib, name, None)
    if method is None:
        raise PKCS11Error(name, L.CKR_FUNCTION_NOT_SUPPORTED, _NO_BUILD_HINT % ("method " + name))
    return method


def _record3(name: str, function: str) -> Any:
    cls = getattr(L, name, None)
    if cls is None:
        raise PKCS11Error(function, L.CKR_FUNCTION_NOT_SUPPORTED, _NO_BUILD_HINT % ("record " + name))
    return cls()


def _count(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    return value


def _aead_parameter(number: int, function: str, iv: bytes | None, tag: bytes | None, tag_bits: int,
                    fixed: bytes, generator: int, iv_length: int) -> tuple[Any, L.ckbytelist, L.ckbytelist]:
    """The message parameter for an AEAD mechanism and the byte lists its
    IV and tag pointers go to, which the provider writes into (a generated
    IV, the tag) and the caller reads afterwards. `tag` None: room for
    the tag the provider makes."""
    record_name, generates = _AEAD[number]
    tag_length = tag_bits // 8 if number == L.CKM_AES_GCM else _POLY1305_TAG
    if iv is not None:
        iv_list = L.ckbytelist(bytes(iv))
        fixed_bits, generator = 0, _names.CKG_NO_GENERATE
    else:
        if not generates:
            raise ValueError("%s takes its nonce from the caller: give iv=" % mechanism_name(number))
        if not 0 < iv_length or len(fixed) > iv_length:
            raise ValueError("an IV of %d bytes cannot hold a fixed part of %d bytes" % (iv_length, len(fixed)))
        if generator != _names.CKG_GENERATE_RANDOM and not fixed:
            # Each call is an operation of its own, and a counter starts
            # again in each: without a fixed part of the caller's, every
            # message under the key would get the same IV.
            raise ValueError("a counter IV (%s) starts again with each message here: give the fixed= part that "
                             "makes it unique under the key, or use CKG_GENERATE_RANDOM" % generator_name(generator))
        iv_list = L.ckbytelist(bytes(fixed) + bytes(iv_length - len(fixed)))
        fixed_bits = 8 * len(fixed)
    tag_list = L.ckbytelist(bytes(tag)) if tag is not None else L.ckbytelist(tag_length)
    params = _record3(record_name, function)
    if number == L.CKM_AES_GCM:
        params.pIv = iv_list
        params.ulIvLen = len(iv_list)
        params.ulIvFixedBits = fixed_bits
        params.ivGenerator = generator
        params.pTag = tag_list
        params.ulTagBits = 8 * len(tag_list)
    else:
        params.pNonce = iv_list
        params.ulNonceLen = len(iv_list)
        params.pTag = tag_list
    return params, iv_list, tag_list


def _aead_mechanism(mech: Mechanism) -> tuple[L.CK_MECHANISM, int]:
    m = _mechanism(mech)
    if m.mechanism not in _AEAD:
        raise ValueError("the message helpers take CKM_AES_GCM and CKM_CHACHA20_POLY1305, not %s"
                         % mechanism_name(m.mechanism))
    return m, m.mechanism


def _checked_tag_bits(number: int, tag_bits: object) -> int:
    bits = _count(tag_bits, "tag_bits")
    if number == L.CKM_AES_GCM and not (bits % 8 == 0 and 0 < bits <= 128):
        raise ValueError("an AES-GCM tag has a whole number of bytes, 1 to 16: tag_bits=%d" % bits)
    if number == L.CKM_CHACHA20_POLY1305 and bits != 8 * _POLY1305_TAG:
        raise ValueError("a ChaCha20-Poly1305 tag has 128 bits: tag_bits=%d" % bits)
    return bits


@contextlib.contextmanager
def _message_operation(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, m: L.CK_MECHANISM, key: L.CK_OBJECT_HANDLE,
                       init: str, final: str) -> Iterator[None]:
    """The message operation from its Init (checked) to its Final, called on
    every path: checked after a body that succeeded, its answer dropped
    after one that raised (whose error goes on)."""
    init_method, final_method = _method3(lib, init), _method3(lib, final)
    check(init, init_method(session, m, key))
    try:
        yield
    except BaseException:
        with contextlib.suppress(Exception):
            final_method(session)
        raise
    check(final, final_method(session))


def encrypt_message(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, key: L.CK_OBJECT_HANDLE,
                    data: bytes, *, aad: bytes = b"", iv: bytes | None = None, fixed: bytes = b"",
                    generator: int = _names.CKG_GENERATE_RANDOM, iv_length: int = IV_LENGTH,
                    tag_bits: int = 128) -> Sealed:
    """One AEAD message: C_MessageEncryptInit, C_EncryptMessage (length,
    then bytes), C_MessageEncryptFinal (on every path). `mech` is
    CKM_AES_GCM or CKM_CHACHA20_POLY1305 (or a CK_MECHANISM of one, its
    parameter as the provider's Init wants it: none for these); `aad` the
    associated data. With `iv` given, the message is made with it (a
    ChaCha20-Poly1305 nonce must be given); without, the provider makes an
    AES-GCM IV of `iv_length` bytes with `generator` (CK_GENERATOR_FUNCTION,
    by default CKG_GENERATE_RANDOM), keeping `fixed` as its leading part.
    Each call is an operation of its own, in which a counter generator
    (CKG_GENERATE_COUNTER, ...) starts again: it takes a `fixed` part, which
    must then differ for every message under the key (ValueError without
    one). Returns Sealed(ciphertext, iv, tag): the IV as the provider wrote
    it, the tag of `tag_bits` bits."""
    m, number = _aead_mechanism(mech)
    data, aad = _byte_input(data, "data"), _byte_input(aad, "aad")       # type: ignore[assignment]
    given = bytes(_byte_input(iv, "iv")) if iv is not None else None
    params, iv_list, tag_list = _aead_parameter(
        number, "C_EncryptMessage", given, None, _checked_tag_bits(number, tag_bits),
        bytes(_byte_input(fixed, "fixed")), _count(generator, "generator"), _count(iv_length, "iv_length"))
    encrypt_call = _method3(lib, "C_EncryptMessage")
    with _message_operation(lib, session, m, key, "C_MessageEncryptInit", "C_MessageEncryptFinal"):
        ciphertext = caller_sized(encrypt_call, session, params, aad, data)
    return Sealed(ciphertext, bytes(iv_list), bytes(tag_list))


def decrypt_message(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, key: L.CK_OBJECT_HANDLE,
                    ciphertext: bytes | Sealed, *, aad: bytes = b"", iv: bytes | None = None,
                    tag: bytes | None = None) -> bytes:
    """One AEAD message opened: C_MessageDecryptInit, C_DecryptMessage
    (length, then bytes), C_MessageDecryptFinal (on every path). Takes what
    `encrypt_message` returned (a Sealed), or the ciphertext with `iv` and
    `tag` given. A message that does not authenticate (a wrong tag, key, IV
    or associated data) raises PKCS11Error with the provider's code
    (CKR_ENCRYPTED_DATA_INVALID, CKR_AEAD_DECRYPT_FAILED)."""
    m, number = _aead_mechanism(mech)
    if isinstance(ciphertext, Sealed):
        if iv is not None or tag is not None:
            raise TypeError("a Sealed message carries its IV and tag: give no iv= or tag=")
        ciphertext, iv, tag = ciphertext
    if iv is None or tag is None:
        raise TypeError("decrypt_message needs the message's iv= and tag=, or the Sealed encrypt_message returned")
    sealed, associated = _byte_input(ciphertext, "ciphertext"), _byte_input(aad, "aad")
    given_tag = bytes(_byte_input(tag, "tag"))
    _checked_tag_bits(number, 8 * len(given_tag))
    params, _, _ = _aead_parameter(number, "C_DecryptMessage", bytes(_byte_input(iv, "iv")), given_tag,
                                   8 * len(given_tag), b"", _names.CKG_NO_GENERATE, 0)
    decrypt_call = _method3(lib, "C_DecryptMessage")
    with _message_operation(lib, session, m, key, "C_MessageDecryptInit", "C_MessageDecryptFinal"):
        return caller_sized(decrypt_call, session, params, associated, sealed)


def _message_parameter(parameter: object) -> object:
    """A signing message's parameter: a record as given, bytes as a byte
    list, none as an empty one."""
    if parameter is None:
        return L.ckbytelist()
    if isinstance(parameter, (bytes, bytearray, memoryview)):
        return L.ckbytelist(bytes(parameter))
    return parameter


def sign_message(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, key: L.CK_OBJECT_HANDLE,
                 data: bytes, *, parameter: object = None) -> bytes:
    """One message signed: C_MessageSignInit, C_SignMessage (length, then
    bytes) with the message's `parameter` (a record of the module, bytes,
    or none), C_MessageSignFinal (on every path). The signature."""
    m, data = _mechanism(mech), _byte_input(data, "data")     # type: ignore[assignment]
    param = _message_parameter(parameter)
    sign_call = _method3(lib, "C_SignMessage")
    with _message_operation(lib, session, m, key, "C_MessageSignInit", "C_MessageSignFinal"):
        signature = caller_sized(sign_call, session, param, data)
    return signature


def verify_message(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, key: L.CK_OBJECT_HANDLE,
                   data: bytes, signature: bytes, *, parameter: object = None) -> bool:
    """One message's signature verified: C_MessageVerifyInit,
    C_VerifyMessage, C_MessageVerifyFinal (on every path). True for a valid
    signature, False for an invalid one (CKR_SIGNATURE_INVALID,
    CKR_SIGNATURE_LEN_RANGE); any other failure raises PKCS11Error."""
    m, data = _mechanism(mech), _byte_input(data, "data")     # type: ignore[assignment]
    signature = _byte_input(signature, "signature")           # type: ignore[assignment]
    param = _message_parameter(parameter)
    verify_call = _method3(lib, "C_VerifyMessage")
    with _message_operation(lib, session, m, key, "C_MessageVerifyInit", "C_MessageVerifyFinal"):
        rv = verify_call(session, param, data, signature)
        if rv not in (L.CKR_SIGNATURE_INVALID, L.CKR_SIGNATURE_LEN_RANGE):
            check("C_VerifyMessage", rv)
    return rv == L.CKR_OK


def cancel(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, flags: int = ALL_OPERATIONS) -> None:
    """C_SessionCancel: ends the session's active operations of `flags`
    (CKF_ENCRYPT, CKF_MESSAGE_SIGN, ...; by default every kind). Raises
    PKCS11Error as `check` does: CKR_OPERATION_CANCEL_FAILED where the
    provider could not cancel (NSS's soft token answers so when none was
    active), CKR_FUNCTION_NOT_SUPPORTED where it has no PKCS#11 3.0
    interface."""
    flags = _count(flags, "flags")
    check("C_SessionCancel", _method3(lib, "C_SessionCancel")(session, flags))


# --- providers, tokens and sessions -------------------------------------------

def _loader_reason(path: str, code: int) -> str:
    """What the dynamic loader says about `path`, asked again the way `Load`
    asked it (the same open flags; then C_GetFunctionList for -4), without
    reading file descriptor 1, where `Load` printed its own line."""
    mode = getattr(os, "RTLD_NOW", 0) | getattr(os, "RTLD_LOCAL", 0)
    try:
        library = ctypes.CDLL(path, mode=mode)
    except OSError as e:
        return str(e)
    try:
        if code == -4:
            try:
                library.C_GetFunctionList
            except AttributeError as e:
                return str(e)
        return ""      # it opens now: the file changed since
    finally:
        close = getattr(_ctypes, "dlclose", None) or getattr(_ctypes, "FreeLibrary")
        close(library._handle)


def _new_lib(concurrent: bool) -> L.CPKCS11Lib:
    if not concurrent:
        return L.CPKCS11Lib()
    cls = getattr(L, "ConcurrentCPKCS11Lib", None)
    if cls is None:
        raise RuntimeError("this build of pkcs11_lowlevel has no ConcurrentCPKCS11Lib")
    lib: L.CPKCS11Lib = cls()
    return lib


@contextlib.contextmanager
def loaded(path: str | URI, concurrent: bool = False, *, init_reserved: str | None = None
           ) -> Iterator[L.CPKCS11Lib]:
    """A CPKCS11Lib (a ConcurrentCPKCS11Lib with concurrent=True) with the
    provider at `path` loaded and initialised; unloaded (C_Finalize, library
    closed) on leaving. `path` may be a PKCS#11 URI whose `module-path` or
    `module-name` names the library. `init_reserved`: a parameter string
    C_Initialize passes the provider as its arguments' pReserved (NSS's soft
    token: "flags=noCertDB,noModDB", or a configdir), loaded with
    LoadWithReserved; an empty one raises ValueError before anything is
    loaded. Raises LoadError when the library cannot be used, PKCS11Error
    when C_Initialize fails."""
    if init_reserved is not None:
        if not isinstance(init_reserved, str):
            raise TypeError("init_reserved must be a str or None, not %s" % type(init_reserved).__name__)
        if not init_reserved:
            raise ValueError("init_reserved must not be empty (None: no parameter string)")
    if is_uri(path):
        named = _as_uri(path).library_path()
        if named is None:
            raise ValueError("the PKCS#11 URI names no library (module-path or module-name)")
        path = named
    assert isinstance(path, str)
    lib = _new_lib(concurrent)
    rv = lib.Load(path) if init_reserved is None else lib.LoadWithReserved(path, init_reserved)
    if rv in (-1, -4):
        raise LoadError(path, rv, _loader_reason(path, rv))
    if rv != L.CKR_OK:
        lib.Unload()
        from .providers import load_hint
        raise PKCS11Error("C_Initialize", rv, load_hint(path, rv))
    try:
        yield lib
    finally:
        lib.Unload()


PKCS11_INTERFACE = "PKCS 11"   # the name of the standard's interfaces


def interfaces(lib: L.CPKCS11Lib) -> list[tuple[str, tuple[int, int], int]]:
    """The provider's interfaces (C_GetInterfaceList) as (name, (major,
    minor), flags), in the provider's order. PKCS11Error for a provider
    without C_GetInterfaceList (a PKCS#11 2.x provider:
    CKR_FUNCTION_NOT_SUPPORTED) or any other failure."""
    found: list[L.CK_INTERFACE] = []
    check("C_GetInterfaceList", lib.C_GetInterfaceList(found))
    return [(i.pInterfaceName, i.version, i.flags) for i in found]


def interface(lib: L.CPKCS11Lib) -> tuple[str, tuple[int, int], int] | None:
    """The interface the PKCS#11 3.x methods of `lib` go through, as (name,
    (major, minor), flags), or None: they answer CKR_FUNCTION_NOT_SUPPORTED
    (the provider hands out no 3.x interface, or nothing is loaded)."""
    found = lib.InterfaceInUse()
    return None if found is None else (found.pInterfaceName, found.version, found.flags)


def use_interface(lib: L.CPKCS11Lib, version: tuple[int, int], name: str = PKCS11_INTERFACE, flags: int = 0) -> None:
    """Makes the "PKCS 11" interface of `version` ((3, 0), (3, 2); a 2.x
    version: the 2.x function list only) the one the 3.x methods of `lib`
    and its duplicates use. PKCS11Error when the provider hands out none
    for it (the interface in use is then unchanged); ValueError for another
    name."""
    check("C_GetInterface", lib.UseInterface(name, tuple(version), flags))


def provider_id(lib: L.CPKCS11Lib) -> int:
    """A number that stands for the provider library `lib` holds: the same
    for duplicates and for every object that loaded the same library (the
    dynamic loader opens a library once per process); 0 when `lib` holds
    none. What PKCS#11 keeps per application (logins) is kept per provider."""
    number: int = _speedups.provider(lib)
    return number


SLOT_LIST_ROUNDS = 5   # C_GetSlotList asked again while the slot count keeps changing


def slot_list(lib: L.CPKCS11Lib, token_present: bool = True) -> L.ckulonglist:
    """C_GetSlotList (the slots with a token, or every slot with
    token_present=False), asked again while it answers CKR_BUFFER_TOO_SMALL:
    the method asks for the count, then fetches, and a slot that came
    meanwhile (a reader plugged in, a client module's server changing its
    list) makes the fetch too small. PKCS11Error after SLOT_LIST_ROUNDS
    such answers, or for any other code."""
    slots = L.ckulonglist()
    for _ in range(SLOT_LIST_ROUNDS):
        rv = lib.C_GetSlotList(token_present, slots)
        if rv != L.CKR_BUFFER_TOO_SMALL:
            check("C_GetSlotList", rv)
            return slots
    raise PKCS11Error("C_GetSlotList", L.CKR_BUFFER_TOO_SMALL)


# A provider whose store other processes write (SoftHSM2 reads a token's
# files again when they have changed) may show a token half-written, for a
# moment: uninitialised, or with C_GetTokenInfo failing. A token search that found nothing asks again, a
# few rounds with a pause that doubles, while the provider shows one of these.
TOKEN_SEARCH_ROUNDS = 4        # rounds of a token search that finds nothing, the first included
TOKEN_SEARCH_PAUSE = 0.05      # seconds before the second round; doubled before each later one
# C_GetTokenInfo codes that a store or device in the middle of a change gives
# (and the next round may not): the token search asks again after them.
TRANSIENT_TOKEN_CODES = frozenset({L.CKR_GENERAL_ERROR, L.CKR_DEVICE_ERROR, L.CKR_TOKEN_NOT_PRESENT})


def _searched(search: Callable[[], tuple[_T, bool]]) -> _T:
    """Runs a token search until it finds something, or its round shows no
    sign of a store that is changing, or TOKEN_SEARCH_ROUNDS rounds have
    run; its last result. `search` gives (result, ask again)."""
    pause = TOKEN_SEARCH_PAUSE
    for n in range(TOKEN_SEARCH_ROUNDS):
        result, again = search()
        if not again or n == TOKEN_SEARCH_ROUNDS - 1:
            break
        time.sleep(pause)
        pause *= 2
    return result


def _matching_slots(lib: L.CPKCS11Lib, slots: Iterable[int], wanted: URI) -> tuple[list[int], bool]:
    """The slots whose slot and token match the URI, and whether to ask
    again: none matched, and a slot that matches the URI's slot attributes
    showed its token (one of another kind) or failed with a transient code."""
    found, again = [], False
    for slot in slots:
        slot_info, token = L.CK_SLOT_INFO(), L.CK_TOKEN_INFO()
        rv = lib.C_GetSlotInfo(slot, slot_info)
        if rv != L.CKR_OK or not wanted.matches_slot(slot, slot_info):
            again = again or rv in TRANSIENT_TOKEN_CODES
            continue
        rv = lib.C_GetTokenInfo(slot, token)
        if rv == L.CKR_OK and wanted.matches_token(token):
            found.append(slot)
        again = again or rv == L.CKR_OK or rv in TRANSIENT_TOKEN_CODES
    return found, again and not found


def token_slots(lib: L.CPKCS11Lib, uri: URI | str | None = None) -> list[int]:
    """The slots that hold a token; with a PKCS#11 URI, those whose library,
    slot and token match it. The slot list is asked for again while it
    changes between its count and its fetch (see slot_list). With a URI that
    no token matches although a slot showed one or failed with a code in
    TRANSIENT_TOKEN_CODES, the search is asked again (TOKEN_SEARCH_ROUNDS
    rounds at most, see find_token) before the empty list is returned."""
    if uri is None:
        return list(slot_list(lib))
    wanted = _as_uri(uri)
    if wanted.library_manufacturer is not None or wanted.library_description is not None \
            or wanted.library_version is not None:
        info = L.CK_INFO()
        check("C_GetInfo", lib.C_GetInfo(info))
        if not wanted.matches_library(info):
            return []
    return _searched(lambda: _matching_slots(lib, slot_list(lib), wanted))


def _first_token(lib: L.CPKCS11Lib, label: str | None) -> tuple[int | None, bool]:
    """One round of find_token's search: the slot found (or None), and
    whether to ask again: none found, and a slot showed its token (one
    uninitialised, or of another label) or failed with a transient code."""
    again = False
    for slot in slot_list(lib):
        info = L.CK_TOKEN_INFO()
        rv = lib.C_GetTokenInfo(slot, info)
        if rv != L.CKR_OK:
            again = again or rv in TRANSIENT_TOKEN_CODES
            continue
        if label is None and info.flags & L.CKF_TOKEN_INITIALIZED:
            return slot, False
        if label is not None and info.GetLabel().rstrip(" \0") == label:
            return slot, False
        again = True
    return None, again


def find_token(lib: L.CPKCS11Lib, label: str | URI | None = None) -> int:
    """The slot of the first initialised token, of the token whose label
    (without its padding) is `label`, or of the first token that a PKCS#11
    URI (`URI` or a str starting with "pkcs11:") matches. Raises LookupError
    if there is none.

    A store that another process is writing may show its token
    uninitialised, or make C_GetTokenInfo fail, for a moment: when a round
    finds no token although a slot showed one (uninitialised, or of another
    label) or answered a code in TRANSIENT_TOKEN_CODES, the search is asked again,
    TOKEN_SEARCH_ROUNDS rounds at most, after a pause of TOKEN_SEARCH_PAUSE
    seconds that doubles each time. A token found costs no extra call; a
    token that is not there raises LookupError after the last round."""
    if is_uri(label):
        uri = _as_uri(label)  # type: ignore[arg-type]
        matching = token_slots(lib, uri)
        if not matching:
            raise LookupError("no token matches %s" % uri)
        return matching[0]
    found = _searched(lambda: _first_token(lib, label))  # type: ignore[arg-type]
    if found is None:
        raise LookupError("no initialised token" if label is None else "no token labelled %r" % label)
    return found


def _slot(lib: L.CPKCS11Lib, slot: int | URI | str) -> int:
    return find_token(lib, slot) if is_uri(slot) else slot  # type: ignore[arg-type,return-value]


@contextlib.contextmanager
def session(lib: L.CPKCS11Lib, slot: int | URI | str, rw: bool = False) -> Iterator[L.CK_SESSION_HANDLE]:
    """A session on the slot's token (read-write with rw=True), closed on
    leaving. `slot` may be a PKCS#11 URI naming the token."""
    slot = _slot(lib, slot)
    handle = L.CK_SESSION_HANDLE()
    flags = L.CKF_SERIAL_SESSION | (L.CKF_RW_SESSION if rw else 0)
    check("C_OpenSession", lib.C_OpenSession(slot, flags, handle))
    try:
        yield handle
    finally:
        lib.C_CloseSession(handle)


# --- logins and sessions for services ------------------------------------------
#
# PKCS#11 keeps the login state per application and token: every session of
# the process on that token is logged in or none is, and C_Logout on any of
# them logs them all out. So the helpers count who holds a login, per
# provider and slot, and only the last holder to leave logs out.

class _Login:
    __slots__ = ("lock", "users", "holders", "user", "owned")

    def __init__(self) -> None:
        self.lock = threading.Lock()   # held across C_Login and C_Logout
        self.users = 0                 # holders, and threads on their way in or out
        self.holders = 0
        self.user: int | None = None
        self.owned = False             # logged in by a holder, so the last one logs out


_K = TypeVar("_K")
_V = TypeVar("_V")


class _PerProcess(Generic[_K, _V]):
    """A dictionary and the lock that guards it, both new in a forked child:
    the child's provider starts again from C_Initialize, and none of the
    parent's threads that could hold the lock is there."""

    def __init__(self) -> None:
        self._start()
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=self._start)

    def _start(self) -> None:
        self.lock = threading.Lock()
        self.items: dict[_K, _V] = {}


_logins: _PerProcess[tuple[int, int], _Login] = _PerProcess()


class _LoginHold:
    """One holder's share of a login, from `_log_in` to `release`."""

    def __init__(self, lib: L.CPKCS11Lib, key: tuple[int, int], entry: _Login) -> None:
        self.lib, self.key, self.entry = lib, key, entry
        self.held = True

    def release(self, handle: L.CK_SESSION_HANDLE) -> None:
        """Leaves the login; the last holder logs out through `handle` (any
        open session of the token), if a holder logged in."""
        if not self.held:
            return
        self.held = False
        entry = self.entry
        try:
            with entry.lock:
                entry.holders -= 1
                if entry.holders == 0 and entry.owned:
                    entry.owned = False
                    self.lib.C_Logout(handle)
        finally:
            _leave(self.key, entry)


def _leave(key: tuple[int, int], entry: _Login) -> None:
    with _logins.lock:
        entry.users -= 1
        if entry.users == 0 and _logins.items.get(key) is entry:
            del _logins.items[key]


def _log_in(lib: L.CPKCS11Lib, slot: int, handle: L.CK_SESSION_HANDLE, pin: str | bytes | None,
            user: int) -> _LoginHold:
    """Joins the login of `user` on the slot's token: C_Login through
    `handle` unless a holder is there already. A login that was there before
    any holder (CKR_USER_ALREADY_LOGGED_IN) is not the holders' to end."""
    key = (provider_id(lib), slot)
    with _logins.lock:
        entry = _logins.items.get(key)
        if entry is None:
            entry = _logins.items[key] = _Login()
        entry.users += 1
    try:
        with entry.lock:
            if entry.holders and entry.user == user:
                entry.holders += 1
            else:
                # A first holder, or another user type than the holders'
                # (which the provider refuses: its code is the error).
                secret = pin.encode() if isinstance(pin, str) else (pin or b"")
                rv = lib.C_Login(handle, user, secret)
                if rv != L.CKR_USER_ALREADY_LOGGED_IN:
                    check("C_Login", rv)
                if not entry.holders:
                    entry.user, entry.owned = user, rv == L.CKR_OK
                entry.holders += 1
    except BaseException:
        _leave(key, entry)
        raise
    return _LoginHold(lib, key, entry)


@contextlib.contextmanager
def logged_in(lib: L.CPKCS11Lib, slot: int | URI | str, pin: str | bytes | None, rw: bool = False,
              user: int = L.CKU_USER, allow_pin_value: bool = False) -> Iterator[L.CK_SESSION_HANDLE]:
    """A session of its own whose user is logged in with `pin` (None: an
    empty PIN, for a token that asks on its own PIN pad); closed on leaving.
    The login is shared with every other holder on the same provider and
    token (in any thread): the last one to leave logs out, and a login that
    was there before the first holder stays. `slot` may be a PKCS#11 URI
    naming the token; with `pin` None, the PIN its `pin-source` file holds
    is used (its `pin-value` only with allow_pin_value=True). The PIN never
    appears in an exception."""
    if is_uri(slot):
        if pin is None:
            pin = _as_uri(slot).pin(allow_value=allow_pin_value)
        slot = _slot(lib, slot)
    assert isinstance(slot, int)
    with session(lib, slot, rw) as handle:
        hold = _log_in(lib, slot, handle, pin, user)
        try:
            yield handle
        finally:
            hold.release(handle)


class _Lease:
    """A thread's session of a pool, kept in the pool's thread-local state:
    when the thread ends, the lease goes and the session becomes idle, for
    the next thread that asks."""

    def __init__(self, pool: SessionPool, handle: L.CK_SESSION_HANDLE) -> None:
        self.pool: weakref.ref[SessionPool] | None = weakref.ref(pool)
        self.handle = handle

    def __del__(self) -> None:
        pool = self.pool() if self.pool is not None else None
        if pool is not None:
            pool._idle_again(self.handle)


# Every pool alive, for the fork handler below.
_session_pools: weakref.WeakSet[SessionPool] = weakref.WeakSet()


def _session_pools_after_fork() -> None:
    for pool in list(_session_pools):
        pool._after_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_session_pools_after_fork)


class SessionPool:
    """Sessions on a slot's token for a service: each thread that calls
    `session()` gets a session of its own, opened on its first call and the
    same on every later one; the session of a thread that ended goes to the
    next thread that asks. With a `pin` (b"" for a PIN pad) the pool holds a
    login, counted with those of `logged_in`, from its first session until
    `close()`. A context manager: closes on leaving, waiting up to
    `close_timeout` seconds for the sessions in use (None: as long as it
    takes).

    `with pool.in_use() as session:` gives the calling thread's session and
    marks it in use for the block: `close()` waits for such blocks (and the
    aio jobs, which take their sessions so) before it closes their sessions
    and logs out. A bare `session()` handle carries no such mark: a thread
    that holds one must be done with it before `close()`."""

    def __init__(self, lib: L.CPKCS11Lib, slot: int, pin: str | bytes | None = None, *, rw: bool = False,
                 user: int = L.CKU_USER, close_timeout: float | None = 30.0) -> None:
        self.lib, self.slot, self.rw, self.user = lib, slot, rw, user
        self.close_timeout = close_timeout
        self._pin = pin
        self._lock = threading.RLock()
        self._unused = threading.Condition(self._lock)   # notified when a session's last use ends
        self._local = threading.local()
        self._open: dict[int, L.CK_SESSION_HANDLE] = {}
        self._idle: list[L.CK_SESSION_HANDLE] = []
        self._busy: dict[int, list[int]] = {}   # session: [in_use() blocks running in it, their thread]
        self._retired: set[int] = set()     # renewed while in use: closed when the use ends
        self._login: _LoginHold | None = None
        self._login_lock = threading.Lock()
        self._closed = False
        self._logout_claimed = False        # the one caller that ends the pool's login is chosen
        _session_pools.add(self)

    def __enter__(self) -> SessionPool:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close(self.close_timeout)

    def session(self) -> L.CK_SESSION_HANDLE:
        """The calling thread's session (logged in when the pool has a PIN)."""
        lease = getattr(self._local, "lease", None)
        if lease is not None:
            if self._closed:
                raise RuntimeError("the session pool is closed")
            mine: L.CK_SESSION_HANDLE = lease.handle
            return mine
        with self._lock:
            if self._closed:
                raise RuntimeError("the session pool is closed")
            idle = self._idle.pop() if self._idle else None
        handle = idle if idle is not None else self._new_session()
        self._local.lease = _Lease(self, handle)
        return handle

    @contextlib.contextmanager
    def in_use(self) -> Iterator[L.CK_SESSION_HANDLE]:
        """The calling thread's session, as `session()` gives it, marked in
        use until the block ends: neither `close()` nor `renew()` closes it
        (nor does the pool's login end) while a block holds it. Blocks nest.
        Raises RuntimeError "the session pool is closed" once `close()` has
        begun."""
        handle = self.session()
        key = handle.value()
        with self._lock:
            if self._closed:
                raise RuntimeError("the session pool is closed")
            self._busy.setdefault(key, [0, threading.get_ident()])[0] += 1
        try:
            yield handle
        finally:
            self._end_use(key)

    def _end_use(self, key: int) -> None:
        with self._lock:
            use = self._busy[key]
            use[0] -= 1
            if use[0]:
                return
            del self._busy[key]
            handle = None
            if self._closed or key in self._retired:
                self._retired.discard(key)
                handle = self._open.pop(key, None)
            logout = self._claim_logout() if handle is not None else False
            self._unused.notify_all()
        if handle is not None:
            self._finish([handle], logout)

    def _claim_logout(self) -> bool:
        """Whether the caller is the one to end the pool's login: the pool
        is closed and no session of it is open or in use any more. Called
        with the lock held."""
        if self._closed and not self._open and not self._logout_claimed:
            self._logout_claimed = True
            return True
        return False

    def _finish(self, handles: list[L.CK_SESSION_HANDLE], logout: bool) -> None:
        """Closes sessions taken out of the pool; with `logout`, leaves the
        pool's login first, through one of them."""
        try:
            if logout:
                with self._login_lock:
                    hold, self._login = self._login, None
                if hold is not None:
                    hold.release(handles[0] if handles else L.CK_SESSION_HANDLE())
        finally:
            for handle in handles:
                self.lib.C_CloseSession(handle)

    def renew(self) -> L.CK_SESSION_HANDLE:
        """Gives the calling thread a new session in place of its own, which
        is closed (once no `in_use()` block holds it): after an error that
        leaves a session's state unknown. The new one is opened first, so
        the login stays."""
        handle = self._new_session()
        lease = getattr(self._local, "lease", None)
        self._local.lease = _Lease(self, handle)
        if lease is not None:
            old = lease.handle
            lease.pool = None      # closed here, not made idle when dropped
            key = old.value()
            with self._lock:
                if key in self._busy:
                    self._retired.add(key)
                    return handle
                if self._open.pop(key, None) is None:
                    return handle      # the pool closed it meanwhile
            self.lib.C_CloseSession(old)
        return handle

    def _new_session(self) -> L.CK_SESSION_HANDLE:
        handle = L.CK_SESSION_HANDLE()
        flags = L.CKF_SERIAL_SESSION | (L.CKF_RW_SESSION if self.rw else 0)
        check("C_OpenSession", self.lib.C_OpenSession(self.slot, flags, handle))
        try:
            if self._pin is not None:
                with self._login_lock:
                    if self._login is None and not self._closed:
                        self._login = _log_in(self.lib, self.slot, handle, self._pin, self.user)
            with self._lock:
                if self._closed:
                    raise RuntimeError("the session pool is closed")
                self._open[handle.value()] = handle
        except BaseException:
            self.lib.C_CloseSession(handle)
            raise
        return handle

    def _after_fork(self) -> None:
        """In a forked child only the forking thread is left: the locks
        start anew (another thread may have held them), and the other
        threads' uses are gone."""
        self._lock = threading.RLock()
        self._unused = threading.Condition(self._lock)
        self._login_lock = threading.Lock()
        me = threading.get_ident()
        self._busy = {key: use for key, use in self._busy.items() if use[1] == me}

    def _idle_again(self, handle: L.CK_SESSION_HANDLE) -> None:
        with self._lock:
            if not self._closed and handle.value() in self._open:
                self._idle.append(handle)

    def close(self, timeout: float | None = 30.0) -> None:
        """Closes the pool: `session()` and `in_use()` raise RuntimeError
        from now on. Waits until no `in_use()` block (and so no aio job)
        holds a session of the pool, up to `timeout` seconds (None: as long
        as it takes); then leaves the pool's login (logging out if it is
        the last holder, see logged_in) and closes every session. A block of
        the calling thread itself is not waited for.

        Sessions still in use when the time is up stay open, with the login,
        and each is closed when its use ends, the last one logging out; then
        close() raises TimeoutError. Calling it again waits again."""
        me = threading.get_ident()

        def others() -> int:
            return sum(1 for _, thread in self._busy.values() if thread != me)

        with self._lock:
            self._closed = True
            self._idle.clear()
            self._unused.wait_for(lambda: not others(), timeout)
            free = [handle for key, handle in self._open.items() if key not in self._busy]
            for handle in free:
                del self._open[handle.value()]
            logout = self._claim_logout()
            waited_for = others()
        self._finish(free, logout)
        if waited_for and timeout is not None:
            raise TimeoutError("%d session%s of the pool still in use after %g s; each is closed when its use ends"
                               % (waited_for, "" if waited_for == 1 else "s", timeout))
