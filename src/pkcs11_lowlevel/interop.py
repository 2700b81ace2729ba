"""Keys, certificates and signatures between a token and the `cryptography`
package (`pip install pkcs11-lowlevel[cryptography]`):

- `public_key(lib, session, obj)`: an RSA, EC, Edwards (Ed25519, Ed448) or
  Montgomery (X25519, X448) key on the token (a public key, or the public
  half of an RSA private key) as a `cryptography` key;
  `certificate(lib, session, obj)` a certificate as an `x509.Certificate`;
- `import_private_key`, `import_public_key`, `import_certificate`: a
  `cryptography` object onto the token, with C_CreateObject; the `*_template`
  functions give the template without creating anything;
- `ecdsa_to_der` and `ecdsa_from_der`: an ECDSA signature between the
  token's r||s and the DER `SEQUENCE { r, s }` that X.509, CMS and
  `cryptography` use;
- `ec_params(curve)`: CKA_EC_PARAMS (the DER of the curve's OID) from a
  curve name ("secp256r1", "P-256", "prime256v1", "ed25519", "x448", ...)
  or a `cryptography` curve; `curve_from_params` the way back (for the
  curves of CKK_EC keys).

Edwards and Montgomery keys carry their curve in CKA_EC_PARAMS too: the DER
of its RFC 8410 OID (1.3.101.112 Ed25519, .113 Ed448, .110 X25519, .111
X448), which is what is written here, or the curve's name as a DER
PrintableString ("edwards25519", "edwards448", "curve25519", "curve448"),
which some providers write and `public_key` reads as well. Their public key
(CKA_EC_POINT) is the RFC 8032 / RFC 7748 raw public key in a DER OCTET
STRING, as SoftHSM2 writes and wants it (it takes the bare bytes, but its
keys made of them verify nothing); `public_key` reads the bare bytes too.
Their private key (CKA_VALUE) is the raw private key, the 32 or 57 bytes
(56 for X448) of RFC 8032 / RFC 7748. An EdDSA signature (CKM_EDDSA) is
the same bytes on the token, in `cryptography` and in openssl: it needs no
conversion.
"""
from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Union

from . import LowLevel as L
from . import curves
from .helpers import TemplateValue, check, read_attributes, template

try:
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, rsa, x448, x25519
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
except ImportError as e:   # pragma: no cover - the extra is not installed
    raise ImportError("pkcs11_lowlevel.interop needs the cryptography package: "
                      "pip install 'pkcs11-lowlevel[cryptography]'") from e

__all__ = ["public_key", "certificate", "private_key_template", "public_key_template", "certificate_template",
           "import_private_key", "import_public_key", "import_certificate", "ecdsa_to_der", "ecdsa_from_der",
           "ec_params", "curve_from_params", "CURVES"]

PublicKey = Union[rsa.RSAPublicKey, ec.EllipticCurvePublicKey, ed25519.Ed25519PublicKey, ed448.Ed448PublicKey,
                  x25519.X25519PublicKey, x448.X448PublicKey]
PrivateKey = Union[rsa.RSAPrivateKey, ec.EllipticCurvePrivateKey, ed25519.Ed25519PrivateKey, ed448.Ed448PrivateKey,
                   x25519.X25519PrivateKey, x448.X448PrivateKey]

# The `cryptography` class of each curve that pkcs11_lowlevel.curves names.
_CLASSES = {"secp256r1": ec.SECP256R1, "secp384r1": ec.SECP384R1, "secp521r1": ec.SECP521R1,
            "secp224r1": ec.SECP224R1, "secp192r1": ec.SECP192R1, "secp256k1": ec.SECP256K1,
            "brainpoolp256r1": ec.BrainpoolP256R1, "brainpoolp384r1": ec.BrainpoolP384R1,
            "brainpoolp512r1": ec.BrainpoolP512R1}
CURVES = tuple((names, oid, _CLASSES[names[0]]) for names, oid in curves.CURVES)

# The `cryptography` classes of the keys of each Edwards and Montgomery
# curve (public, private), by the curve's first name in curves.EDWARDS and
# curves.MONTGOMERY.
_RAW_KEYS: dict[str, tuple[Any, Any]] = {
    "ed25519": (ed25519.Ed25519PublicKey, ed25519.Ed25519PrivateKey),
    "ed448": (ed448.Ed448PublicKey, ed448.Ed448PrivateKey),
    "x25519": (x25519.X25519PublicKey, x25519.X25519PrivateKey),
    "x448": (x448.X448PublicKey, x448.X448PrivateKey)}
_EDWARDS = frozenset(names[0] for names, *_ in curves.EDWARDS)


# --- a little DER ---------------------------------------------------------------------

def _der(tag: int, content: bytes) -> bytes:
    n = len(content)
    if n < 0x80:
        return bytes((tag, n)) + content
    length = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes((tag, 0x80 | len(length))) + length + content


def _der_content(tag: int, der: bytes) -> bytes:
    """The content of one DER element with this tag that is all of `der`."""
    if len(der) < 2 or der[0] != tag:
        raise ValueError("not a DER element of tag 0x%02X" % tag)
    n, offset = der[1], 2
    if n & 0x80:
        count = n & 0x7F
        if not 1 <= count <= 4 or len(der) < 2 + count:
            raise ValueError("bad DER length")
        n, offset = int.from_bytes(der[2:2 + count], "big"), 2 + count
    if len(der) != offset + n:
        raise ValueError("bad DER length")
    return der[offset:]


def _integer_der(value: int) -> bytes:
    body = value.to_bytes(value.bit_length() // 8 + 1, "big", signed=True) if value else b"\0"
    return _der(0x02, body)


# --- curves -------------------------------------------------------------------------

def ec_params(curve: str | ec.EllipticCurve | type[ec.EllipticCurve]) -> bytes:
    """CKA_EC_PARAMS of a named curve: the DER of its OID (`06 08 2a 86 48 ce
    3d 03 01 07` for P-256)."""
    if isinstance(curve, str):
        return curves.ec_params(curve)
    for _, oid, cls in CURVES:
        if isinstance(curve, cls) or curve is cls:
            return curves.oid_der(oid)
    raise ValueError("unknown curve %r" % getattr(curve, "name", curve))


def curve_from_params(params: bytes) -> ec.EllipticCurve:
    """The `cryptography` curve of CKA_EC_PARAMS (a named curve's OID) of a
    CKK_EC key. An Edwards or Montgomery curve has no such object (its
    keys have classes of their own, which `public_key` gives): ValueError."""
    name = curves.curve_name(params)
    if name in _CLASSES:
        curve_class: Any = _CLASSES[name]      # a concrete curve class
        return curve_class()  # type: ignore[no-any-return]
    if name is not None:
        raise ValueError("CKA_EC_PARAMS %s names no curve of CKK_EC keys: %s keys are %s keys"
                         % (bytes(params).hex(), name,
                            "CKK_EC_EDWARDS" if name in _EDWARDS else "CKK_EC_MONTGOMERY"))
    raise ValueError("CKA_EC_PARAMS %s names no curve known here" % bytes(params).hex())


def _raw_curve(key: object, private: bool) -> str | None:
    """The curve name of an Edwards or Montgomery `cryptography` key, or None."""
    return next((name for name, classes in _RAW_KEYS.items() if isinstance(key, classes[private])), None)


def _field_bytes(curve: ec.EllipticCurve) -> int:
    return (curve.key_size + 7) // 8


# --- signatures -----------------------------------------------------------------------

def ecdsa_to_der(signature: bytes) -> bytes:
    """A PKCS#11 ECDSA signature (r || s, each the size of the curve's
    field) as DER: `SEQUENCE { INTEGER r, INTEGER s }`."""
    signature = bytes(signature)
    if not signature or len(signature) % 2:
        raise ValueError("an r||s signature has two halves of equal length")
    half = len(signature) // 2
    return encode_dss_signature(int.from_bytes(signature[:half], "big"), int.from_bytes(signature[half:], "big"))


def ecdsa_from_der(signature: bytes, curve: ec.EllipticCurve | ec.EllipticCurvePublicKey | int) -> bytes:
    """A DER ECDSA signature as the r || s a token verifies; `curve` (a
    curve, a public key, or the field size in bytes) sets the halves' size."""
    if isinstance(curve, int):
        size = curve
    else:
        size = _field_bytes(curve.curve if isinstance(curve, ec.EllipticCurvePublicKey) else curve)
    r, s = decode_dss_signature(bytes(signature))
    if r.bit_length() > 8 * size or s.bit_length() > 8 * size:
        raise ValueError("the signature does not fit the curve's size")
    return r.to_bytes(size, "big") + s.to_bytes(size, "big")


# --- from the token -----------------------------------------------------------------------

def _raw_public_key(key_type: int, attrs: Mapping[int, Any]) -> PublicKey:
    """An Edwards or Montgomery public key from its CKA_EC_PARAMS (the OID
    or the PrintableString form) and CKA_EC_POINT (the raw key in a DER
    OCTET STRING, or bare)."""
    edwards = key_type == L.CKK_EC_EDWARDS
    params, point = attrs[L.CKA_EC_PARAMS], attrs[L.CKA_EC_POINT]
    found = curves.edwards_curve(params)
    if found is None or found[3] != edwards:
        raise ValueError("CKA_EC_PARAMS %s names no %s curve known here"
                         % (bytes(params).hex(), "Edwards" if edwards else "Montgomery"))
    name, _, size, _ = found
    if len(point) != size:
        point = _der_content(0x04, point)
        if len(point) != size:
            raise ValueError("CKA_EC_POINT holds %d bytes, not the %d of an %s public key" % (len(point), size, name))
    return _RAW_KEYS[name][0].from_public_bytes(point)  # type: ignore[no-any-return]


def public_key(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, obj: L.CK_OBJECT_HANDLE) -> PublicKey:
    """An RSA, EC, Edwards (CKK_EC_EDWARDS: Ed25519, Ed448) or Montgomery
    (CKK_EC_MONTGOMERY: X25519, X448) public key on the token (or an RSA
    private key's public half) as a `cryptography` public key. An Edwards
    or Montgomery key's curve is read from either form of CKA_EC_PARAMS
    (the OID, or the curve's name as a PrintableString), its CKA_EC_POINT
    in a DER OCTET STRING or bare."""
    key_type = read_attributes(lib, session, obj, [L.CKA_KEY_TYPE]).get_int(L.CKA_KEY_TYPE)
    if key_type == L.CKK_RSA:
        attrs = read_attributes(lib, session, obj, [L.CKA_MODULUS, L.CKA_PUBLIC_EXPONENT])
        return rsa.RSAPublicNumbers(int.from_bytes(attrs.get_bytes(L.CKA_PUBLIC_EXPONENT), "big"),
                                    int.from_bytes(attrs.get_bytes(L.CKA_MODULUS), "big")).public_key()
    if key_type == L.CKK_EC:
        attrs = read_attributes(lib, session, obj, [L.CKA_EC_PARAMS, L.CKA_EC_POINT])
        curve = curve_from_params(attrs.get_bytes(L.CKA_EC_PARAMS))
        point = attrs.get_bytes(L.CKA_EC_POINT)
        try:
            point = _der_content(0x04, point)        # DER OCTET STRING, as PKCS#11 says
        except ValueError:
            pass                                     # some tokens give the bare point
        return ec.EllipticCurvePublicKey.from_encoded_point(curve, point)
    if key_type in (L.CKK_EC_EDWARDS, L.CKK_EC_MONTGOMERY):
        attrs = read_attributes(lib, session, obj, [L.CKA_EC_PARAMS, L.CKA_EC_POINT])
        return _raw_public_key(key_type, {t: attrs.get_bytes(t) for t in (L.CKA_EC_PARAMS, L.CKA_EC_POINT)})
    raise ValueError("key type 0x%X is neither RSA, EC, Edwards nor Montgomery" % key_type)


def certificate(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, obj: L.CK_OBJECT_HANDLE) -> x509.Certificate:
    """An X.509 certificate object as an `x509.Certificate`."""
    return x509.load_der_x509_certificate(read_attributes(lib, session, obj, [L.CKA_VALUE]).get_bytes(L.CKA_VALUE))


# --- onto the token -----------------------------------------------------------------------

def _common(label: str | None, ident: bytes | None) -> dict[int, Any]:
    attrs: dict[int, Any] = {L.CKA_TOKEN: True}
    if label is not None:
        attrs[L.CKA_LABEL] = label
    if ident is not None:
        attrs[L.CKA_ID] = bytes(ident)
    return attrs


def _finish(attrs: dict[int, Any], extra: Mapping[int, TemplateValue] | None) -> dict[int, Any]:
    attrs.update(extra or {})
    return attrs


def _big(value: int, size: int | None = None) -> bytes:
    return value.to_bytes(size or max(1, (value.bit_length() + 7) // 8), "big")


def private_key_template(key: PrivateKey, label: str | None = None, id: bytes | None = None,
                         extra: Mapping[int, TemplateValue] | None = None) -> dict[int, Any]:
    """{CKA_...: value} for a private key object: token, private, sensitive;
    RSA keys sign and decrypt, EC keys sign and derive, Ed25519 and Ed448
    keys sign, X25519 and X448 keys derive. `extra` adds or overrides
    attributes."""
    attrs = _common(label, id)
    attrs.update({L.CKA_CLASS: L.CKO_PRIVATE_KEY, L.CKA_PRIVATE: True, L.CKA_SENSITIVE: True})
    name = _raw_curve(key, private=True)
    if name is not None:
        edwards = name in _EDWARDS
        raw = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                serialization.NoEncryption())
        attrs.update({L.CKA_KEY_TYPE: L.CKK_EC_EDWARDS if edwards else L.CKK_EC_MONTGOMERY,
                      L.CKA_SIGN if edwards else L.CKA_DERIVE: True, L.CKA_EC_PARAMS: curves.ec_params(name),
                      L.CKA_VALUE: raw})
        return _finish(attrs, extra)
    attrs[L.CKA_SIGN] = True
    if isinstance(key, rsa.RSAPrivateKey):
        n = key.private_numbers()
        attrs.update({L.CKA_KEY_TYPE: L.CKK_RSA, L.CKA_DECRYPT: True,
                      L.CKA_MODULUS: _big(n.public_numbers.n), L.CKA_PUBLIC_EXPONENT: _big(n.public_numbers.e),
                      L.CKA_PRIVATE_EXPONENT: _big(n.d), L.CKA_PRIME_1: _big(n.p), L.CKA_PRIME_2: _big(n.q),
                      L.CKA_EXPONENT_1: _big(n.dmp1), L.CKA_EXPONENT_2: _big(n.dmq1),
                      L.CKA_COEFFICIENT: _big(n.iqmp)})
    elif isinstance(key, ec.EllipticCurvePrivateKey):
        attrs.update({L.CKA_KEY_TYPE: L.CKK_EC, L.CKA_DERIVE: True, L.CKA_EC_PARAMS: ec_params(key.curve),
                      L.CKA_VALUE: _big(key.private_numbers().private_value, _field_bytes(key.curve))})
    else:
        raise TypeError("only RSA, EC, Edwards and Montgomery private keys are imported, not %s"
                        % type(key).__name__)
    return _finish(attrs, extra)


def public_key_template(key: PublicKey, label: str | None = None, id: bytes | None = None,
                        extra: Mapping[int, TemplateValue] | None = None) -> dict[int, Any]:
    """{CKA_...: value} for a public key object: RSA keys verify and
    encrypt, EC, Ed25519 and Ed448 keys verify; X25519 and X448 keys have
    no use of their own (a derivation takes the peer's public key as its
    parameter)."""
    attrs = _common(label, id)
    attrs.update({L.CKA_CLASS: L.CKO_PUBLIC_KEY, L.CKA_PRIVATE: False})
    name = _raw_curve(key, private=False)
    if name is not None:
        edwards = name in _EDWARDS
        raw = key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        attrs.update({L.CKA_KEY_TYPE: L.CKK_EC_EDWARDS if edwards else L.CKK_EC_MONTGOMERY,
                      L.CKA_EC_PARAMS: curves.ec_params(name), L.CKA_EC_POINT: _der(0x04, raw)})
        if edwards:
            attrs[L.CKA_VERIFY] = True
        return _finish(attrs, extra)
    attrs[L.CKA_VERIFY] = True
    if isinstance(key, rsa.RSAPublicKey):
        n = key.public_numbers()
        attrs.update({L.CKA_KEY_TYPE: L.CKK_RSA, L.CKA_ENCRYPT: True, L.CKA_MODULUS: _big(n.n),
                      L.CKA_PUBLIC_EXPONENT: _big(n.e)})
    elif isinstance(key, ec.EllipticCurvePublicKey):
        point = key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        attrs.update({L.CKA_KEY_TYPE: L.CKK_EC, L.CKA_EC_PARAMS: ec_params(key.curve),
                      L.CKA_EC_POINT: _der(0x04, point)})
    else:
        raise TypeError("only RSA, EC, Edwards and Montgomery public keys are imported, not %s"
                        % type(key).__name__)
    return _finish(attrs, extra)


def certificate_template(cert: x509.Certificate, label: str | None = None, id: bytes | None = None,
                         extra: Mapping[int, TemplateValue] | None = None) -> dict[int, Any]:
    """{CKA_...: value} for an X.509 certificate object: its DER, subject,
    issuer and serial number."""
    attrs = _common(label, id)
    attrs.update({L.CKA_CLASS: L.CKO_CERTIFICATE, L.CKA_CERTIFICATE_TYPE: L.CKC_X_509, L.CKA_PRIVATE: False,
                  L.CKA_VALUE: cert.public_bytes(serialization.Encoding.DER),
                  L.CKA_SUBJECT: cert.subject.public_bytes(), L.CKA_ISSUER: cert.issuer.public_bytes(),
                  L.CKA_SERIAL_NUMBER: _integer_der(cert.serial_number)})
    return _finish(attrs, extra)


def _create(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, attrs: Mapping[int, Any]) -> L.CK_OBJECT_HANDLE:
    handle = L.CK_OBJECT_HANDLE()
    check("C_CreateObject", lib.C_CreateObject(session, template(attrs), handle))
    return handle


def import_private_key(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, key: PrivateKey, label: str | None = None,
                       id: bytes | None = None, extra: Mapping[int, TemplateValue] | None = None
                       ) -> L.CK_OBJECT_HANDLE:
    """Creates the private key on the token (a read-write session, logged
    in); its handle."""
    return _create(lib, session, private_key_template(key, label, id, extra))


def import_public_key(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, key: PublicKey, label: str | None = None,
                      id: bytes | None = None, extra: Mapping[int, TemplateValue] | None = None
                      ) -> L.CK_OBJECT_HANDLE:
    return _create(lib, session, public_key_template(key, label, id, extra))


def import_certificate(lib: L.CPKCS11Lib, session: L.CK_SESSION_HANDLE, cert: x509.Certificate,
                       label: str | None = None, id: bytes | None = None,
                       extra: Mapping[int, TemplateValue] | None = None) -> L.CK_OBJECT_HANDLE:
    return _create(lib, session, certificate_template(cert, label, id, extra))
