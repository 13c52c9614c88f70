#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests every
# configuration (native optimised, AddressSanitizer+UBSan, ThreadSanitizer, big-endian
# MIPS under qemu with glibc and as the module runs it with musl and soft-float, and the
# 32- and 64-bit Windows library under Wine).
# Run a subset with: tools/test-all.sh default asan
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan mips mips-musl win32 win64)
tools/install-deps.sh "${presets[@]}"

# ThreadSanitizer needs a narrower address-space randomisation than recent kernels use.
if [ -w /proc/sys/vm/mmap_rnd_bits ] && [ "$(cat /proc/sys/vm/mmap_rnd_bits)" -gt 28 ]; then
    echo 28 > /proc/sys/vm/mmap_rnd_bits
fi

wine_started=0
stop_wine() { [ $wine_started = 0 ] || WINEPREFIX="${WINEPREFIX:-$HOME/.cache/kt750-wine}" wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT

passed=0 failed=0 failed_names=()
for p in "${presets[@]}"; do
    if [[ $p == win* ]] && [ $wine_started = 0 ]; then
        tools/wine-prefix.sh
        # A persistent server, or every test waits seconds for it to exit.
        WINEPREFIX="${WINEPREFIX:-$HOME/.cache/kt750-wine}" wineserver -p
        wine_started=1
    fi
    echo "=== $p ==="
    start=$SECONDS
    if cmake --workflow --preset "$p"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1)); failed_names+=("$p")
    fi
    echo "=== $p took $((SECONDS - start)) s ==="
done
[ "$failed" = 0 ] || echo "failed configurations: ${failed_names[*]}"
echo "configurations: ${passed} passed, ${failed} failed"
[ "$failed" = 0 ]
