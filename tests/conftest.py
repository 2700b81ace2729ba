"""Shared fixtures: the module under test, the fake provider, a throwaway
SoftHSM2 token and a throwaway token of opencryptoki's software token library
(`real_provider` runs a test on both).

The module is imported from the installed package, or from a build tree named
by PKCS11_LOWLEVEL_PATH. The test-only providers are found in the directory
named by PKCS11_TEST_PROVIDERS (the CMake build's tests/providers).
What tests share besides fixtures is in the package tests/support."""
import contextlib
import ctypes
import fcntl
import grp
import os
import pathlib
import secrets
import shutil
import signal
import string
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from support.processes import BUILD, provider_library, without_sanitizer  # noqa: E402
from support import leaks  # noqa: E402

leaks.import_cryptography()

if BUILD:
    sys.path.insert(0, BUILD)

# The proxy module registers every class; without it SWIG knows no destructor.
from pkcs11_lowlevel import LowLevel, _LowLevel, providers  # noqa: E402


from pkcs11_lowlevel.inspector import find_softhsm as inspector_find_softhsm  # noqa: E402
SO_PIN = "12345678"
USER_PIN = "1234"
TOKEN_LABEL = "lowlevel-test"



@pytest.fixture
def ll():
    return _LowLevel


@pytest.fixture
def lib():
    """A new library object, unloaded when the test ends."""
    obj = _LowLevel.new_CPKCS11Lib()
    yield obj
    _LowLevel.CPKCS11Lib_Unload(obj)


@pytest.fixture
def fake_path():
    return provider_library("fake_provider")


@pytest.fixture
def fake(fake_path):
    """The fake provider, reset, steered in-process through ctypes."""
    from fake import FakeProvider

    provider = FakeProvider(fake_path)
    provider.reset()
    yield provider
    provider.reset()


@pytest.fixture
def slow():
    """The slow test provider, reset, steered in-process through ctypes."""
    from slow import Slow

    provider = Slow()
    provider.reset()
    yield provider
    provider.reset()


@pytest.fixture
def fake_lib(ll, lib, fake):
    """`lib` with the fake provider loaded; the provider's log starts empty."""
    assert ll.CPKCS11Lib_Load(lib, fake.path) == 0
    fake.reset()
    return lib


@pytest.fixture(params=["CPKCS11Lib", "ConcurrentCPKCS11Lib"])
def fake_session(request, fake):
    """A library object of each class with the fake provider loaded and a
    session open, the provider reset and initialised again."""
    from pkcs11_lowlevel import LowLevel as L

    lib = getattr(L, request.param)()
    assert lib.Load(fake.path) == L.CKR_OK
    session = L.CK_SESSION_HANDLE()
    assert lib.C_OpenSession(0, L.CKF_SERIAL_SESSION, session) == L.CKR_OK
    fake.reset()
    assert lib.C_Initialize() in (L.CKR_OK, L.CKR_CRYPTOKI_ALREADY_INITIALIZED)
    yield lib, session
    lib.Unload()


def find_softhsm():
    """SoftHSM2's library: SOFTHSM2_LIB when it names one, else where the
    package's inspector finds it."""
    named = os.environ.get("SOFTHSM2_LIB")
    return named if named and os.path.exists(named) else inspector_find_softhsm()


class SoftHSM:
    name = "SoftHSM2"
    env: dict = {}     # SOFTHSM2_CONF is set in this process's environment
    prelude = ""
    lacks: dict = {}

    def __init__(self, path, tokendir, conf):
        self.path = path
        self.tokendir = tokendir
        self.conf = conf
        self.so_pin = SO_PIN
        self.user_pin = USER_PIN
        self.label = TOKEN_LABEL

    def show_slots(self):
        """softhsm2-util's own report of the slots, read without the module:
        {slot id: {"Slot info": {...}, "Token info": {...}}}, each value as the
        tool prints it (fixed fields with their blank padding)."""
        out = subprocess.run([shutil.which("softhsm2-util"), "--show-slots"],
                             check=True, capture_output=True, text=True).stdout
        slots, section = {}, None
        for line in out.splitlines():
            if line.startswith("Slot "):
                section = None
                slot = slots.setdefault(int(line.split()[1]), {})
            elif line.startswith("    ") and not line.startswith("     ") and line.endswith(":"):
                section = slot.setdefault(line.strip()[:-1], {})
            elif section is not None and ":" in line:
                # Values start in column 26, after the key and its alignment.
                section[line[:26].strip().rstrip(":")] = line[26:]
        return slots

    def token_slot(self):
        """The slot id of the token initialised with `label`."""
        for slot, info in self.show_slots().items():
            if info.get("Token info", {}).get("Label", "").rstrip() == self.label:
                return slot
        raise LookupError("no SoftHSM2 token labelled %r" % self.label)


@pytest.fixture(scope="session")
def softhsm(tmp_path_factory):
    """SoftHSM2 with a throwaway token directory and one initialised token."""
    path = find_softhsm()
    if not path:
        pytest.fail("SoftHSM2 is not installed (Debian package softhsm2)")
    base = tmp_path_factory.mktemp("softhsm")
    tokendir = base / "tokens"
    tokendir.mkdir()
    conf = base / "softhsm2.conf"
    conf.write_text("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % tokendir)
    os.environ["SOFTHSM2_CONF"] = str(conf)
    util = shutil.which("softhsm2-util")
    subprocess.run(
        [util, "--init-token", "--free", "--label", TOKEN_LABEL, "--so-pin", SO_PIN, "--pin", USER_PIN],
        check=True, capture_output=True)
    return SoftHSM(path, tokendir, conf)


@pytest.fixture
def softhsm_lib(ll, lib, softhsm):
    """`lib` with SoftHSM2 loaded (the throwaway token store of `softhsm`)."""
    assert ll.CPKCS11Lib_Load(lib, softhsm.path) == 0
    return lib


@pytest.fixture
def softhsm_slot(softhsm):
    """The slot of the throwaway token."""
    return softhsm.token_slot()


@pytest.fixture
def token(ll, softhsm_lib, softhsm):
    """A logged-in read-write session on the throwaway token."""
    from support.token import Token

    t = Token(ll, softhsm_lib, softhsm)
    yield t
    t.close()


# opencryptoki's software token. Its slot daemon, configuration and token
# store live at fixed places: scripts/setup.sh gives the tests a slot of their
# own (OPENCRYPTOKI_TOKNAME, with its store under /var/lib/opencryptoki),
# which the fixture empties before and after every test session.
OPENCRYPTOKI_PATHS = (
    "/usr/lib/x86_64-linux-gnu/pkcs11/libopencryptoki.so",
    "/usr/lib/aarch64-linux-gnu/pkcs11/libopencryptoki.so",
    "/usr/lib/s390x-linux-gnu/pkcs11/libopencryptoki.so",
    "/usr/lib/powerpc64le-linux-gnu/pkcs11/libopencryptoki.so",
)
OPENCRYPTOKI_SLOTD = "/usr/sbin/pkcsslotd"
# Where pkcsslotd puts its socket and, beside it, its pid file (3.8: /var/run;
# later releases: /run/opencryptoki).
OPENCRYPTOKI_SOCKETS = providers.OPENCRYPTOKI_SOCKETS
OPENCRYPTOKI_TOKNAME = "lowlevel-test"
OPENCRYPTOKI_SLOT_DESCRIPTION = "pkcs11-lowlevel test token"
OPENCRYPTOKI_STORE = pathlib.Path("/var/lib/opencryptoki") / OPENCRYPTOKI_TOKNAME
# The token library caches the store in shared memory named after its path.
OPENCRYPTOKI_SHM = pathlib.Path("/dev/shm") / ("var.lib.opencryptoki." + OPENCRYPTOKI_TOKNAME)
OPENCRYPTOKI_LOCK = pathlib.Path("/var/lock/opencryptoki") / "pkcs11-lowlevel-tests.lock"
OPENCRYPTOKI_SETUP_HINT = "run scripts/setup.sh as root, then (re)start pkcsslotd"


def find_opencryptoki():
    for path in (os.environ.get("OPENCRYPTOKI_LIB"),) + OPENCRYPTOKI_PATHS:
        if path and os.path.exists(path):
            return path
    return None


def generated_pin():
    # The software token takes PINs of 4 to 8 characters.
    return "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(8))


def _running_pids(command):
    """Process ids of live (not zombie) processes named `command`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = pathlib.Path("/proc", entry, "stat").read_text()
        except OSError:
            continue
        # "pid (comm) state ...": comm may hold blanks and parentheses.
        comm, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:]
        if comm == command and not rest.startswith("Z"):
            pids.append(int(entry))
    return pids


def _wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@contextlib.contextmanager
def _slot_daemon():
    """pkcsslotd running for the duration: the one already there, or one
    started here (root only) and stopped afterwards. One already there is
    one whose pid file and socket are here: a pkcsslotd of another mount
    namespace (a chroot's) or one that died serves nothing here."""
    def started():
        # The daemon writes its pid file after creating it, and its socket last.
        for socket in OPENCRYPTOKI_SOCKETS:
            with contextlib.suppress(OSError):
                pid = pathlib.Path(socket.removesuffix(".socket") + ".pid").read_text().strip()
                if pid.isdigit() and os.path.exists(socket):
                    return int(pid)
        return False
    if started() in _running_pids("pkcsslotd"):
        yield
        return
    if os.geteuid() != 0 or not os.path.exists(OPENCRYPTOKI_SLOTD):
        pytest.skip("opencryptoki's slot daemon pkcsslotd is not running and only root can start it")
    # The daemon is not ours and outlives nothing of the test run.
    subprocess.run([OPENCRYPTOKI_SLOTD], check=True, env=without_sanitizer(), capture_output=True, timeout=30)
    if not _wait_for(started):
        pytest.fail("pkcsslotd was started but made no pid file and socket (%s)" % " or ".join(OPENCRYPTOKI_SOCKETS))
    pid = started()
    try:
        yield
    finally:
        if pid in _running_pids("pkcsslotd"):
            os.kill(pid, signal.SIGTERM)
            _wait_for(lambda: pid not in _running_pids("pkcsslotd"))


def _empty_token_store():
    """Leaves the test slot's store as a new token finds it: an empty object
    directory, no token data, no cached copy."""
    try:
        if OPENCRYPTOKI_STORE.exists():
            for entry in OPENCRYPTOKI_STORE.iterdir():
                if entry.is_dir() and not entry.is_symlink():
                    shutil.rmtree(entry)
                else:
                    entry.unlink()
        else:
            OPENCRYPTOKI_STORE.mkdir(mode=0o770)
        objects = OPENCRYPTOKI_STORE / "TOK_OBJ"
        objects.mkdir(mode=0o770)
        if os.geteuid() == 0:
            gid = grp.getgrnam("pkcs11").gr_gid
            for path in (OPENCRYPTOKI_STORE, objects):
                os.chown(path, 0, gid)
                os.chmod(path, 0o770)
        OPENCRYPTOKI_SHM.unlink(missing_ok=True)
    except (OSError, KeyError) as e:
        pytest.skip("cannot reset the opencryptoki test token store %s (%s); %s"
                    % (OPENCRYPTOKI_STORE, e, OPENCRYPTOKI_SETUP_HINT))


class OpenCryptoki:
    """The throwaway token in the tests' own opencryptoki slot, initialised
    through the module with PINs generated for this run."""
    name = "opencryptoki"
    env: dict = {}
    prelude = ""
    lacks: dict = {}

    def __init__(self, path):
        self.path = path
        self.label = TOKEN_LABEL
        self.so_pin = generated_pin()
        self.user_pin = generated_pin()
        self.slot = None

    def _find_slot(self, lib):
        slots = LowLevel.ckulonglist()
        assert lib.C_GetSlotList(False, slots) == LowLevel.CKR_OK
        for slot in slots:
            info = LowLevel.CK_SLOT_INFO()
            if (lib.C_GetSlotInfo(slot, info) == LowLevel.CKR_OK
                    and info.GetSlotDescription().rstrip(" \0") == OPENCRYPTOKI_SLOT_DESCRIPTION):
                return slot
        pytest.skip("opencryptoki has no slot '%s' (tokname %s); %s"
                    % (OPENCRYPTOKI_SLOT_DESCRIPTION, OPENCRYPTOKI_TOKNAME, OPENCRYPTOKI_SETUP_HINT))

    def initialise(self):
        lib = LowLevel.CPKCS11Lib()
        rv = lib.Load(self.path)
        if rv != LowLevel.CKR_OK:
            pytest.skip("opencryptoki does not load (Load returned %d; is this user in the group pkcs11?)" % rv)
        try:
            self.slot = self._find_slot(lib)
        finally:
            lib.Unload()
        # The first-use program of docs/providers/opencryptoki.md does it, in
        # a fresh interpreter: C_InitToken with the factory SO PIN, C_SetPIN,
        # C_InitPIN. So the documented way runs on a new token every session.
        from support.docs import provider_sample
        from support.processes import run_python
        out = run_python(provider_sample("opencryptoki.md", "C_InitToken"), env={
            "PKCS11_PROVIDER": self.path, "PKCS11_SLOT": str(self.slot), "PKCS11_SO_PIN": self.so_pin,
            "PKCS11_PIN": self.user_pin, "PKCS11_TOKEN": self.label})
        assert out.returncode == 0 and "initialised, user PIN set: True" in out.stdout, (
            "initialising the opencryptoki test token:\n" + out.stdout + out.stderr)

    def token_slot(self):
        return self.slot


@pytest.fixture(scope="session")
def opencryptoki():
    """opencryptoki's software token in the tests' own slot, emptied and
    initialised for this session; skipped where that cannot be done here."""
    path = find_opencryptoki()
    if not path:
        pytest.skip("opencryptoki is not installed (Debian package opencryptoki)")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # Debian 12's opencryptoki (3.8) loses memory of its own in C_Login,
        # C_SetPIN and every RSA operation, and once it is unloaded
        # LeakSanitizer's stacks no longer name it, so no suppression can
        # single it out. The module's side of these calls is the same on
        # SoftHSM2, which the sanitizer pass covers.
        pytest.skip("opencryptoki leaks memory of its own: tested in the pass without sanitizers")
    # Its TPM token library (configured by default, loaded by every
    # C_Initialize) uses GCC's transactional memory runtime, which does not
    # survive being unloaded and loaded again: with nothing else holding
    # libitm (any process that has loaded OpenSSL), the second Load of
    # opencryptoki in a process crashes inside it. Tests load it many times.
    with contextlib.suppress(OSError):
        ctypes.CDLL("libitm.so.1")
    try:
        lock = open(OPENCRYPTOKI_LOCK, "a")
    except OSError as e:
        pytest.skip("no access to opencryptoki's lock directory (%s); is this user in the group pkcs11?" % e)
    with lock:
        # Another test run on this machine uses the same slot: wait for it.
        if not _wait_for(lambda: _try_lock(lock), seconds=600):
            pytest.skip("another test run has held the opencryptoki test token for ten minutes")
        with _slot_daemon():
            _empty_token_store()
            try:
                token = OpenCryptoki(path)
                token.initialise()
                yield token
            finally:
                _empty_token_store()


def _try_lock(f):
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


@pytest.fixture(scope="session")
def tpm(tmp_path_factory):
    """A TPM for this session: swtpm, tpm2-abrmd on a private bus and
    tpm2-pkcs11 with its own store, a token initialised through the module.

    The resource manager swaps the TPM's few object slots: straight on the
    simulator, tpm2-pkcs11 runs out of them at the second key pair of a
    session (CKR_GENERAL_ERROR, "out of memory for object contexts").

    Out of the sanitizer pass: tpm2-pkcs11 1.9 loses memory of its own
    (OpenSSL ASN.1 strings it decodes in C_VerifyInit, and more), and once
    it is unloaded LeakSanitizer's stacks show it only as "<unknown
    module>", so no suppression can single it out. The module's side of
    these calls is the same on SoftHSM2, which the sanitizer pass covers."""
    from support.families import TPM

    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("tpm2-pkcs11 leaks memory of its own: tested in the pass without sanitizers")
    token = TPM(tmp_path_factory.mktemp("tpm"))
    try:
        token.start()
        token.initialise()
        yield token
    finally:
        token.stop()


@pytest.fixture(scope="session")
def p11_kit_config(softhsm, tmp_path_factory):
    """A private p11-kit configuration for this process (see
    support.families): SoftHSM2's throwaway store and a new NSS database."""
    from support.families import P11KitConfig

    return P11KitConfig(tmp_path_factory.mktemp("p11-kit"), softhsm.path)


@pytest.fixture(scope="session")
def p11_kit_softhsm(p11_kit_config, softhsm):
    """The SoftHSM2 throwaway token through p11-kit-proxy.so.

    Out of the sanitizer pass, for time: the proxy passes every call through,
    so the module meets SoftHSM2's answers there as it does directly (which
    the pass covers), at two minutes more under the sanitizers' slow
    unwinder. NSS's soft token through the same proxy stays in."""
    from support.families import P11KitToken

    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("SoftHSM2 through p11-kit-proxy answers as SoftHSM2 does directly: tested in the pass without "
                    "sanitizers")

    return P11KitToken("SoftHSM2 through p11-kit-proxy", p11_kit_config, softhsm.label, softhsm.so_pin,
                       softhsm.user_pin).find()


@pytest.fixture(scope="session")
def p11_kit_nss(p11_kit_config):
    """NSS's soft token (a new database, its user PIN set here) through
    p11-kit-proxy.so, which passes its database directory in C_Initialize."""
    from support.families import NSS_LACKS, NSS_TOKEN_LABEL, P11KitToken, generated_pin, nss_first_use

    user_pin = generated_pin()
    return P11KitToken("NSS soft token through p11-kit-proxy", p11_kit_config, NSS_TOKEN_LABEL, "",
                       user_pin, NSS_LACKS).find(nss_first_use("", user_pin))


@pytest.fixture(scope="session")
def p11_kit_client(softhsm, tmp_path_factory):
    """A SoftHSM2 token of its own behind `p11-kit server` on a private unix
    socket, reached through p11-kit-client.so (support.families); the server
    is stopped when the session ends."""
    from support.families import P11KitClient

    token = P11KitClient(tmp_path_factory.mktemp("p11-kit-client"), softhsm.path)
    try:
        token.start()
        yield token.find()
    finally:
        token.stop()


@pytest.fixture(scope="session")
def p11_kit_client_concurrent(p11_kit_client):
    """The same token, loaded with ConcurrentCPKCS11Lib by the tests that
    take the family's `library_class`."""
    from support.families import ConcurrentView

    return ConcurrentView(p11_kit_client)


# The families a real provider test runs on. opencryptoki's token is
# machine-wide: its tests run in one xdist group, so that parallel workers
# do not take turns on it. The TPM's daemons are each worker's own, but one
# group starts them once instead of once per worker.
REAL_PROVIDERS = [
    pytest.param("softhsm", id="softhsm"),
    pytest.param("opencryptoki", id="opencryptoki", marks=pytest.mark.xdist_group("opencryptoki")),
    pytest.param("tpm", id="tpm", marks=pytest.mark.xdist_group("tpm")),
    pytest.param("p11_kit_softhsm", id="p11-kit-softhsm"),
    pytest.param("p11_kit_nss", id="p11-kit-nss"),
    pytest.param("p11_kit_client", id="p11-kit-client"),
    pytest.param("p11_kit_client_concurrent", id="p11-kit-client-concurrent"),
]


@pytest.fixture(params=REAL_PROVIDERS)
def real_provider(request):
    """Each real provider family in turn (SoftHSM2, opencryptoki's software
    token, a TPM through tpm2-pkcs11, SoftHSM2 and NSS's soft token through
    p11-kit-proxy.so, a SoftHSM2 token behind p11-kit server through
    p11-kit-client.so, from the plain and the concurrent class): an object
    with `name`, `path`, `label`, `user_pin`, `token_slot()`, `lacks` (what
    its token does not do: {key: what the user sees}, see support.families),
    for a fresh interpreter `env` (variables to add) and `prelude` (code to
    run first), and where the family is loaded with another class than
    CPKCS11Lib, `library_class`."""
    return request.getfixturevalue(request.param)


# Tests that share a machine-wide resource run in one worker of a parallel
# run (pytest-xdist's --dist loadgroup): opencryptoki has one test token,
# one store and one slot daemon for the whole machine.
MACHINE_WIDE = ("opencryptoki",)


def pytest_collection_modifyitems(config, items):
    for item in items:
        params = getattr(getattr(item, "callspec", None), "params", {})
        for resource in MACHINE_WIDE:
            if resource in item.fixturenames or params.get("real_provider") == resource:
                item.add_marker(pytest.mark.xdist_group(resource))
