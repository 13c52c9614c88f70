#!/bin/sh
# Runs a test program (and everything it starts) with a private, empty /tmp, so that the fixed
# upgrade paths of the daemon never touch the machine's own /tmp. Needs root.
exec unshare --mount --propagation private --fork \
    sh -c 'mount -t tmpfs tmpfs /tmp && export ROVENDALE_PRIVATE_TMP=1; exec "$@"' private-tmp "$@"
