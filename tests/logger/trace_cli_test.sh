#!/usr/bin/env bash
# talvo-trace --follow prints every record that talvo-trace-demo traces from
# its processes and threads, once each; afterwards the private ring is gone.
set -euo pipefail
build=${TALVO_BUILD_DIR:?}
export TALVO_TRACE_RING="talvo-clitest-$$"
work=$(mktemp -d)
viewer=
cleanup() {
  if [ -n "$viewer" ]; then kill "$viewer" 2>/dev/null || true; wait "$viewer" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/talvo-trace" --follow >"$work/out" 2>"$work/err" &
viewer=$!
for _ in $(seq 200); do grep -q reading "$work/err" && break; sleep 0.05; done
grep -q reading "$work/err"

# 3 processes (the parent with 1 thread and 1 record, 2 children with 3
# threads of 4 records): 1 + 3 traces per record, plus one line per process.
"$build/talvo-trace-demo" 2 3 4 >/dev/null
expected=$(( 2 * (1 + 3 * 4 * 3) + 1 + 3 ))
for _ in $(seq 200); do [ "$(wc -l <"$work/out")" -ge "$expected" ] && break; sleep 0.05; done
kill "$viewer"; wait "$viewer" || true; viewer=

lines=$(wc -l <"$work/out")
[ "$lines" -eq "$expected" ] || { echo "got $lines lines, expected $expected"; cat "$work/out"; exit 1; }
unique=$(sort -u "$work/out" | wc -l)
[ "$unique" -eq "$expected" ] || { echo "duplicate lines"; exit 1; }
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ pid [0-9]+ tid [0-9]+ L2 tools/talvo_trace_demo.cpp:[0-9]+ 302130090605' "$work/out"
if ls /dev/shm | grep -qF -- "$TALVO_TRACE_RING"; then echo "ring left behind"; exit 1; fi
echo "ok: $lines records"
