"""Named elliptic curves and their CKA_EC_PARAMS: the DER of the curve's
object identifier, as PKCS#11 keys carry it. Needs nothing beyond the
standard library; `pkcs11_lowlevel.interop` pairs each curve with its
`cryptography` class."""
from __future__ import annotations

__all__ = ["CURVES", "oid_der", "ec_params", "curve_name", "curve_bits"]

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

# The key size of a curve's keys, in bits, by the curve's first name.
BITS = {"secp256r1": 256, "secp384r1": 384, "secp521r1": 521, "secp224r1": 224, "secp192r1": 192,
        "secp256k1": 256}

# Edwards and Montgomery curves (RFC 8410): their OIDs, and their sizes by
# the names CKA_EC_PARAMS may also hold as a PrintableString.
OTHER_OIDS = {"1.3.101.112": 255, "1.3.101.113": 448, "1.3.101.110": 255, "1.3.101.111": 448}
OTHER_NAMES = {"edwards25519": 255, "edwards448": 448, "curve25519": 255, "curve448": 448}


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


def ec_params(name: str) -> bytes:
    """CKA_EC_PARAMS of the curve called `name` (any of its names, any case)."""
    for names, oid in CURVES:
        if name.lower() in names:
            return oid_der(oid)
    raise ValueError("unknown curve %r (known: %s)" % (name, ", ".join(names[0] for names, _ in CURVES)))


def curve_name(params: bytes) -> str | None:
    """The first name of the curve whose CKA_EC_PARAMS these are, or None."""
    for names, oid in CURVES:
        if bytes(params) == oid_der(oid):
            return names[0]
    return None


def curve_bits(params: bytes) -> int | None:
    """The key size, in bits, of the curve CKA_EC_PARAMS names (its OID, or
    an Edwards or Montgomery curve's name as a PrintableString), or None."""
    params = bytes(params)
    name = curve_name(params)
    if name is not None:
        return BITS.get(name)
    for oid, bits in OTHER_OIDS.items():
        if params == oid_der(oid):
            return bits
    if params[:1] == b"\x13":
        return OTHER_NAMES.get(params[2:].decode("ascii", "replace"))
    return None
