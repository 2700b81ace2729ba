"""A PKCS#11 provider's 3.0 and 3.2 interfaces through ctypes, without the
module under test: the records, the function lists by version, and the
calls. For the fake provider's own tests and for the reference results
(NSS's soft token) that the module's results are compared with.

Functions are called by their PKCS#11 names on a `FunctionList`
(`fl.C_EncryptMessage(session, byref(params), sizeof(params), ...)`):
scalars are passed as CK_ULONG, everything else as a pointer (`byref`, a
ctypes array, bytes or None). Only the entries the list's version has are
read: a list whose version says 3.0 or later is read as a 3.x list only
when `FunctionList` is told it came from C_GetInterface."""
import ctypes
import sys

CK_ULONG = ctypes.c_ulong
CK_BYTE_P = ctypes.POINTER(ctypes.c_ubyte)

CKR_OK = 0x0
CKR_ARGUMENTS_BAD = 0x7
CKR_FUNCTION_NOT_SUPPORTED = 0x54
CKR_BUFFER_TOO_SMALL = 0x150
CKF_OS_LOCKING_OK = 0x2
CKF_SERIAL_SESSION = 0x4
CKF_RW_SESSION = 0x2
CKF_INTERFACE_FORK_SAFE = 0x1
CKF_END_OF_MESSAGE = 0x1
CKG_NO_GENERATE = 0x0
CKG_GENERATE = 0x1
CKG_GENERATE_COUNTER = 0x2
CKG_GENERATE_RANDOM = 0x3
CKM_AES_KEY_GEN = 0x1080
CKM_AES_GCM = 0x1087
CKM_AES_CCM = 0x1088
CKM_CHACHA20_POLY1305 = 0x4021
CKA_CLASS = 0x0
CKA_KEY_TYPE = 0x100
CKA_VALUE = 0x11
CKA_VALUE_LEN = 0x161
CKA_ENCRYPT = 0x104
CKA_DECRYPT = 0x105
CKO_SECRET_KEY = 0x4
CKK_AES = 0x1F
CKK_CHACHA20 = 0x33
PKCS11_INTERFACE = b"PKCS 11"


class _Record(ctypes.Structure):
    # PKCS#11 structures are packed to 1 byte on Windows, natural elsewhere.
    if sys.platform == "win32":
        _pack_ = 1


class CK_VERSION(_Record):
    _fields_ = [("major", ctypes.c_ubyte), ("minor", ctypes.c_ubyte)]


class CK_INTERFACE(_Record):
    _fields_ = [("pInterfaceName", ctypes.c_char_p), ("pFunctionList", ctypes.c_void_p), ("flags", CK_ULONG)]


class CK_C_INITIALIZE_ARGS(_Record):
    _fields_ = [("CreateMutex", ctypes.c_void_p), ("DestroyMutex", ctypes.c_void_p),
                ("LockMutex", ctypes.c_void_p), ("UnlockMutex", ctypes.c_void_p),
                ("flags", CK_ULONG), ("pReserved", ctypes.c_void_p)]


class CK_MECHANISM(_Record):
    _fields_ = [("mechanism", CK_ULONG), ("pParameter", ctypes.c_void_p), ("ulParameterLen", CK_ULONG)]


class CK_ATTRIBUTE(_Record):
    _fields_ = [("type", CK_ULONG), ("pValue", ctypes.c_void_p), ("ulValueLen", CK_ULONG)]


class CK_GCM_MESSAGE_PARAMS(_Record):
    _fields_ = [("pIv", CK_BYTE_P), ("ulIvLen", CK_ULONG), ("ulIvFixedBits", CK_ULONG),
                ("ivGenerator", CK_ULONG), ("pTag", CK_BYTE_P), ("ulTagBits", CK_ULONG)]


class CK_CCM_MESSAGE_PARAMS(_Record):
    _fields_ = [("ulDataLen", CK_ULONG), ("pNonce", CK_BYTE_P), ("ulNonceLen", CK_ULONG),
                ("ulNonceFixedBits", CK_ULONG), ("nonceGenerator", CK_ULONG), ("pMAC", CK_BYTE_P),
                ("ulMACLen", CK_ULONG)]


class CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS(_Record):
    _fields_ = [("pNonce", CK_BYTE_P), ("ulNonceLen", CK_ULONG), ("pTag", CK_BYTE_P)]


class CK_SIGN_ADDITIONAL_CONTEXT(_Record):
    _fields_ = [("hedgeVariant", CK_ULONG), ("pContext", CK_BYTE_P), ("ulContextLen", CK_ULONG)]


class CK_ASYNC_DATA(_Record):
    _fields_ = [("ulVersion", CK_ULONG), ("pValue", CK_BYTE_P), ("ulValue", CK_ULONG),
                ("hObject", CK_ULONG), ("hAdditionalObject", CK_ULONG)]


# Every entry in list order, with its arguments: "u" a CK_ULONG (or a
# smaller scalar passed as one), "p" a pointer.
_2_40 = """
C_Initialize p|C_Finalize p|C_GetInfo p|C_GetFunctionList p|C_GetSlotList upp|C_GetSlotInfo up|
C_GetTokenInfo up|C_GetMechanismList upp|C_GetMechanismInfo uup|C_InitToken upup|C_InitPIN upu|
C_SetPIN upupu|C_OpenSession uuppp|C_CloseSession u|C_CloseAllSessions u|C_GetSessionInfo up|
C_GetOperationState upp|C_SetOperationState upuuu|C_Login uupu|C_Logout u|C_CreateObject upup|
C_CopyObject uupup|C_DestroyObject uu|C_GetObjectSize uup|C_GetAttributeValue uupu|
C_SetAttributeValue uupu|C_FindObjectsInit upu|C_FindObjects upup|C_FindObjectsFinal u|
C_EncryptInit upu|C_Encrypt upupp|C_EncryptUpdate upupp|C_EncryptFinal upp|C_DecryptInit upu|
C_Decrypt upupp|C_DecryptUpdate upupp|C_DecryptFinal upp|C_DigestInit up|C_Digest upupp|
C_DigestUpdate upu|C_DigestKey uu|C_DigestFinal upp|C_SignInit upu|C_Sign upupp|C_SignUpdate upu|
C_SignFinal upp|C_SignRecoverInit upu|C_SignRecover upupp|C_VerifyInit upu|C_Verify upupu|
C_VerifyUpdate upu|C_VerifyFinal upu|C_VerifyRecoverInit upu|C_VerifyRecover upupp|
C_DigestEncryptUpdate upupp|C_DecryptDigestUpdate upupp|C_SignEncryptUpdate upupp|
C_DecryptVerifyUpdate upupp|C_GenerateKey uppup|C_GenerateKeyPair uppupupp|C_WrapKey upuupp|
C_UnwrapKey upupupup|C_DeriveKey upupup|C_SeedRandom upu|C_GenerateRandom upu|
C_GetFunctionStatus u|C_CancelFunction u|C_WaitForSlotEvent upp"""
_3_0 = """
C_GetInterfaceList pp|C_GetInterface pppu|C_LoginUser uupupu|C_SessionCancel uu|
C_MessageEncryptInit upu|C_EncryptMessage upupupupp|C_EncryptMessageBegin upupu|
C_EncryptMessageNext upupupp u|C_MessageEncryptFinal u|C_MessageDecryptInit upu|
C_DecryptMessage upupupupp|C_DecryptMessageBegin upupu|C_DecryptMessageNext upupuppu|
C_MessageDecryptFinal u|C_MessageSignInit upu|C_SignMessage upupupp|C_SignMessageBegin upu|
C_SignMessageNext upupupp|C_MessageSignFinal u|C_MessageVerifyInit upu|C_VerifyMessage upupupu|
C_VerifyMessageBegin upu|C_VerifyMessageNext upupupu|C_MessageVerifyFinal u"""
_3_2 = """
C_EncapsulateKey upupuppp|C_DecapsulateKey upupupup|C_VerifySignatureInit upupu|
C_VerifySignature upu|C_VerifySignatureUpdate upu|C_VerifySignatureFinal u|
C_GetSessionValidationFlags uup|C_AsyncComplete upp|C_AsyncGetID upp|C_AsyncJoin upupu|
C_WrapKeyAuthenticated upuupupp|C_UnwrapKeyAuthenticated upupupupup"""


def _entries(text):
    out = []
    for item in text.split("|"):
        name, args = item.split(None, 1)
        out.append((name, args.replace(" ", "")))
    return out


ENTRIES_2_40 = _entries(_2_40)
ENTRIES_3_0 = _entries(_3_0)
ENTRIES_3_2 = _entries(_3_2)
assert (len(ENTRIES_2_40), len(ENTRIES_3_0), len(ENTRIES_3_2)) == (68, 24, 12)
NAMES_3_0 = [name for name, _ in ENTRIES_3_0]
NAMES_3_2 = [name for name, _ in ENTRIES_3_2]
_ARG = {"u": CK_ULONG, "p": ctypes.c_void_p}


def entries_of(version, from_interface):
    """The entries a list of this version has: 3.x ones only in a list
    handed out by C_GetInterface."""
    entries = list(ENTRIES_2_40)
    if from_interface and version >= (3, 0):
        entries += ENTRIES_3_0
        if version >= (3, 2):
            entries += ENTRIES_3_2
    return entries


class FunctionList:
    """The function list at `address`; its version decides how many entries
    are read (see entries_of)."""

    def __init__(self, address, from_interface):
        if not address:
            raise ValueError("null function list")
        version = CK_VERSION.from_address(address)
        self.version = (version.major, version.minor)
        entries = entries_of(self.version, from_interface)
        table = (ctypes.c_void_p * len(entries)).from_address(address + ctypes.sizeof(ctypes.c_void_p))
        self.names = [name for name, _ in entries]
        self._functions = {}
        for (name, args), pointer in zip(entries, table):
            prototype = ctypes.CFUNCTYPE(CK_ULONG, *(_ARG[a] for a in args))
            self._functions[name] = prototype(pointer) if pointer else None

    def has(self, name):
        return self._functions.get(name) is not None

    def __getattr__(self, name):
        if not name.startswith("C_"):
            raise AttributeError(name)
        if name not in self._functions:
            raise AttributeError("%s is not an entry of a %d.%d list" % ((name,) + self.version))
        f = self._functions[name]
        if f is None:
            raise AttributeError("%s is a null entry" % name)
        return f


class Interface:
    def __init__(self, record):
        self.name = record.pInterfaceName
        self.flags = record.flags
        self.address = record.pFunctionList
        self.version = None
        if self.address:
            v = CK_VERSION.from_address(self.address)
            self.version = (v.major, v.minor)

    def functions(self):
        return FunctionList(self.address, from_interface=True)

    def __repr__(self):
        return "Interface(%r, %r, 0x%x)" % (self.name, self.version, self.flags)


class Library:
    """A PKCS#11 library opened with ctypes."""

    def __init__(self, path):
        self.dll = ctypes.CDLL(path)

    def exports(self, symbol):
        return hasattr(self.dll, symbol)

    def function_list(self):
        """The 2.x list of C_GetFunctionList: 68 entries whatever its version says."""
        pointer = ctypes.c_void_p()
        rv = self.dll.C_GetFunctionList(ctypes.byref(pointer))
        if rv != CKR_OK:
            raise RuntimeError("C_GetFunctionList: 0x%x" % rv)
        return FunctionList(pointer.value, from_interface=False)

    def get_interface_list(self):
        """(rv, [Interface]) from the exported C_GetInterfaceList."""
        f = self.dll.C_GetInterfaceList
        f.argtypes = [ctypes.c_void_p, ctypes.POINTER(CK_ULONG)]
        f.restype = CK_ULONG
        count = CK_ULONG(0)
        rv = f(None, ctypes.byref(count))
        if rv != CKR_OK:
            return rv, []
        records = (CK_INTERFACE * max(count.value, 1))()
        rv = f(records, ctypes.byref(count))
        return rv, [Interface(r) for r in records[:count.value]] if rv == CKR_OK else []

    def get_interface(self, name=PKCS11_INTERFACE, version=None, flags=0):
        """(rv, Interface or None) from the exported C_GetInterface."""
        f = self.dll.C_GetInterface
        f.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, CK_ULONG]
        f.restype = CK_ULONG
        pointer = ctypes.POINTER(CK_INTERFACE)()
        v = CK_VERSION(*version) if version else None
        rv = f(name, ctypes.byref(v) if v else None, ctypes.byref(pointer), flags)
        return rv, (Interface(pointer.contents) if pointer else None)


def initialize(fl, reserved=None):
    """C_Initialize with CKF_OS_LOCKING_OK and `reserved` (bytes) as pReserved."""
    keep = ctypes.create_string_buffer(reserved) if reserved is not None else None
    args = CK_C_INITIALIZE_ARGS(flags=CKF_OS_LOCKING_OK,
                                pReserved=ctypes.cast(keep, ctypes.c_void_p) if keep else None)
    return fl.C_Initialize(ctypes.byref(args))


def buffer(data):
    """A ctypes byte array holding `data` (bytes) or of `data` (int) zero bytes."""
    if isinstance(data, int):
        return (ctypes.c_ubyte * max(data, 1))()
    return (ctypes.c_ubyte * max(len(data), 1)).from_buffer_copy(data or b"\0")


def gcm_message_params(iv, tag_bits=128, fixed_bits=0, generator=CKG_NO_GENERATE):
    """A CK_GCM_MESSAGE_PARAMS with its IV and tag buffers (kept on the record
    as .iv and .tag, which the provider may write)."""
    iv_buf = buffer(iv)
    tag_buf = buffer((tag_bits + 7) // 8)
    params = CK_GCM_MESSAGE_PARAMS(ctypes.cast(iv_buf, CK_BYTE_P), len(iv) if not isinstance(iv, int) else iv,
                                   fixed_bits, generator, ctypes.cast(tag_buf, CK_BYTE_P), tag_bits)
    params.iv, params.tag = iv_buf, tag_buf
    return params


def chacha20_poly1305_message_params(nonce):
    """A CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS with its nonce and 16-byte
    tag buffers (kept on the record as .nonce and .tag)."""
    nonce_buf, tag_buf = buffer(nonce), buffer(16)
    params = CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS(ctypes.cast(nonce_buf, CK_BYTE_P), len(nonce),
                                                     ctypes.cast(tag_buf, CK_BYTE_P))
    params.nonce, params.tag = nonce_buf, tag_buf
    return params


def encrypt_message(fl, session, params, plaintext, aad=b""):
    """C_EncryptMessage with a length query first: (rv, ciphertext)."""
    pt, ad = buffer(plaintext), buffer(aad)
    size = CK_ULONG(0)
    rv = fl.C_EncryptMessage(session, ctypes.byref(params), ctypes.sizeof(params), ad, len(aad), pt,
                             len(plaintext), None, ctypes.byref(size))
    if rv != CKR_OK:
        return rv, None
    out = buffer(size.value)
    rv = fl.C_EncryptMessage(session, ctypes.byref(params), ctypes.sizeof(params), ad, len(aad), pt,
                             len(plaintext), out, ctypes.byref(size))
    return rv, bytes(out)[:size.value] if rv == CKR_OK else None


def decrypt_message(fl, session, params, ciphertext, aad=b""):
    """C_DecryptMessage into a buffer as long as the ciphertext: (rv, plaintext)."""
    ct, ad = buffer(ciphertext), buffer(aad)
    out = buffer(len(ciphertext))
    size = CK_ULONG(len(ciphertext))
    rv = fl.C_DecryptMessage(session, ctypes.byref(params), ctypes.sizeof(params), ad, len(aad), ct,
                             len(ciphertext), out, ctypes.byref(size))
    return rv, bytes(out)[:size.value] if rv == CKR_OK else None


_OFFERED = """
import json, sys
from support import interfaces as I
library = I.Library(sys.argv[1])
newest, nulls = None, []
if library.exports("C_GetInterface"):
    rv, found = library.get_interface_list()
    assert rv == I.CKR_OK, rv
    pkcs11 = [f for f in found if f.name == I.PKCS11_INTERFACE and f.version >= (3, 0)]
    if pkcs11:
        best = max(pkcs11, key=lambda f: f.version)
        fl = best.functions()
        newest = [best.version, best.flags]
        nulls = [n for n in NAMES_3_0 + NAMES_3_2 if n in fl.names and not fl.has(n)]
print(json.dumps({"newest": newest, "nulls": nulls}))
""".replace("NAMES_3", "I.NAMES_3")


def offered(path):
    """The newest "PKCS 11" 3.x interface the provider at `path` lists, as
    ((major, minor), flags), or None; and the names of its null 3.x
    entries. Read in a child process, before any C_Initialize."""
    import json
    from .processes import run_python

    result = run_python("import sys; sys.argv[1:] = [%r]\n" % path + _OFFERED, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    out = json.loads(result.stdout)
    return (tuple(out["newest"][0]), out["newest"][1]) if out["newest"] else None, out["nulls"]
