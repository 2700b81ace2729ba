"""The cryptographic part of the tour: key generation, signatures, encryption,
digests, key wrapping, key derivation and random numbers through
pkcs11_lowlevel, each result checked independently with the `cryptography`
package and hashlib where that makes sense.

    python examples/crypto_tour.py     # on a throwaway SoftHSM2 token

examples/tour.py calls tour() with its own session. Every key made here is a
session object: nothing stays on the token. For a token that keeps no
session keys (a TPM through tpm2-pkcs11), examples/tour.py --token-objects
makes them token objects instead, destroyed before the tour ends. What the token does not offer
(judged from its mechanism list) is skipped with a note, and the tour goes
on. The calls that do the cryptography are the module's own; the chores
around them (templates from Python values, attribute reads, byte outputs
with their length query, errors as exceptions) are left to
`pkcs11_lowlevel.helpers`.
"""
from __future__ import annotations

import hashlib
import os
import sys
from collections.abc import Callable

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import (LoadError, PKCS11Error, Template, caller_sized, check, loaded, logged_in,
                                     mechanism, provider_sized, random_bytes, read_attributes, template)
from pkcs11_lowlevel.names import MECHANISM_NAMES, rv_name

try:
    from cryptography.hazmat.primitives import hashes, keywrap, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
    from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, encode_dss_signature
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.padding import PKCS7
    HAVE_CRYPTOGRAPHY = True
except ImportError:  # the tour still runs; the independent checks are skipped
    HAVE_CRYPTOGRAPHY = False

P256 = bytes.fromhex("06082a8648ce3d030107")  # DER of the prime256v1 OID, as CKA_EC_PARAMS holds it


class StepFailed(Exception):
    """A result that does not check out."""


class NotOffered(Exception):
    """A step needs a mechanism the token does not list."""


def confirm(what: str, ok: bool) -> None:
    if not ok:
        raise StepFailed("%s: the result does not check out" % what)
    print("    %s: checks out" % what)


def independently(what: str, test: Callable[[], bool]) -> None:
    """Runs an independent check when the `cryptography` package is there."""
    if not HAVE_CRYPTOGRAPHY:
        print("    %s: not checked (the cryptography package is not installed)" % what)
    else:
        confirm(what + " (checked with cryptography)", test())


def attribute(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, handle: L.CK_OBJECT_HANDLE,
              attr_type: int) -> bytes:
    return read_attributes(lib, session, handle, [attr_type]).get_bytes(attr_type)


class Keys:
    """The keys of the tour, made on the token as session objects (or as
    token objects, destroyed by `destroy`): those the token offers the
    generation mechanism for (`offered`, None: try all). A step that uses a
    key names its generation mechanism among its needs."""
    rsa_pub: L.CK_OBJECT_HANDLE
    rsa_priv: L.CK_OBJECT_HANDLE
    ec_pub: L.CK_OBJECT_HANDLE
    ec_priv: L.CK_OBJECT_HANDLE
    aes: L.CK_OBJECT_HANDLE
    kek: L.CK_OBJECT_HANDLE

    def __init__(self, lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, offered: set[int] | None = None,
                 token_objects: bool = False) -> None:
        self.lib, self.session, self.offered = lib, session, offered
        self.token_objects = token_objects
        self.made: list[L.CK_OBJECT_HANDLE] = []     # token objects to destroy
        self.failed: set[int] = set()     # generation mechanisms that failed here
        self.unsupported: dict[int, str] = {}   # ... whose function the token does not support

    def offers(self, mechanism: int) -> bool:
        return self.offered is None or mechanism in self.offered

    def need(self, *mechanisms: int) -> None:
        """Raises NotOffered naming what the token does not offer."""
        def why(m: int) -> str:
            if m in self.unsupported:
                return " (%s is not supported)" % self.unsupported[m]
            return " (its key generation failed)" if m in self.failed else ""
        missing = ["%s%s" % (MECHANISM_NAMES.get(m, "0x%X" % m), why(m)) for m in mechanisms
                   if m in self.failed or m in self.unsupported or not self.offers(m)]
        if missing:
            raise NotOffered(", ".join(missing))

    def attempt(self, gen: int, what: str, make: Callable[[], str]) -> None:
        """Makes one kind of key if the token offers its generation
        mechanism; a failure is reported, and the steps using it skipped."""
        if not self.offers(gen):
            print("    (no %s: the token does not offer %s)" % (what, MECHANISM_NAMES.get(gen, "0x%X" % gen)))
            return
        try:
            print("    %s: %s" % (what, make()))
        except PKCS11Error as e:
            if e.rv == L.CKR_FUNCTION_NOT_SUPPORTED:
                # Listed, but the function that makes the key is missing.
                self.unsupported[gen] = e.function
                print("    (no %s: the token does not support %s)" % (what, e.function))
                return
            self.failed.add(gen)
            print("    (%s: failed: %s)" % (what, e))
        except StepFailed as e:
            self.failed.add(gen)
            print("    (%s: failed: %s)" % (what, e))

    def generate(self, mech_type: int, attributes: Template) -> L.CK_OBJECT_HANDLE:
        key = L.CK_OBJECT_HANDLE()
        check("C_GenerateKey", self.lib.C_GenerateKey(self.session, mechanism(mech_type),
                                                      template({L.CKA_TOKEN: self.token_objects, **attributes}), key))
        self.keep(key)
        return key

    def pair(self, mech_type: int, public: Template,
             private: Template) -> tuple[L.CK_OBJECT_HANDLE, L.CK_OBJECT_HANDLE]:
        pub, priv = L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE()
        check("C_GenerateKeyPair", self.lib.C_GenerateKeyPair(
            self.session, mechanism(mech_type), template({L.CKA_TOKEN: self.token_objects, **public}),
            template({L.CKA_TOKEN: self.token_objects, L.CKA_PRIVATE: True, L.CKA_SENSITIVE: True, **private}),
            pub, priv))
        self.keep(pub)
        self.keep(priv)
        return pub, priv

    def keep(self, key: L.CK_OBJECT_HANDLE) -> None:
        if self.token_objects:
            self.made.append(key)

    def destroy(self) -> None:
        """Destroys the token objects made here (session objects go with
        the session)."""
        if not self.made:
            return
        refused = [rv_name(rv) for rv in (self.lib.C_DestroyObject(self.session, key) for key in self.made)
                   if rv != L.CKR_OK]
        print("  destroyed %d token objects%s" % (len(self.made) - len(refused),
                                                  " (C_DestroyObject: %s)" % ", ".join(refused) if refused else ""))
        self.made = []

    def make(self) -> None:
        print("  Generating keys (%s)" % ("token objects, destroyed at the end" if self.token_objects
                                          else "session objects"))

        def rsa_pair() -> str:
            self.rsa_pub, self.rsa_priv = self.pair(
                L.CKM_RSA_PKCS_KEY_PAIR_GEN,
                {L.CKA_MODULUS_BITS: 2048, L.CKA_PUBLIC_EXPONENT: b"\x01\x00\x01", L.CKA_ENCRYPT: True,
                 L.CKA_VERIFY: True},
                {L.CKA_DECRYPT: True, L.CKA_SIGN: True})
            return "public %d, private %d" % (self.rsa_pub.value(), self.rsa_priv.value())

        def ec_pair() -> str:
            self.ec_pub, self.ec_priv = self.pair(
                L.CKM_EC_KEY_PAIR_GEN, {L.CKA_EC_PARAMS: P256, L.CKA_VERIFY: True},
                {L.CKA_SIGN: True, L.CKA_DERIVE: True})
            return "public %d, private %d" % (self.ec_pub.value(), self.ec_priv.value())

        def aes_keys() -> str:
            # Readable (not sensitive, extractable) so that the results can be
            # checked outside the token.
            readable = {L.CKA_VALUE_LEN: 32, L.CKA_SENSITIVE: False, L.CKA_EXTRACTABLE: True}
            self.aes = self.generate(L.CKM_AES_KEY_GEN, {L.CKA_ENCRYPT: True, L.CKA_DECRYPT: True, **readable})
            self.kek = self.generate(L.CKM_AES_KEY_GEN, {L.CKA_WRAP: True, L.CKA_UNWRAP: True, **readable})
            return "data key %d, key-encryption key %d" % (self.aes.value(), self.kek.value())

        self.attempt(L.CKM_RSA_PKCS_KEY_PAIR_GEN, "RSA-2048 key pair", rsa_pair)
        self.attempt(L.CKM_EC_KEY_PAIR_GEN, "EC P-256 key pair", ec_pair)
        self.attempt(L.CKM_AES_KEY_GEN, "AES-256 keys", aes_keys)

    def value(self, key: L.CK_OBJECT_HANDLE) -> bytes:
        return attribute(self.lib, self.session, key, L.CKA_VALUE)

    def rsa_public(self) -> rsa.RSAPublicKey:
        attrs = read_attributes(self.lib, self.session, self.rsa_pub, [L.CKA_MODULUS, L.CKA_PUBLIC_EXPONENT])
        n, e = attrs.get_bytes(L.CKA_MODULUS), attrs.get_bytes(L.CKA_PUBLIC_EXPONENT)
        return rsa.RSAPublicNumbers(int.from_bytes(e, "big"), int.from_bytes(n, "big")).public_key()

    def ec_public(self) -> ec.EllipticCurvePublicKey:
        # CKA_EC_POINT is a DER OCTET STRING around the uncompressed point.
        point = attribute(self.lib, self.session, self.ec_pub, L.CKA_EC_POINT)
        return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point[2:])


MESSAGE = b"pkcs11_lowlevel crypto tour: one PKCS#11 call per Python call"


def sign_and_verify(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, m: L.CK_MECHANISM,
                    private: L.CK_OBJECT_HANDLE, public: L.CK_OBJECT_HANDLE, data: bytes, shown: str) -> bytes:
    """Signs `data` on the token, prints `shown` with the signature's length,
    and confirms that the token verifies the signature, which it returns."""
    check("C_SignInit", lib.C_SignInit(session, m, private))
    signature = caller_sized(lib.C_Sign, session, data)
    print("    " + shown % len(signature))
    check("C_VerifyInit", lib.C_VerifyInit(session, m, public))
    confirm("the token verifies it", lib.C_Verify(session, data, signature) == L.CKR_OK)
    return signature


def rsa_signature(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, keys: Keys) -> None:
    print("  Signing and verifying with RSA")
    keys.need(L.CKM_RSA_PKCS_KEY_PAIR_GEN, L.CKM_SHA256_RSA_PKCS)
    m = mechanism(L.CKM_SHA256_RSA_PKCS)
    signature = sign_and_verify(lib, session, m, keys.rsa_priv, keys.rsa_pub, MESSAGE,
                                "RSA PKCS#1 v1.5 with SHA-256: %d-byte signature")
    check("C_VerifyInit", lib.C_VerifyInit(session, m, keys.rsa_pub))
    confirm("the token refuses a changed message",
            lib.C_Verify(session, MESSAGE + b"!", signature) == L.CKR_SIGNATURE_INVALID)

    def rsa_ok() -> bool:
        keys.rsa_public().verify(signature, MESSAGE, padding.PKCS1v15(), hashes.SHA256())
        return True
    independently("the signature", rsa_ok)


def rsa_pss_signature(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, keys: Keys) -> None:
    print("  Signing with RSA-PSS")
    keys.need(L.CKM_RSA_PKCS_KEY_PAIR_GEN, L.CKM_SHA256_RSA_PKCS_PSS)
    pss = L.CK_RSA_PKCS_PSS_PARAMS()
    pss.hashAlg, pss.mgf, pss.sLen = L.CKM_SHA256, L.CKG_MGF1_SHA256, 32
    # The helper sets ulParameterLen to CK_RSA_PKCS_PSS_PARAMS_LENGTH.
    m = mechanism(L.CKM_SHA256_RSA_PKCS_PSS, pss)
    signature = sign_and_verify(lib, session, m, keys.rsa_priv, keys.rsa_pub, MESSAGE,
                                "RSA-PSS with SHA-256 and a 32-byte salt: %d-byte signature")

    def pss_ok() -> bool:
        keys.rsa_public().verify(signature, MESSAGE, padding.PSS(padding.MGF1(hashes.SHA256()), 32),
                                 hashes.SHA256())
        return True
    independently("the signature", pss_ok)


def ecdsa_signature(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, keys: Keys) -> None:
    print("  Signing and verifying with ECDSA")
    keys.need(L.CKM_EC_KEY_PAIR_GEN, L.CKM_ECDSA)
    # Plain ECDSA over a SHA-256 digest made here: every token that does ECDSA
    # offers this form.
    digest = hashlib.sha256(MESSAGE).digest()
    m = mechanism(L.CKM_ECDSA)
    signature = sign_and_verify(lib, session, m, keys.ec_priv, keys.ec_pub, digest,
                                "ECDSA P-256 over SHA-256: %d-byte signature (r and s)")

    def ec_ok() -> bool:
        half = len(signature) // 2
        der = encode_dss_signature(int.from_bytes(signature[:half], "big"), int.from_bytes(signature[half:], "big"))
        keys.ec_public().verify(der, digest, ec.ECDSA(Prehashed(hashes.SHA256())))
        return True
    independently("the signature", ec_ok)


def aes_gcm(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, keys: Keys) -> None:
    print("  Encrypting and decrypting with AES-GCM")
    keys.need(L.CKM_AES_KEY_GEN, L.CKM_AES_GCM)
    plaintext = MESSAGE * 10
    iv, aad = L.ckbytelist(os.urandom(12)), L.ckbytelist(b"header")
    gcm = L.CK_GCM_PARAMS()
    gcm.pIv, gcm.ulIvLen, gcm.ulIvBits = iv, len(iv), 96
    gcm.pAAD, gcm.ulAADLen, gcm.ulTagBits = aad, len(aad), 128
    m = mechanism(L.CKM_AES_GCM, gcm)     # ulParameterLen: CK_GCM_PARAMS_LENGTH
    check("C_EncryptInit", lib.C_EncryptInit(session, m, keys.aes))
    # Sized in advance (plaintext and tag), so no length query: NSS's soft
    # token answers that for GCM without the tag, then ends the operation
    # with CKR_BUFFER_TOO_SMALL.
    out = L.ckbytelist(len(plaintext) + 16)
    check("C_Encrypt", lib.C_Encrypt(session, plaintext, out))
    ciphertext = bytes(out)
    print("    AES-256-GCM: %d bytes in, %d out (with the 16-byte tag)" % (len(plaintext), len(ciphertext)))
    independently("the ciphertext", lambda: ciphertext == AESGCM(keys.value(keys.aes)).encrypt(
        bytes(iv), plaintext, bytes(aad)))
    # In one part, the way GCM is meant to be used: nothing comes out before
    # the tag checks out. (NSS's soft token has no GCM in C_DecryptUpdate.)
    check("C_DecryptInit", lib.C_DecryptInit(session, m, keys.aes))
    out = L.ckbytelist(len(ciphertext))     # room enough: the plaintext is shorter
    check("C_Decrypt", lib.C_Decrypt(session, ciphertext, out))
    confirm("the token decrypts it", bytes(out) == plaintext)


def aes_cbc_pad(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, keys: Keys) -> None:
    print("  Encrypting and decrypting with AES-CBC")
    keys.need(L.CKM_AES_KEY_GEN, L.CKM_AES_CBC_PAD)
    plaintext = MESSAGE * 10
    iv = L.ckbytelist(os.urandom(16))     # the parameter is the IV itself
    m = mechanism(L.CKM_AES_CBC_PAD, iv)
    check("C_EncryptInit", lib.C_EncryptInit(session, m, keys.aes))
    ciphertext = caller_sized(lib.C_Encrypt, session, plaintext)
    print("    AES-256-CBC with PKCS#7 padding: %d bytes in, %d out" % (len(plaintext), len(ciphertext)))

    def cbc_ok() -> bool:
        padder = PKCS7(128).padder()
        encryptor = Cipher(algorithms.AES(keys.value(keys.aes)), modes.CBC(bytes(iv))).encryptor()
        padded = padder.update(plaintext) + padder.finalize()
        return ciphertext == encryptor.update(padded) + encryptor.finalize()
    independently("the ciphertext", cbc_ok)
    # Decryption in parts: the module asks the provider for each part's
    # length. Whole blocks, which every token takes (NSS's soft token takes
    # nothing else with CKM_AES_CBC_PAD).
    check("C_DecryptInit", lib.C_DecryptInit(session, m, keys.aes))
    recovered = b"".join(provider_sized(lib.C_DecryptUpdate, session, ciphertext[i:i + 64])
                         for i in range(0, len(ciphertext), 64))
    recovered += provider_sized(lib.C_DecryptFinal, session)
    confirm("multi-part decryption gives the plaintext back", recovered == plaintext)


def rsa_oaep(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, keys: Keys) -> None:
    print("  Encrypting and decrypting with RSA-OAEP")
    keys.need(L.CKM_RSA_PKCS_KEY_PAIR_GEN, L.CKM_RSA_PKCS_OAEP)
    # OAEP with SHA-1 and MGF1-SHA1, the form that SoftHSM2 and most tokens do.
    oaep = L.CK_RSA_PKCS_OAEP_PARAMS()
    oaep.hashAlg, oaep.mgf, oaep.source = L.CKM_SHA_1, L.CKG_MGF1_SHA1, L.CKZ_DATA_SPECIFIED
    m = mechanism(L.CKM_RSA_PKCS_OAEP, oaep)     # ulParameterLen: CK_RSA_PKCS_OAEP_PARAMS_LENGTH
    check("C_EncryptInit", lib.C_EncryptInit(session, m, keys.rsa_pub))
    ciphertext = caller_sized(lib.C_Encrypt, session, MESSAGE)
    check("C_DecryptInit", lib.C_DecryptInit(session, m, keys.rsa_priv))
    print("    RSA-OAEP: %d-byte ciphertext" % len(ciphertext))
    confirm("the token decrypts it", caller_sized(lib.C_Decrypt, session, ciphertext) == MESSAGE)
    if HAVE_CRYPTOGRAPHY:
        outside = keys.rsa_public().encrypt(b"sealed outside", padding.OAEP(
            mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None))
        check("C_DecryptInit", lib.C_DecryptInit(session, m, keys.rsa_priv))
        confirm("the token decrypts what cryptography encrypted",
                caller_sized(lib.C_Decrypt, session, outside) == b"sealed outside")


def digest(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, keys: Keys) -> None:
    print("  Digesting")
    keys.need(L.CKM_SHA256)
    data = os.urandom(5000)
    check("C_DigestInit", lib.C_DigestInit(session, mechanism(L.CKM_SHA256)))
    single = caller_sized(lib.C_Digest, session, data)
    confirm("SHA-256 in one part equals hashlib's", single == hashlib.sha256(data).digest())
    check("C_DigestInit", lib.C_DigestInit(session, mechanism(L.CKM_SHA256)))
    for i in range(0, len(data), 1024):
        check("C_DigestUpdate", lib.C_DigestUpdate(session, data[i:i + 1024]))
    out = L.ckbytelist(32)    # a list of the right size needs no length query
    check("C_DigestFinal", lib.C_DigestFinal(session, out))
    confirm("SHA-256 in parts equals hashlib's", bytes(out) == single)


def wrap_and_unwrap(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, keys: Keys) -> None:
    print("  Wrapping and unwrapping")
    keys.need(L.CKM_AES_KEY_GEN, L.CKM_AES_KEY_WRAP)
    m = mechanism(L.CKM_AES_KEY_WRAP)
    wrapped = caller_sized(lib.C_WrapKey, session, m, keys.kek, keys.aes)
    print("    AES key wrap of the data key: %d bytes" % len(wrapped))
    independently("the wrapped key", lambda: wrapped == keywrap.aes_key_wrap(keys.value(keys.kek),
                                                                             keys.value(keys.aes)))
    copy = L.CK_OBJECT_HANDLE()
    check("C_UnwrapKey", lib.C_UnwrapKey(session, m, keys.kek, wrapped, template({
        L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: L.CKK_AES, L.CKA_TOKEN: False,
        L.CKA_SENSITIVE: False, L.CKA_EXTRACTABLE: True, L.CKA_DECRYPT: True}), copy))
    print("    unwrapped as key %d" % copy.value())
    confirm("the unwrapped key has the data key's value", keys.value(copy) == keys.value(keys.aes))


def derive(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, keys: Keys) -> None:
    print("  Deriving with ECDH")
    keys.need(L.CKM_EC_KEY_PAIR_GEN, L.CKM_ECDH1_DERIVE)
    if not HAVE_CRYPTOGRAPHY:
        print("    (needs a peer key from the cryptography package; skipped)")
        return
    peer = ec.generate_private_key(ec.SECP256R1())
    point = L.ckbytelist(peer.public_key().public_bytes(serialization.Encoding.X962,
                                                        serialization.PublicFormat.UncompressedPoint))
    params = L.CK_ECDH1_DERIVE_PARAMS()
    params.kdf = L.CKD_NULL
    params.pPublicData, params.ulPublicDataLen = point, len(point)
    secret = L.CK_OBJECT_HANDLE()
    check("C_DeriveKey", lib.C_DeriveKey(
        session, mechanism(L.CKM_ECDH1_DERIVE, params), keys.ec_priv,
        template({L.CKA_CLASS: L.CKO_SECRET_KEY, L.CKA_KEY_TYPE: L.CKK_GENERIC_SECRET, L.CKA_TOKEN: False,
                  L.CKA_SENSITIVE: False, L.CKA_EXTRACTABLE: True, L.CKA_VALUE_LEN: 32}), secret))
    print("    shared secret derived as key %d" % secret.value())
    independently("the shared secret",
                  lambda: keys.value(secret) == peer.exchange(ec.ECDH(), keys.ec_public()))


def random_numbers(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, keys: Keys) -> None:
    print("  Random numbers")
    rv = lib.C_SeedRandom(session, os.urandom(16))
    print("    C_SeedRandom: %s" % ("accepted" if rv == L.CKR_OK else "%s (the token may not take seeds)" % rv_name(rv)))
    out = L.ckbytelist(32)    # C_GenerateRandom fills as many bytes as the list holds
    check("C_GenerateRandom", lib.C_GenerateRandom(session, out))
    print("    32 random bytes: %s" % bytes(out).hex())
    confirm("a second draw differs", random_bytes(lib, session, 32) != bytes(out))


def offered_mechanisms(lib: L.CPKCS11Lib, slot: int | None) -> set[int] | None:
    """The mechanisms the slot's token lists; None (try everything) when
    the list cannot be had."""
    if slot is None:
        return None
    mechanisms = L.ckulonglist()
    if lib.C_GetMechanismList(slot, mechanisms) != L.CKR_OK:
        return None
    return set(mechanisms)


STEPS: tuple[Callable[[L.CPKCS11Lib, L.CK_SESSION_HANDLE, Keys], None], ...] = (
    rsa_signature, rsa_pss_signature, ecdsa_signature, aes_gcm, aes_cbc_pad, rsa_oaep, digest, wrap_and_unwrap,
    derive, random_numbers)


def crypto_tour(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, slot: int | None = None,
                token_objects: bool = False) -> int:
    """The tour on a session whose user is logged in. Steps are judged by the
    mechanism list of the slot's token: what it does not offer is skipped.
    Returns the number of steps that failed (each is reported and the tour
    goes on). With `token_objects` the keys are token objects, destroyed
    before it returns."""
    keys = Keys(lib, session, offered_mechanisms(lib, slot), token_objects)
    failed, skipped = 0, 0
    try:
        keys.make()
        for step in STEPS:
            try:
                step(lib, session, keys)
            except NotOffered as e:
                print("    (skipped: the token does not offer %s)" % e)
                skipped += 1
            except (StepFailed, PKCS11Error) as e:
                print("    (failed: %s)" % e)
                failed += 1
    finally:
        keys.destroy()
    if skipped:
        print("  %d of %d steps skipped: the token does not offer what they need" % (skipped, len(STEPS)))
    return failed + len(keys.failed)


def tour(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, slot: int, logged_in: bool,
         token_objects: bool = False) -> None:
    """The entry examples/tour.py uses."""
    if not logged_in:
        print("  (not logged in: private keys cannot be made; skipped)")
        return
    crypto_tour(lib, session, slot, token_objects)


def main() -> int:
    # The throwaway token comes from the main tour's helpers.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import secrets
    import tour as main_tour
    so_pin, user_pin = secrets.token_hex(8).encode(), secrets.token_hex(8).encode()
    try:
        with main_tour.throwaway_softhsm() as provider, loaded(provider) as lib:
            slot = main_tour.init_throwaway_token(lib, so_pin, user_pin)
            with logged_in(lib, slot, user_pin, rw=True) as session:
                print("\nCryptographic operations")
                failed = crypto_tour(lib, session, slot)
    except (main_tour.TourError, StepFailed, PKCS11Error, LoadError) as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    print("\n%s" % ("every step checked out" if not failed else "%d step(s) failed" % failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
