#!/usr/bin/env bash
# Installs what is missing, builds the package and runs the example: against
# a throwaway SoftHSM2 token, or against the provider library given as the
# first argument.
. "$(dirname "$0")/scripts/setup.sh"
cd "$ROOT"

install_package
cd /tmp
python "$ROOT/examples/tour.py" "$@"
