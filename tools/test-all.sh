#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests every
# configuration (native optimised, AddressSanitizer+UBSan, ThreadSanitizer, big-endian
# MIPS under qemu with glibc and as the module runs it with musl and soft-float, and the
# 32- and 64-bit Windows library under Wine), and the fuzz targets.
# Every configuration's tests replay the fuzz corpus in the tree. Beyond its tests: the asan and
# tsan configurations soak the daemon in the rig for SOAK_MINUTES (default 1, tools/soak.sh);
# the fuzz configuration runs each fuzz target for FUZZ_SECONDS (default 60, two at a time,
# tools/fuzz.sh), which fails on a finding and prints its reproducer.
# Run a subset with: tools/test-all.sh default asan
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan mips mips-musl win32 win64 fuzz)
tools/install-deps.sh "${presets[@]}"

# ThreadSanitizer needs a narrower address-space randomisation than recent kernels use.
if [ -w /proc/sys/vm/mmap_rnd_bits ] && [ "$(cat /proc/sys/vm/mmap_rnd_bits)" -gt 28 ]; then
    echo 28 > /proc/sys/vm/mmap_rnd_bits
fi

# Two tests at a time: most of them wait on a peer or a timeout rather than compute. Tests that
# share a machine-wide resource (the simulated chip's claim table, the SDK build) run alone.
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-2}"

export WINEPREFIX="${WINEPREFIX:-$HOME/.cache/kt750-wine}"
wine_ready=0 wine_started=0
# Only a server this script started is stopped at the end.
stop_wine() { [ $wine_started = 0 ] || wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT

# What a configuration runs beyond its tests. The fuzz run keeps the tree's corpus as it is.
extra_steps() {
    case $1 in
    asan | tsan) tools/soak.sh "${SOAK_MINUTES:-1}" "$1" ;;
    fuzz) FUZZ_MERGE=0 FUZZ_JOBS=2 tools/fuzz.sh all "${FUZZ_SECONDS:-60}" ;;
    esac
}

passed=0 failed=0 failed_names=()
for p in "${presets[@]}"; do
    if [[ $p == win* ]] && [ $wine_ready = 0 ]; then
        tools/wine-prefix.sh
        # A persistent server, or every test waits seconds for it to exit. One that already
        # runs for the prefix (started by hand, or by an earlier run) is used as it is.
        if wineserver -p; then
            wine_started=1
        else
            echo "a Wine server already runs for $WINEPREFIX: using it"
        fi
        wine_ready=1
    fi
    echo "=== $p ==="
    start=$SECONDS
    if cmake --workflow --preset "$p" && extra_steps "$p"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1)); failed_names+=("$p")
    fi
    echo "=== $p took $((SECONDS - start)) s ==="
done
[ "$failed" = 0 ] || echo "failed configurations: ${failed_names[*]}"
echo "configurations: ${passed} passed, ${failed} failed"
[ "$failed" = 0 ]
