#!/usr/bin/env bash
# Installs whatever this project needs to build, test and run its rig on a Debian 12
# machine, skipping packages that are already there. Safe to run again.
set -euo pipefail

native=(cmake ninja-build g++ make libgtest-dev googletest libbenchmark-dev clang-format
        python3 socat util-linux iproute2 tar gzip coreutils procps tshark)
mips=(g++-mips-linux-gnu qemu-user)
windows=(mingw-w64 wine wine64)

missing=()
for p in "${native[@]}" "${mips[@]}" "${windows[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
need_i386=0
dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed' || need_i386=1

if [ ${#missing[@]} -gt 0 ] || [ $need_i386 = 1 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    if [ ${#missing[@]} -gt 0 ]; then
        apt-get install -y --no-install-recommends "${missing[@]}"
    fi
    if [ $need_i386 = 1 ]; then
        # 32-bit Windows programs need the i386 Wine loader.
        dpkg --add-architecture i386
        apt-get update
        apt-get install -y --no-install-recommends wine32:i386
    fi
fi
