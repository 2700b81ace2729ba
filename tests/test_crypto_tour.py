"""examples/crypto_tour.py, run as a user would, on its throwaway SoftHSM2
token: every step reports that its result checked out."""
import pathlib

import pytest

from support.processes import run_python


CRYPTO_TOUR = pathlib.Path(__file__).parent.parent / "examples" / "crypto_tour.py"


@pytest.mark.fresh_interpreter
def test_crypto_tour_on_a_throwaway_token(softhsm):
    out = run_python("import runpy, sys; sys.argv = [%r]; runpy.run_path(%r, run_name='__main__')"
                     % (str(CRYPTO_TOUR), str(CRYPTO_TOUR)))
    assert out.returncode == 0, out.stdout + out.stderr
    for expected in ("RSA-2048 key pair", "EC P-256 key pair", "RSA PKCS#1 v1.5 with SHA-256", "ECDSA P-256",
                     "AES-256-GCM", "RSA-OAEP", "SHA-256 in parts equals hashlib's", "AES key wrap",
                     "shared secret derived", "32 random bytes", "every step checked out"):
        assert expected in out.stdout
    assert "failed" not in out.stdout
    assert out.stdout.count("checks out") >= 15
