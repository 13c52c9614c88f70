# shellcheck shell=sh
# Stand-in for OpenWrt's /lib/functions/procd.sh, written from the documented calls of procd
# init scripts. Instead of sending the service to procd, every call appends its name and
# arguments to the journal ($STANDIN_STATE_DIR/journal, one shell-quoted line per call), so a
# test sees exactly what an init script handed over. Calls out of order (a parameter outside
# an instance, an instance outside the service, an unknown parameter) end the script with
# status 2 and a message on standard error. Not a tool; sourced by ../../rc.common.

_procd_fail() {
    echo "procd.sh stand-in: $*" >&2
    exit 2
}

procd_open_service() {
    [ -z "$_procd_service" ] || _procd_fail "procd_open_service: a service is already open"
    [ -n "$1" ] || _procd_fail "procd_open_service: no service name"
    _procd_service=$1
    journal_as procd_open_service "$@"
}

procd_close_service() {
    [ -n "$_procd_service" ] || _procd_fail "procd_close_service: no open service"
    [ -z "$_procd_instance" ] || _procd_fail "procd_close_service: an instance is still open"
    _procd_service=
    journal_as procd_close_service
}

procd_open_instance() {
    [ -n "$_procd_service" ] || _procd_fail "procd_open_instance: no open service"
    [ -z "$_procd_instance" ] || _procd_fail "procd_open_instance: an instance is already open"
    _procd_instance=1
    journal_as procd_open_instance "$@"
}

procd_close_instance() {
    [ -n "$_procd_instance" ] || _procd_fail "procd_close_instance: no open instance"
    _procd_instance=
    journal_as procd_close_instance
}

# The instance parameters that procd documents.
_procd_param_ok() {
    case "$1" in
    command | respawn | env | data | limits | file | netdev | stdout | stderr | user | group | \
        pidfile | term_timeout | reload_signal | nice | seccomp | capabilities | jail | watch | \
        no_new_privs | facility) ;;
    *) _procd_fail "unknown instance parameter '$1'" ;;
    esac
}

procd_set_param() {
    [ -n "$_procd_instance" ] || _procd_fail "procd_set_param $1: no open instance"
    _procd_param_ok "$1"
    journal_as procd_set_param "$@"
}

procd_append_param() {
    [ -n "$_procd_instance" ] || _procd_fail "procd_append_param $1: no open instance"
    _procd_param_ok "$1"
    journal_as procd_append_param "$@"
}

procd_open_trigger() {
    [ -n "$_procd_service" ] || _procd_fail "procd_open_trigger: no open service"
    _procd_trigger=1
    journal_as procd_open_trigger
}

procd_close_trigger() {
    [ -n "$_procd_trigger" ] || _procd_fail "procd_close_trigger: no open trigger block"
    _procd_trigger=
    journal_as procd_close_trigger
}

procd_add_reload_trigger() {
    [ -n "$_procd_trigger" ] || _procd_fail "procd_add_reload_trigger outside service_triggers"
    [ $# -gt 0 ] || _procd_fail "procd_add_reload_trigger: no configuration named"
    journal_as procd_add_reload_trigger "$@"
}

procd_add_config_trigger() {
    [ -n "$_procd_trigger" ] || _procd_fail "procd_add_config_trigger outside service_triggers"
    journal_as procd_add_config_trigger "$@"
}

procd_kill() {
    journal_as procd_kill "$@"
}
