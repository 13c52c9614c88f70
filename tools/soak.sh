#!/usr/bin/env bash
# Soak run of the daemon in the rig (rig/soak.py): MINUTES of mixed valid and invalid traffic on
# all three links, phone and aircraft reconnects and local commands, with the daemon's memory,
# descriptors and threads sampled every 30 s. Fails on a sanitizer report, on grown descriptors
# or threads, or when the daemon no longer answers and relays at the end.
# Usage: tools/soak.sh MINUTES [PRESET]    (PRESET: asan, the default, or tsan; any native
# preset works). Builds the daemon of that preset first. The daemon runs with a private /tmp,
# as the rig always runs it, so the checkout may live anywhere, /tmp included.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:?usage: tools/soak.sh MINUTES [PRESET]}
preset=${2:-asan}

# ThreadSanitizer needs a narrower address-space randomisation than recent kernels use.
if [ "$preset" = tsan ] && [ -w /proc/sys/vm/mmap_rnd_bits ] &&
    [ "$(cat /proc/sys/vm/mmap_rnd_bits)" -gt 28 ]; then
    echo 28 > /proc/sys/vm/mmap_rnd_bits
fi

cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" --target tessaline_rovendale >/dev/null
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1}"
# shellcheck disable=SC2086
exec python3 rig/soak.py --minutes "$minutes" --daemon "$PWD/build/$preset/daemon/tessaline_rovendale" \
    ${SOAK_OPTIONS:-} # word-split on purpose: several options
