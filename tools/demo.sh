#!/usr/bin/env bash
# Installs what is missing, builds the daemon (default preset) and runs it in the simulation
# rig: the daemon on a simulated MCU serial line, with a phone and an aircraft on loopback.
# Extra arguments go to the rig (see: python3 rig/rovendale_rig.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build build/default --target tessaline_rovendale -j2
export ROVENDALE_DAEMON="$PWD/build/default/daemon/tessaline_rovendale"
if [ $# -gt 0 ]; then
    exec python3 rig/rovendale_rig.py "$@"
fi
exec python3 rig/rovendale_rig.py demo
