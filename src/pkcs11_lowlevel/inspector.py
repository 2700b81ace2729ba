"""The token inspector behind `python -m pkcs11_lowlevel`: shows a PKCS#11
provider's information, its interfaces, its slots and tokens, a token's
mechanisms and objects, and draws random bytes, through the module's own
calls only.

The provider is named by --provider, else by the environment variable
PKCS11_PROVIDER, else SoftHSM2 is used where it is installed. A PIN is never
taken from the command line: it is read from the variable named by
--pin-env, or asked for without echo (with no terminal, read from a line of
standard input; with neither, the command stops with status 2), and it is
never printed; nor is what --pin-env or any rejected argument held, since a
PIN may have been typed there by mistake.

Exit status: 0 done, 1 a failure or refusal (the message names it), 2 a
command not usable as given (a wrong argument, or a PIN needed and no way
to ask for it), 141 when the reader of standard output went away (as
shells report a program that SIGPIPE ended: `... mechanisms | head -3`),
130 on an interrupt.
"""
from __future__ import annotations

import argparse
import contextlib
import datetime
import json
import os
import re
import sys
import sysconfig
import unicodedata
from collections.abc import Callable, Iterator, Sequence
from typing import Any, NoReturn

from . import LowLevel as L
from . import curves, token_setup
from . import uri as uris
from . import helpers
from .helpers import (Attributes, LoadError, PKCS11Error, Unavailable, find_objects, loaded, logged_in,
                      random_bytes as draw_random, read_attributes, session, token_slots)
from .names import (INTERFACE_FLAGS, MECHANISM_FLAGS, SLOT_FLAGS, TOKEN_FLAGS, as_ulong, class_name, flag_names,
                    key_type_name, mechanism_name, rv_name, text)

PROVIDER_VARIABLE = "PKCS11_PROVIDER"
MAX_RANDOM = 1 << 20  # bytes per `random` call
UNAVAILABLE = as_ulong(-1)   # CK_UNAVAILABLE_INFORMATION
PIPE_CLOSED = 128 + 13       # the status shells give a program ended by SIGPIPE
ENV_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def softhsm_paths() -> tuple[str, ...]:
    """Where SoftHSM2's library is installed: the distribution's own place
    for this interpreter's architecture, and the older unqualified one."""
    multiarch = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
    return ("/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/%s/softhsm/libsofthsm2.so" % multiarch)


SOFTHSM_PATHS = softhsm_paths()


def find_softhsm() -> str | None:
    """The first of SOFTHSM_PATHS that exists, or None when SoftHSM2 is not
    installed."""
    return next((path for path in SOFTHSM_PATHS if os.path.exists(path)), None)


class InspectorError(Exception):
    status = 1

    def __init__(self, message: str, rv: int | None = None, reason: str | None = None) -> None:
        super().__init__(message)
        self.rv = rv
        self.reason = reason


def find_provider(named: str | None) -> str:
    if named:
        return named
    from_env = os.environ.get(PROVIDER_VARIABLE)
    if from_env:
        return from_env
    softhsm = find_softhsm()
    if softhsm:
        return softhsm
    raise InspectorError("no PKCS#11 provider named and SoftHSM2 is not installed: name the provider's "
                         "library with --provider PATH or the environment variable %s" % PROVIDER_VARIABLE)


# --- values as people read them -------------------------------------------------

def version(v: L.CK_VERSION) -> str:
    return "%d.%d" % (v.major, v.minor)


def count(value: int, zero: str | None = None) -> int | str:
    """A CK_ULONG count with its special values as words: all bits set is
    CK_UNAVAILABLE_INFORMATION; 0 is CK_EFFECTIVELY_INFINITE where `zero`
    names it."""
    if value == UNAVAILABLE:
        return "unavailable"
    if value == 0 and zero:
        return zero
    return value


def printable(value: object) -> str:
    """Text from a provider, safe to print: control and format characters
    (a newline in a label would forge output lines) and backslashes are
    shown escaped."""
    out = []
    for ch in str(value):
        if ch == "\\":
            out.append("\\\\")
        elif unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp"):
            out.append("\\x%02x" % ord(ch) if ord(ch) < 0x100 else "\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def token_uris(lib: L.CPKCS11Lib) -> dict[int, uris.URI]:
    """The RFC 7512 URI of each slot's token. Tokens whose model,
    manufacturer, serial number and label are all alike (uninitialised
    tokens of one provider, for example) get their slot-id as well, so that
    each URI names one slot."""
    found: dict[int, uris.URI] = {}
    for slot in slot_list(lib, True):
        token = L.CK_TOKEN_INFO()
        if lib.C_GetTokenInfo(slot, token) == L.CKR_OK:
            found[slot] = uris.token_uri(token)
    texts = [str(u) for u in found.values()]
    for slot, uri in found.items():
        if texts.count(str(uri)) > 1:
            uri.slot_id = slot
    return found


# --- what each command gathers --------------------------------------------------

def provider_info(lib: L.CPKCS11Lib) -> dict[str, Any]:
    info = L.CK_INFO()
    check("C_GetInfo", lib.C_GetInfo(info))
    return {"cryptoki_version": version(info.cryptokiVersion),
            "manufacturer_id": text(info.GetManufacturerID()),
            "library_description": text(info.GetLibraryDescription()),
            "library_version": version(info.libraryVersion),
            "flags": info.flags, "uri": str(uris.library_uri(info))}


def _interface_entry(name: str, v: tuple[int, int], flags: int) -> dict[str, Any]:
    return {"name": name, "version": "%d.%d" % v, "flags": flag_names(flags, INTERFACE_FLAGS)}


def interfaces_info(lib: L.CPKCS11Lib) -> dict[str, Any]:
    """The provider's interfaces (C_GetInterfaceList: name, version, flags
    by name) and the "PKCS 11" one the library object's PKCS#11 3.x methods
    go through. A provider of PKCS#11 2.x lists none (listed: False): its
    C_GetFunctionList list is all there is."""
    try:
        found = helpers.interfaces(lib)
    except PKCS11Error as e:
        if e.rv != L.CKR_FUNCTION_NOT_SUPPORTED:
            raise
        found, listed = [], False
    else:
        listed = True
    used = helpers.interface(lib)
    in_use = _interface_entry(*used) if used is not None else None
    entries = []
    for name, v, flags in found:
        entry = _interface_entry(name, v, flags)
        entry["in_use"] = used is not None and (name, tuple(v)) == (used[0], tuple(used[1]))
        entries.append(entry)
    return {"interfaces": entries, "in_use": in_use, "listed": listed}


def check(what: str, rv: int) -> None:
    if rv != L.CKR_OK:
        raise InspectorError("%s failed: %s" % (what, rv_name(rv)), rv)


def slot_list(lib: L.CPKCS11Lib, token_present: bool) -> list[int]:
    """The slot list, asked for again while it changes between its count and
    its fetch (helpers.slot_list); a failure is reported as any other."""
    try:
        return list(helpers.slot_list(lib, token_present))
    except PKCS11Error as e:
        raise InspectorError("C_GetSlotList failed: %s" % e.name, e.rv) from None


def token_info(lib: L.CPKCS11Lib, slot: int) -> L.CK_TOKEN_INFO:
    token = L.CK_TOKEN_INFO()
    check("C_GetTokenInfo(slot %d)" % slot, lib.C_GetTokenInfo(slot, token))
    return token


def token_entry(token: L.CK_TOKEN_INFO, uri: uris.URI | None = None) -> dict[str, Any]:
    entry: dict[str, Any] = {
        "label": text(token.GetLabel()), "manufacturer_id": text(token.GetManufacturerID()),
        "model": text(token.GetModel()), "serial_number": text(token.GetSerialNumber()),
        "flags": flag_names(token.flags, TOKEN_FLAGS),
        "sessions": count(token.ulSessionCount), "max_sessions": count(token.ulMaxSessionCount, "unlimited"),
        "rw_sessions": count(token.ulRwSessionCount),
        "max_rw_sessions": count(token.ulMaxRwSessionCount, "unlimited"),
        "min_pin_length": count(token.ulMinPinLen), "max_pin_length": count(token.ulMaxPinLen),
        "hardware_version": version(token.hardwareVersion), "firmware_version": version(token.firmwareVersion)}
    entry["uri"] = str(uri or uris.token_uri(token))
    return entry


def slots_info(lib: L.CPKCS11Lib) -> list[dict[str, Any]]:
    result = []
    named = token_uris(lib)
    for slot in slot_list(lib, False):
        info = L.CK_SLOT_INFO()
        check("C_GetSlotInfo(slot %d)" % slot, lib.C_GetSlotInfo(slot, info))
        entry: dict[str, Any] = {
            "slot": slot, "description": text(info.GetSlotDescription()),
            "manufacturer_id": text(info.GetManufacturerID()), "flags": flag_names(info.flags, SLOT_FLAGS),
            "hardware_version": version(info.hardwareVersion), "firmware_version": version(info.firmwareVersion),
            "token": token_entry(token_info(lib, slot), named.get(slot)) if info.flags & L.CKF_TOKEN_PRESENT
            else None}
        result.append(entry)
    return result


def choose_slot(lib: L.CPKCS11Lib, wanted: int | None, label: str | None) -> int:
    """The slot named by ID, by its token's label or URI, or the first slot
    that holds a token."""
    slots = slot_list(lib, True)
    if label is not None and uris.is_uri(label):
        uri = token_setup.parse_uri(label, "--token")
        matching = token_slots(lib, uri)
        if not matching:
            raise InspectorError("no token matches the URI %s" % uri)
        return matching[0]
    if label is not None:
        for slot in slots:
            if text(token_info(lib, slot).GetLabel()) == label:
                return slot
        raise InspectorError("no token is labelled %s" % json.dumps(label))
    if wanted is not None:
        if wanted not in slots:
            raise InspectorError("slot %d holds no token (slots with a token: %s)"
                                 % (wanted, ", ".join(map(str, slots)) or "none"))
        return wanted
    if not slots:
        raise InspectorError("no slot holds a token")
    return slots[0]


def mechanisms_info(lib: L.CPKCS11Lib, slot: int) -> dict[str, Any]:
    mechanisms = L.ckulonglist()
    check("C_GetMechanismList", lib.C_GetMechanismList(slot, mechanisms))
    result = []
    for mechanism in mechanisms:
        info = L.CK_MECHANISM_INFO()
        check("C_GetMechanismInfo(%s)" % mechanism_name(mechanism), lib.C_GetMechanismInfo(slot, mechanism, info))
        result.append({"name": mechanism_name(mechanism), "value": mechanism,
                       "min_key_size": count(info.ulMinKeySize), "max_key_size": count(info.ulMaxKeySize),
                       "flags": flag_names(info.flags, MECHANISM_FLAGS)})
    return {"slot": slot, "mechanisms": result}


USAGE = ((L.CKA_ENCRYPT, "encrypt"), (L.CKA_DECRYPT, "decrypt"), (L.CKA_SIGN, "sign"), (L.CKA_VERIFY, "verify"),
         (L.CKA_SIGN_RECOVER, "sign_recover"), (L.CKA_VERIFY_RECOVER, "verify_recover"), (L.CKA_WRAP, "wrap"),
         (L.CKA_UNWRAP, "unwrap"), (L.CKA_DERIVE, "derive"))
OBJECT_ATTRIBUTES = (L.CKA_CLASS, L.CKA_LABEL, L.CKA_ID, L.CKA_KEY_TYPE, L.CKA_MODULUS_BITS, L.CKA_MODULUS,
                     L.CKA_EC_PARAMS, L.CKA_VALUE_LEN, L.CKA_CERTIFICATE_TYPE, L.CKA_PRIVATE, L.CKA_TOKEN,
                     *(attr for attr, _ in USAGE))


def key_size(attrs: Attributes) -> int | None:
    """Bits of a key: RSA from its modulus, EC, Edwards and Montgomery from
    its curve, a secret key from its value length."""
    def present(attr: int) -> Any:
        value = attrs.get(attr)
        return None if isinstance(value, Unavailable) else value
    if present(L.CKA_MODULUS_BITS):
        return int(present(L.CKA_MODULUS_BITS))
    modulus = present(L.CKA_MODULUS)     # a big integer, decoded as an int
    if modulus:
        return int(modulus).bit_length()
    params = present(L.CKA_EC_PARAMS)
    if params:
        return curves.curve_bits(params)
    if present(L.CKA_VALUE_LEN):
        return int(present(L.CKA_VALUE_LEN)) * 8
    return None


def _serial_hex(serial: int) -> str:
    """The serial number's bytes in hex, as certificate tools show it."""
    digits = "%X" % serial
    return digits.rjust(len(digits) + len(digits) % 2, "0")


def certificate_info(der: bytes) -> dict[str, Any]:
    try:
        from cryptography import x509
    except ImportError:
        return {"note": "install the cryptography package to decode certificates"}
    try:
        cert = x509.load_der_x509_certificate(der)
    except ValueError as e:
        return {"note": "not a readable X.509 certificate (%s)" % e}
    return {"subject": cert.subject.rfc4514_string(), "issuer": cert.issuer.rfc4514_string(),
            "serial": _serial_hex(cert.serial_number),
            "not_before": cert.not_valid_before_utc.isoformat(), "not_after": cert.not_valid_after_utc.isoformat(),
            "expired": cert.not_valid_after_utc < datetime.datetime.now(datetime.timezone.utc)}


def object_entry(lib: L.CPKCS11Lib, handle: L.CK_SESSION_HANDLE, obj: L.CK_OBJECT_HANDLE,
                 token: dict[str, Any]) -> dict[str, Any]:
    attrs = read_attributes(lib, handle, obj, OBJECT_ATTRIBUTES)
    cls, label, ident = attrs[L.CKA_CLASS], attrs[L.CKA_LABEL], attrs[L.CKA_ID]
    key_type = attrs[L.CKA_KEY_TYPE]
    entry: dict[str, Any] = {
        "handle": obj.value(),
        "class": class_name(cls) if isinstance(cls, int) else None,
        "label": label if isinstance(label, str) else None,
        "id": ident.hex() if isinstance(ident, bytes) else None,
        "key_type": key_type_name(key_type) if isinstance(key_type, int) and not isinstance(key_type, bool)
        else None,
        "private": attrs[L.CKA_PRIVATE] is True, "token": attrs[L.CKA_TOKEN] is True}
    if entry["key_type"] is not None:
        entry["key_size"] = key_size(attrs)
        params = attrs[L.CKA_EC_PARAMS]
        # EC, Edwards and Montgomery keys: the curve's first name, from its
        # OID or (Edwards, Montgomery) its name as a PrintableString.
        entry["curve"] = curves.curve_name(params) if isinstance(params, bytes) and params else None
        entry["usage"] = [name for attr, name in USAGE if attrs[attr] is True]
    if cls == L.CKO_CERTIFICATE and attrs[L.CKA_CERTIFICATE_TYPE] == L.CKC_X_509:
        value = read_attributes(lib, handle, obj, (L.CKA_VALUE,))[L.CKA_VALUE]
        if isinstance(value, bytes) and value:
            entry["certificate"] = certificate_info(value)
    entry["uri"] = str(uris.object_uri(uris.URI(token["uri"]), cls if isinstance(cls, int) else None,
                                       entry["label"], ident if isinstance(ident, bytes) else None))
    return entry


def objects_info(lib: L.CPKCS11Lib, slot: int, pin: Callable[[], bytes | None] | None) -> dict[str, Any]:
    token = token_entry(token_info(lib, slot), token_uris(lib).get(slot))
    if pin is None:
        context = session(lib, slot)
    else:
        # A token with its own PIN pad takes an empty PIN and asks there.
        if "CKF_PROTECTED_AUTHENTICATION_PATH" in token["flags"]:
            print("Enter the PIN on the token's own PIN pad.", file=sys.stderr)
            secret = None
        else:
            secret = pin()
        context = logged_in(lib, slot, secret)
    with context as handle:
        result = [object_entry(lib, handle, obj, token) for obj in find_objects(lib, handle)]
    return {"slot": slot, "token_uri": token["uri"], "logged_in": pin is not None, "objects": result}


def random_bytes(lib: L.CPKCS11Lib, slot: int, number: int) -> dict[str, Any]:
    with session(lib, slot) as handle:
        return {"slot": slot, "bytes": draw_random(lib, handle, number).hex()}


# --- text output -----------------------------------------------------------------

def show_info(info: dict[str, Any]) -> None:
    print("Provider %s" % printable(info["library_description"]))
    print("  manufacturer:    %s" % printable(info["manufacturer_id"]))
    print("  library version: %s" % info["library_version"])
    print("  Cryptoki:        %s" % info["cryptoki_version"])
    print("  URI:             %s" % info["uri"])


def show_interfaces(result: dict[str, Any]) -> None:
    if not result["listed"]:
        print("no interfaces: a provider of PKCS#11 2.x (C_GetFunctionList's list is used)")
        return
    print("%d interfaces" % len(result["interfaces"]))
    for entry in result["interfaces"]:
        print("  %-32s %-5s [%s]%s" % ("'%s'" % printable(entry["name"]), entry["version"],
                                      ", ".join(entry["flags"]) or "no flags", " (in use)" if entry["in_use"] else ""))
    if result["in_use"] is None:
        print("in use: none (C_GetFunctionList's list)")
    elif not any(entry["in_use"] for entry in result["interfaces"]):
        print("in use: '%s' %s" % (printable(result["in_use"]["name"]), result["in_use"]["version"]))


def show_slots(slots: list[dict[str, Any]]) -> None:
    print("%d slots" % len(slots))
    for slot in slots:
        print("slot %d (0x%x): %s [%s]" % (slot["slot"], slot["slot"], printable(slot["description"]),
                                           ", ".join(slot["flags"]) or "no flags"))
        token = slot["token"]
        if token is None:
            print("  no token")
            continue
        print("  token '%s': %s %s, serial %s, firmware %s" % tuple(printable(token[k]) for k in (
            "label", "manufacturer_id", "model", "serial_number", "firmware_version")))
        print("    flags: %s" % (", ".join(token["flags"]) or "none"))
        print("    PIN length %s to %s; sessions %s of %s" % (token["min_pin_length"], token["max_pin_length"],
                                                           token["sessions"], token["max_sessions"]))
        print("    URI: %s" % token["uri"])


def show_mechanisms(result: dict[str, Any]) -> None:
    print("slot %d: %d mechanisms" % (result["slot"], len(result["mechanisms"])))
    for m in result["mechanisms"]:
        sizes = ("keys %s-%s " % (m["min_key_size"], m["max_key_size"])
                 if m["min_key_size"] or m["max_key_size"] else "")
        print("  %-32s %s[%s]" % (m["name"], sizes, ", ".join(m["flags"]) or "no flags"))


def show_objects(result: dict[str, Any]) -> None:
    print("slot %d: %d objects%s" % (result["slot"], len(result["objects"]),
                                     " (logged in)" if result["logged_in"] else " (public objects)"))
    print("  token URI: %s" % result["token_uri"])
    for o in result["objects"]:
        line = "  handle %d: %s" % (o["handle"], o["class"] or "class unreadable")
        if o["key_type"]:
            line += " %s" % o["key_type"]
            if o["key_size"]:
                line += " %d bits" % o["key_size"]
            if o.get("curve"):
                line += " curve %s" % o["curve"]
        if o["label"] is not None:
            line += " label '%s'" % printable(o["label"])
        if o["id"]:
            line += " id %s" % o["id"]
        print(line)
        if o.get("usage") is not None:
            print("    usage: %s" % (", ".join(o["usage"]) or "none"))
        cert = o.get("certificate")
        if cert:
            for key in ("subject", "issuer", "serial", "not_before", "not_after", "note"):
                if key in cert:
                    print("    %s: %s" % (key.replace("_", " "), printable(cert[key])))
        print("    URI: %s" % o["uri"])


def show_random(result: dict[str, Any]) -> None:
    print(result["bytes"])


# --- the command line ------------------------------------------------------------

PIN_NOTICE = " (a PIN is never taken from the command line: use --pin-env NAME or the prompt)"


class Parser(argparse.ArgumentParser):
    """Shows argparse's own messages, except that a rejected value is never
    echoed: a PIN may have been typed in its place."""

    def error(self, message: str) -> NoReturn:
        hidden = re.sub(r"(invalid .*?)(?: value)?: '[^']*'", r"\1 value", message)
        self.exit(2, "%s: error: %s%s\n" % (self.prog, hidden, PIN_NOTICE if hidden != message else ""))


def slot_id(value: str) -> int:
    """A slot ID in decimal or, with 0x, in hex."""
    number = int(value, 16) if value.lower().startswith("0x") else int(value, 10)
    if not 0 <= number <= UNAVAILABLE:
        raise ValueError("out of range")
    return number


slot_id.__name__ = "slot ID (decimal or 0x hex)"


def parser() -> argparse.ArgumentParser:
    common = Parser(add_help=False, allow_abbrev=False)
    common.add_argument("--provider", metavar="PATH",
                        help="the provider library (default: $%s, else SoftHSM2)" % PROVIDER_VARIABLE)
    common.add_argument("--json", action="store_true", help="machine-readable output")
    common.add_argument("--init-reserved", metavar="TEXT",
                        help="a parameter string for C_Initialize (pReserved), for a provider that needs one: "
                             "NSS's soft token takes flags=noCertDB,noModDB or configdir='sql:DIR'")
    p = Parser(prog="python -m pkcs11_lowlevel", allow_abbrev=False, parents=[common],
               description="Inspects a PKCS#11 provider and its tokens.")
    # The subcommands take the same options; set there they win, unset they
    # leave what was given before the command.
    after = Parser(add_help=False, allow_abbrev=False, argument_default=argparse.SUPPRESS)
    after.add_argument("--provider", metavar="PATH", help=argparse.SUPPRESS)
    after.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    after.add_argument("--init-reserved", metavar="TEXT", help=argparse.SUPPRESS)
    commands = p.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=Parser)
    commands.add_parser("info", help="provider information", allow_abbrev=False, parents=[after])
    commands.add_parser("interfaces", help="the provider's interfaces (PKCS#11 3.0) and the one in use",
                        allow_abbrev=False, parents=[after])
    commands.add_parser("slots", help="slots and their tokens", allow_abbrev=False, parents=[after])

    def token_options(sub: argparse.ArgumentParser) -> None:
        which = sub.add_mutually_exclusive_group()
        which.add_argument("--slot", type=slot_id, metavar="ID",
                           help="the token's slot ID, decimal or 0x hex (default: the first slot with a token)")
        which.add_argument("--token", metavar="LABEL|URI", help="the token with this label, or that this "
                           "pkcs11: URI names")
    for name, help_text in (("mechanisms", "a token's mechanisms"), ("objects", "a token's objects"),
                            ("random", "random bytes from a token")):
        sub = commands.add_parser(name, help=help_text, allow_abbrev=False, parents=[after])
        token_options(sub)
        if name == "objects":
            sub.add_argument("--login", action="store_true", help="log in as the user first")
            sub.add_argument("--pin-env", metavar="NAME",
                             help="the NAME of an environment variable holding the user PIN (implies --login; "
                                  "without it the PIN is asked for)")
        if name == "random":
            sub.add_argument("count", type=int, metavar="N", help="how many bytes")
    token_setup.add_commands(commands, after, token_options)
    return p


def pin_source(env_name: str | None) -> Callable[[], bytes]:
    def source() -> bytes:
        if env_name:
            value = os.environ.get(env_name)
            if value is None:
                raise InspectorError("the environment variable named by --pin-env is not set")
            return value.encode()
        return token_setup.ask_secret("User PIN", "PIN", "--pin-env NAME")
    return source


def uri_pin(uri: uris.URI) -> Callable[[], bytes]:
    def source() -> bytes:
        try:
            return uri.pin() or b""
        except ValueError as e:
            raise InspectorError(str(e)) from None
    return source


def setup_command(lib: L.CPKCS11Lib, args: argparse.Namespace) -> dict[str, Any]:
    """Runs a command of token_setup on the slot named by --slot, --token or
    the token attributes of --key's URI. init-token wants the slot named."""
    if args.command == "init-token" and args.slot is None and args.token is None:
        raise InspectorError("init-token erases a token: name it with --slot ID or --token LABEL|URI")
    key = getattr(args, "key", None)
    uri = token_setup.parse_uri(key, "--key") if key is not None else None
    if uri is not None and args.slot is None and args.token is None and uri.has_token_attributes():
        matching = token_slots(lib, uri.without_object())
        if not matching:
            raise InspectorError("no token matches the URI %s" % uri.without_object())
        slot = matching[0]
    else:
        slot = choose_slot(lib, args.slot, args.token)
    if (uri is None or uri.pin_source is None) and args.token is not None and uris.is_uri(args.token):
        uri = token_setup.parse_uri(args.token, "--token")    # for the PIN it names
    return token_setup.run(lib, slot, args, uri)


@contextlib.contextmanager
def loader_line_on_stderr() -> Iterator[None]:
    """Sends what is written on file descriptor 1 meanwhile to descriptor 2:
    `Load` prints the loader's failure line there, and the inspector's
    standard output carries only its report (JSON with --json). The
    inspector is a program of its own, single-threaded, so moving its own
    descriptor for the duration disturbs no one."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        os.dup2(2, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def run(args: argparse.Namespace) -> tuple[Any, Callable[[Any], None]]:
    if args.command == "random" and not 0 <= args.count <= MAX_RANDOM:
        raise InspectorError("the byte count must be between 0 and %d" % MAX_RANDOM)
    with contextlib.ExitStack() as stack:
        if args.init_reserved == "":
            raise InspectorError("--init-reserved takes a parameter string; leave it out for none")
        reserved: dict[str, Any] = {"init_reserved": args.init_reserved} if args.init_reserved is not None else {}
        with loader_line_on_stderr():
            lib = stack.enter_context(loaded(find_provider(args.provider), **reserved))
        if args.command == "info":
            return provider_info(lib), show_info
        if args.command == "interfaces":
            return interfaces_info(lib), show_interfaces
        if args.command == "slots":
            return slots_info(lib), show_slots
        if args.command in token_setup.COMMANDS:
            return setup_command(lib, args), lambda result: token_setup.show(result, printable)
        slot = choose_slot(lib, args.slot, args.token)
        if args.command == "mechanisms":
            return mechanisms_info(lib, slot), show_mechanisms
        if args.command == "objects":
            login = args.login or args.pin_env is not None
            source = pin_source(args.pin_env)
            if args.pin_env is None and args.token is not None and uris.is_uri(args.token):
                # A pin-source in the token's URI, like --pin-env, means: log in with it.
                named = token_setup.parse_uri(args.token, "--token")
                if named.pin_source is not None:
                    login, source = True, uri_pin(named)
            return objects_info(lib, slot, source if login else None), show_objects
        return random_bytes(lib, slot, args.count), show_random


def main(argv: Sequence[str] | None = None) -> int:
    p = parser()
    args, unknown = p.parse_known_args(argv)
    if unknown:
        # Option names are shown; values (and what follows "=") are not.
        options = [u.split("=", 1)[0] for u in unknown if u.startswith("-")]
        values = [u for u in unknown if not u.startswith("-") or "=" in u]
        message = "unrecognized arguments: %s" % " ".join(options) if options else "unrecognized arguments"
        if values:
            message += "%s%d value(s), not shown%s" % (" and " if options else ": ", len(values), PIN_NOTICE)
        p.exit(2, "%s: error: %s\n" % (p.prog, message))
    if getattr(args, "pin_env", None) is not None and not ENV_NAME.match(args.pin_env):
        p.exit(2, "%s: error: argument --pin-env: expects the NAME of an environment variable (the value given is "
                  "not one, and is not shown)%s\n" % (p.prog, PIN_NOTICE))
    for name in ("slot", "token", "login", "pin_env"):
        if not hasattr(args, name):
            setattr(args, name, None)
    try:
        return _report(args)
    except BrokenPipeError:
        # The reader of standard output is gone: no more output, and no
        # traceback for it; what is still buffered goes nowhere, so that the
        # interpreter's own flush at exit does not fail again.
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        return PIPE_CLOSED


def _report(args: argparse.Namespace) -> int:
    """Runs the command and prints its result or its error; the exit
    status."""
    try:
        result, show = run(args)
    except (InspectorError, PKCS11Error, LoadError, token_setup.CommandError) as e:
        rv: int | None = None
        reason = None
        hint = None
        if isinstance(e, PKCS11Error):
            rv, hint = e.rv, e.hint
            message = "%s failed: %s" % (e.function, e.name)
        elif isinstance(e, LoadError):
            rv, reason = e.code, e.reason
            message = str(e)
        else:
            rv, reason = e.rv, e.reason
            message = str(e)
        print("error: %s" % printable(message), file=sys.stderr)
        if hint:
            print("hint: %s" % hint, file=sys.stderr)
        if args.json:
            error: dict[str, Any] = {"error": message, "reason": reason, "rv": rv,
                                     "rv_name": rv_name(rv) if rv is not None and rv >= 0 else None}
            if hint:
                error["hint"] = hint
            print(json.dumps(error))
        sys.stdout.flush()
        return getattr(e, "status", 1)
    except KeyboardInterrupt:
        return 130
    if args.json:
        print(json.dumps(result, indent=2))
    else:
        show(result)
    sys.stdout.flush()
    return 0
