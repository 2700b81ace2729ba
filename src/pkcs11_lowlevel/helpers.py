"""Helpers for the chores every program around `LowLevel` repeats: turning a
return code into an exception, building templates from Python values,
reading attributes with their two calls, finding every object, fetching
byte outputs with the length query done, and context managers for a loaded
provider and a logged-in session.

They sit beside the one-to-one API and only call it: everything they hand
back (`CPKCS11Lib`, `CK_SESSION_HANDLE`, `CK_OBJECT_HANDLE`, `ckattrlist`,
`CK_MECHANISM`) is the module's own object and works with every method.
"""
from __future__ import annotations

import contextlib
import ctypes
import enum
import os
import sys
import tempfile
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Union

from . import LowLevel as L
from .names import as_ulong, rv_name
from .uri import URI, is_uri

__all__ = ["PKCS11Error", "LoadError", "Unavailable", "Attributes", "AttributeValue", "Template", "check", "template",
           "mechanism", "read_attributes", "find_objects", "caller_sized", "provider_sized", "random_bytes",
           "loaded", "session", "logged_in", "token_slots", "find_token", "find_object", "URI"]

# What a template maps an attribute type to; a nested mapping is the value of
# an attribute-list attribute (CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE).
Template = Mapping[int, "TemplateValue"]
TemplateValue = Union[bool, int, str, bytes, bytearray, memoryview, L.ckbytelist, Template]
Parameter = Union[L.ckbytelist, L.CK_GCM_PARAMS, L.CK_AES_CTR_PARAMS, L.CK_RSA_PKCS_OAEP_PARAMS,
                  L.CK_RSA_PKCS_PSS_PARAMS, L.CK_ECDH1_DERIVE_PARAMS, L.CK_KEY_DERIVATION_STRING_DATA,
                  L.CK_EXTRACT_PARAMS, L.CK_EDDSA_PARAMS, L.CK_OBJECT_HANDLE]

PAGE = 64   # handles asked for per C_FindObjects call


class PKCS11Error(Exception):
    """A provider call that did not return CKR_OK. `rv` is the code as the
    unsigned CK_ULONG it is, `name` its CKR_ name (or a description of a
    vendor-defined code), `function` the PKCS#11 function that returned it."""

    def __init__(self, function: str, rv: int) -> None:
        self.function = function
        self.rv = as_ulong(rv)
        self.name = rv_name(rv)
        super().__init__("%s returned %s (0x%X)" % (function, self.name, self.rv))


class LoadError(Exception):
    """`Load` could not open the library or found no C_GetFunctionList in it.
    `reason` is what the dynamic loader said, `code` what `Load` returned."""

    def __init__(self, path: str, code: int, reason: str) -> None:
        self.path, self.code, self.reason = path, code, reason
        what = ("cannot open the library %s" if code == -1 else "%s is not a PKCS#11 provider (it has no "
                "C_GetFunctionList)") % path
        super().__init__(what + (": " + reason if reason else ""))


def check(function: str, rv: int) -> None:
    """Raises PKCS11Error unless `rv` is CKR_OK."""
    if rv != L.CKR_OK:
        raise PKCS11Error(function, rv)


def _name(method: Callable[..., object]) -> str:
    return getattr(method, "__name__", "the call")


# --- templates and mechanisms --------------------------------------------------

def _attribute(attr_type: int, value: TemplateValue) -> L.CK_ATTRIBUTE_SMART:
    attr = L.CK_ATTRIBUTE_SMART()
    if isinstance(value, bool):
        attr.SetBool(attr_type, value)
    elif isinstance(value, int):
        attr.SetNum(attr_type, value)
    elif isinstance(value, str):
        # As bytes, not SetString: a text with a NUL would be cut short there.
        attr.SetBin(attr_type, value.encode())
    elif isinstance(value, L.ckbytelist):
        attr.SetBin(attr_type, value)
    elif isinstance(value, (bytes, bytearray, memoryview)):
        attr.SetBin(attr_type, bytes(value))
    elif isinstance(value, Mapping):
        attr.SetList(attr_type, template(value))
    else:
        raise TypeError("attribute 0x%X: a template value is a bool, int, str, bytes-like object or mapping, "
                        "not %s" % (attr_type, type(value).__name__))
    return attr


def template(attributes: Template | Iterable[tuple[int, TemplateValue]]) -> L.ckattrlist:
    """A `ckattrlist` from {CKA_...: value}: bool (CK_BBOOL), int (CK_ULONG),
    str (UTF-8), bytes-like, or a nested mapping for an attribute template.
    Pairs are accepted too, for a type given twice on purpose."""
    pairs = attributes.items() if isinstance(attributes, Mapping) else attributes
    result = L.ckattrlist()
    for attr_type, value in pairs:
        result.append(_attribute(attr_type, value))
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


AttributeValue = Union[bool, int, str, bytes]
_ULONG_BYTES = ctypes.sizeof(ctypes.c_ulong)
# Codes after which C_GetAttributeValue has still answered for every
# attribute it could (PKCS#11 says it must go through the whole template).
_PARTIAL = (L.CKR_OK, L.CKR_ATTRIBUTE_SENSITIVE, L.CKR_ATTRIBUTE_TYPE_INVALID, L.CKR_BUFFER_TOO_SMALL)


def _value(attr: L.CK_ATTRIBUTE_SMART) -> AttributeValue:
    """The value decoded by the kind the module knows the type to have: a
    CK_BBOOL as bool, a CK_ULONG as a (non-negative) int, a label as str;
    every other type as the bytes the token gave."""
    raw = bytes(attr.GetBin())
    if attr.IsBool() and len(raw) == 1:
        return raw != b"\0"
    if attr.IsNum() and len(raw) == _ULONG_BYTES:
        return as_ulong(attr.GetNum())
    if attr.IsString():
        return raw.decode("utf-8", "replace")
    return raw


class Attributes(dict[int, Union[AttributeValue, Unavailable]]):
    """{CKA_...: value or Unavailable} as `read_attributes` returns it, with
    typed accessors that raise KeyError for an attribute not read and
    ValueError for one the token did not give or of another kind."""

    def _get(self, attr_type: int, kind: type) -> AttributeValue:
        value = self[attr_type]
        if isinstance(value, Unavailable):
            raise ValueError("attribute 0x%X is unavailable (%s)" % (attr_type, value.value))
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            raise ValueError("attribute 0x%X holds %s, not %s" % (attr_type, type(value).__name__, kind.__name__))
        return value

    def get_bytes(self, attr_type: int) -> bytes:
        value = self[attr_type]
        if isinstance(value, str):
            return value.encode()
        return self._get(attr_type, bytes)  # type: ignore[return-value]

    def get_int(self, attr_type: int) -> int:
        return self._get(attr_type, int)  # type: ignore[return-value]

    def get_bool(self, attr_type: int) -> bool:
        return self._get(attr_type, bool)  # type: ignore[return-value]

    def get_str(self, attr_type: int) -> str:
        return self._get(attr_type, str)  # type: ignore[return-value]


def _query(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, obj: L.CK_OBJECT_HANDLE,
           attrs: L.ckattrlist) -> int:
    rv = lib.C_GetAttributeValue(session, obj, attrs)
    if rv not in _PARTIAL:
        check("C_GetAttributeValue", rv)
    return rv


def read_attributes(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, obj: L.CK_OBJECT_HANDLE,
                    types: Iterable[int]) -> Attributes:
    """Reads the attributes `types` of `obj`: a length query, then the values.
    An attribute the token will not reveal maps to Unavailable.SENSITIVE, one
    the object does not have to Unavailable.INVALID; an empty value is a real
    value. Raises PKCS11Error for any other failure."""
    wanted = list(dict.fromkeys(types))
    lengths = template((t, b"") for t in wanted)
    result = Attributes()
    rv = _query(lib, session, obj, lengths)
    sized = L.ckattrlist()
    for attr in lengths:
        attr_type = attr.GetType()
        if attr.GetLen():
            sized.append(attr)
        elif rv == L.CKR_OK:
            result[attr_type] = _value(attr)
        else:
            # The code of a mixed answer does not say which attribute it is
            # about; asked alone, each empty one tells.
            alone = template([(attr_type, b"")])
            one = _query(lib, session, obj, alone)
            if one == L.CKR_OK:
                result[attr_type] = _value(alone[0])
            elif one == L.CKR_ATTRIBUTE_SENSITIVE:
                result[attr_type] = Unavailable.SENSITIVE
            elif one == L.CKR_ATTRIBUTE_TYPE_INVALID:
                result[attr_type] = Unavailable.INVALID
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
        result[attr.GetType()] = _value(attr)
    return Attributes((t, result[t]) for t in wanted)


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


def find_objects(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE,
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
    criteria = match if isinstance(match, L.ckattrlist) else template(match or {})  # type: ignore[arg-type]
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

def caller_sized(method: Callable[..., int], *args: object) -> bytes:
    """Calls a caller-sized method (C_Encrypt, C_Sign, C_Digest, C_WrapKey,
    ...) with an output list appended to `args`: first for the length, then
    for the bytes, which it returns. For example
    `caller_sized(lib.C_Sign, session, data)`."""
    out = L.ckbytelist()
    for _ in range(3):
        check(_name(method), method(*args, out))      # the length
        if not len(out):
            return b""
        rv = method(*args, out)                       # the bytes
        if rv != L.CKR_BUFFER_TOO_SMALL:
            check(_name(method), rv)
            return bytes(out)
        out.resize(0)   # the needed length was not kept: ask again
    raise PKCS11Error(_name(method), L.CKR_BUFFER_TOO_SMALL)


def provider_sized(method: Callable[..., int], *args: object) -> bytes:
    """Calls a provider-sized method (C_EncryptUpdate, C_DecryptUpdate,
    C_EncryptFinal, C_DecryptFinal), which sizes its output itself."""
    out = L.ckbytelist()
    check(_name(method), method(*args, out))
    return bytes(out)


def random_bytes(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, count: int) -> bytes:
    if count < 0:
        raise ValueError("a byte count cannot be negative")
    out = L.ckbytelist(count)
    check("C_GenerateRandom", lib.C_GenerateRandom(session, out))
    return bytes(out)


# --- providers, tokens and sessions -------------------------------------------

@contextlib.contextmanager
def _capture_fd1() -> Iterator[list[str]]:
    """Collects what is written on file descriptor 1 meanwhile: the loader
    reports there, and its text belongs in the exception."""
    captured: list[str] = []
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 1)
        try:
            yield captured
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            captured.append(sink.read().decode("utf-8", "replace"))


@contextlib.contextmanager
def loaded(path: str | URI) -> Iterator[L.CPKCS11Lib]:
    """A CPKCS11Lib with the provider at `path` loaded and initialised;
    unloaded (C_Finalize, library closed) on leaving. `path` may be a
    PKCS#11 URI whose `module-path` or `module-name` names the library.
    Raises LoadError when the library cannot be used, PKCS11Error when
    C_Initialize fails."""
    if is_uri(path):
        named = _as_uri(path).library_path()
        if named is None:
            raise ValueError("the PKCS#11 URI names no library (module-path or module-name)")
        path = named
    assert isinstance(path, str)
    lib = L.CPKCS11Lib()
    with _capture_fd1() as output:
        rv = lib.Load(path)
    text = output[0]
    if rv in (-1, -4):
        line = text.strip().splitlines()[-1] if text.strip() else ""
        raise LoadError(path, rv, line.split(": ", 1)[1] if ": " in line else line)
    if text:
        os.write(1, text.encode())    # whatever else was printed, as it was
    if rv != L.CKR_OK:
        lib.Unload()
        check("C_Initialize", rv)
    try:
        yield lib
    finally:
        lib.Unload()


def token_slots(lib: L.CPKCS11Lib, uri: URI | str | None = None) -> list[int]:
    """The slots that hold a token; with a PKCS#11 URI, those whose library,
    slot and token match it."""
    slots = L.ckulonglist()
    check("C_GetSlotList", lib.C_GetSlotList(True, slots))
    if uri is None:
        return list(slots)
    wanted = _as_uri(uri)
    if wanted.library_manufacturer is not None or wanted.library_description is not None \
            or wanted.library_version is not None:
        info = L.CK_INFO()
        check("C_GetInfo", lib.C_GetInfo(info))
        if not wanted.matches_library(info):
            return []
    found = []
    for slot in slots:
        slot_info, token = L.CK_SLOT_INFO(), L.CK_TOKEN_INFO()
        if (lib.C_GetSlotInfo(slot, slot_info) == L.CKR_OK and wanted.matches_slot(slot, slot_info)
                and lib.C_GetTokenInfo(slot, token) == L.CKR_OK and wanted.matches_token(token)):
            found.append(slot)
    return found


def find_token(lib: L.CPKCS11Lib, label: str | URI | None = None) -> int:
    """The slot of the first initialised token, of the token whose label
    (without its padding) is `label`, or of the first token that a PKCS#11
    URI (`URI` or a str starting with "pkcs11:") matches. Raises LookupError
    if there is none."""
    if is_uri(label):
        uri = _as_uri(label)  # type: ignore[arg-type]
        matching = token_slots(lib, uri)
        if not matching:
            raise LookupError("no token matches %s" % uri)
        return matching[0]
    for slot in token_slots(lib):
        info = L.CK_TOKEN_INFO()
        if lib.C_GetTokenInfo(slot, info) != L.CKR_OK:
            continue
        if label is None and info.flags & L.CKF_TOKEN_INITIALIZED:
            return slot
        if label is not None and info.GetLabel().rstrip(" \0") == label:
            return slot
    raise LookupError("no initialised token" if label is None else "no token labelled %r" % label)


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


@contextlib.contextmanager
def logged_in(lib: L.CPKCS11Lib, slot: int | URI | str, pin: str | bytes | None, rw: bool = False,
              user: int = L.CKU_USER, allow_pin_value: bool = False) -> Iterator[L.CK_SESSION_HANDLE]:
    """A session whose user is logged in with `pin` (None: an empty PIN, for
    a token that asks on its own PIN pad); logged out and closed on leaving.
    `slot` may be a PKCS#11 URI naming the token; with `pin` None, the PIN
    its `pin-source` file holds is used (its `pin-value` only with
    allow_pin_value=True). The PIN never appears in an exception."""
    if pin is None and is_uri(slot):
        pin = _as_uri(slot).pin(allow_value=allow_pin_value)  # type: ignore[arg-type]
    with session(lib, slot, rw) as handle:
        secret = pin.encode() if isinstance(pin, str) else (pin or b"")
        rv = lib.C_Login(handle, user, secret)
        if rv != L.CKR_USER_ALREADY_LOGGED_IN:
            check("C_Login", rv)
        try:
            yield handle
        finally:
            lib.C_Logout(handle)
