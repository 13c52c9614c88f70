#!/usr/bin/env bash
# Installs what is missing, builds the default preset and runs the main job in the simulation
# rig: the daemon with a simulated MCU on a pseudo-terminal and a phone and an aircraft on
# loopback; then the bridge library's command-line tool on the simulated chip.
# Extra arguments go to the rig instead of "demo" (see: python3 rig/rovendale_rig.py --help),
# and the bridge part is skipped. The exit status is the rig's: 0 when every expected frame
# arrived, 1 when the daemon or a peer failed (one line says what), 2 for bad input.
# ROVENDALE_BUILD_DIR chooses another build directory (default: build/default in this
# checkout); a relative one is taken from the current directory.
set -euo pipefail
# Paths on the command line (--capture FILE, scripts) stay relative to the caller's directory.
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="${ROVENDALE_BUILD_DIR:-$root/build/default}"
if [[ $build_dir != /* ]]; then
    build_dir="$PWD/$build_dir"
fi
"$root/tools/install-deps.sh"
(cd "$root" && cmake --preset default -B "$build_dir" >/dev/null)
cmake --build "$build_dir" --target tessaline_rovendale kt750a-tool -j2
export ROVENDALE_DAEMON="$build_dir/daemon/tessaline_rovendale"
if [ $# -gt 0 ]; then
    exec python3 "$root/rig/rovendale_rig.py" "$@"
fi
python3 "$root/rig/rovendale_rig.py" demo

echo
echo "=== bridge library: kt750a-tool on the simulated chip ==="
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The tool's simulated chip keeps its claim table private to this run.
export KT750A_SHARE_NAME="/kt750a-demo-$$"
head -c 4096 /dev/urandom >"$work/in.bin"
"$build_dir/bridge/bin/kt750a-tool" list i2c-scan \
    eeprom-write 8 0x100 "$work/in.bin" eeprom-read 8 0x100 4096 "$work/out.bin" \
    spi 0 9f000000 serial 0 115200 pins-set 0x3f 0x15 pins
cmp "$work/in.bin" "$work/out.bin" && echo "EEPROM round trip OK: 4096 bytes written and read back"
rm -f "/dev/shm/kt750a-demo-$$"
