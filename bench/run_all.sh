#!/usr/bin/env bash
# Runs every benchmark three times and prints each figure beside its goal or reference.
#
#   bash bench/run_all.sh [BUILD_DIR]        (default build/default; configured and built when missing)
#
# Takes about 8 minutes (most of it real-clock waiting, not CPU): the failure-to-report runs wait nine ticks
# of 5 s before sampling and then about two ticks per sample; the three runs of each kind go side by side,
# each agent on a host and a server of its own. Then the idle cost (three runs side by side, a minute), start
# to handshake, the periodic check over 100 resources of each kind, and link_bench. Every run's own output
# is kept in the log directory named at the end. The exit code is 0 when every goal was met, 2 otherwise.
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build/default}")
started=$(date +%s)

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    if [ "$build" = "$root/build/default" ]; then
        (cd "$root" && cmake --preset default) || exit 1
    else  # another directory, configured as the default preset would be
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1
    fi
fi
cmake --build "$build" --target link_bench cluster_bench tick_bench qov_win_agent WyAgent winhost_tool || exit 1

logs=$(mktemp -d "${TMPDIR:-/tmp}/run_all.XXXXXX")
bench="$build/bench"
echo "run_all: $(date -u '+%Y-%m-%d %H:%M:%S UTC'), $(nproc) cores, load:$(uptime | sed 's/.*load average//')"
echo "run_all: logs in $logs"

# Runs "$@" as run <n> of <name>, its output in the log directory.
run() {
    local name=$1 n=$2
    shift 2
    "$@" >"$logs/$name.$n.log" 2>&1
    echo $? >"$logs/$name.$n.rc"
}

echo "run_all: failure to report (service and virtual address, 3 runs each, side by side; about 4.5 minutes)"
for n in 1 2 3; do
    run failure_service "$n" "$bench/cluster_bench" failure --kind service &
    run failure_address "$n" "$bench/cluster_bench" failure --kind address &
done
wait

echo "run_all: idle cost (3 runs side by side, 60 s each)"
for n in 1 2 3; do run idle "$n" "$bench/cluster_bench" idle --seconds 60 & done
wait

echo "run_all: start to handshake (3 runs of 5 starts)"
for n in 1 2 3; do run handshake "$n" "$bench/cluster_bench" handshake --samples 5; done

echo "run_all: periodic check and status request over 100 resources of each kind (3 runs, then one at info log level)"
for n in 1 2 3; do run tick "$n" "$bench/tick_bench" --ticks 20 --requests 20; done
run tick_loginfo 1 "$bench/tick_bench" --ticks 10 --requests 10 --log-level 2

echo "run_all: link_bench (3 runs)"
for n in 1 2 3; do run link "$n" "$bench/link_bench"; done

# ---- the table
status=0
for f in "$logs"/*.rc; do
    rc=$(cat "$f")
    if [ "$rc" != 0 ]; then
        status=2
        [ "$rc" != 2 ] && echo "run_all: $(basename "$f" .rc) failed (exit $rc): $(tail -n 2 "${f%.rc}.log" | tr '\n' ' ')"
    fi
done
echo
printf '%-36s %10s %10s %10s  %-5s %-30s %s\n' figure run1 run2 run3 unit goal verdict
for name in failure_service failure_address idle handshake tick tick_loginfo; do
    for n in 1 2 3; do
        [ -f "$logs/$name.$n.log" ] && grep '^figure ' "$logs/$name.$n.log" | sed "s/^/$n /"
    done
done | awk '
    {
        run = $1; fig = $3; val[fig, run] = $4; unit[fig] = $5
        goal = ""; for (i = 7; i < NF; ++i) goal = goal (goal == "" ? "" : " ") $i
        goals[fig] = goal
        # The run at info log level shows what writing every line costs; the goals are for the default level.
        if (fig ~ /_loginfo$/) { goals[fig] = "(info: every line written)"; info[fig] = 1 }
        else if ($NF == "MISSED") missed[fig] = 1
        if (!(fig in seen)) { seen[fig] = 1; order[++count] = fig }
    }
    END {
        for (i = 1; i <= count; ++i) {
            f = order[i]
            printf "%-36s %10s %10s %10s  %-5s %-30s %s\n", f, (f SUBSEP 1) in val ? val[f, 1] : "-",
                   (f SUBSEP 2) in val ? val[f, 2] : "-", (f SUBSEP 3) in val ? val[f, 3] : "-", unit[f], goals[f],
                   (f in info) ? "-" : (f in missed) ? "MISSED" : "ok"
        }
    }'
echo
echo "link_bench (reference, the session's baseline on a busy machine: 6467-10235 round trips/s and 847-1742 MiB/s;"
echo "the ratio to a plain socket is the steadier comparison):"
for n in 1 2 3; do
    [ -f "$logs/link.$n.log" ] && grep -E '^(round trips|throughput)' "$logs/link.$n.log" | sed "s/^/  run $n: /"
done
echo
echo "run_all: done in $(($(date +%s) - started)) s; logs in $logs"
exit $status
