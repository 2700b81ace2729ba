"""The provider families besides SoftHSM2 and opencryptoki that the real
provider tests run on, each set up for one test session in a temporary
directory and torn down after it:

- a TPM: the simulator swtpm, tpm2-abrmd as its resource manager on a
  private D-Bus session bus, and tpm2-pkcs11 with a store of its own;
- p11-kit's proxy module with a private configuration that registers
  SoftHSM2 and NSS's soft token (with its database directory passed through
  x-init-reserved);
- p11-kit's client module reaching a SoftHSM2 token that `p11-kit server`
  serves on a private unix socket, as a token on another host is reached.

Nothing machine-wide is used: the daemons listen on ports and a bus of
their own, started and stopped here, so parallel test workers can each have
theirs."""
import contextlib
import ctypes
import os
import pathlib
import secrets
import shutil
import signal
import socket
import subprocess
import time

import pytest

from pkcs11_lowlevel import LowLevel as L
from pkcs11_lowlevel.providers import LIBRARIES

from .processes import without_sanitizer

TPM2_PKCS11 = LIBRARIES["tpm2-pkcs11"]
P11_KIT_PROXY = LIBRARIES["p11-kit-proxy"]
NSS_SOFTOKN = LIBRARIES["nss"]
P11_KIT_CLIENT = LIBRARIES["p11-kit-client"]
NSS_TOKEN_LABEL = "NSS Certificate DB"

# Seconds a daemon may take to answer before the test set-up fails.
START_TIMEOUT = 20


def generated_pin(length=12):
    alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"
    return "".join(secrets.choice(alphabet) for _ in range(length))


def _ok(what, rv):
    assert rv == L.CKR_OK, "%s: 0x%X" % (what, rv & 0xFFFFFFFFFFFFFFFF)


def slot_of_token(lib, label):
    """The slot whose token is labelled `label`, or None."""
    slots = L.ckulonglist()
    _ok("C_GetSlotList", lib.C_GetSlotList(True, slots))
    for slot in slots:
        info = L.CK_TOKEN_INFO()
        if lib.C_GetTokenInfo(slot, info) == L.CKR_OK and info.GetLabel().rstrip(" \0") == label:
            return slot
    return None


def init_user_pin(lib, slot, so_pin, user_pin):
    """Logs in as the security officer on `slot` and sets the user PIN."""
    session = L.CK_SESSION_HANDLE()
    _ok("C_OpenSession", lib.C_OpenSession(slot, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, session))
    try:
        _ok("C_Login (SO)", lib.C_Login(session, L.CKU_SO, so_pin.encode()))
        _ok("C_InitPIN", lib.C_InitPIN(session, user_pin.encode()))
        lib.C_Logout(session)
    finally:
        lib.C_CloseSession(session)


def _die_with_parent():
    """In the child before exec: SIGTERM when the test process dies, so
    that a worker killed mid-run leaves no daemon behind."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class Daemon:
    """A process started here and stopped by `stop` (its own pid only)."""

    def __init__(self, name, args, log, env=None, **kw):
        self.name = name
        self.log = log
        with open(log, "ab") as out:
            self.process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                            env=without_sanitizer(env), preexec_fn=_die_with_parent, **kw)

    def wait_until(self, condition, what):
        deadline = time.monotonic() + START_TIMEOUT
        while not condition():
            if self.process.poll() is not None:
                pytest.fail("%s exited with status %s before %s; its output:\n%s"
                            % (self.name, self.process.returncode, what, self.output()))
            if time.monotonic() > deadline:
                pytest.fail("%s did not get to %s within %d s; its output:\n%s"
                            % (self.name, what, START_TIMEOUT, self.output()))
            time.sleep(0.05)

    def output(self):
        with contextlib.suppress(OSError):
            return pathlib.Path(self.log).read_text(errors="replace")[-2000:]
        return ""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def _two_free_ports():
    """A TCP port on 127.0.0.1 that is free together with the next one (the
    swtpm TCTI takes the command port and uses the next one for control).
    Another process may take them before swtpm binds them: the caller tries
    again with other ports when swtpm cannot start."""
    for _ in range(50):
        with socket.socket() as first, socket.socket() as second:
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            try:
                second.bind(("127.0.0.1", port + 1))
            except OSError:
                continue
            return port
    pytest.fail("found no two consecutive free TCP ports on 127.0.0.1")


# What a family's token does not do that the tests would otherwise try, and
# what the user sees for it (`lacks` of each family; empty for the rest).
TPM_LACKS = {
    "session keys": "tpm2-pkcs11 1.9 makes keys as token objects only (CKA_TOKEN false: CKR_ATTRIBUTE_VALUE_INVALID)",
    "public data objects": "tpm2-pkcs11 1.9 takes private data objects only (CKA_PRIVATE false: "
                           "CKR_ATTRIBUTE_VALUE_INVALID)",
    "empty values": "tpm2-pkcs11 1.9 refuses a data object whose CKA_VALUE is empty (CKR_ATTRIBUTE_VALUE_INVALID)",
    "C_GenerateKey": "tpm2-pkcs11 1.9 lists CKM_AES_KEY_GEN but answers C_GenerateKey with "
                     "CKR_FUNCTION_NOT_SUPPORTED",
    "C_SignFinal length query": "tpm2-pkcs11 1.9 ends the hash in C_SignFinal's length query: the call after it "
                                "signs the digest of no data at all, and returns CKR_OK",
}
NSS_LACKS = {
    "private data objects": "NSS's soft token refuses private data objects (CKR_ATTRIBUTE_VALUE_INVALID)",
    "token data objects": "NSS's soft token keeps no data objects on the token (CKA_TOKEN true: "
                          "CKR_ATTRIBUTE_VALUE_INVALID)",
    "partial CBC_PAD blocks": "NSS's soft token takes whole blocks only in C_DecryptUpdate with CKM_AES_CBC_PAD "
                              "(else CKR_ENCRYPTED_DATA_LEN_RANGE)",
}


class DaemonFamily:
    """What the families served by daemons of the tests' own share: the
    pins, the daemons (stopped in reverse order) and the settings the
    provider reads from this process's environment, put back by `stop`."""

    def __init__(self, base):
        self.base = pathlib.Path(base)
        self.so_pin = generated_pin()
        self.user_pin = generated_pin()
        self.daemons = []
        self.env = {}
        self.saved_env = {}
        self.prelude = ""
        self.slot = None

    def use_env(self, env):
        """The provider reads `env` from the environment (at C_Initialize):
        this process's, until `stop` puts the old values back."""
        self.env = env
        self.saved_env = {name: os.environ.get(name) for name in env}
        os.environ.update(env)

    def token_slot(self):
        return self.slot

    def stop(self):
        for name, value in self.saved_env.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        for daemon in reversed(self.daemons):
            daemon.stop()


class TPM(DaemonFamily):
    """tpm2-pkcs11 on a software TPM behind a resource manager (or, with
    resource_manager=False, straight on the simulator: tpm2-pkcs11 then runs
    out of the TPM's object slots at the second key pair of a session)."""
    name = "TPM (tpm2-pkcs11)"
    path = TPM2_PKCS11
    label = "lowlevel-tpm"
    lacks = TPM_LACKS

    def __init__(self, base, resource_manager=True):
        super().__init__(base)
        self.resource_manager = resource_manager

    def start(self):
        for tool, package in (("swtpm", "swtpm"), ("dbus-daemon", "dbus"), ("tpm2-abrmd", "tpm2-abrmd"),
                              ("dbus-send", "dbus")):
            if not shutil.which(tool):
                pytest.fail("%s is not installed (Debian package %s; scripts/setup.sh installs it)" % (tool, package))
        if not os.path.exists(self.path):
            pytest.fail("%s is missing (Debian package libtpm2-pkcs11-1)" % self.path)
        state, store = self.base / "tpm-state", self.base / "tpm2-pkcs11-store"
        state.mkdir()
        store.mkdir()

        for attempt in range(3):
            port = _two_free_ports()
            pid_file = self.base / "swtpm.pid"
            swtpm = Daemon("swtpm", [
                shutil.which("swtpm"), "socket", "--tpm2", "--tpmstate", "dir=%s" % state,
                "--server", "type=tcp,bindaddr=127.0.0.1,port=%d" % port,
                "--ctrl", "type=tcp,bindaddr=127.0.0.1,port=%d" % (port + 1),
                "--pid", "file=%s" % pid_file, "--flags", "not-need-init,startup-clear"], self.base / "swtpm.log")
            self.daemons.append(swtpm)
            # swtpm writes its pid file once both sockets are bound.
            deadline = time.monotonic() + START_TIMEOUT
            while not pid_file.exists() and swtpm.process.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            if pid_file.exists():
                break
            timed_out = swtpm.process.poll() is None
            swtpm.stop()
            self.daemons.pop()
            if attempt == 2 or timed_out:
                pytest.fail("swtpm did not start on ports %d/%d within %d s; its output:\n%s"
                            % (port, port + 1, START_TIMEOUT, swtpm.output()))

        if not self.resource_manager:
            self.use_env({"TPM2_PKCS11_TCTI": "swtpm:host=127.0.0.1,port=%d" % port,
                          "TPM2_PKCS11_STORE": str(store)})
            return

        # A session bus of our own for the resource manager: the system bus is
        # machine-wide and its policy would have to admit our bus name.
        bus_dir = self.base / "bus"
        bus_dir.mkdir()
        address = "unix:path=%s" % (bus_dir / "socket")
        bus = Daemon("dbus-daemon", [shutil.which("dbus-daemon"), "--session", "--nofork", "--nopidfile",
                                     "--address=%s" % address], self.base / "dbus.log")
        self.daemons.append(bus)
        bus.wait_until(lambda: (bus_dir / "socket").exists(), "making its socket")
        bus_env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)

        bus_name = "com.intel.tss2.Tabrmd.lowlevel%s" % secrets.token_hex(4)
        abrmd_args = [shutil.which("tpm2-abrmd"), "--session", "--dbus-name=%s" % bus_name,
                      "--tcti=swtpm:host=127.0.0.1,port=%d" % port, "--flush-all"]
        if os.geteuid() == 0:
            abrmd_args.append("--allow-root")
        abrmd = Daemon("tpm2-abrmd", abrmd_args, self.base / "tpm2-abrmd.log", env=bus_env)
        self.daemons.append(abrmd)

        def bus_name_taken():
            out = subprocess.run([shutil.which("dbus-send"), "--session", "--print-reply",
                                  "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.NameHasOwner", "string:%s" % bus_name],
                                 capture_output=True, text=True, env=without_sanitizer(bus_env), timeout=10)
            return out.returncode == 0 and "boolean true" in out.stdout
        abrmd.wait_until(bus_name_taken, "owning its D-Bus name (reaching swtpm on port %d)" % port)

        self.use_env({"DBUS_SESSION_BUS_ADDRESS": address,
                      "TPM2_PKCS11_TCTI": "tabrmd:bus_name=%s,bus_type=session" % bus_name,
                      "TPM2_PKCS11_STORE": str(store)})

    def initialise(self):
        lib = L.CPKCS11Lib()
        rv = lib.Load(self.path)
        if rv != L.CKR_OK:
            pytest.fail("tpm2-pkcs11 did not load (Load returned %d); resource manager output:\n%s"
                        % (rv, self.daemons[-1].output()))
        try:
            slots = L.ckulonglist()
            _ok("C_GetSlotList", lib.C_GetSlotList(True, slots))
            free = None
            for slot in slots:
                info = L.CK_TOKEN_INFO()
                _ok("C_GetTokenInfo", lib.C_GetTokenInfo(slot, info))
                if not info.flags & L.CKF_TOKEN_INITIALIZED:
                    free = slot
                    break
            assert free is not None, "tpm2-pkcs11 offers no uninitialised token"
            _ok("C_InitToken", lib.C_InitToken(free, self.so_pin.encode(), self.label))
            self.slot = slot_of_token(lib, self.label)
            assert self.slot is not None, "the TPM token is not listed after C_InitToken"
            init_user_pin(lib, self.slot, self.so_pin, self.user_pin)
        finally:
            lib.Unload()



# p11-kit reads its configuration once per process, from fixed places: the
# system's (/etc/pkcs11, /usr/share/p11-kit/modules) and the user's
# (~/.config/pkcs11), the latter never for root. The library exports
# p11_kit_override_system_files, which replaces those places for the process
# that calls it before the first C_Initialize; p11-kit-proxy.so is the same
# library, so the tests point it at a directory of their own with that, and
# nothing on the machine changes. The handle and the strings are kept for
# the life of the process: p11-kit keeps the pointers, and the library must
# stay loaded with them between the tests' loads and unloads.
_p11_kit_override = []


def use_private_p11_kit_config(config_dir):
    """Points this process's p11-kit at `config_dir`: its pkcs11.conf and
    its modules/ (registrations), and nothing else."""
    config_dir = pathlib.Path(config_dir)
    if _p11_kit_override:
        assert _p11_kit_override[0] == str(config_dir), "p11-kit's configuration is set once per process"
        return
    library = ctypes.CDLL(P11_KIT_PROXY)
    library.p11_kit_override_system_files.restype = None
    library.p11_kit_override_system_files.argtypes = [ctypes.c_char_p] * 5
    conf = str(config_dir / "pkcs11.conf").encode()
    user_conf = str(config_dir / "no-user-pkcs11.conf").encode()
    modules = str(config_dir / "modules").encode()
    strings = [ctypes.create_string_buffer(s) for s in (conf, user_conf, modules, modules, modules)]
    library.p11_kit_override_system_files(*strings)
    _p11_kit_override.extend([str(config_dir), library, strings])


def p11_kit_prelude(config_dir):
    """Code that makes a fresh interpreter use the same private
    configuration (tests/ is on its path: support.processes.run_python)."""
    return ("from support.families import use_private_p11_kit_config\n"
            "use_private_p11_kit_config(%r)\n" % str(config_dir))


class P11KitConfig:
    """A private p11-kit configuration registering SoftHSM2 (the session's
    throwaway token store) and NSS's soft token (a new database here)."""

    def __init__(self, base, softhsm_path):
        if not os.path.exists(P11_KIT_PROXY):
            pytest.fail("%s is missing (Debian package p11-kit-modules)" % P11_KIT_PROXY)
        if not os.path.exists(NSS_SOFTOKN):
            pytest.fail("%s is missing (Debian package libnss3)" % NSS_SOFTOKN)
        self.dir = pathlib.Path(base) / "p11-kit"
        modules = self.dir / "modules"
        modules.mkdir(parents=True)
        self.nss_db = pathlib.Path(base) / "nssdb"
        self.nss_db.mkdir()
        (self.dir / "pkcs11.conf").write_text("user-config: none\n")
        (modules / "softhsm2.module").write_text("module: %s\n" % softhsm_path)
        # NSS's soft token takes its database directory (and the rest of its
        # settings) as the pReserved string of C_Initialize's arguments.
        (modules / "nss.module").write_text(
            "module: %s\nx-init-reserved: configdir='sql:%s' certPrefix='' keyPrefix='' secmod='secmod.db' "
            "flags=\n" % (NSS_SOFTOKN, self.nss_db))
        use_private_p11_kit_config(self.dir)
        self.prelude = p11_kit_prelude(self.dir)


class P11KitToken:
    """A token reached through p11-kit-proxy.so."""
    path = P11_KIT_PROXY

    def __init__(self, name, config, label, so_pin, user_pin, lacks=None):
        self.name = name
        self.lacks = lacks or {}
        self.config = config
        self.label = label
        self.so_pin = so_pin
        self.user_pin = user_pin
        self.env = {}
        self.prelude = config.prelude
        self.slot = None

    def find(self, initialise=None):
        lib = L.CPKCS11Lib()
        rv = lib.Load(self.path)
        assert rv == L.CKR_OK, "p11-kit-proxy.so did not load: %d" % rv
        try:
            self.slot = slot_of_token(lib, self.label)
            assert self.slot is not None, "p11-kit-proxy.so lists no token %r" % self.label
            if initialise:
                initialise(lib, self.slot)
        finally:
            lib.Unload()
        return self

    def token_slot(self):
        # Found again each time: other tests initialise tokens in the same
        # SoftHSM2 store, and p11-kit then numbers its slots anew.
        return self.find().slot


def nss_first_use(so_pin, user_pin):
    """A new NSS database has no password: the security officer logs in
    with an empty PIN and sets the user PIN, which becomes the database's
    password. (NSS has no separate SO PIN.)"""
    def initialise(lib, slot):
        init_user_pin(lib, slot, so_pin, user_pin)
    return initialise


# What the RPC of p11-kit 0.24 (Debian 12) carries: mechanisms whose
# parameters it cannot marshal are left out of the client's mechanism list
# (34 of SoftHSM2's 70, among them AES-GCM, AES-CBC, EdDSA and the hashed
# RSA-PSS mechanisms), and C_GetMechanismInfo for them answers
# CKR_MECHANISM_INVALID. Tests that need one skip through `require`.
P11_KIT_CLIENT_LACKS: dict = {}


class P11KitClient(DaemonFamily):
    """A SoftHSM2 token served by `p11-kit server` on a unix socket in a
    private directory, reached through p11-kit-client.so, which finds the
    server by P11_KIT_SERVER_ADDRESS. The token has a store of its own: the
    server runs a p11-kit-remote process per client connection, each with
    SoftHSM2 loaded, and nothing else opens that store.

    `library_class` is the class the end-to-end tests and the tour load it
    with (the family is tested from the plain and the concurrent class)."""
    name = "SoftHSM2 through p11-kit server and p11-kit-client"
    path = P11_KIT_CLIENT
    library_class = L.CPKCS11Lib
    label = "lowlevel-remote"
    lacks = P11_KIT_CLIENT_LACKS

    def __init__(self, base, softhsm_path):
        super().__init__(base)
        self.softhsm_path = softhsm_path
        self.socket = None

    def start(self):
        tool = shutil.which("p11-kit")
        if not tool:
            pytest.fail("p11-kit is not installed (Debian package p11-kit; scripts/setup.sh installs it)")
        if not os.path.exists(self.path):
            pytest.fail("%s is missing (Debian package p11-kit-modules)" % self.path)
        tokens = self.base / "tokens"
        tokens.mkdir()
        conf = self.base / "softhsm2.conf"
        conf.write_text("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % tokens)
        server_env = dict(os.environ, SOFTHSM2_CONF=str(conf))
        subprocess.run([shutil.which("softhsm2-util"), "--init-token", "--free", "--label", self.label,
                        "--so-pin", self.so_pin, "--pin", self.user_pin],
                       check=True, capture_output=True, env=without_sanitizer(server_env), timeout=60)
        # Only this user may enter the socket's directory: whoever can
        # connect to the socket uses the token (after a login, as its user).
        sockets = self.base / "server"
        sockets.mkdir(mode=0o700)
        self.socket = sockets / "pkcs11.socket"
        server = Daemon("p11-kit server", [
            tool, "server", "--foreground", "--provider", self.softhsm_path, "--name", str(self.socket),
            "pkcs11:token=%s" % self.label], self.base / "p11-kit-server.log", env=server_env)
        self.daemons.append(server)
        server.wait_until(self.socket.exists, "making its socket %s" % self.socket)
        self.use_env({"P11_KIT_SERVER_ADDRESS": "unix:path=%s" % self.socket})

    def find(self):
        lib = L.CPKCS11Lib()
        rv = lib.Load(self.path)
        if rv != L.CKR_OK:
            pytest.fail("p11-kit-client.so did not load (Load returned %d); the server's output:\n%s"
                        % (rv, self.daemons[-1].output()))
        try:
            self.slot = slot_of_token(lib, self.label)
            assert self.slot is not None, "p11-kit-client.so lists no token %r" % self.label
        finally:
            lib.Unload()
        return self


class ConcurrentView:
    """A family as the concurrent class reaches it: the same token, server
    and settings, loaded with ConcurrentCPKCS11Lib."""
    library_class = L.ConcurrentCPKCS11Lib

    def __init__(self, family):
        self.family = family
        self.name = family.name + ", concurrent class"

    def __getattr__(self, name):
        return getattr(self.family, name)
