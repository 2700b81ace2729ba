"""A tour of a PKCS#11 token through pkcs11_lowlevel.

    python examples/tour.py                 # a throwaway SoftHSM2 token
    python examples/tour.py /path/to/provider.so

Without an argument the tour creates a SoftHSM2 configuration and token in a
temporary directory (SOFTHSM2_CONF points there) and removes it afterwards.
"""
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

from pkcs11_lowlevel import LowLevel

SOFTHSM_PATHS = (
    "/usr/lib/softhsm/libsofthsm2.so",
    "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
    "/usr/lib/aarch64-linux-gnu/softhsm/libsofthsm2.so",
)

# Names of the return codes, for messages.
CKR_NAMES = {getattr(LowLevel, n) & 0xFFFFFFFFFFFFFFFF: n for n in dir(LowLevel) if n.startswith("CKR_")}


def rv_name(rv):
    rv &= 0xFFFFFFFFFFFFFFFF
    return CKR_NAMES.get(rv, "0x%X" % rv)


class TourError(Exception):
    pass


def check(what, rv):
    if rv != LowLevel.CKR_OK:
        raise TourError("%s failed: %s" % (what, rv_name(rv)))


@contextlib.contextmanager
def throwaway_softhsm():
    """A SoftHSM2 token store in a temporary directory, with one token."""
    path = next((p for p in SOFTHSM_PATHS if os.path.exists(p)), None)
    util = shutil.which("softhsm2-util")
    if not path or not util:
        raise TourError("SoftHSM2 is not installed (Debian package softhsm2); "
                        "or name a provider: python examples/tour.py /path/to/provider.so")
    with tempfile.TemporaryDirectory(prefix="pkcs11-tour-") as tmp:
        tokens = os.path.join(tmp, "tokens")
        os.mkdir(tokens)
        conf = os.path.join(tmp, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\n" % tokens)
        os.environ["SOFTHSM2_CONF"] = conf
        # Throwaway PINs for a token that lives only as long as the tour.
        subprocess.run([util, "--init-token", "--free", "--label", "tour",
                        "--so-pin", "tour-so-pin", "--pin", "tour-pin"], check=True, capture_output=True)
        print("Throwaway SoftHSM2 token in %s" % tmp)
        yield path


def tour(provider):
    lib = LowLevel.CPKCS11Lib()
    print("Loading %s" % provider, flush=True)
    rv = lib.Load(provider)
    if rv == -1:
        raise TourError("the library could not be opened (see the line above)")
    if rv == -4:
        raise TourError("the library is not a PKCS#11 provider (no function list)")
    check("Load", rv)
    print("  loaded and initialised")
    try:
        rv = lib.C_Initialize()
        print("  C_Initialize again: %s (the provider is already initialised)" % rv_name(rv))
    finally:
        print("Unloading: %s" % ("done" if lib.Unload() else "nothing was loaded"))


def main(argv):
    try:
        if len(argv) > 1:
            tour(argv[1])
        else:
            with throwaway_softhsm() as path:
                tour(path)
    except TourError as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
