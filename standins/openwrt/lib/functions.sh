# shellcheck shell=sh
# Stand-in for OpenWrt's /lib/functions.sh: the configuration calls that init scripts use,
# written from their documented behaviour. Not a tool; sourced by ../rc.common.
#
# config_load PACKAGE reads $UCI_CONFIG_DIR/PACKAGE (default /etc/config/PACKAGE; an absolute
# path is read as it is) in the form "uci export" writes: "config TYPE ['NAME']" lines and
# "option NAME 'VALUE'" / "list NAME 'VALUE'" lines, values in single quotes (a quote inside
# as '\''). Sections without a name are called cfg1, cfg2, ... in file order.
#   config_get VAR SECTION OPTION [DEFAULT]  VAR = the value; DEFAULT when unset or empty
#   config_get SECTION OPTION                prints the value
#   config_get_bool VAR SECTION OPTION [DEFAULT]
#       VAR = 1 for 1, on, true, yes, enabled; 0 for 0, off, false, no, disabled; DEFAULT
#       (or nothing) for anything else
# Names of sections and options are letters, digits and underscores; values are kept as they
# are, never expanded or split.

# shellcheck source=../../lib/common.sh
. "$(dirname "$0")/../lib/common.sh"

_config_name_ok() {
    case "$1" in
    '' | *[!A-Za-z0-9_]*)
        echo "functions.sh stand-in: bad name '$1'" >&2
        exit 2
        ;;
    esac
}

config() {
    _config_count=$((_config_count + 1))
    CONFIG_SECTION=${2:-cfg$_config_count}
    _config_name_ok "$CONFIG_SECTION"
    eval "CONFIG_${CONFIG_SECTION}_TYPE=\$1"
}

option() {
    _config_name_ok "$1"
    eval "CONFIG_${CONFIG_SECTION}_$1=\$2"
}

list() {
    _config_name_ok "$1"
    eval "CONFIG_${CONFIG_SECTION}_$1=\"\${CONFIG_${CONFIG_SECTION}_$1:+\$CONFIG_${CONFIG_SECTION}_$1 }\$2\""
}

package() { :; }

config_load() {
    journal_as config_load "$@"
    _config_count=0
    CONFIG_SECTION=
    case "$1" in
    /*) _config_file=$1 ;;
    *) _config_file=${UCI_CONFIG_DIR:-/etc/config}/$1 ;;
    esac
    [ -f "$_config_file" ] || return 1
    # shellcheck disable=SC1090
    . "$_config_file"
}

config_get() {
    if [ $# -le 2 ]; then
        _config_name_ok "$1"
        _config_name_ok "$2"
        eval "printf '%s\n' \"\${CONFIG_$1_$2}\""
        return
    fi
    _config_name_ok "$2"
    _config_name_ok "$3"
    eval "$1=\${CONFIG_$2_$3:-\$4}"
}

config_get_bool() {
    _config_name_ok "$2"
    _config_name_ok "$3"
    eval "_config_v=\${CONFIG_$2_$3}"
    case "$_config_v" in
    1 | on | true | yes | enabled) _config_v=1 ;;
    0 | off | false | no | disabled) _config_v=0 ;;
    *) _config_v=$4 ;;
    esac
    eval "$1=\$_config_v"
}
