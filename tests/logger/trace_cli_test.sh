#!/usr/bin/env bash
# talvo-trace --follow --peek shows every record that talvo-trace-demo traces
# into the user's ring from its processes and threads, once each, and --pid
# keeps one process's records only. Viewers that peek consume nothing, so the
# test runs beside whatever else uses the ring.
set -euo pipefail
build=${TALVO_BUILD_DIR:?}
work=$(mktemp -d)
pids_to_stop=()
cleanup() {
  for p in "${pids_to_stop[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The demo's first process waits for the go, so that its pid is known
# before it traces anything.
mkfifo "$work/go"
(read -r _ <"$work/go"; exec "$build/talvo-trace-demo" 2 3 4 >"$work/demo") &
demo=$!
pids_to_stop+=("$demo")

start_viewer() {  # OUT ERR [OPTION...]
  local out=$1 err=$2
  shift 2
  "$build/talvo-trace" --follow --peek "$@" >"$out" 2>"$err" &
  pids_to_stop+=($!)
  for _ in $(seq 200); do grep -q reading "$err" && return; sleep 0.05; done
  echo "viewer did not start"; cat "$err"; exit 1
}
start_viewer "$work/all" "$work/all.err"
start_viewer "$work/one" "$work/one.err" --pid "$demo"

echo go >"$work/go"
wait "$demo"
# A viewer told to stop still prints what was committed before.
for p in "${pids_to_stop[@]:1}"; do kill "$p"; wait "$p" || true; done
pids_to_stop=()

read -r -a pids <<<"$(sed -n 's/.* pids //p' "$work/demo")"
[ "${#pids[@]}" -eq 3 ] || { echo "demo pids: ${pids[*]}"; cat "$work/demo"; exit 1; }
[ "${pids[0]}" = "$demo" ] || { echo "first pid ${pids[0]}, expected $demo"; exit 1; }
pattern=$(printf ' pid %s |' "${pids[@]}")
grep -E -- "${pattern%|}" "$work/all" >"$work/mine" || true

# 3 processes (the parent with 1 thread and 1 record, 2 children with 3
# threads of 4 records): 1 + 3 traces per record, plus one line per process.
expected=$(( 2 * (1 + 3 * 4 * 3) + 1 + 3 ))
lines=$(wc -l <"$work/mine")
[ "$lines" -eq "$expected" ] || { echo "got $lines lines, expected $expected"; cat "$work/all"; cat "$work"/*.err; exit 1; }
unique=$(sort -u "$work/mine" | wc -l)
[ "$unique" -eq "$expected" ] || { echo "duplicate lines"; exit 1; }
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ pid [0-9]+ tid [0-9]+ L2 tools/talvo_trace_demo.cpp:[0-9]+ 302130090605' "$work/mine"
if grep -q overwritten "$work"/*.err; then cat "$work"/*.err; exit 1; fi

one=$(wc -l <"$work/one")
[ "$one" -eq 4 ] || { echo "--pid $demo: $one lines, expected 4"; cat "$work/one"; exit 1; }
if grep -v " pid $demo " "$work/one"; then echo "--pid let other processes through"; exit 1; fi
echo "ok: $lines records"
