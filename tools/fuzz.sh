#!/usr/bin/env bash
# Runs the fuzz targets (daemon/fuzz, bridge/fuzz) with libFuzzer for a bounded time.
# Usage: tools/fuzz.sh [TARGET|all] [SECONDS]     (defaults: all, 60)
#
# Builds the fuzz preset first. Each target runs as one process on one core, FUZZ_JOBS targets
# at a time (default: the number of cores). A target starts from its corpus in the tree
# (<dir>/fuzz/corpus/<target>) and works in build/fuzz/corpus/<target>; afterwards the inputs
# that reach something new are merged into the tree's corpus (git status shows them). Prints
# each target's executions and coverage (cov: code edges, ft: features). A finding (crash,
# sanitizer report, failed oracle, timeout, leak) makes the script print the reproducer's path
# and its bytes in base64 and exit non-zero, with the command that replays it. Extra libFuzzer options may be given in FUZZ_OPTIONS; FUZZ_MERGE=0 leaves the
# tree's corpus as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

which_target=${1:-all}
seconds=${2:-60}
jobs=${FUZZ_JOBS:-$(nproc)}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

targets=()
for src in daemon/fuzz/*_fuzz.cpp bridge/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    if [ "$which_target" = all ] || [ "$which_target" = "$name" ]; then
        targets+=("$(dirname "$src"):$name")
    fi
done
if [ ${#targets[@]} = 0 ]; then
    echo "no fuzz target named $which_target" >&2
    exit 2
fi

work=$root/build/fuzz/runs
mkdir -p "$work"

# One target: fuzz, then merge what is new into the tree's corpus. Writes its summary to
# $work/<target>.summary and exits non-zero on a finding.
run_target() {
    local dir=$1 name=$2
    local program
    program=$(find "$root/build/fuzz" -name "$name" -type f -perm -u+x | head -1)
    local tree=$root/$dir/corpus/$name
    local corpus=$root/build/fuzz/corpus/$name
    local findings=$root/build/fuzz/findings
    local log=$work/$name.log
    mkdir -p "$tree" "$corpus" "$findings"
    rm -f "$findings/$name-"*
    local status=0
    # shellcheck disable=SC2086
    "$program" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/$name-" ${FUZZ_OPTIONS:-} \
        "$corpus" "$tree" >"$log" 2>&1 || status=$?
    local execs cov
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+' "$log" | tail -1 || true)
    local repro
    repro=$(find "$findings" -name "$name-*" -type f | head -1)
    if [ $status != 0 ] || [ -n "$repro" ]; then
        {
            echo "$name: FINDING after ${execs:-?} executions (exit status $status)"
            grep -E 'oracle failed|ERROR: |SUMMARY: ' "$log" | head -5 | sed 's/^/    /'
            if [ -n "$repro" ]; then
                echo "    reproducer: $repro"
                echo "    base64: $(base64 -w0 "$repro")"
                echo "    replay: $program $repro"
            else
                tail -20 "$log" | sed 's/^/    /'
            fi
        } >"$work/$name.summary"
        return 1
    fi
    # Inputs that reach coverage the tree's corpus lacks join it.
    if [ "${FUZZ_MERGE:-1}" != 0 ]; then
        "$program" -merge=1 -max_len=4096 -timeout=10 "$tree" "$corpus" \
            >"$work/$name.merge.log" 2>&1
    fi
    echo "$name: ${execs:-0} executions in ${seconds} s, ${cov:-no coverage line}," \
        "$(find "$tree" -type f | wc -l) inputs in the tree's corpus" >"$work/$name.summary"
}

failed=0
pids=() names=()
wait_one() {
    local pid=${pids[0]} name=${names[0]}
    pids=("${pids[@]:1}") names=("${names[@]:1}")
    if ! wait "$pid"; then
        failed=1
    fi
    cat "$work/$name.summary"
}
for t in "${targets[@]}"; do
    dir=${t%%:*} name=${t##*:}
    rm -f "$work/$name.summary"
    run_target "$dir" "$name" &
    pids+=($!) names+=("$name")
    if [ ${#pids[@]} -ge "$jobs" ]; then
        wait_one
    fi
done
while [ ${#pids[@]} -gt 0 ]; do
    wait_one
done
exit $failed
