#!/usr/bin/env bash
# Search cost per object: p11bench's find_all (C_FindObjectsInit with no
# template, C_FindObjects until empty, C_FindObjectsFinal) over 100 and 250
# token data objects, against this module on a simulated token and against
# SoftHSMv2 on a throwaway token, alternated in one run. Prints the median
# time per object of each and their ratio (target: this module at most half
# of SoftHSMv2's).
#
# Usage: bench/objects/find_all.sh [BUILD_DIR] [ROUNDS]
#   P11BENCH_DIR  where p11bench's sources are (default ../shared/tools/p11bench
#                 beside the repository; the repository holds none)
#   SOFTHSM_MODULE  SoftHSMv2's module (default Debian's)
#   BASELINE_BUILD  another build folder of this module (an earlier version,
#                 with its own simulated token): run alternated with the
#                 others, with its time per object and this build's ratio to it
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
bench_src=${P11BENCH_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/../shared/tools/p11bench}
[ -f "$bench_src/build.sh" ] || { echo "no p11bench sources in $bench_src: set P11BENCH_DIR" >&2; exit 2; }
softhsm=${SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
pin=30571946
work=$(mktemp -d /tmp/talvo-bench-find-XXXXXX)
viewer=
cleanup() {
    if [ -n "$viewer" ]; then kill "$viewer" 2>/dev/null || true; wait "$viewer" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

sh "$bench_src/build.sh" "$work/p11bench" >/dev/null
# The module traces into the user's ring; a viewer drains it, as in use.
"$build/talvo-trace" --follow >/dev/null 2>"$work/viewer" &
viewer=$!
for _ in $(seq 100); do grep -q reading "$work/viewer" && break; sleep 0.05; done

baseline=${BASELINE_BUILD:+$(cd "$BASELINE_BUILD" && pwd)}

# One p11bench run on the token of a simulated-token folder (none for
# SoftHSMv2); prints "ns_per_op objects".
run() {
    local module=$1 size=$2 sim=${3:-}
    local line
    line=$(TALVO_SIM_DIR=$sim "$work/p11bench" --module "$module" --slot-index 0 --pin $pin --ops find_all \
        --seconds 1 --repeat 3 --ensure-data "$size" | grep '^op=find_all') || true
    case $line in
    *ns_per_op=*objects=*)
        echo "$(sed 's/.*ns_per_op=\([0-9.]*\).*/\1/' <<<"$line") $(sed 's/.*objects=\([0-9]*\).*/\1/' <<<"$line")" ;;
    *) echo "p11bench failed: $line" >&2; return 1 ;;
    esac
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

per_object() { awk -v ns="$1" -v n="$2" 'BEGIN {printf "%.1f\n", ns / n}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

if [ -n "$baseline" ]; then
    printf '%-6s %-8s %14s %14s %8s %14s %8s\n' objects rounds "talvo ns/obj" "softhsm ns/obj" ratio \
        "baseline ns/obj" ratio
else
    printf '%-6s %-8s %14s %14s %8s\n' objects rounds "talvo ns/obj" "softhsm ns/obj" ratio
fi
for size in 100 250; do
    # Fresh tokens for each size, so each holds exactly `size` objects.
    TALVO_SIM_DIR=$work/sim-$size "$build/talvo-sim" create 1 --serial BENCH$size --label Bench >/dev/null
    if [ -n "$baseline" ]; then
        TALVO_SIM_DIR=$work/base-$size "$baseline/talvo-sim" create 1 --serial BASE$size --label Bench >/dev/null
    fi
    mkdir -p "$work/softhsm-$size"
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
        "$work/softhsm-$size" >"$work/softhsm-$size.conf"
    export SOFTHSM2_CONF=$work/softhsm-$size.conf
    softhsm2-util --init-token --free --label p11bench --so-pin 12345678 --pin $pin >/dev/null
    : >"$work/talvo-$size"
    : >"$work/softhsm-$size.ns"
    : >"$work/base-$size.ns"
    for _ in $(seq "$rounds"); do
        read -r ns count < <(run "$build/TalvoPkcs.so" "$size" "$work/sim-$size")
        [ "$count" -ge "$size" ] || { echo "talvo found $count objects" >&2; exit 1; }
        per_object "$ns" "$count" >>"$work/talvo-$size"
        read -r ns count < <(run "$softhsm" "$size")
        per_object "$ns" "$count" >>"$work/softhsm-$size.ns"
        if [ -n "$baseline" ]; then
            read -r ns count < <(run "$baseline/TalvoPkcs.so" "$size" "$work/base-$size")
            per_object "$ns" "$count" >>"$work/base-$size.ns"
        fi
    done
    ours=$(median <"$work/talvo-$size")
    theirs=$(median <"$work/softhsm-$size.ns")
    if [ -n "$baseline" ]; then
        base=$(median <"$work/base-$size.ns")
        printf '%-6s %-8s %14s %14s %8s %14s %8s\n' "$size" "$rounds" "$ours" "$theirs" \
            "$(ratio "$ours" "$theirs")" "$base" "$(ratio "$ours" "$base")"
    else
        printf '%-6s %-8s %14s %14s %8s\n' "$size" "$rounds" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
    fi
done
