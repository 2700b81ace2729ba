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
import enum
import importlib
import os
import threading
import weakref
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Union

from . import LowLevel as L
from .names import as_ulong, rv_name

_speedups = importlib.import_module("._speedups", __package__)

__all__ = ["PKCS11Error", "LoadError", "Unavailable", "Attributes", "AttributeValue", "Template", "check", "template",
           "mechanism", "read_attributes", "find_objects", "caller_sized", "provider_sized", "random_bytes",
           "sign", "verify", "encrypt", "decrypt", "digest", "generate_key", "generate_key_pair", "loaded",
           "session", "logged_in", "SessionPool", "provider_id", "token_slots", "find_token"]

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


def find_objects(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE,
                 match: Template | L.ckattrlist | None = None) -> list[L.CK_OBJECT_HANDLE]:
    """Every object that matches the template (all the session can see
    without one), found page by page; the search is always finished."""
    criteria = match if isinstance(match, L.ckattrlist) else template(match or {})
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


# --- whole operations ------------------------------------------------------------
#
# Each runs an operation from its Init to its last call, so that the session
# has no operation left when it returns or raises: PKCS#11 ends an operation
# with its single-part call's success or failure (all but the length query
# and CKR_BUFFER_TOO_SMALL). A provider that keeps answering
# CKR_BUFFER_TOO_SMALL leaves it active: caller_sized gives up after three
# rounds.

Mechanism = Union[int, L.CK_MECHANISM]


def _mechanism(m: Mechanism) -> L.CK_MECHANISM:
    return mechanism(m) if isinstance(m, int) else m


def sign(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, key: L.CK_OBJECT_HANDLE,
         data: bytes) -> bytes:
    """C_SignInit, then C_Sign (length and bytes): the signature."""
    check("C_SignInit", lib.C_SignInit(session, _mechanism(mech), key))
    return caller_sized(lib.C_Sign, session, data)


def verify(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, key: L.CK_OBJECT_HANDLE,
           data: bytes, signature: bytes) -> bool:
    """C_VerifyInit, then C_Verify: True for a valid signature, False for an
    invalid one (CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE); any other
    failure raises PKCS11Error."""
    check("C_VerifyInit", lib.C_VerifyInit(session, _mechanism(mech), key))
    rv = lib.C_Verify(session, data, signature)
    if rv in (L.CKR_SIGNATURE_INVALID, L.CKR_SIGNATURE_LEN_RANGE):
        return False
    check("C_Verify", rv)
    return True


def encrypt(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, key: L.CK_OBJECT_HANDLE,
            data: bytes) -> bytes:
    """C_EncryptInit, then C_Encrypt (length and bytes)."""
    check("C_EncryptInit", lib.C_EncryptInit(session, _mechanism(mech), key))
    return caller_sized(lib.C_Encrypt, session, data)


def decrypt(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, key: L.CK_OBJECT_HANDLE,
            data: bytes) -> bytes:
    """C_DecryptInit, then C_Decrypt (length and bytes)."""
    check("C_DecryptInit", lib.C_DecryptInit(session, _mechanism(mech), key))
    return caller_sized(lib.C_Decrypt, session, data)


def digest(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, mech: Mechanism, data: bytes) -> bytes:
    """C_DigestInit, then C_Digest (length and bytes)."""
    check("C_DigestInit", lib.C_DigestInit(session, _mechanism(mech)))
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
def loaded(path: str, concurrent: bool = False) -> Iterator[L.CPKCS11Lib]:
    """A CPKCS11Lib (a ConcurrentCPKCS11Lib with concurrent=True) with the
    provider at `path` loaded and initialised; unloaded (C_Finalize, library
    closed) on leaving. Raises LoadError when the library cannot be used,
    PKCS11Error when C_Initialize fails."""
    lib = _new_lib(concurrent)
    rv = lib.Load(path)
    if rv in (-1, -4):
        raise LoadError(path, rv, _loader_reason(path, rv))
    if rv != L.CKR_OK:
        lib.Unload()
        check("C_Initialize", rv)
    try:
        yield lib
    finally:
        lib.Unload()


def provider_id(lib: L.CPKCS11Lib) -> int:
    """A number that stands for the provider library `lib` holds: the same
    for duplicates and for every object that loaded the same library (the
    dynamic loader opens a library once per process); 0 when `lib` holds
    none. What PKCS#11 keeps per application (logins) is kept per provider."""
    number: int = _speedups.provider(lib)
    return number


def token_slots(lib: L.CPKCS11Lib) -> list[int]:
    """The slots that hold a token."""
    slots = L.ckulonglist()
    check("C_GetSlotList", lib.C_GetSlotList(True, slots))
    return list(slots)


def find_token(lib: L.CPKCS11Lib, label: str | None = None) -> int:
    """The slot of the first initialised token, or of the token whose label
    (without its padding) is `label`. Raises LookupError if there is none."""
    for slot in token_slots(lib):
        info = L.CK_TOKEN_INFO()
        if lib.C_GetTokenInfo(slot, info) != L.CKR_OK:
            continue
        if label is None and info.flags & L.CKF_TOKEN_INITIALIZED:
            return slot
        if label is not None and info.GetLabel().rstrip(" \0") == label:
            return slot
    raise LookupError("no initialised token" if label is None else "no token labelled %r" % label)


@contextlib.contextmanager
def session(lib: L.CPKCS11Lib, slot: int, rw: bool = False) -> Iterator[L.CK_SESSION_HANDLE]:
    """A session on the slot's token (read-write with rw=True), closed on
    leaving."""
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


_logins_lock = threading.Lock()
_logins: dict[tuple[int, int], _Login] = {}


def _forget_logins_in_child() -> None:
    # The child's provider starts again from C_Initialize: no login, and no
    # thread of the parent that could still hold a lock here.
    global _logins_lock, _logins
    _logins_lock = threading.Lock()
    _logins = {}


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_logins_in_child)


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
    with _logins_lock:
        entry.users -= 1
        if entry.users == 0 and _logins.get(key) is entry:
            del _logins[key]


def _log_in(lib: L.CPKCS11Lib, slot: int, handle: L.CK_SESSION_HANDLE, pin: str | bytes | None,
            user: int) -> _LoginHold:
    """Joins the login of `user` on the slot's token: C_Login through
    `handle` unless a holder is there already. A login that was there before
    any holder (CKR_USER_ALREADY_LOGGED_IN) is not the holders' to end."""
    key = (provider_id(lib), slot)
    with _logins_lock:
        entry = _logins.get(key)
        if entry is None:
            entry = _logins[key] = _Login()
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
def logged_in(lib: L.CPKCS11Lib, slot: int, pin: str | bytes | None, rw: bool = False,
              user: int = L.CKU_USER) -> Iterator[L.CK_SESSION_HANDLE]:
    """A session of its own whose user is logged in with `pin` (None: an
    empty PIN, for a token that asks on its own PIN pad); closed on leaving.
    The login is shared with every other holder on the same provider and
    token (in any thread): the last one to leave logs out, and a login that
    was there before the first holder stays. The PIN never appears in an
    exception."""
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


class SessionPool:
    """Sessions on a slot's token for a service: each thread that calls
    `session()` gets a session of its own, opened on its first call and the
    same on every later one; the session of a thread that ended goes to the
    next thread that asks. With a `pin` (b"" for a PIN pad) the pool holds a
    login, counted with those of `logged_in`, from its first session until
    `close()`. A context manager: closes on leaving."""

    def __init__(self, lib: L.CPKCS11Lib, slot: int, pin: str | bytes | None = None, *, rw: bool = False,
                 user: int = L.CKU_USER) -> None:
        self.lib, self.slot, self.rw, self.user = lib, slot, rw, user
        self._pin = pin
        self._lock = threading.RLock()
        self._local = threading.local()
        self._open: dict[int, L.CK_SESSION_HANDLE] = {}
        self._idle: list[L.CK_SESSION_HANDLE] = []
        self._login: _LoginHold | None = None
        self._login_lock = threading.Lock()
        self._closed = False

    def __enter__(self) -> SessionPool:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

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

    def renew(self) -> L.CK_SESSION_HANDLE:
        """Gives the calling thread a new session in place of its own, which
        is closed: after an error that leaves a session's state unknown. The
        new one is opened first, so the login stays."""
        handle = self._new_session()
        lease = getattr(self._local, "lease", None)
        self._local.lease = _Lease(self, handle)
        if lease is not None:
            old = lease.handle
            lease.pool = None      # closed here, not made idle when dropped
            with self._lock:
                self._open.pop(old.value(), None)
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

    def _idle_again(self, handle: L.CK_SESSION_HANDLE) -> None:
        with self._lock:
            if not self._closed and handle.value() in self._open:
                self._idle.append(handle)

    def close(self) -> None:
        """Logs out (if the pool's login is the last holder, see logged_in)
        and closes every session of the pool; a thread that calls
        `session()` afterwards gets RuntimeError."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            handles = list(self._open.values())
            self._open.clear()
            self._idle.clear()
        with self._login_lock:
            hold, self._login = self._login, None
        try:
            if hold is not None:
                if handles:
                    hold.release(handles[0])
                else:
                    hold.release(L.CK_SESSION_HANDLE())
        finally:
            for handle in handles:
                self.lib.C_CloseSession(handle)
