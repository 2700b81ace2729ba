"""A tour of a PKCS#11 token through pkcs11_lowlevel: the provider, its slots
and tokens, the mechanisms a token offers, a session with login, and the life
of a few objects (created, found page by page, read, destroyed).

    python examples/tour.py                       # a throwaway SoftHSM2 token
    python examples/tour.py /path/to/provider.so  # a provider of your own
    python examples/tour.py /path/to/provider.so --slot 3 --pin-env MY_PIN
    python examples/tour.py /path/to/provider.so --token-objects   # a TPM

Without a provider the tour makes a SoftHSM2 token store in a temporary
directory (SOFTHSM2_CONF points there), initialises a token in it through the
module with PINs it generates, and removes everything afterwards.

With a provider of your own, nothing on the token is changed for good: tokens
are never initialised and the objects the tour creates are session objects,
destroyed before it ends. A token that keeps no session keys (tpm2-pkcs11)
needs --token-objects: the tour's keys are then token objects, destroyed
before it ends too. The user PIN is read from the environment variable
named by --pin-env, or asked for without echo; it is never taken from the
command line and never printed. Steps the token cannot do (a read-only token,
no PIN given, objects it does not accept, mechanisms it does not list) are
skipped with a note.

The tour makes the PKCS#11 calls it is about itself; the chores around them
(errors as exceptions, templates, attribute reads, finding every object, the
throwaway token's log-in) are left to `pkcs11_lowlevel.helpers`.
"""
from __future__ import annotations

import argparse
import contextlib
import getpass
import os
import secrets
import sys
import tempfile
from collections.abc import Callable, Iterator

from pkcs11_lowlevel import LowLevel
from pkcs11_lowlevel.helpers import PKCS11Error, check, find_objects, logged_in, read_attributes, template, token_slots
from pkcs11_lowlevel.inspector import find_softhsm
from pkcs11_lowlevel.names import (CLASS_NAMES, MECHANISM_FLAGS, MECHANISM_NAMES, SLOT_FLAGS, STATE_NAMES,
                                   TOKEN_FLAGS, flag_names, rv_name, text)
from pkcs11_lowlevel.providers import load_hint

THROWAWAY_LABEL = "tour"
PAGE = 2          # handles asked for per C_FindObjects call, to show the paging
SHOWN_OBJECTS = 20

PinSource = Callable[[], "bytes | None"]


def flags_text(flags: int, known: tuple[str, ...]) -> str:
    return ", ".join(name[len("CKF_"):] if name.startswith("CKF_") else name
                     for name in flag_names(flags, known)) or "none"


class TourError(Exception):
    """Something the tour cannot go on without (provider calls raise
    PKCS11Error)."""


def skipped(what: str, rv: int) -> None:
    print("  (%s: %s; skipped)" % (what, rv_name(rv)))


# --- the pieces of the tour ---------------------------------------------------

def show_provider(lib: LowLevel.CPKCS11Lib) -> None:
    info = LowLevel.CK_INFO()
    check("C_GetInfo", lib.C_GetInfo(info))
    version = info.cryptokiVersion
    print("Provider")
    print("  manufacturer:    %s" % text(info.GetManufacturerID()))
    print("  description:     %s" % text(info.GetLibraryDescription()))
    print("  library version: %s" % info.GetLibraryVersion())
    print("  Cryptoki:        %d.%d" % (version.major, version.minor))


def show_slots(lib: LowLevel.CPKCS11Lib) -> dict[int, LowLevel.CK_TOKEN_INFO]:
    """Prints every slot and its token; returns {slot: token info} for the
    slots that hold a token."""
    slots = LowLevel.ckulonglist()
    check("C_GetSlotList", lib.C_GetSlotList(False, slots))
    print("\nSlots (%d)" % len(slots))
    tokens = {}
    for slot in slots:
        info = LowLevel.CK_SLOT_INFO()
        rv = lib.C_GetSlotInfo(slot, info)
        if rv != LowLevel.CKR_OK:
            print("  slot %d: C_GetSlotInfo failed: %s" % (slot, rv_name(rv)))
            continue
        print("  slot %d: %s [%s]" % (slot, text(info.GetSlotDescription()), flags_text(info.flags, SLOT_FLAGS)))
        if not info.flags & LowLevel.CKF_TOKEN_PRESENT:
            print("    no token")
            continue
        token = LowLevel.CK_TOKEN_INFO()
        rv = lib.C_GetTokenInfo(slot, token)
        if rv != LowLevel.CKR_OK:
            print("    C_GetTokenInfo failed: %s" % rv_name(rv))
            continue
        tokens[slot] = token
        print("    token '%s': %s %s, serial %s" % (text(token.GetLabel()), text(token.GetManufacturerID()),
                                                 text(token.GetModel()), text(token.GetSerialNumber())))
        print("    flags: %s" % flags_text(token.flags, TOKEN_FLAGS))
    return tokens


def choose_slot(tokens: dict[int, LowLevel.CK_TOKEN_INFO], wanted: int | None) -> int | None:
    if wanted is not None:
        if wanted not in tokens:
            raise TourError("slot %d holds no token that could be read" % wanted)
        return wanted
    for slot, token in tokens.items():
        if token.flags & LowLevel.CKF_TOKEN_INITIALIZED:
            return slot
    return None


def show_mechanisms(lib: LowLevel.CPKCS11Lib, slot: int) -> None:
    mechanisms = LowLevel.ckulonglist()
    rv = lib.C_GetMechanismList(slot, mechanisms)
    print("\nMechanisms of slot %d" % slot)
    if rv != LowLevel.CKR_OK:
        skipped("C_GetMechanismList", rv)
        return
    print("  %d mechanisms" % len(mechanisms))
    for mechanism in mechanisms:
        name = MECHANISM_NAMES.get(mechanism, "0x%X" % mechanism)
        info = LowLevel.CK_MECHANISM_INFO()
        rv = lib.C_GetMechanismInfo(slot, mechanism, info)
        if rv != LowLevel.CKR_OK:
            print("  %-28s (C_GetMechanismInfo: %s)" % (name, rv_name(rv)))
            continue
        sizes = ("keys %d-%d " % (info.ulMinKeySize, info.ulMaxKeySize)
                 if info.ulMinKeySize or info.ulMaxKeySize else "")
        print("  %-28s %s[%s]" % (name, sizes, flags_text(info.flags, MECHANISM_FLAGS)))


def open_session(lib: LowLevel.CPKCS11Lib, slot: int) -> LowLevel.CK_SESSION_HANDLE:
    """A read-write session, or a read-only one on a write-protected token."""
    session = LowLevel.CK_SESSION_HANDLE()
    rv = lib.C_OpenSession(slot, LowLevel.CKF_SERIAL_SESSION | LowLevel.CKF_RW_SESSION, session)
    if rv == LowLevel.CKR_TOKEN_WRITE_PROTECTED:
        print("  the token is write-protected: read-only session")
        rv = lib.C_OpenSession(slot, LowLevel.CKF_SERIAL_SESSION, session)
    check("C_OpenSession", rv)
    return session


def session_state(lib: LowLevel.CPKCS11Lib, session: LowLevel.CK_SESSION_HANDLE) -> str:
    info = LowLevel.CK_SESSION_INFO()
    rv = lib.C_GetSessionInfo(session, info)
    if rv != LowLevel.CKR_OK:
        return "unknown (%s)" % rv_name(rv)
    return STATE_NAMES.get(info.state, "0x%X" % info.state)


def log_in(lib: LowLevel.CPKCS11Lib, session: LowLevel.CK_SESSION_HANDLE, token: LowLevel.CK_TOKEN_INFO, pin_source: PinSource) -> bool:
    """Logs the user in; returns whether the session is logged in."""
    if token.flags & LowLevel.CKF_PROTECTED_AUTHENTICATION_PATH:
        print("  the token has its own PIN entry: enter the PIN there")
        pin = b""          # an empty PIN asks for the protected path
    else:
        given = pin_source()
        if given is None:
            print("  (no PIN given: not logged in; only public objects are visible)")
            return False
        pin = given
    rv = lib.C_Login(session, LowLevel.CKU_USER, pin)
    if rv == LowLevel.CKR_USER_ALREADY_LOGGED_IN:
        rv = LowLevel.CKR_OK
    if rv != LowLevel.CKR_OK:
        skipped("C_Login", rv)
        return False
    print("  logged in; session state %s" % session_state(lib, session))
    return True


def find(lib: LowLevel.CPKCS11Lib, session: LowLevel.CK_SESSION_HANDLE, criteria: LowLevel.ckattrlist,
         on_page: Callable[[list[int]], None]) -> list[int]:
    """Every handle matching the template, asked for PAGE at a time, each
    page shown to `on_page` (helpers.find_objects does this without the
    show)."""
    check("C_FindObjectsInit", lib.C_FindObjectsInit(session, criteria))
    found: list[int] = []
    handles = LowLevel.ckulonglist()
    try:
        while True:
            handles.resize(PAGE)         # the list's size is how many to ask for
            check("C_FindObjects", lib.C_FindObjects(session, handles))
            if not len(handles):
                return found
            on_page(list(handles))
            found.extend(handles)
    finally:
        lib.C_FindObjectsFinal(session)


def object_handle(number: int) -> LowLevel.CK_OBJECT_HANDLE:
    handle = LowLevel.CK_OBJECT_HANDLE()
    handle.assign(number)
    return handle


def show_objects(lib: LowLevel.CPKCS11Lib, session: LowLevel.CK_SESSION_HANDLE) -> None:
    print("\nObjects visible in this session")
    try:
        handles = find_objects(lib, session)
    except PKCS11Error as e:
        print("  (%s failed: %s; skipped)" % (e.function, e.name))
        return
    print("  %d objects" % len(handles))
    for handle in handles[:SHOWN_OBJECTS]:
        try:
            attrs = read_attributes(lib, session, handle, [LowLevel.CKA_CLASS, LowLevel.CKA_LABEL])
        except PKCS11Error as e:
            print("  handle %d: (%s failed: %s)" % (handle.value(), e.function, e.name))
            continue
        cls, label = attrs[LowLevel.CKA_CLASS], attrs[LowLevel.CKA_LABEL]
        print("  handle %d: %s '%s'" % (handle.value(), CLASS_NAMES.get(cls, "class ?") if isinstance(cls, int)
                                        else "class ?", label if isinstance(label, str) else ""))
    if len(handles) > SHOWN_OBJECTS:
        print("  ...")


# What a token answers for a template it will not take as it is.
REFUSED = (LowLevel.CKR_ATTRIBUTE_VALUE_INVALID, LowLevel.CKR_TEMPLATE_INCONSISTENT)


def object_life(lib: LowLevel.CPKCS11Lib, session: LowLevel.CK_SESSION_HANDLE, logged_in: bool) -> None:
    """Session data objects: created, found page by page, read, destroyed.
    Tokens differ in the data objects they take: public ones are tried
    first, then (logged in) private ones; a value the token refuses (tpm2-pkcs11
    takes no empty value) is left out with a note."""
    print("\nObject life cycle (session objects, gone when the session ends)")
    label = "pkcs11-lowlevel tour %s" % secrets.token_hex(4)
    values = [b"first", b"second value", b"", bytes(range(32)), b"last"]
    created: list[int] = []
    private = False

    def create(value: bytes) -> int:
        handle = LowLevel.CK_OBJECT_HANDLE()
        rv = lib.C_CreateObject(session, template({
            LowLevel.CKA_CLASS: LowLevel.CKO_DATA, LowLevel.CKA_TOKEN: False, LowLevel.CKA_PRIVATE: private,
            LowLevel.CKA_LABEL: label, LowLevel.CKA_VALUE: value}), handle)
        if rv == LowLevel.CKR_OK:
            created.append(handle.value())
        return rv

    try:
        for value in values:
            rv = create(value)
            if rv in REFUSED and not created and not private and logged_in and value:
                print("  (the token refuses public data objects: %s; private ones instead)" % rv_name(rv))
                private = True
                rv = create(value)
            if rv in REFUSED and created:
                print("  (C_CreateObject of a %d-byte value: %s; left out)" % (len(value), rv_name(rv)))
            elif rv != LowLevel.CKR_OK:
                skipped("C_CreateObject", rv)
                return
        print("  created %d data objects labelled '%s': handles %s" % (len(created), label, created))

        pages: list[list[int]] = []
        found = find(lib, session, template({LowLevel.CKA_LABEL: label}), on_page=pages.append)
        print("  found %d, %d per C_FindObjects call: %s" % (len(found), PAGE, pages))

        for number in found:
            attrs = read_attributes(lib, session, object_handle(number), [LowLevel.CKA_VALUE])
            value = attrs.get_bytes(LowLevel.CKA_VALUE)
            print("  handle %d: value %d bytes %s" % (number, len(value), value[:16].hex() or "(empty)"))
    finally:
        for number in created:
            rv = lib.C_DestroyObject(session, object_handle(number))
            if rv != LowLevel.CKR_OK:
                print("  C_DestroyObject(%d): %s" % (number, rv_name(rv)))
        if created:
            print("  destroyed %d objects" % len(created))


def crypto_section(lib: LowLevel.CPKCS11Lib, session: LowLevel.CK_SESSION_HANDLE, slot: int, logged_in: bool,
                   token_objects: bool = False) -> None:
    """The cryptographic part of the tour: crypto_tour.py, beside this file."""
    print("\nCryptographic operations")
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import crypto_tour

    crypto_tour.tour(lib, session, slot, logged_in, token_objects)


# --- PINs and the throwaway token -------------------------------------------

def pin_from_user(env_name: str | None) -> PinSource:
    """A PIN source for a provider of the user's: the environment variable
    named by --pin-env, or a prompt without echo. None when neither is there."""
    def source() -> bytes | None:
        if env_name:
            value = os.environ.get(env_name)
            if value is None:
                print("  (the variable %s is not set)" % env_name)
                return None
            return value.encode()
        if not sys.stdin.isatty():
            return None
        value = getpass.getpass("  user PIN (empty to skip login): ")
        return value.encode() if value else None
    return source


@contextlib.contextmanager
def throwaway_softhsm() -> Iterator[str]:
    """A SoftHSM2 token store in a temporary directory; yields the provider path."""
    path = find_softhsm()
    if not path:
        raise TourError("SoftHSM2 is not installed (Debian package softhsm2); "
                        "or name a provider: python examples/tour.py /path/to/provider.so")
    with tempfile.TemporaryDirectory(prefix="pkcs11-tour-") as tmp:
        tokens = os.path.join(tmp, "tokens")
        os.mkdir(tokens)
        conf = os.path.join(tmp, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % tokens)
        previous = os.environ.get("SOFTHSM2_CONF")
        os.environ["SOFTHSM2_CONF"] = conf
        print("Throwaway SoftHSM2 token store in %s" % tmp)
        try:
            yield path
        finally:
            if previous is None:
                del os.environ["SOFTHSM2_CONF"]
            else:
                os.environ["SOFTHSM2_CONF"] = previous


def init_throwaway_token(lib: LowLevel.CPKCS11Lib, so_pin: bytes, user_pin: bytes) -> int:
    """Initialises SoftHSM2's free slot through the module: C_InitToken, then
    C_InitPIN as the security officer. Returns the token's slot."""
    token = LowLevel.CK_TOKEN_INFO()
    free = None
    for slot in token_slots(lib):
        check("C_GetTokenInfo", lib.C_GetTokenInfo(slot, token))
        if not token.flags & LowLevel.CKF_TOKEN_INITIALIZED:
            free = slot
    if free is None:
        raise TourError("SoftHSM2 offers no free slot")
    # The label is padded to its 32 bytes by the module.
    check("C_InitToken", lib.C_InitToken(free, so_pin, THROWAWAY_LABEL))
    with logged_in(lib, free, so_pin, rw=True, user=LowLevel.CKU_SO) as session:
        check("C_InitPIN", lib.C_InitPIN(session, user_pin))
    print("Initialised token '%s' in slot %d (PINs generated for this run)" % (THROWAWAY_LABEL, free))
    return free


# --- the tour -----------------------------------------------------------------

def load(provider: str, concurrent: bool = False) -> LowLevel.CPKCS11Lib:
    lib = LowLevel.ConcurrentCPKCS11Lib() if concurrent else LowLevel.CPKCS11Lib()
    print("Loading %s" % provider, flush=True)
    rv = lib.Load(provider)
    if rv == -1:
        raise TourError("the library could not be opened (see the line above)")
    if rv == -4:
        raise TourError("the library is not a PKCS#11 provider (no function list)")
    if rv != LowLevel.CKR_OK:
        lib.Unload()
        raise PKCS11Error("Load", rv, load_hint(provider, rv))
    return lib


def tour(provider: str, wanted_slot: int | None, pin_source: PinSource,
         throwaway_pins: tuple[bytes, bytes] | None = None, token_objects: bool = False,
         concurrent: bool = False) -> None:
    lib = load(provider, concurrent)
    try:
        if throwaway_pins:
            wanted_slot = init_throwaway_token(lib, *throwaway_pins)
        print()
        show_provider(lib)
        tokens = show_slots(lib)
        slot = choose_slot(tokens, wanted_slot)
        if slot is None:
            print("\n(no slot holds an initialised token: nothing more to tour)")
            return
        token = tokens[slot]
        show_mechanisms(lib, slot)

        print("\nSession on slot %d (token '%s')" % (slot, text(token.GetLabel())))
        session = open_session(lib, slot)
        try:
            print("  opened; session state %s" % session_state(lib, session))
            logged_in = log_in(lib, session, token, pin_source)
            show_objects(lib, session)
            if token.flags & LowLevel.CKF_WRITE_PROTECTED:
                print("\n(the token is write-protected: no objects are created)")
            else:
                object_life(lib, session, logged_in)
            crypto_section(lib, session, slot, logged_in, token_objects)
            if logged_in:
                rv = lib.C_Logout(session)
                print("\nLogged out: %s" % rv_name(rv))
        finally:
            lib.C_CloseSession(session)
    finally:
        print("Unloading: %s" % ("done" if lib.Unload() else "nothing was loaded"))


def main(argv: list[str]) -> int:
    # No abbreviations: "--pin 1234" must not pass for "--pin-env".
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], allow_abbrev=False,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("provider", nargs="?", help="PKCS#11 provider library (default: a throwaway SoftHSM2 token)")
    parser.add_argument("--slot", type=int, help="slot to tour (default: the first with an initialised token)")
    parser.add_argument("--pin-env", metavar="NAME", help="environment variable holding the user PIN")
    parser.add_argument("--token-objects", action="store_true",
                        help="make the keys token objects, destroyed before the end (for a token that keeps no "
                             "session keys, such as a TPM through tpm2-pkcs11)")
    parser.add_argument("--concurrent", action="store_true",
                        help="load the provider with ConcurrentCPKCS11Lib, whose calls let other threads run")
    args, unknown = parser.parse_known_args(argv[1:])
    if unknown:
        # Not echoed: a mistyped option may be followed by a PIN.
        parser.error("%d unrecognized argument(s); a PIN is never taken from the command line, "
                     "use --pin-env or the prompt" % len(unknown))
    try:
        if args.provider:
            tour(args.provider, args.slot, pin_from_user(args.pin_env), token_objects=args.token_objects,
                 concurrent=args.concurrent)
        else:
            if args.slot is not None or args.pin_env or args.token_objects:
                parser.error("--slot, --pin-env and --token-objects apply to a provider of your own")
            so_pin, user_pin = secrets.token_hex(8).encode(), secrets.token_hex(8).encode()
            with throwaway_softhsm() as path:
                tour(path, None, lambda: user_pin, (so_pin, user_pin), concurrent=args.concurrent)
    except (TourError, PKCS11Error) as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
