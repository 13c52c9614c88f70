#!/bin/sh
# Runs a test program (and everything it starts) with a private, empty /tmp, so that the fixed
# upgrade paths of the daemon never touch the machine's own /tmp. The program, this checkout
# and an emulator stay reachable also when they live under /tmp (see rig/private_tmp.sh).
# Needs root.
exec "$(dirname "$0")/../../rig/private_tmp.sh" "$@"
