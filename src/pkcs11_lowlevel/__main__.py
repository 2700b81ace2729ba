"""python -m pkcs11_lowlevel: the token inspector (pkcs11_lowlevel.inspector)."""
import sys

from .inspector import main

sys.exit(main())
