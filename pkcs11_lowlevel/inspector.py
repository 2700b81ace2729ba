"""The token inspector behind `python -m pkcs11_lowlevel`: shows a PKCS#11
provider's information, its slots and tokens, a token's mechanisms and
objects, and draws random bytes, through the module's own calls only.

The provider is named by --provider, else by the environment variable
PKCS11_PROVIDER, else SoftHSM2 is used where it is installed. A PIN is never
taken from the command line: it is read from the variable named by
--pin-env, or asked for without echo, and it is never printed.
"""
from __future__ import annotations

import argparse
import contextlib
import getpass
import json
import os
import re
import sys
import sysconfig
from collections.abc import Callable, Iterator, Sequence
from typing import Any, NoReturn

from . import LowLevel as L
from .names import (MECHANISM_FLAGS, SLOT_FLAGS, TOKEN_FLAGS, class_name, flag_names, key_type_name,
                    mechanism_name, rv_name, text)

PROVIDER_VARIABLE = "PKCS11_PROVIDER"


def softhsm_paths() -> tuple[str, ...]:
    multiarch = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
    return ("/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/%s/softhsm/libsofthsm2.so" % multiarch)


SOFTHSM_PATHS = softhsm_paths()
PAGE = 64             # handles asked for per C_FindObjects call
MAX_RANDOM = 1 << 20  # bytes per `random` call
# Codes after which C_GetAttributeValue has still filled what it could.
PARTIAL_READS = (L.CKR_OK, L.CKR_ATTRIBUTE_SENSITIVE, L.CKR_ATTRIBUTE_TYPE_INVALID, L.CKR_BUFFER_TOO_SMALL)


class InspectorError(Exception):
    def __init__(self, message: str, rv: int | None = None) -> None:
        super().__init__(message)
        self.rv = rv


def check(what: str, rv: int) -> None:
    if rv != L.CKR_OK:
        raise InspectorError("%s failed: %s" % (what, rv_name(rv)), rv)


def find_provider(named: str | None) -> str:
    if named:
        return named
    from_env = os.environ.get(PROVIDER_VARIABLE)
    if from_env:
        return from_env
    for path in SOFTHSM_PATHS:
        if os.path.exists(path):
            return path
    raise InspectorError("no PKCS#11 provider named and SoftHSM2 is not installed: name the provider's "
                         "library with --provider PATH or the environment variable %s" % PROVIDER_VARIABLE)


@contextlib.contextmanager
def stdout_to_stderr() -> Iterator[None]:
    """The loader reports a failure on file descriptor 1; it belongs with the
    other errors, and must not spoil JSON output."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        os.dup2(2, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


@contextlib.contextmanager
def loaded(path: str) -> Iterator[L.CPKCS11Lib]:
    lib = L.CPKCS11Lib()
    with stdout_to_stderr():
        rv = lib.Load(path)
    if rv == -1:
        raise InspectorError("cannot open the library %s" % path, rv)
    if rv == -4:
        raise InspectorError("%s is not a PKCS#11 provider (it has no C_GetFunctionList)" % path, rv)
    check("Load", rv)
    try:
        yield lib
    finally:
        lib.Unload()


# --- what each command gathers --------------------------------------------------

def provider_info(lib: L.CPKCS11Lib) -> dict[str, Any]:
    info = L.CK_INFO()
    check("C_GetInfo", lib.C_GetInfo(info))
    version = info.cryptokiVersion
    return {"cryptoki_version": "%d.%d" % (version.major, version.minor),
            "manufacturer_id": text(info.GetManufacturerID()),
            "library_description": text(info.GetLibraryDescription()),
            "library_version": info.GetLibraryVersion(),
            "flags": info.flags}


def slot_list(lib: L.CPKCS11Lib, token_present: bool) -> list[int]:
    slots = L.ckulonglist()
    check("C_GetSlotList", lib.C_GetSlotList(token_present, slots))
    return list(slots)


def token_info(lib: L.CPKCS11Lib, slot: int) -> L.CK_TOKEN_INFO:
    token = L.CK_TOKEN_INFO()
    check("C_GetTokenInfo(slot %d)" % slot, lib.C_GetTokenInfo(slot, token))
    return token


def slots_info(lib: L.CPKCS11Lib) -> list[dict[str, Any]]:
    result = []
    for slot in slot_list(lib, False):
        info = L.CK_SLOT_INFO()
        check("C_GetSlotInfo(slot %d)" % slot, lib.C_GetSlotInfo(slot, info))
        entry: dict[str, Any] = {
            "slot": slot, "description": text(info.GetSlotDescription()),
            "manufacturer_id": text(info.GetManufacturerID()), "flags": flag_names(info.flags, SLOT_FLAGS),
            "hardware_version": info.GetHardwareVersion(), "firmware_version": info.GetFirmwareVersion(),
            "token": None}
        if info.flags & L.CKF_TOKEN_PRESENT:
            token = token_info(lib, slot)
            entry["token"] = {
                "label": text(token.GetLabel()), "manufacturer_id": text(token.GetManufacturerID()),
                "model": text(token.GetModel()), "serial_number": text(token.GetSerialNumber()),
                "flags": flag_names(token.flags, TOKEN_FLAGS),
                "sessions": token.ulSessionCount, "max_sessions": token.ulMaxSessionCount,
                "min_pin_length": token.ulMinPinLen, "max_pin_length": token.ulMaxPinLen,
                "firmware_version": token.GetFirmwareVersion()}
        result.append(entry)
    return result


def choose_slot(lib: L.CPKCS11Lib, wanted: int | None) -> int:
    """The slot named, or the first slot that holds a token."""
    slots = slot_list(lib, True)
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
                       "min_key_size": info.ulMinKeySize, "max_key_size": info.ulMaxKeySize,
                       "flags": flag_names(info.flags, MECHANISM_FLAGS)})
    return {"slot": slot, "mechanisms": result}


@contextlib.contextmanager
def session(lib: L.CPKCS11Lib, slot: int) -> Iterator[L.CK_SESSION_HANDLE]:
    handle = L.CK_SESSION_HANDLE()
    check("C_OpenSession", lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION, handle))
    try:
        yield handle
    finally:
        lib.C_CloseSession(handle)


def log_in(lib: L.CPKCS11Lib, handle: L.CK_SESSION_HANDLE, slot: int, pin_source: Callable[[], bytes]) -> None:
    if token_info(lib, slot).flags & L.CKF_PROTECTED_AUTHENTICATION_PATH:
        print("Enter the PIN on the token's own PIN pad.", file=sys.stderr)
        pin = b""          # an empty PIN asks for the protected authentication path
    else:
        pin = pin_source()
    rv = lib.C_Login(handle, L.CKU_USER, pin)
    if rv != L.CKR_USER_ALREADY_LOGGED_IN:
        check("C_Login", rv)


def read_attributes(lib: L.CPKCS11Lib, handle: L.CK_SESSION_HANDLE, obj: L.CK_OBJECT_HANDLE,
                    types: Sequence[int]) -> dict[int, L.CK_ATTRIBUTE_SMART]:
    """{type: attribute} of the attributes that could be read: a first call
    with empty values asks for the lengths, a second fills the values."""
    template = L.ckattrlist()
    for attr_type in types:
        attr = L.CK_ATTRIBUTE_SMART()
        attr.SetType(attr_type)
        template.append(attr)
    for _ in range(2):
        rv = lib.C_GetAttributeValue(handle, obj, template)
        if rv not in PARTIAL_READS:
            check("C_GetAttributeValue", rv)
    return {attr.GetType(): attr for attr in template if attr.GetLen() > 0}


def find_all(lib: L.CPKCS11Lib, handle: L.CK_SESSION_HANDLE) -> list[int]:
    check("C_FindObjectsInit", lib.C_FindObjectsInit(handle, L.ckattrlist()))
    found: list[int] = []
    page = L.ckulonglist()
    try:
        while True:
            page.resize(PAGE)     # the list's length is how many handles are asked for
            check("C_FindObjects", lib.C_FindObjects(handle, page))
            if not len(page):
                return found
            found.extend(page)
    finally:
        lib.C_FindObjectsFinal(handle)


def objects_info(lib: L.CPKCS11Lib, slot: int, pin_source: Callable[[], bytes] | None) -> dict[str, Any]:
    with session(lib, slot) as handle:
        if pin_source is not None:
            log_in(lib, handle, slot, pin_source)
        result = []
        for number in find_all(lib, handle):
            obj = L.CK_OBJECT_HANDLE()
            obj.assign(number)
            attrs = read_attributes(lib, handle, obj, (L.CKA_CLASS, L.CKA_LABEL, L.CKA_ID, L.CKA_KEY_TYPE))
            entry: dict[str, Any] = {"handle": number, "class": None, "label": None, "id": None, "key_type": None}
            if L.CKA_CLASS in attrs:
                entry["class"] = class_name(attrs[L.CKA_CLASS].GetNum())
            if L.CKA_LABEL in attrs:
                entry["label"] = attrs[L.CKA_LABEL].GetString()
            if L.CKA_ID in attrs:
                entry["id"] = bytes(attrs[L.CKA_ID].GetBin()).hex()
            if L.CKA_KEY_TYPE in attrs:
                entry["key_type"] = key_type_name(attrs[L.CKA_KEY_TYPE].GetNum())
            result.append(entry)
        if pin_source is not None:
            lib.C_Logout(handle)
    return {"slot": slot, "logged_in": pin_source is not None, "objects": result}


def random_bytes(lib: L.CPKCS11Lib, slot: int, count: int) -> dict[str, Any]:
    with session(lib, slot) as handle:
        out = L.ckbytelist(count)     # caller-sized: the list's length is how many bytes
        check("C_GenerateRandom", lib.C_GenerateRandom(handle, out))
    return {"slot": slot, "bytes": bytes(out).hex()}


# --- text output -----------------------------------------------------------------

def show_info(info: dict[str, Any]) -> None:
    print("Provider %s" % info["library_description"])
    print("  manufacturer:    %s" % info["manufacturer_id"])
    print("  library version: %s" % info["library_version"])
    print("  Cryptoki:        %s" % info["cryptoki_version"])


def show_slots(slots: list[dict[str, Any]]) -> None:
    print("%d slots" % len(slots))
    for slot in slots:
        print("slot %d: %s [%s]" % (slot["slot"], slot["description"], ", ".join(slot["flags"]) or "no flags"))
        token = slot["token"]
        if token is None:
            print("  no token")
            continue
        print("  token '%s': %s %s, serial %s, firmware %s" % (token["label"], token["manufacturer_id"],
                                                              token["model"], token["serial_number"],
                                                              token["firmware_version"]))
        print("    flags: %s" % (", ".join(token["flags"]) or "none"))
        print("    PIN length %d to %d" % (token["min_pin_length"], token["max_pin_length"]))


def show_mechanisms(result: dict[str, Any]) -> None:
    print("slot %d: %d mechanisms" % (result["slot"], len(result["mechanisms"])))
    for m in result["mechanisms"]:
        sizes = ("keys %d-%d " % (m["min_key_size"], m["max_key_size"])
                 if m["min_key_size"] or m["max_key_size"] else "")
        print("  %-32s %s[%s]" % (m["name"], sizes, ", ".join(m["flags"]) or "no flags"))


def show_objects(result: dict[str, Any]) -> None:
    print("slot %d: %d objects%s" % (result["slot"], len(result["objects"]),
                                     " (logged in)" if result["logged_in"] else " (public objects)"))
    for o in result["objects"]:
        line = "  handle %d: %s" % (o["handle"], o["class"] or "class unreadable")
        if o["key_type"]:
            line += " %s" % o["key_type"]
        if o["label"] is not None:
            line += " label '%s'" % o["label"]
        if o["id"]:
            line += " id %s" % o["id"]
        print(line)


def show_random(result: dict[str, Any]) -> None:
    print(result["bytes"])


# --- the command line ------------------------------------------------------------

class Parser(argparse.ArgumentParser):
    """Never echoes what it did not understand: a mistyped option may be
    followed by a PIN."""

    def error(self, message: str) -> NoReturn:
        if "unrecognized" in message:
            message = message.split(":")[0]
        message = re.sub(r"(invalid [a-z ]+): '[^']*'", r"\1", message)
        self.exit(2, "%s: error: %s (a PIN is never taken from the command line: use --pin-env or the "
                     "prompt)\n" % (self.prog, message))


def parser() -> argparse.ArgumentParser:
    p = Parser(prog="python -m pkcs11_lowlevel", allow_abbrev=False,
               description="Inspects a PKCS#11 provider and its tokens.")
    p.add_argument("--provider", metavar="PATH",
                   help="the provider library (default: $%s, else SoftHSM2)" % PROVIDER_VARIABLE)
    p.add_argument("--json", action="store_true", help="machine-readable output")
    commands = p.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=Parser)
    commands.add_parser("info", help="provider information", allow_abbrev=False)
    commands.add_parser("slots", help="slots and their tokens", allow_abbrev=False)
    for name, help_text in (("mechanisms", "a token's mechanisms"), ("objects", "a token's objects"),
                            ("random", "random bytes from a token")):
        sub = commands.add_parser(name, help=help_text, allow_abbrev=False)
        sub.add_argument("--slot", type=int, help="the token's slot (default: the first slot with a token)")
        if name == "objects":
            sub.add_argument("--login", action="store_true", help="log in as the user first")
            sub.add_argument("--pin-env", metavar="NAME",
                             help="environment variable holding the user PIN (implies --login; "
                                  "without it the PIN is asked for)")
        if name == "random":
            sub.add_argument("count", type=int, metavar="N", help="how many bytes")
    return p


def pin_source(env_name: str | None) -> Callable[[], bytes]:
    def source() -> bytes:
        if env_name:
            value = os.environ.get(env_name)
            if value is None:
                raise InspectorError("the environment variable %s (--pin-env) is not set" % env_name)
            return value.encode()
        return getpass.getpass("User PIN: ").encode()
    return source


def run(args: argparse.Namespace) -> tuple[Any, Callable[[Any], None]]:
    if args.command == "random" and not 0 <= args.count <= MAX_RANDOM:
        raise InspectorError("the byte count must be between 0 and %d" % MAX_RANDOM)
    with loaded(find_provider(args.provider)) as lib:
        if args.command == "info":
            return provider_info(lib), show_info
        if args.command == "slots":
            return slots_info(lib), show_slots
        slot = choose_slot(lib, args.slot)
        if args.command == "mechanisms":
            return mechanisms_info(lib, slot), show_mechanisms
        if args.command == "objects":
            login = args.login or args.pin_env is not None
            return objects_info(lib, slot, pin_source(args.pin_env) if login else None), show_objects
        return random_bytes(lib, slot, args.count), show_random


def main(argv: Sequence[str] | None = None) -> int:
    p = parser()
    args, unknown = p.parse_known_args(argv)
    if unknown:
        p.error("%d unrecognized argument(s)" % len(unknown))
    try:
        result, show = run(args)
    except InspectorError as e:
        print("error: %s" % e, file=sys.stderr)
        if args.json:
            error: dict[str, Any] = {"error": str(e)}
            if e.rv is not None and e.rv not in (-1, -4):
                error["rv"] = e.rv
                error["rv_name"] = rv_name(e.rv)
            print(json.dumps(error))
        return 1
    except KeyboardInterrupt:
        return 130
    if args.json:
        print(json.dumps(result, indent=2))
    else:
        show(result)
    return 0
