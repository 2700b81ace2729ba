"""The inspector's commands that prepare a token and use its keys:
init-token, init-pin, change-pin, generate, import, export, delete, sign,
verify, encrypt and decrypt. Keys are named by a PKCS#11 URI (--key) or by
label and ID; tokens by --slot, --token LABEL or a URI.

PINs follow the inspector's rule: never from the command line. Each is read
from the environment variable an option names (--pin-env, --so-pin-env,
--new-pin-env), from the file a URI's pin-source names, or asked for
without echo (a new PIN twice); with no terminal, a line of standard input
is taken instead, and with none either the command stops with status 2. A
URI's pin-value is refused: it is a PIN on the command line. The password
of an encrypted key file follows the same rule (--password-env).

Commands that only read public objects or use public keys (export, verify,
encrypt with a public key) look for the object in a session without a
login first, and log in only when it is not visible there (a private
object). Sign, verify, encrypt and decrypt read, convert and check all that
the operation takes before its Init call; a failure after Init ends the
operation before the error is reported, so the session takes a new one.
"""
from __future__ import annotations

import argparse
import contextlib
import getpass
import hashlib
import os
import re
import ssl
import sys
from collections.abc import Callable, Iterator
from typing import IO, Any

from . import LowLevel as L
from . import curves, names
from .helpers import (PKCS11Error, Sealed, caller_sized, check, decrypt_message, encrypt_message, find_objects,
                      logged_in, mechanism, provider_sized, read_attributes, session, template)
from .names import key_type_name, mechanism_name
from .uri import TYPE_NAMES, TYPES, URI, is_uri, object_uri, token_uri

CHUNK = 1 << 16          # bytes per C_SignUpdate / C_EncryptUpdate
MAX_SINGLE_PART = 1 << 24   # a file signed or encrypted in one call (ECDSA, RSA, GCM) is read whole
ENV_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")

COMMANDS = ("init-token", "init-pin", "change-pin", "generate", "import", "export", "delete", "sign", "verify",
            "encrypt", "decrypt")

HASHES = {"sha1": (L.CKM_SHA_1, L.CKG_MGF1_SHA1, 20), "sha224": (L.CKM_SHA224, L.CKG_MGF1_SHA224, 28),
          "sha256": (L.CKM_SHA256, L.CKG_MGF1_SHA256, 32), "sha384": (L.CKM_SHA384, L.CKG_MGF1_SHA384, 48),
          "sha512": (L.CKM_SHA512, L.CKG_MGF1_SHA512, 64)}
# Hash-and-sign mechanisms the token streams through C_SignUpdate, with
# the hash a PSS parameter names.
STREAMED_SIGN = {
    **{getattr(L, "CKM_%s_RSA_PKCS" % h.upper()): None for h in ("sha1", "sha224", "sha256", "sha384", "sha512")},
    **{getattr(L, "CKM_%s_RSA_PKCS_PSS" % h.upper()): h for h in ("sha1", "sha224", "sha256", "sha384", "sha512")},
    **{getattr(L, "CKM_ECDSA_%s" % h.upper()): None for h in ("sha1", "sha224", "sha256", "sha384", "sha512")},
}
DEFAULT_SIGN = {L.CKK_RSA: L.CKM_SHA256_RSA_PKCS, L.CKK_EC: L.CKM_ECDSA, L.CKK_EC_EDWARDS: L.CKM_EDDSA}
# Mechanisms that sign the message itself in one call: the file is read
# whole (SoftHSM2 has no C_SignUpdate for CKM_EDDSA).
WHOLE_MESSAGE_SIGN = (L.CKM_EDDSA,)
DEFAULT_CIPHER = {L.CKK_RSA: L.CKM_RSA_PKCS_OAEP, L.CKK_AES: L.CKM_AES_GCM, L.CKK_CHACHA20: L.CKM_CHACHA20_POLY1305}
# Mechanisms encrypted through PKCS#11 3.0's message functions, the file
# written as nonce || ciphertext || tag (as the AES-GCM file is).
MESSAGE_CIPHERS = {L.CKM_CHACHA20_POLY1305: (12, 16)}


class CommandError(Exception):
    """A refusal or failure to report, with the exit status 1."""

    rv = None       # as the inspector's own errors: no provider code,
    reason = None   # no loader text
    status = 1


class NoInput(CommandError):
    """A secret was needed, and there is neither a terminal to ask on nor
    a line of standard input: the command was not usable as given (exit
    status 2, as for a wrong argument)."""

    status = 2


# --- the command line -----------------------------------------------------------

def env_name(value: str) -> str:
    if not ENV_NAME.match(value):
        # The value is not shown: a PIN may have been typed in its place.
        raise argparse.ArgumentTypeError("expects the NAME of an environment variable")
    return value


env_name.__name__ = "environment variable name"


def hex_id(value: str) -> bytes:
    return bytes.fromhex(value.replace(":", ""))


hex_id.__name__ = "hex ID"


def add_commands(commands: Any, after: argparse.ArgumentParser,
                 token_options: Callable[[argparse.ArgumentParser], None]) -> None:
    def command(name: str, help_text: str) -> argparse.ArgumentParser:
        sub: argparse.ArgumentParser = commands.add_parser(name, help=help_text, allow_abbrev=False,
                                                           parents=[after])
        token_options(sub)
        return sub

    def user_pin(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--pin-env", metavar="NAME", type=env_name,
                         help="an environment variable holding the user PIN (default: asked for)")

    def key(sub: argparse.ArgumentParser, what: str) -> None:
        sub.add_argument("--key", metavar="URI", help="the %s, as a pkcs11: URI" % what)
        sub.add_argument("--label", help="the %s's label" % what)
        sub.add_argument("--id", type=hex_id, metavar="HEX", help="the %s's ID, in hex" % what)
        user_pin(sub)

    def mech(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--mechanism", "-m", metavar="CKM", help="the mechanism (default by key type)")
        sub.add_argument("--hash", choices=sorted(HASHES), default=None,
                         help="the hash for CKM_ECDSA (computed here) and for OAEP and PSS parameters")

    sub = command("init-token", "initialise (erase) a token and set its SO PIN")
    sub.add_argument("--label", required=True, help="the token's new label")
    sub.add_argument("--so-pin-env", metavar="NAME", type=env_name, help="an environment variable holding the SO PIN")
    sub.add_argument("--reinitialise", action="store_true",
                     help="erase a token that is already initialised (refused without it)")

    sub = command("init-pin", "set the user PIN (logged in as the SO)")
    sub.add_argument("--so-pin-env", metavar="NAME", type=env_name, help="an environment variable holding the SO PIN")
    sub.add_argument("--new-pin-env", metavar="NAME", type=env_name,
                     help="an environment variable holding the new user PIN")

    sub = command("change-pin", "change the user PIN (or with --so the SO PIN)")
    sub.add_argument("--so", action="store_true", help="change the SO PIN")
    sub.add_argument("--pin-env", metavar="NAME", type=env_name, help="an environment variable holding the old PIN")
    sub.add_argument("--new-pin-env", metavar="NAME", type=env_name, help="an environment variable holding the new PIN")

    sub = command("generate", "generate a key pair (rsa:BITS, ec:CURVE, ed25519, ed448) or a secret key (aes:BITS, "
                  "chacha20)")
    sub.add_argument("kind", metavar="KIND", help="rsa:2048, ec:secp256r1, ed25519, ed448, aes:256, chacha20, ...")
    sub.add_argument("--label", required=True, help="the new key's label")
    sub.add_argument("--id", type=hex_id, metavar="HEX", help="the new key's ID, in hex")
    user_pin(sub)

    sub = command("import", "import a certificate, key (PEM or DER) or raw AES key onto the token")
    sub.add_argument("file", metavar="FILE")
    sub.add_argument("--type", required=True, choices=("cert", "private", "public", "secret-key"),
                     help="what the file holds (as a URI's type=)")
    sub.add_argument("--label", required=True, help="the object's label")
    sub.add_argument("--id", type=hex_id, metavar="HEX", help="the object's ID, in hex")
    sub.add_argument("--password-env", metavar="NAME", type=env_name,
                     help="an environment variable holding the password of an encrypted private key file "
                          "(default: asked for when the file is encrypted)")
    user_pin(sub)

    sub = command("export", "write a public key (SubjectPublicKeyInfo) or a certificate, as PEM or DER")
    key(sub, "object")
    sub.add_argument("--type", choices=("public", "cert"),
                     help="a public key or a certificate (default: whichever one object matches)")
    sub.add_argument("--format", choices=("pem", "der"), default="pem", help="the encoding (default: pem)")
    sub.add_argument("--output", "-o", metavar="FILE", help="the file written (default: standard output)")

    sub = command("delete", "delete the object named by --key URI or --label/--id/--type")
    key(sub, "object")
    sub.add_argument("--type", choices=sorted(TYPES), help="the object's class, as a URI's type=")
    sub.add_argument("--all", action="store_true", help="delete every matching object (refused without it when "
                     "several match)")

    for name, help_text in (("sign", "sign a file"), ("encrypt", "encrypt a file"), ("decrypt", "decrypt a file")):
        sub = command(name, help_text)
        key(sub, "key")
        mech(sub)
        sub.add_argument("input", metavar="INPUT")
        sub.add_argument("--output", "-o", required=True, metavar="FILE", help="the file written (mode 0600)")
        if name == "sign":
            sub.add_argument("--format", choices=("raw", "der"), default="raw",
                             help="an ECDSA signature as the token's r||s (raw) or as DER (openssl); an EdDSA "
                                  "signature has one form, written as it is for either")
    sub = command("verify", "verify a file's signature (exit status 1 when it does not verify)")
    key(sub, "key")
    mech(sub)
    sub.add_argument("input", metavar="INPUT")
    sub.add_argument("signature", metavar="SIGNATURE")
    sub.add_argument("--format", choices=("raw", "der"), default="raw", help="the ECDSA signature's form")


def parse_uri(text: str, option: str) -> URI:
    """A URI from the command line: errors name the option, never the text;
    a pin-value (a PIN on the command line) is refused."""
    if not is_uri(text):
        raise CommandError("%s takes a pkcs11: URI" % option)
    try:
        uri = URI(text)
    except ValueError as e:
        raise CommandError("%s: %s" % (option, e)) from None
    if uri.pin_value is not None:
        raise CommandError("%s: the URI holds a pin-value, and a PIN is never taken from the command line: "
                           "use pin-source=file:PATH, --pin-env NAME or the prompt" % option)
    return uri


# --- PINs and passwords ------------------------------------------------------------

def _terminal() -> bool:
    """Whether there is a terminal to ask on: the process's controlling
    terminal, which getpass opens, or a standard input that is one."""
    try:
        fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return sys.stdin is not None and sys.stdin.isatty()
    os.close(fd)
    return True


def ask_secret(prompt: str, what: str, option: str) -> bytes:
    """A secret asked for on the terminal without echo. Without a terminal
    it is the next line of standard input (a PIN piped in), read without
    getpass's warning about echo, which there is none of; with no line
    there either, NoInput names `option` as the way to give it."""
    if _terminal():
        try:
            return getpass.getpass(prompt + ": ").encode()
        except EOFError:
            pass
    else:
        line = sys.stdin.readline() if sys.stdin is not None else ""
        if line:
            return (line[:-1] if line.endswith("\n") else line).encode()
    raise NoInput("no %s: there is no terminal to ask on and standard input is empty; name an environment "
                  "variable holding it with %s" % (what, option))


def _from_env(name: str, option: str) -> bytes:
    value = os.environ.get(name)
    if value is None:
        # The name is not shown either: a secret may have been typed there.
        raise CommandError("the environment variable named by %s is not set" % option)
    return value.encode()


def _pin(env: str | None, prompt: str, uri: URI | None = None, new: bool = False) -> bytes:
    if env:
        return _from_env(env, "the PIN option")
    if uri is not None and not new:
        try:
            from_uri = uri.pin(allow_value=False)
        except ValueError as e:
            raise CommandError(str(e)) from None
        if from_uri is not None:
            return from_uri
    option = "--pin-env and the like"
    first = ask_secret(prompt, "PIN", option)
    if new and ask_secret("Repeat the " + prompt[0].lower() + prompt[1:], "PIN", option) != first:
        raise CommandError("the two PINs differ")
    return first


def _interop(what: str) -> Any:
    """pkcs11_lowlevel.interop, or a refusal that names the extra it needs."""
    try:
        from . import interop
    except ImportError:
        raise CommandError("to %s the inspector needs the cryptography package: "
                           "pip install 'pkcs11-lowlevel[cryptography]'" % what) from None
    return interop


# --- tokens and keys --------------------------------------------------------------

def _token_flags(lib: L.CPKCS11Lib, slot: int) -> int:
    info = L.CK_TOKEN_INFO()
    check("C_GetTokenInfo", lib.C_GetTokenInfo(slot, info))
    return int(info.flags)


def _login_pin(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace, uri: URI | None) -> bytes | None:
    if _token_flags(lib, slot) & L.CKF_PROTECTED_AUTHENTICATION_PATH:
        print("Enter the PIN on the token's own PIN pad.", file=sys.stderr)
        return None
    return _pin(args.pin_env, "User PIN", uri)


def _object_uri(args: argparse.Namespace) -> URI:
    """What --key (a URI) or --label, --id and --type name."""
    if args.key is not None:
        if any(getattr(args, k, None) is not None for k in ("label", "id")) or getattr(args, "type", None):
            raise CommandError("name the object by --key URI or by --label/--id/--type, not both")
        uri = parse_uri(args.key, "--key")
    else:
        uri = URI(object=args.label, id=args.id, type=getattr(args, "type", None))
    if uri.unrecognized:
        raise CommandError("the URI has attributes this inspector does not know (%s): it would match nothing"
                           % ", ".join(uri.unrecognized))
    return uri


def _matching(lib: L.CPKCS11Lib, handle: L.CK_SESSION_HANDLE, uri: URI,
              classes: tuple[int, ...]) -> list[L.CK_OBJECT_HANDLE]:
    """The objects `uri` matches that are of one of `classes`."""
    found = []
    for obj in find_objects(lib, handle, uri):
        cls = read_attributes(lib, handle, obj, [L.CKA_CLASS])[L.CKA_CLASS]
        if cls in classes:
            found.append(obj)
    return found


def _single(found: list[L.CK_OBJECT_HANDLE], uri: URI, classes: tuple[int, ...]) -> L.CK_OBJECT_HANDLE:
    if len(found) != 1:
        what = "keys" if L.CKO_CERTIFICATE not in classes else "objects"
        raise CommandError("%s %s match %s (wanted: %s)" % (len(found) or "no", what, uri,
                                                            " or ".join(TYPE_NAMES[c] for c in classes)))
    return found[0]


def _key_type(lib: L.CPKCS11Lib, handle: L.CK_SESSION_HANDLE, key: L.CK_OBJECT_HANDLE) -> int:
    return read_attributes(lib, handle, key, [L.CKA_KEY_TYPE]).get_int(L.CKA_KEY_TYPE)


def _mechanism_number(name: str) -> int:
    wanted = name.upper().replace("-", "_")
    if not wanted.startswith("CKM_"):
        wanted = "CKM_" + wanted
    value = getattr(names, wanted, None)
    if not isinstance(value, int):
        # Not shown, as no rejected value is: a PIN may have been typed there.
        raise CommandError("--mechanism names no CKM_ mechanism this package knows (the value is not shown)")
    return value


# --- what each command does --------------------------------------------------------

def init_token(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace) -> dict[str, Any]:
    if _token_flags(lib, slot) & L.CKF_TOKEN_INITIALIZED and not args.reinitialise:
        raise CommandError("the token in slot %d is initialised: --reinitialise erases it and everything on it"
                           % slot)
    if len(args.label.encode()) > 32:
        raise CommandError("a token label has at most 32 bytes")
    if args.so_pin_env:
        so_pin = _pin(args.so_pin_env, "SO PIN")
    else:
        so_pin = _pin(None, "New SO PIN" if not args.reinitialise else "SO PIN", new=not args.reinitialise)
    check("C_InitToken", lib.C_InitToken(slot, so_pin, args.label))
    info = L.CK_TOKEN_INFO()
    check("C_GetTokenInfo", lib.C_GetTokenInfo(slot, info))
    return {"slot": slot, "label": args.label, "uri": str(token_uri(info))}


def init_pin(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace) -> dict[str, Any]:
    so_pin = _pin(args.so_pin_env, "SO PIN")
    new_pin = _pin(args.new_pin_env, "New user PIN", new=True)
    with logged_in(lib, slot, so_pin, rw=True, user=L.CKU_SO) as handle:
        check("C_InitPIN", lib.C_InitPIN(handle, new_pin))
    return {"slot": slot, "done": "user PIN set"}


def change_pin(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace, uri: URI | None) -> dict[str, Any]:
    who = "SO PIN" if args.so else "User PIN"
    old = _pin(args.pin_env, who, uri)
    new = _pin(args.new_pin_env, "New " + who[0].lower() + who[1:], new=True)
    with logged_in(lib, slot, old, rw=True, user=L.CKU_SO if args.so else L.CKU_USER) as handle:
        check("C_SetPIN", lib.C_SetPIN(handle, old, new))
    return {"slot": slot, "done": "%s changed" % ("SO PIN" if args.so else "user PIN")}


def _token_of(lib: L.CPKCS11Lib, slot: int) -> URI:
    info = L.CK_TOKEN_INFO()
    check("C_GetTokenInfo", lib.C_GetTokenInfo(slot, info))
    return token_uri(info)


# The KINDs that name an Edwards curve alone (as ec:ed25519 does).
EDWARDS_KINDS = ("ed25519", "ed448")


def _key_kind(kind: str) -> tuple[int, dict[int, Any], dict[int, Any] | None]:
    """The generation mechanism and the templates' own attributes of KIND:
    (mechanism, public or secret key attributes, private key attributes or
    None for a secret key)."""
    name, _, size = kind.lower().partition(":")
    if name == "rsa":
        if not size.isdigit():
            raise CommandError("rsa:BITS, for example rsa:2048")
        return (L.CKM_RSA_PKCS_KEY_PAIR_GEN, {L.CKA_MODULUS_BITS: int(size), L.CKA_ENCRYPT: True,
                                              L.CKA_PUBLIC_EXPONENT: b"\x01\x00\x01"}, {L.CKA_DECRYPT: True})
    if name in EDWARDS_KINDS and not size:
        name, size = "ec", name
    if name == "ec":
        try:
            params = curves.ec_params(size or "secp256r1")
        except ValueError as e:
            raise CommandError(str(e)) from None
        found = curves.edwards_curve(params)
        if found is not None:
            if not found[3]:
                raise CommandError("the inspector generates no Montgomery (%s) keys: it signs, they only derive"
                                   % found[0])
            return L.CKM_EC_EDWARDS_KEY_PAIR_GEN, {L.CKA_EC_PARAMS: params}, {}
        return L.CKM_EC_KEY_PAIR_GEN, {L.CKA_EC_PARAMS: params}, {L.CKA_DERIVE: True}
    if name == "aes":
        if size not in ("128", "192", "256", ""):
            raise CommandError("aes:128, aes:192 or aes:256")
        return (L.CKM_AES_KEY_GEN, {L.CKA_VALUE_LEN: int(size or 256) // 8, L.CKA_PRIVATE: True,
                                    L.CKA_SENSITIVE: True, L.CKA_ENCRYPT: True, L.CKA_DECRYPT: True}, None)
    if name == "chacha20" and not size:
        return (L.CKM_CHACHA20_KEY_GEN, {L.CKA_VALUE_LEN: 32, L.CKA_PRIVATE: True, L.CKA_SENSITIVE: True,
                                         L.CKA_ENCRYPT: True, L.CKA_DECRYPT: True}, None)
    raise CommandError("KIND is rsa:BITS, ec:CURVE or aes:BITS, or ed25519, ed448 or chacha20")


def generate(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace, uri: URI | None) -> dict[str, Any]:
    mech, public, private = _key_kind(args.kind)
    common: dict[int, Any] = {L.CKA_TOKEN: True, L.CKA_LABEL: args.label, **({L.CKA_ID: args.id} if args.id else {})}
    with logged_in(lib, slot, _login_pin(lib, slot, args, uri), rw=True) as handle:
        if private is None:
            key = L.CK_OBJECT_HANDLE()
            check("C_GenerateKey", lib.C_GenerateKey(handle, mechanism(mech), template({**common, **public}), key))
            made = [L.CKO_SECRET_KEY]
        else:
            pub, priv = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
            check("C_GenerateKeyPair", lib.C_GenerateKeyPair(
                handle, mechanism(mech), template({**common, **public, L.CKA_VERIFY: True, L.CKA_PRIVATE: False}),
                template({**common, **private, L.CKA_SIGN: True, L.CKA_PRIVATE: True, L.CKA_SENSITIVE: True}),
                pub, priv))
            made = [L.CKO_PUBLIC_KEY, L.CKO_PRIVATE_KEY]
    token = _token_of(lib, slot)
    return {"slot": slot, "created": [str(object_uri(token, cls, args.label, args.id)) for cls in made]}


def _load_file(path: str, what: str) -> bytes:
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_SINGLE_PART + 1)
    except OSError as e:
        raise CommandError("cannot read %s %s: %s" % (what, path, e.strerror)) from None
    if len(data) > MAX_SINGLE_PART:
        raise CommandError("%s %s is larger than %d bytes" % (what, path, MAX_SINGLE_PART))
    return data


def _private_key(data: bytes, pem: bool, args: argparse.Namespace) -> Any:
    """The private key of a PEM or DER file; an encrypted one with the
    password from --password-env, else asked for."""
    from cryptography.hazmat.primitives import serialization
    load = serialization.load_pem_private_key if pem else serialization.load_der_private_key
    password = _from_env(args.password_env, "--password-env") if args.password_env else None
    try:
        return load(data, password=password)
    except TypeError:
        # cryptography's TypeError: a password is needed, or one was given
        # for a key that is not encrypted (which is not asked for again).
        if password is not None:
            raise
    return load(data, password=ask_secret("Password of %s" % os.path.basename(args.file), "password",
                                          "--password-env NAME"))


def import_object(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace, uri: URI | None) -> dict[str, Any]:
    data = _load_file(args.file, "the file")
    if args.type == "secret-key":
        if len(data) not in (16, 24, 32):
            raise CommandError("a raw AES key has 16, 24 or 32 bytes")
        attrs: dict[int, Any] = {L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: L.CKK_AES, L.CKA_TOKEN: True,
                                 L.CKA_PRIVATE: True, L.CKA_SENSITIVE: True, L.CKA_ENCRYPT: True,
                                 L.CKA_DECRYPT: True, L.CKA_VALUE: data, L.CKA_LABEL: args.label,
                                 **({L.CKA_ID: args.id} if args.id else {})}
    else:
        interop = _interop("import certificates and keys")
        from cryptography import x509
        from cryptography.hazmat.primitives import serialization
        pem = data.lstrip().startswith(b"-----BEGIN")
        try:
            if args.type == "cert":
                cert = (x509.load_pem_x509_certificate if pem else x509.load_der_x509_certificate)(data)
                attrs = interop.certificate_template(cert, args.label, args.id)
            elif args.type == "private":
                key = _private_key(data, pem, args)
                attrs = interop.private_key_template(key, args.label, args.id)
            else:
                pub = (serialization.load_pem_public_key if pem else serialization.load_der_public_key)(data)
                attrs = interop.public_key_template(pub, args.label, args.id)
        except (ValueError, TypeError) as e:
            # cryptography's messages name the problem, never the key material.
            raise CommandError("cannot import %s: %s" % (args.file, e)) from None
    with logged_in(lib, slot, _login_pin(lib, slot, args, uri), rw=True) as handle:
        obj = L.CK_OBJECT_HANDLE()
        check("C_CreateObject", lib.C_CreateObject(handle, template(attrs), obj))
    return {"slot": slot, "created": [str(object_uri(_token_of(lib, slot), attrs[L.CKA_CLASS], args.label,
                                                     args.id))]}


def delete(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace, uri: URI | None) -> dict[str, Any]:
    wanted = _object_uri(args)
    if not wanted.has_object_attributes():
        raise CommandError("name the object to delete: --key URI, --label, --id or --type")
    token = _token_of(lib, slot)
    with logged_in(lib, slot, _login_pin(lib, slot, args, uri or wanted), rw=True) as handle:
        found = find_objects(lib, handle, wanted)
        if not found:
            raise CommandError("no object matches %s" % wanted)
        if len(found) > 1 and not args.all:
            raise CommandError("%d objects match %s: add --all to delete them all" % (len(found), wanted))
        deleted = []
        for obj in found:
            attrs = read_attributes(lib, handle, obj, [L.CKA_CLASS, L.CKA_LABEL, L.CKA_ID])
            cls, label, ident = attrs[L.CKA_CLASS], attrs[L.CKA_LABEL], attrs[L.CKA_ID]
            check("C_DestroyObject", lib.C_DestroyObject(handle, obj))
            deleted.append(str(object_uri(token, cls if isinstance(cls, int) else None,
                                          label if isinstance(label, str) else None,
                                          ident if isinstance(ident, bytes) else None)))
    return {"slot": slot, "deleted": deleted}


def _open_input(path: str) -> IO[bytes]:
    try:
        return open(path, "rb")
    except OSError as e:
        raise CommandError("cannot read %s: %s" % (path, e.strerror)) from None


def _parts(f: IO[bytes], path: str) -> Iterator[bytes]:
    """The rest of an open file, CHUNK bytes at a time."""
    try:
        while True:
            chunk = f.read(CHUNK)
            if not chunk:
                return
            yield chunk
    except OSError as e:
        raise CommandError("cannot read %s: %s" % (path, e.strerror)) from None


def _write(path: str, data: bytes, mode: int = 0o600) -> None:
    """Writes an output file, by default readable by its owner only, as
    decrypted data should be (a file that exists keeps its mode)."""
    try:
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "wb") as f:
            f.write(data)
    except OSError as e:
        raise CommandError("cannot write %s: %s" % (path, e.strerror)) from None


# Output room for the call that ends an operation cut short: more than any
# signature, and more than a final block, a tag or an RSA block.
END_ROOM = 1 << 14


@contextlib.contextmanager
def _operation(init: Callable[[], int], init_name: str, end: Callable[[], object]) -> Iterator[None]:
    """Runs `init` (checked), then the body. When the body fails, `end` is
    called before the error goes on: a last call of the operation with
    room for its output, or with a one-byte signature to verify (PKCS#11
    ends an operation at the call that returns its result, or at an error
    other than CKR_BUFFER_TOO_SMALL; an empty signature is refused before
    that by some providers, CKR_ARGUMENTS_BAD, and ends nothing), so that
    the session is free for another one. Where the failure was the
    provider's own error, the operation is over already and `end` only
    hears CKR_OPERATION_NOT_INITIALIZED."""
    check(init_name, init())
    try:
        yield
    except BaseException:
        with contextlib.suppress(Exception):
            end()
        raise


def _sign_mechanism(args: argparse.Namespace, key_type: int) -> tuple[L.CK_MECHANISM, str | None]:
    """The mechanism, and the hash to compute here first (CKM_ECDSA)."""
    number = _mechanism_number(args.mechanism) if args.mechanism else DEFAULT_SIGN.get(key_type)
    if number is None:
        raise CommandError("no default signature mechanism for %s keys: name one with --mechanism"
                           % key_type_name(key_type))
    if number == L.CKM_ECDSA:
        return mechanism(number), args.hash or "sha256"
    if number in WHOLE_MESSAGE_SIGN:
        if args.hash:
            raise CommandError("%s signs the message itself: --hash is not used with it" % mechanism_name(number))
        return mechanism(number), None
    if number in STREAMED_SIGN:
        pss_hash = STREAMED_SIGN[number]
        if pss_hash is None:
            return mechanism(number), None
        hash_alg, mgf, length = HASHES[pss_hash]
        params = L.CK_RSA_PKCS_PSS_PARAMS()
        params.hashAlg, params.mgf, params.sLen = hash_alg, mgf, length
        return mechanism(number, params), None
    raise CommandError("the inspector signs with CKM_ECDSA, CKM_EDDSA and the hash-and-sign RSA and ECDSA "
                       "mechanisms, not %s" % mechanism_name(number))


def _digest_of(f: IO[bytes], path: str, digest: str) -> bytes:
    h = hashlib.new(digest)
    for chunk in _parts(f, path):
        h.update(chunk)
    return h.digest()


def _message(f: IO[bytes], path: str) -> bytes:
    """The whole file, for a mechanism that signs the message in one call.
    The module takes no empty input to C_Sign or C_Verify, and such a
    mechanism has no Final to take its place (SoftHSM2's CKM_EDDSA), so an
    empty file is refused here, before the Init."""
    data = _read_whole(f, path)
    if not data:
        raise CommandError("%s is empty: an empty message is not signed or verified in one call" % path)
    return data


def sign_file(lib: L.CPKCS11Lib, handle: L.CK_SESSION_HANDLE, key: L.CK_OBJECT_HANDLE, mech: L.CK_MECHANISM,
              digest: str | None, f: IO[bytes], path: str) -> bytes:
    """The signature of the open file `f`: over its digest made here first,
    in one call (CKM_ECDSA), over the whole file in one call (CKM_EDDSA), or
    over the file itself in parts."""
    if digest is not None or mech.mechanism in WHOLE_MESSAGE_SIGN:
        hashed = _digest_of(f, path, digest) if digest is not None else _message(f, path)
        with _operation(lambda: lib.C_SignInit(handle, mech, key), "C_SignInit",
                        lambda: lib.C_Sign(handle, hashed, L.ckbytelist(END_ROOM))):
            return caller_sized(lib.C_Sign, handle, hashed)
    with _operation(lambda: lib.C_SignInit(handle, mech, key), "C_SignInit",
                    lambda: lib.C_SignFinal(handle, L.ckbytelist(END_ROOM))):
        for chunk in _parts(f, path):
            check("C_SignUpdate", lib.C_SignUpdate(handle, chunk))
        return caller_sized(lib.C_SignFinal, handle)


def verify_file(lib: L.CPKCS11Lib, handle: L.CK_SESSION_HANDLE, key: L.CK_OBJECT_HANDLE, mech: L.CK_MECHANISM,
                digest: str | None, f: IO[bytes], path: str, signature: bytes) -> None:
    """Verifies `signature` over the open file `f` (as sign_file signs);
    raises PKCS11Error with CKR_SIGNATURE_INVALID or CKR_SIGNATURE_LEN_RANGE
    when it does not verify."""
    if digest is not None or mech.mechanism in WHOLE_MESSAGE_SIGN:
        hashed = _digest_of(f, path, digest) if digest is not None else _message(f, path)
        with _operation(lambda: lib.C_VerifyInit(handle, mech, key), "C_VerifyInit",
                        lambda: lib.C_Verify(handle, hashed, b"\0")):
            check("C_Verify", lib.C_Verify(handle, hashed, signature))
        return
    with _operation(lambda: lib.C_VerifyInit(handle, mech, key), "C_VerifyInit",
                    lambda: lib.C_VerifyFinal(handle, b"\0")):
        for chunk in _parts(f, path):
            check("C_VerifyUpdate", lib.C_VerifyUpdate(handle, chunk))
        check("C_VerifyFinal", lib.C_VerifyFinal(handle, signature))


@contextlib.contextmanager
def _key_session(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace, uri: URI | None, wanted: URI,
                 classes: tuple[int, ...], public_first: bool
                 ) -> Iterator[tuple[L.CK_SESSION_HANDLE, L.CK_OBJECT_HANDLE]]:
    """A session and the one object of `classes` that `wanted` names. With
    `public_first`, the object is looked for in a session without a login
    first, and the user logs in only when none is visible there (the
    object is private to the token)."""
    if not wanted.has_object_attributes():
        raise CommandError("name the key: --key URI, --label or --id")
    with contextlib.ExitStack() as stack:
        if public_first:
            handle = stack.enter_context(session(lib, slot))
            found = _matching(lib, handle, wanted, classes)
            if found:
                yield handle, _single(found, wanted, classes)
                return
        handle = stack.enter_context(logged_in(lib, slot, _login_pin(lib, slot, args, uri or wanted)))
        yield handle, _single(_matching(lib, handle, wanted, classes), wanted, classes)


def sign(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace, uri: URI | None) -> dict[str, Any]:
    wanted = _object_uri(args)
    with _key_session(lib, slot, args, uri, wanted, (L.CKO_PRIVATE_KEY,), public_first=False) as (handle, key):
        key_type = _key_type(lib, handle, key)
        mech, digest = _sign_mechanism(args, key_type)
        der = _interop("write DER signatures") if args.format == "der" and key_type == L.CKK_EC else None
        with _open_input(args.input) as f:
            signature = sign_file(lib, handle, key, mech, digest, f, args.input)
    if der is not None:
        signature = der.ecdsa_to_der(signature)
    _write(args.output, signature)
    return {"slot": slot, "mechanism": mechanism_name(mech.mechanism), "signature": args.output,
            "bytes": len(signature)}


def verify(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace, uri: URI | None) -> dict[str, Any]:
    wanted = _object_uri(args)
    signature = _load_file(args.signature, "the signature")
    with _key_session(lib, slot, args, uri, wanted, (L.CKO_PUBLIC_KEY,), public_first=True) as (handle, key):
        key_type = _key_type(lib, handle, key)
        if args.format == "der" and key_type == L.CKK_EC:
            interop = _interop("read DER signatures")
            params = read_attributes(lib, handle, key, [L.CKA_EC_PARAMS]).get_bytes(L.CKA_EC_PARAMS)
            try:
                signature = interop.ecdsa_from_der(signature, interop.curve_from_params(params))
            except ValueError as e:
                raise CommandError("not a DER ECDSA signature for this key (%s)" % e) from None
        mech, digest = _sign_mechanism(args, key_type)
        with _open_input(args.input) as f:
            verify_file(lib, handle, key, mech, digest, f, args.input, signature)
    return {"slot": slot, "mechanism": mechanism_name(mech.mechanism), "verified": True}


IV_LENGTHS = {L.CKM_AES_GCM: 12, L.CKM_AES_CBC_PAD: 16}


def _cipher_number(args: argparse.Namespace, key_type: int) -> int:
    number = _mechanism_number(args.mechanism) if args.mechanism else DEFAULT_CIPHER.get(key_type)
    if number not in (L.CKM_RSA_PKCS_OAEP, L.CKM_RSA_PKCS, *IV_LENGTHS, *MESSAGE_CIPHERS):
        raise CommandError("the inspector encrypts with CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS, CKM_AES_GCM, "
                           "CKM_AES_CBC_PAD and CKM_CHACHA20_POLY1305%s"
                           % ("" if number is None else ", not %s" % mechanism_name(number)))
    assert number is not None
    return number


def _cipher(args: argparse.Namespace, number: int, iv: bytes) -> L.CK_MECHANISM:
    """The mechanism with its parameter; `iv` leads the encrypted file (AES)."""
    if number == L.CKM_RSA_PKCS_OAEP:
        hash_alg, mgf, _ = HASHES[args.hash or "sha1"]
        oaep = L.CK_RSA_PKCS_OAEP_PARAMS()
        oaep.hashAlg, oaep.mgf, oaep.source = hash_alg, mgf, L.CKZ_DATA_SPECIFIED
        return mechanism(number, oaep)
    if number == L.CKM_AES_GCM:
        gcm = L.CK_GCM_PARAMS()
        gcm.pIv, gcm.ulIvLen, gcm.ulIvBits, gcm.ulTagBits = L.ckbytelist(iv), len(iv), 8 * len(iv), 128
        return mechanism(number, gcm)
    return mechanism(number, iv if number == L.CKM_AES_CBC_PAD else None)


def _crypt_file(lib: L.CPKCS11Lib, handle: L.CK_SESSION_HANDLE, key: L.CK_OBJECT_HANDLE, mech: L.CK_MECHANISM,
                streamed: bool, f: IO[bytes], path: str, what: str) -> bytes:
    """The open file `f` encrypted or decrypted (`what`: "Encrypt" or
    "Decrypt"): in parts (CKM_AES_CBC_PAD) or, read whole first, in one
    call; an operation cut short is ended by its last call."""
    init, single = getattr(lib, "C_%sInit" % what), getattr(lib, "C_%s" % what)
    update, final = getattr(lib, "C_%sUpdate" % what), getattr(lib, "C_%sFinal" % what)
    if not streamed:
        data = _read_whole(f, path)
        with _operation(lambda: init(handle, mech, key), "C_%sInit" % what,
                        lambda: single(handle, data, L.ckbytelist(len(data) + END_ROOM))):
            return caller_sized(single, handle, data)
    with _operation(lambda: init(handle, mech, key), "C_%sInit" % what,
                    lambda: final(handle, L.ckbytelist(END_ROOM))):
        parts = [provider_sized(update, handle, chunk) for chunk in _parts(f, path)]
        return b"".join(parts) + provider_sized(final, handle)


def encrypt_file(lib: L.CPKCS11Lib, handle: L.CK_SESSION_HANDLE, key: L.CK_OBJECT_HANDLE, mech: L.CK_MECHANISM,
                 streamed: bool, f: IO[bytes], path: str) -> bytes:
    """The open file `f` encrypted: in parts (CKM_AES_CBC_PAD) or, read
    whole first, in one call."""
    return _crypt_file(lib, handle, key, mech, streamed, f, path, "Encrypt")


def decrypt_file(lib: L.CPKCS11Lib, handle: L.CK_SESSION_HANDLE, key: L.CK_OBJECT_HANDLE, mech: L.CK_MECHANISM,
                 streamed: bool, f: IO[bytes], path: str) -> bytes:
    """The rest of the open file `f` decrypted, as encrypt_file made it."""
    return _crypt_file(lib, handle, key, mech, streamed, f, path, "Decrypt")


def crypt_message(lib: L.CPKCS11Lib, handle: L.CK_SESSION_HANDLE, key: L.CK_OBJECT_HANDLE, number: int,
                  encrypting: bool, f: IO[bytes], path: str) -> bytes:
    """The open file `f` encrypted as one message through the message
    functions (a new random nonce, written first and the tag last), or
    such a file decrypted."""
    nonce_length, tag_length = MESSAGE_CIPHERS[number]
    data = _read_whole(f, path)
    if encrypting:
        sealed = encrypt_message(lib, handle, number, key, data, iv=os.urandom(nonce_length))
        return sealed.iv + sealed.ciphertext + sealed.tag
    if len(data) < nonce_length + tag_length:
        raise CommandError("%s is too short to hold the nonce and the tag" % path)
    return decrypt_message(lib, handle, number, key, Sealed(data[nonce_length:len(data) - tag_length],
                                                           data[:nonce_length], data[len(data) - tag_length:]))


def _read_whole(f: IO[bytes], path: str) -> bytes:
    try:
        data = f.read(MAX_SINGLE_PART + 1)
    except OSError as e:
        raise CommandError("cannot read %s: %s" % (path, e.strerror)) from None
    if len(data) > MAX_SINGLE_PART:
        raise CommandError("the input %s is larger than %d bytes" % (path, MAX_SINGLE_PART))
    return data


def crypt(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace, uri: URI | None) -> dict[str, Any]:
    encrypting = args.command == "encrypt"
    wanted = _object_uri(args)
    classes = (L.CKO_PUBLIC_KEY, L.CKO_SECRET_KEY) if encrypting else (L.CKO_PRIVATE_KEY, L.CKO_SECRET_KEY)
    # A public key is used without a login; a secret or private key is
    # private to the token, and found after one.
    with _key_session(lib, slot, args, uri, wanted, classes, public_first=encrypting) as (handle, key):
        number = _cipher_number(args, _key_type(lib, handle, key))
        iv_length = IV_LENGTHS.get(number, 0)
        streamed = number == L.CKM_AES_CBC_PAD
        with _open_input(args.input) as f:
            if number in MESSAGE_CIPHERS:
                out = crypt_message(lib, handle, key, number, encrypting, f, args.input)
            elif encrypting:
                iv = os.urandom(iv_length)
                out = iv + encrypt_file(lib, handle, key, _cipher(args, number, iv), streamed, f, args.input)
            else:
                try:
                    iv = f.read(iv_length)
                except OSError as e:
                    raise CommandError("cannot read %s: %s" % (args.input, e.strerror)) from None
                if len(iv) != iv_length:
                    raise CommandError("%s is too short to hold the IV" % args.input)
                out = decrypt_file(lib, handle, key, _cipher(args, number, iv), streamed, f, args.input)
    _write(args.output, out)
    return {"slot": slot, "mechanism": mechanism_name(number), "output": args.output, "bytes": len(out)}


EXPORTED = (L.CKO_PUBLIC_KEY, L.CKO_CERTIFICATE)


def export(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace, uri: URI | None) -> dict[str, Any]:
    """A public key as SubjectPublicKeyInfo, or a certificate, in PEM or DER."""
    wanted = _object_uri(args)
    if wanted.type is not None and TYPES.get(wanted.type) not in EXPORTED:
        raise CommandError("export writes public keys and certificates (type=public or type=cert), not "
                           "type=%s" % wanted.type)
    der = args.format == "der"
    with _key_session(lib, slot, args, uri, wanted, EXPORTED, public_first=True) as (handle, obj):
        attrs = read_attributes(lib, handle, obj, [L.CKA_CLASS, L.CKA_LABEL, L.CKA_ID])
        cls, label, ident = attrs[L.CKA_CLASS], attrs[L.CKA_LABEL], attrs[L.CKA_ID]
        if cls == L.CKO_CERTIFICATE:
            value = read_attributes(lib, handle, obj, [L.CKA_VALUE])[L.CKA_VALUE]
            if not isinstance(value, bytes) or not value:
                raise CommandError("the certificate's value (CKA_VALUE) cannot be read")
            data = value if der else ssl.DER_cert_to_PEM_cert(value).encode()
        else:
            interop = _interop("export public keys")
            from cryptography.hazmat.primitives import serialization
            try:
                key = interop.public_key(lib, handle, obj)
            except ValueError as e:
                raise CommandError("cannot export this public key: %s" % e) from None
            data = key.public_bytes(serialization.Encoding.DER if der else serialization.Encoding.PEM,
                                    serialization.PublicFormat.SubjectPublicKeyInfo)
    exported = str(object_uri(_token_of(lib, slot), cls if isinstance(cls, int) else None,
                              label if isinstance(label, str) else None, ident if isinstance(ident, bytes) else None))
    result: dict[str, Any] = {"slot": slot, "exported": exported, "format": args.format, "bytes": len(data)}
    if args.output is not None:
        _write(args.output, data, 0o644)     # public material
        result["output"] = args.output
    elif der:
        result["der"] = data.hex()
    else:
        result["pem"] = data.decode("ascii")
    return result


def run(lib: L.CPKCS11Lib, slot: int, args: argparse.Namespace, uri: URI | None) -> dict[str, Any]:
    if args.command == "init-token":
        return init_token(lib, slot, args)
    if args.command == "init-pin":
        return init_pin(lib, slot, args)
    if args.command == "change-pin":
        return change_pin(lib, slot, args, uri)
    return {"generate": generate, "import": import_object, "export": export, "delete": delete, "sign": sign,
            "verify": verify, "encrypt": crypt, "decrypt": crypt}[args.command](lib, slot, args, uri)


def show(result: dict[str, Any], printable: Callable[[object], str]) -> None:
    for key in ("created", "deleted"):
        for uri in result.get(key, ()):
            print("%s %s" % (key, printable(uri)))
    if "uri" in result:
        print("slot %d: token initialised, URI %s" % (result["slot"], printable(result["uri"])))
    if "done" in result:
        print("slot %d: %s" % (result["slot"], result["done"]))
    if "signature" in result:
        print("%s: %d-byte signature in %s" % (result["mechanism"], result["bytes"], printable(result["signature"])))
    if result.get("verified"):
        print("%s: signature verified" % result["mechanism"])
    if "exported" in result:
        if "output" in result:
            print("exported %s: %d bytes of %s in %s" % (printable(result["exported"]), result["bytes"],
                                                         result["format"].upper(), printable(result["output"])))
        elif "pem" in result:
            sys.stdout.write(result["pem"])
        else:
            sys.stdout.flush()
            sys.stdout.buffer.write(bytes.fromhex(result["der"]))
    elif "output" in result:
        print("%s: %d bytes in %s" % (result["mechanism"], result["bytes"], printable(result["output"])))

