"""Finds the X.509 certificates on a token (for example one written with
`pkcs11-tool --write-object cert.der --type cert --label NAME`) and shows
each one's label, subject, issuer, serial number and validity. Provider:
PKCS11_PROVIDER; certificates are public objects, so no login is needed.

    python examples/read_certificate.py [LABEL]
"""
import os
import sys

from cryptography import x509

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.helpers import Template, find_objects, find_token, loaded, read_attributes, session

wanted: Template = {L.CKA_CLASS: L.CKO_CERTIFICATE, L.CKA_CERTIFICATE_TYPE: L.CKC_X_509}
if len(sys.argv) > 1:
    wanted = {**wanted, L.CKA_LABEL: sys.argv[1]}
with loaded(os.environ["PKCS11_PROVIDER"]) as lib, session(lib, find_token(lib)) as s:
    for handle in find_objects(lib, s, wanted):
        attrs = read_attributes(lib, s, handle, [L.CKA_LABEL, L.CKA_VALUE])
        cert = x509.load_der_x509_certificate(attrs.get_bytes(L.CKA_VALUE))
        print("%s: %s" % (attrs.get_str(L.CKA_LABEL), cert.subject.rfc4514_string()))
        print("  issuer:  %s" % cert.issuer.rfc4514_string())
        print("  serial:  %X" % cert.serial_number)
        print("  valid:   %s to %s" % (cert.not_valid_before_utc, cert.not_valid_after_utc))
