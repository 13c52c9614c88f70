#!/usr/bin/env bash
# Installs what is missing, builds the daemon (default preset) and runs it in the simulation
# rig: the daemon on a simulated MCU serial line, with a phone and an aircraft on loopback.
# Extra arguments go to the rig instead of "demo" (see: python3 rig/rovendale_rig.py --help).
# ROVENDALE_BUILD_DIR chooses another build directory (default: build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build_dir="${ROVENDALE_BUILD_DIR:-build/default}"
cmake --preset default -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target tessaline_rovendale -j2
export ROVENDALE_DAEMON="$PWD/$build_dir/daemon/tessaline_rovendale"
if [ $# -gt 0 ]; then
    exec python3 rig/rovendale_rig.py "$@"
fi
exec python3 rig/rovendale_rig.py demo
