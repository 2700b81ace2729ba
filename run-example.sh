#!/usr/bin/env bash
# Installs what is missing, builds the package and runs the example: against
# a throwaway SoftHSM2 token, or against the provider library given as the
# first argument (a relative path is taken from where the script is run).
. "$(dirname "$0")/scripts/setup.sh"

install_package
python "$ROOT/examples/tour.py" "$@"
