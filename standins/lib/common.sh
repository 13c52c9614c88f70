# Shared part of the shell stand-ins: state directory and the journal.
# Sourced by the tools in ../bin; not a tool itself.

if [ -z "${STANDIN_STATE_DIR:-}" ]; then
    echo "$(basename "$0"): STANDIN_STATE_DIR is not set" >&2
    exit 2
fi
mkdir -p "$STANDIN_STATE_DIR"

# Appends one line to the journal: the tool's name and each argument as a single-quoted shell
# word, so that a reader can split the line back into the exact argv (shlex.split in Python).
journal() {
    _line=$(basename "$0")
    for _a in "$@"; do
        _q=$(printf '%s' "$_a" | sed "s/'/'\\\\''/g")
        _line="$_line '$_q'"
    done
    printf '%s\n' "$_line" >>"$STANDIN_STATE_DIR/journal"
}

# Prints the first line of a state file, or the default when the file is missing or empty.
state_value() {
    _v=""
    [ -f "$STANDIN_STATE_DIR/$1" ] && IFS= read -r _v <"$STANDIN_STATE_DIR/$1"
    [ -n "$_v" ] && printf '%s\n' "$_v" || printf '%s\n' "$2"
}
