#!/usr/bin/env bash
# Creates the Wine prefix once (after the 32-bit loader is installed, or 32-bit programs
# cannot start) and selects the null graphics driver, which hidden windows need headless.
set -euo pipefail
export WINEPREFIX="${WINEPREFIX:-$HOME/.cache/kt750-wine}"
export WINEDEBUG=-all
unset DISPLAY
if [ ! -f "$WINEPREFIX/.kt750-ready" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || wine wineboot -i >/dev/null 2>&1 || true
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.kt750-ready"
fi
