"""Named elliptic curves and their CKA_EC_PARAMS: the DER of the curve's
object identifier, as PKCS#11 keys carry it. Needs nothing beyond the
standard library; `pkcs11_lowlevel.interop` pairs each curve with its
`cryptography` class.

The Weierstrass curves of CKK_EC keys are in CURVES; the Edwards curves
of CKK_EC_EDWARDS keys (Ed25519, Ed448) and the Montgomery curves of
CKK_EC_MONTGOMERY keys (X25519, X448) in EDWARDS and MONTGOMERY, by their
RFC 8410 OIDs. A key of those may also name its curve in CKA_EC_PARAMS by
a PrintableString ("edwards25519", "curve448", ...): `curve_name` and
`curve_bits` read both forms, `ec_params` writes the OID."""
from __future__ import annotations

__all__ = ["CURVES", "EDWARDS", "MONTGOMERY", "oid_der", "ec_params", "curve_name", "curve_bits", "edwards_curve"]

# (the names a curve goes by, lower case; its OID)
CURVES = (
    (("secp256r1", "prime256v1", "p-256", "p256", "nistp256"), "1.2.840.10045.3.1.7"),
    (("secp384r1", "p-384", "p384", "nistp384"), "1.3.132.0.34"),
    (("secp521r1", "p-521", "p521", "nistp521"), "1.3.132.0.35"),
    (("secp224r1", "p-224", "p224", "nistp224"), "1.3.132.0.33"),
    (("secp192r1", "prime192v1", "p-192", "p192", "nistp192"), "1.2.840.10045.3.1.1"),
    (("secp256k1",), "1.3.132.0.10"),
    (("brainpoolp256r1",), "1.3.36.3.3.2.8.1.1.7"),
    (("brainpoolp384r1",), "1.3.36.3.3.2.8.1.1.11"),
    (("brainpoolp512r1",), "1.3.36.3.3.2.8.1.1.13"),
)

# (the names, lower case: the RFC 8410 name first, then the one a
# PrintableString CKA_EC_PARAMS holds; the OID; the key size in bits; the
# raw public key's length in bytes, which is the raw private key's too)
EDWARDS = (
    (("ed25519", "edwards25519"), "1.3.101.112", 255, 32),
    (("ed448", "edwards448"), "1.3.101.113", 448, 57),
)
MONTGOMERY = (
    (("x25519", "curve25519"), "1.3.101.110", 255, 32),
    (("x448", "curve448"), "1.3.101.111", 448, 56),
)

# The key size of a curve's keys, in bits, by the curve's first name.
BITS = {"secp256r1": 256, "secp384r1": 384, "secp521r1": 521, "secp224r1": 224, "secp192r1": 192,
        "secp256k1": 256}


def oid_der(dotted: str) -> bytes:
    """The DER of an OBJECT IDENTIFIER given in dotted form."""
    arcs = [int(a) for a in dotted.split(".")]
    body = bytearray()
    for arc in [arcs[0] * 40 + arcs[1], *arcs[2:]]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body.extend(reversed(chunk))
    return bytes((0x06, len(body))) + bytes(body)


def _all() -> list[tuple[tuple[str, ...], str]]:
    return [*CURVES, *((names, oid) for names, oid, _, _ in EDWARDS + MONTGOMERY)]


def ec_params(name: str) -> bytes:
    """CKA_EC_PARAMS of the curve called `name` (any of its names, any case):
    the DER of its OID, for the Edwards and Montgomery curves too."""
    for names, oid in _all():
        if name.lower() in names:
            return oid_der(oid)
    raise ValueError("unknown curve %r (known: %s)" % (name, ", ".join(names[0] for names, _ in _all())))


def _printable_name(params: bytes) -> str | None:
    """The name a DER PrintableString holds, lower case, or None."""
    if len(params) < 2 or params[0] != 0x13 or params[1] != len(params) - 2:
        return None
    return params[2:].decode("ascii", "replace").lower()


def curve_name(params: bytes) -> str | None:
    """The first name of the curve whose CKA_EC_PARAMS these are ("secp256r1",
    "ed25519", "x448", ...), or None. An Edwards or Montgomery curve is
    known by its OID or by its name as a PrintableString."""
    params = bytes(params)
    printable = _printable_name(params)
    for names, oid in _all():
        if params == oid_der(oid) or printable in names:
            return names[0]
    return None


def edwards_curve(params: bytes) -> tuple[str, int, int, bool] | None:
    """For CKA_EC_PARAMS that name an Edwards or a Montgomery curve (either
    form): (its first name, its key size in bits, the raw public key's
    length in bytes, True for Edwards); None for any other."""
    name = curve_name(params)
    for table, edwards in ((EDWARDS, True), (MONTGOMERY, False)):
        for names, _, bits, size in table:
            if names[0] == name:
                return name, bits, size, edwards
    return None


def curve_bits(params: bytes) -> int | None:
    """The key size, in bits, of the curve CKA_EC_PARAMS names (its OID, or
    an Edwards or Montgomery curve's name as a PrintableString), or None."""
    other = edwards_curve(params)
    if other is not None:
        return other[1]
    name = curve_name(params)
    return BITS.get(name) if name is not None else None
