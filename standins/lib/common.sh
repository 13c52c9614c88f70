# shellcheck shell=sh
# Shared part of the shell stand-ins: state directory and the journal.
# Sourced by the tools in ../bin; not a tool itself.

if [ -z "${STANDIN_STATE_DIR:-}" ]; then
    echo "$(basename "$0"): STANDIN_STATE_DIR is not set" >&2
    exit 2
fi
mkdir -p "$STANDIN_STATE_DIR"

# Appends one line to the journal: a name (the tool's, or a shell function's) and each argument
# as a single-quoted shell word, so that a reader can split the line back into the exact argv
# (shlex.split in Python).
journal_as() {
    _line=$1
    shift
    for _a in "$@"; do
        _q=$(printf '%s' "$_a" | sed "s/'/'\\\\''/g")
        _line="$_line '$_q'"
    done
    printf '%s\n' "$_line" >>"$STANDIN_STATE_DIR/journal"
}

# The calling tool's journal line.
journal() {
    journal_as "$(basename "$0")" "$@"
}

# Prints the first line of a state file, or the default when the file is missing or empty.
state_value() {
    _v=""
    [ -f "$STANDIN_STATE_DIR/$1" ] && IFS= read -r _v <"$STANDIN_STATE_DIR/$1"
    [ -n "$_v" ] && printf '%s\n' "$_v" || printf '%s\n' "$2"
}
