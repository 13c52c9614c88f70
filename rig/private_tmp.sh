#!/bin/sh
# Runs a command (and everything it starts) with a private, empty /tmp: a tmpfs in a mount
# namespace of its own, so that the daemon's fixed paths in /tmp never touch the machine's.
#
# What the command needs from the machine's /tmp stays reachable under the same path, bound
# into the new /tmp: this checkout, every path given with --keep (read-only) or --keep-rw, and
# every argument of the command that names an existing file (with its directory) or directory
# under /tmp (the program, an emulator's files). A checkout and build tree under /tmp thus keep
# working. The
# kept paths are bound from a descriptor of the old /tmp opened before the tmpfs goes on.
#
# Usage: private_tmp.sh [--keep PATH | --keep-rw PATH]... [--] COMMAND [ARG]...
# Needs root, or unprivileged user namespaces (the caller is then mapped to root in one).
# The command sees ROVENDALE_PRIVATE_TMP=1.
set -eu

me=$(readlink -f "$0")
checkout=$(dirname "$(dirname "$me")")

# One "ro PATH" or "rw PATH" line per path to keep; only paths under /tmp need it.
keep=""
add_keep() {
    real=$(readlink -f -- "$2" 2>/dev/null) || return 0
    case $real in
    /tmp) echo "private_tmp.sh: cannot keep /tmp itself" >&2; exit 2 ;;
    /tmp/*) [ -e "$real" ] || return 0 ;;
    *) return 0 ;;
    esac
    keep="$keep$1 $real
"
}

add_keep ro "$checkout"
while [ $# -gt 0 ]; do
    case $1 in
    --keep) [ $# -ge 2 ] || { echo "private_tmp.sh: --keep needs a path" >&2; exit 2; }
        add_keep ro "$2"; shift 2 ;;
    --keep-rw) [ $# -ge 2 ] || { echo "private_tmp.sh: --keep-rw needs a path" >&2; exit 2; }
        add_keep rw "$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "usage: private_tmp.sh [--keep PATH | --keep-rw PATH]... [--] COMMAND [ARG]..." >&2; exit 2; }
# A file named on the command line comes with its directory: a program finds what lies next
# to it (its libraries, its data) as it would outside.
for arg in "$@"; do
    case $arg in
    /tmp/*)
        if [ -f "$arg" ] && [ "$(dirname "$(readlink -f -- "$arg")")" != /tmp ]; then
            add_keep ro "$(dirname "$(readlink -f -- "$arg")")"
        else
            add_keep ro "$arg"
        fi ;;
    esac
done

ns="--mount --propagation private --fork"
[ "$(id -u)" = 0 ] || ns="--user --map-root-user $ns"

# Inside: fd 3 is the machine's /tmp; each kept path is bound from under it onto the same
# path in the new tmpfs. --no-canonicalize: mount must not resolve /proc/self/fd/3/... to its
# textual /tmp path, which by then names the new, empty /tmp.
export PRIVATE_TMP_KEEP="$keep"
# Parents come before what lies inside them, so that a read-write path inside a read-only one
# is bound on top of it; a mount point that the bound parent already holds is used as it is.
# shellcheck disable=SC2086,SC2016 # $ns is a list of options; the script expands inside
exec unshare $ns sh -c '
exec 3</tmp
mount -t tmpfs tmpfs /tmp
printf "%s" "$PRIVATE_TMP_KEEP" | sort -k2 | while read -r mode path; do
    rel=${path#/tmp/}
    if [ -e "$path" ]; then
        :
    elif [ -d "/proc/self/fd/3/$rel" ]; then
        mkdir -p "$path"
    else
        mkdir -p "${path%/*}" && : >"$path"
    fi
    mount --no-canonicalize --rbind "/proc/self/fd/3/$rel" "$path" || exit 1
    if [ "$mode" = ro ]; then
        mount --no-canonicalize -o remount,bind,ro "$path" || exit 1
    fi
done || { echo "private_tmp.sh: cannot keep what the command needs from /tmp" >&2; exit 1; }
exec 3<&-
unset PRIVATE_TMP_KEEP
export ROVENDALE_PRIVATE_TMP=1
exec "$@"' private-tmp "$@"
