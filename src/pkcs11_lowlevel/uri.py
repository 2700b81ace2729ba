"""PKCS#11 URIs (RFC 7512): `pkcs11:token=signing;object=release-key;type=private`.

`URI` parses one (`URI("pkcs11:...")`), says whether a provider's library,
a slot, a token or an object matches it, turns its object attributes into a
search template, reads the PIN it names and finds the provider library it
names; `token_uri` and `object_uri` write them. Matching follows p11-kit,
which GnuTLS and OpenSSL's PKCS#11 provider use:

- an attribute the URI does not give matches anything (`pkcs11:` matches
  every token and every object);
- a text attribute matches the field of the PKCS#11 record without its blank
  padding; a value too long for the field matches nothing;
- a path attribute this code does not know (a vendor's `x-...` one, or a
  name from a later revision), or a known one with a value it does not know
  (`type=secret`), makes the URI match nothing: it asks for something this
  code cannot check. Unknown query attributes are kept and ignored.

The PIN: `pin-source` (a `file:` URI or a path) is read when a PIN is asked
for; `pin-value` only when the caller says so (`pin(allow_value=True)`),
since a PIN written into a URI ends up in shell histories and logs. A
`pin-value` is never written back out: `str(uri)` and `repr(uri)` leave it
out, and no error message shows any attribute's value.

`module-path` and `module-name` name a provider library; only
`library_path()` reads them, for the helpers whose job is loading one.
"""
from __future__ import annotations

import ctypes
import os
import re
import sysconfig
import urllib.parse
from dataclasses import dataclass, field, fields
from typing import Any

from . import LowLevel as L

__all__ = ["URI", "is_uri", "token_uri", "object_uri", "library_uri", "TYPES", "MAX_PIN_FILE"]

SCHEME = "pkcs11:"
# type= values and the object classes they stand for.
TYPES = {"public": L.CKO_PUBLIC_KEY, "private": L.CKO_PRIVATE_KEY, "cert": L.CKO_CERTIFICATE,
         "secret-key": L.CKO_SECRET_KEY, "data": L.CKO_DATA}
TYPE_NAMES = {v: k for k, v in TYPES.items()}
MAX_PIN_FILE = 4096    # a PIN file larger than this is not a PIN file

# The characters a value may hold unencoded (RFC 7512's pk11-pchar and
# pk11-qchar); everything else comes percent-encoded.
_UNRESERVED = "A-Za-z0-9._~\\-"
_PATH_CHARS = re.compile(r"(?:[%s:\[\]@!$'()*+,=&]|%%[0-9A-Fa-f]{2})*\Z" % _UNRESERVED)
_QUERY_CHARS = re.compile(r"(?:[%s:\[\]@!$'()*+,=/?|;]|%%[0-9A-Fa-f]{2})*\Z" % _UNRESERVED)
_NAME = re.compile(r"[a-z][a-z0-9-]*\Z|x-[A-Za-z0-9_-]+\Z")
_PATH_SAFE = ":[]@!$'()*+,="         # written unencoded in path values besides the unreserved ones
_QUERY_SAFE = ":[]@!$'()*+,=/?|"
_MODULE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]*\Z")

# Path attributes that hold text, with the Python name and the width of the
# PKCS#11 field each is matched against.
_TEXT = {"token": ("token", 32), "manufacturer": ("manufacturer", 32), "model": ("model", 16),
         "serial": ("serial", 16), "slot-description": ("slot_description", 64),
         "slot-manufacturer": ("slot_manufacturer", 32), "library-manufacturer": ("library_manufacturer", 32),
         "library-description": ("library_description", 32), "object": ("object", None)}
_QUERY = {"pin-source": "pin_source", "pin-value": "pin_value", "module-name": "module_name",
          "module-path": "module_path"}
# The order URIs are written in: the library's, the slot's, the token's,
# then the object's attributes, as p11-kit writes them.
_ORDER = ("library-description", "library-manufacturer", "library-version", "slot-description",
          "slot-manufacturer", "slot-id", "model", "manufacturer", "serial", "token", "id", "object", "type")


def is_uri(value: object) -> bool:
    """True for a URI object or a str that starts with `pkcs11:` (any case)."""
    return isinstance(value, URI) or (isinstance(value, str) and value[:len(SCHEME)].lower() == SCHEME)


@dataclass(eq=True, repr=False)
class URI:
    """One parsed PKCS#11 URI; attributes the URI does not give are None.
    Construct from text (`URI("pkcs11:token=a")`) or from keywords
    (`URI(token="a", id=b"\\x01")`)."""

    text: str | None = field(default=None, repr=False, compare=False)
    token: str | None = None
    manufacturer: str | None = None
    model: str | None = None
    serial: str | None = None
    slot_description: str | None = None
    slot_manufacturer: str | None = None
    slot_id: int | None = None
    library_manufacturer: str | None = None
    library_description: str | None = None
    library_version: tuple[int, int] | None = None
    object: str | None = None
    id: bytes | None = None
    type: str | None = None
    pin_source: str | None = None
    pin_value: bytes | None = field(default=None, repr=False)
    module_name: str | None = None
    module_path: str | None = None
    # Path attributes not understood (names only): the URI matches nothing.
    unrecognized: tuple[str, ...] = ()
    # Query attributes not understood, as (name, value) pairs: ignored.
    unknown_query: tuple[tuple[str, str], ...] = field(default=(), repr=False)

    def __post_init__(self) -> None:
        if self.text is not None:
            if len([f for f in fields(self) if getattr(self, f.name) not in (None, ())]) > 1:
                raise TypeError("a URI is made from its text or from keywords, not both")
            self._parse(self.text)
            self.text = None
        if self.type is not None and self.type not in TYPES and "type" not in self.unrecognized:
            raise ValueError("type is one of %s" % ", ".join(TYPES))

    # --- parsing ---------------------------------------------------------------

    def _parse(self, text: str) -> None:
        if not isinstance(text, str):
            raise TypeError("a PKCS#11 URI is a str, not %s" % type(text).__name__)
        if not is_uri(text):
            raise ValueError("a PKCS#11 URI starts with %r" % SCHEME)
        path, _, query = text[len(SCHEME):].partition("?")
        if "#" in path or "#" in query:
            raise ValueError("a PKCS#11 URI has no fragment ('#' must be written %23)")
        seen: set[str] = set()
        unrecognized: list[str] = []
        for part in filter(None, path.split(";")):
            name, value = self._split(part, _PATH_CHARS, "path")
            if name in seen:
                raise ValueError("the path attribute %r is given twice" % name)
            seen.add(name)
            raw = urllib.parse.unquote_to_bytes(value)
            if name in _TEXT:
                setattr(self, _TEXT[name][0], self._text(name, raw))
            elif name == "id":
                self.id = raw
            elif name == "slot-id":
                self.slot_id = self._number(name, value, 10)
            elif name == "library-version":
                m = re.fullmatch(r"(\d{1,3})(?:\.(\d{1,3}))?", value)
                if not m or int(m.group(1)) > 255 or int(m.group(2) or 0) > 255:
                    raise ValueError("library-version is MAJOR or MAJOR.MINOR, each 0 to 255")
                self.library_version = (int(m.group(1)), int(m.group(2) or 0))
            elif name == "type":
                kind = self._text(name, raw)
                if kind in TYPES:
                    self.type = kind
                else:
                    unrecognized.append(name)
            else:
                unrecognized.append(name)
        self.unrecognized = tuple(unrecognized)
        unknown: list[tuple[str, str]] = []
        for part in filter(None, query.split("&")):
            name, value = self._split(part, _QUERY_CHARS, "query")
            if name in _QUERY:
                attr = _QUERY[name]
                if getattr(self, attr) is not None:
                    raise ValueError("the query attribute %r is given twice" % name)
                raw = urllib.parse.unquote_to_bytes(value)
                setattr(self, attr, raw if name == "pin-value" else self._text(name, raw))
            else:
                unknown.append((name, urllib.parse.unquote(value)))
        self.unknown_query = tuple(unknown)

    @staticmethod
    def _split(part: str, allowed: re.Pattern[str], where: str) -> tuple[str, str]:
        name, equals, value = part.partition("=")
        if not equals or not _NAME.match(name):
            # The part is not shown: it may be a PIN typed in the wrong place.
            raise ValueError("a PKCS#11 URI %s attribute is NAME=VALUE with a lower-case NAME" % where)
        if not allowed.match(value):
            raise ValueError("the value of %r holds a character that must be percent-encoded (%%XX)" % name)
        return name, value

    @staticmethod
    def _text(name: str, raw: bytes) -> str:
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError("the value of %r is not UTF-8 text" % name) from None

    @staticmethod
    def _number(name: str, value: str, base: int) -> int:
        if not value.isdigit() or not value.isascii():
            raise ValueError("%s is a decimal number" % name)
        number = int(value, base)
        if number >= 1 << (8 * ctypes.sizeof(ctypes.c_ulong)):
            raise ValueError("%s is out of range" % name)
        return number

    # --- writing -----------------------------------------------------------------

    def __repr__(self) -> str:
        extra = ", unrecognized=%r" % (self.unrecognized,) if self.unrecognized else ""
        return "URI(%r%s)" % (str(self), extra)

    def __str__(self) -> str:
        """The URI as text, without pin-value (never written out)."""
        path = []
        for name in _ORDER:
            value = self._path_value(name)
            if value is not None:
                path.append("%s=%s" % (name, value))
        query = []
        for name, attr in _QUERY.items():
            value = getattr(self, attr)
            if value is not None and name != "pin-value":
                query.append("%s=%s" % (name, urllib.parse.quote(value, safe=_QUERY_SAFE)))
        return SCHEME + ";".join(path) + ("?" + "&".join(query) if query else "")

    def _path_value(self, name: str) -> str | None:
        if name in _TEXT:
            value = getattr(self, _TEXT[name][0])
            return None if value is None else urllib.parse.quote(value, safe=_PATH_SAFE)
        if name == "id":
            return None if self.id is None else "".join("%%%02X" % b for b in self.id)
        if name == "slot-id":
            return None if self.slot_id is None else str(self.slot_id)
        if name == "library-version":
            return None if self.library_version is None else "%d.%d" % self.library_version
        return self.type     # "type"

    # --- matching ------------------------------------------------------------------

    @staticmethod
    def _same(wanted: str | None, field_text: str, width: int) -> bool:
        if wanted is None:
            return True
        if len(wanted.encode()) > width:
            return False
        return wanted.rstrip(" ") == field_text.rstrip(" \0")

    def matches_library(self, info: L.CK_INFO) -> bool:
        """Whether the provider's CK_INFO matches the library-* attributes."""
        if self.unrecognized:
            return False
        if self.library_version is not None and self.library_version != (
                info.libraryVersion.major, info.libraryVersion.minor):
            return False
        return (self._same(self.library_manufacturer, info.GetManufacturerID(), 32)
                and self._same(self.library_description, info.GetLibraryDescription(), 32))

    def matches_slot(self, slot: int, info: L.CK_SLOT_INFO) -> bool:
        """Whether the slot (its ID and CK_SLOT_INFO) matches the slot-* attributes."""
        if self.unrecognized or (self.slot_id is not None and self.slot_id != slot):
            return False
        return (self._same(self.slot_description, info.GetSlotDescription(), 64)
                and self._same(self.slot_manufacturer, info.GetManufacturerID(), 32))

    def matches_token(self, info: L.CK_TOKEN_INFO) -> bool:
        """Whether the CK_TOKEN_INFO matches token, manufacturer, model and serial."""
        return not self.unrecognized and all(self._same(wanted, got, width) for wanted, got, width in (
            (self.token, info.GetLabel(), 32), (self.manufacturer, info.GetManufacturerID(), 32),
            (self.model, info.GetModel(), 16), (self.serial, info.GetSerialNumber(), 16)))

    def has_object_attributes(self) -> bool:
        return self.object is not None or self.id is not None or self.type is not None

    def has_token_attributes(self) -> bool:
        return any(v is not None for v in (self.token, self.manufacturer, self.model, self.serial,
                                           self.slot_description, self.slot_manufacturer, self.slot_id,
                                           self.library_manufacturer, self.library_description,
                                           self.library_version))

    def object_template(self) -> dict[int, Any]:
        """{CKA_...: value} for C_FindObjectsInit from object, id and type."""
        found: dict[int, Any] = {}
        if self.type is not None:
            found[L.CKA_CLASS] = TYPES[self.type]
        if self.object is not None:
            found[L.CKA_LABEL] = self.object
        if self.id is not None:
            found[L.CKA_ID] = self.id
        return found

    def without_object(self) -> "URI":
        """The same URI naming the token only (no object, id, type or query)."""
        kept = {f.name: getattr(self, f.name) for f in fields(self)
                if f.name not in ("text", "object", "id", "type", "pin_source", "pin_value", "module_name",
                                  "module_path", "unknown_query")}
        return URI(**kept)

    # --- the PIN and the library ---------------------------------------------------

    def pin(self, allow_value: bool = False) -> bytes | None:
        """The PIN the URI names: the content of the `pin-source` file (one
        trailing line break dropped), or `pin-value` when `allow_value` is
        True; None when it names none. A `pin-value` the caller did not
        allow raises ValueError rather than being ignored silently."""
        if self.pin_source is not None and self.pin_value is not None:
            raise ValueError("the URI gives both pin-source and pin-value")
        if self.pin_value is not None:
            if not allow_value:
                raise ValueError("the URI holds its PIN in pin-value, which is only used when allowed "
                                 "explicitly (allow_pin_value=True); prefer pin-source")
            return self.pin_value
        if self.pin_source is None:
            return None
        path = _file_path(self.pin_source)
        try:
            with open(path, "rb") as f:
                content = f.read(MAX_PIN_FILE + 1)
        except OSError as e:
            raise ValueError("cannot read the pin-source file %s: %s" % (path, e.strerror)) from None
        if len(content) > MAX_PIN_FILE:
            raise ValueError("the pin-source file %s is larger than %d bytes: not a PIN" % (path, MAX_PIN_FILE))
        if content.endswith(b"\r\n"):
            return content[:-2]
        return content[:-1] if content.endswith(b"\n") else content

    def library_path(self) -> str | None:
        """The provider library that `module-path` or `module-name` names, or
        None. `module-path` must be absolute; `module-name` is looked up
        among p11-kit's registered modules (NAME.module), then as NAME.so in
        the system's PKCS#11 module directory."""
        if self.module_path is not None:
            if not os.path.isabs(self.module_path):
                raise ValueError("module-path must be an absolute path")
            return self.module_path
        if self.module_name is None:
            return None
        if not _MODULE_NAME.match(self.module_name):
            raise ValueError("module-name is a module's name, not a path")
        return _registered_module(self.module_name)


def _file_path(source: str) -> str:
    """The path of a pin-source: `file:/p`, `file:///p`, `file://localhost/p` or a plain path."""
    if source.lower().startswith("file:"):
        rest = source[5:]
        if rest.startswith("//"):
            host, slash, rest = rest[2:].partition("/")
            if host not in ("", "localhost") or not slash:
                raise ValueError("a pin-source file: URI names a file on this machine")
            rest = "/" + rest
        return rest
    if re.match(r"[A-Za-z][A-Za-z0-9+.-]*:", source) and not source.startswith("/"):
        raise ValueError("pin-source is a file: URI or a path; other schemes are not read")
    return source


MODULE_CONFIG_DIRS = ("/etc/pkcs11/modules", "/usr/share/p11-kit/modules")


def module_dir() -> str:
    multiarch = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
    return "/usr/lib/%s/pkcs11" % multiarch


def _registered_module(name: str) -> str:
    for directory in MODULE_CONFIG_DIRS:
        config = os.path.join(directory, name + ".module")
        try:
            with open(config, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            key, colon, value = line.partition(":")
            if colon and key.strip() == "module" and value.strip():
                path = value.strip()
                return path if os.path.isabs(path) else os.path.join(module_dir(), path)
    for candidate in (name + ".so", "lib%s.so" % name):
        path = os.path.join(module_dir(), candidate)
        if os.path.exists(path):
            return path
    raise LookupError("no PKCS#11 module named %r (looked in %s and %s)"
                      % (name, " and ".join(MODULE_CONFIG_DIRS), module_dir()))


# --- URIs of what a provider shows -------------------------------------------------

def _fixed(value: str) -> str:
    return value.rstrip(" \0")


def library_uri(info: L.CK_INFO) -> URI:
    return URI(library_description=_fixed(info.GetLibraryDescription()),
               library_manufacturer=_fixed(info.GetManufacturerID()),
               library_version=(info.libraryVersion.major, info.libraryVersion.minor))


def token_uri(info: L.CK_TOKEN_INFO, slot: int | None = None) -> URI:
    """The URI of a token; with `slot`, its slot-id too (for tokens that
    would otherwise share a URI)."""
    return URI(model=_fixed(info.GetModel()), manufacturer=_fixed(info.GetManufacturerID()),
               serial=_fixed(info.GetSerialNumber()), token=_fixed(info.GetLabel()), slot_id=slot)


def object_uri(token: URI, cls: int | None, label: str | None, ident: bytes | None) -> URI:
    """The URI of an object of the token `token`; empty ids are left out."""
    uri = token.without_object()
    uri.object = label
    uri.id = ident or None
    uri.type = TYPE_NAMES.get(cls) if cls is not None else None
    return uri
