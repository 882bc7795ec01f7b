#!/usr/bin/env bash
# Start-up cost as a client sees it: the whole-process time of
# `pkcs11-tool --module M -I` for build/TalvoPkcs.so and for OpenSC's module,
# alternated in one run. The first process to attach creates the trace ring,
# so a run of this module counts only when no other process held the ring
# before it (others are retried). Prints each module's median and mean, the
# ratio of the medians and the median of the per-pair ratios.
#
#   bench/startup/startup_bench.sh [BUILD_DIR [RUNS [OTHER_MODULE]]]
#
# Defaults: build, 40 runs, /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so. Run
# it on a quiet machine; nothing else should be using the module meanwhile.
set -euo pipefail
build=${1:-build}
runs=${2:-40}
other=${3:-/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so}
module="$build/TalvoPkcs.so"
for f in "$module" "$other" "$build/talvo-sim"; do
  [ -e "$f" ] || { echo "missing: $f" >&2; exit 2; }
done
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool not found" >&2; exit 2; }
[ -n "${EPOCHREALTIME:-}" ] || { echo "needs bash 5 (EPOCHREALTIME)" >&2; exit 2; }

ring="/dev/shm/NAMESPACE_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5_SHARE_MEMORY_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5{VxShmLogByLockfreeCirculayArray-4b1a}-u$(id -u)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One simulated token, so that -I finds a slot with a token as a user would.
export TALVO_SIM_DIR="$work/tokens"
"$build/talvo-sim" create 1 --label "bench token" >/dev/null

# Microseconds of one run, from bash's clock: no process of its own to time.
# The exit status is not looked at: OpenSC's module reports its library and
# then fails for want of a card reader, which is as far as -I goes anyway.
run_us() {
  local t0 t1
  t0=$EPOCHREALTIME
  pkcs11-tool --module "$1" -I >/dev/null 2>&1 || true
  t1=$EPOCHREALTIME
  echo $(( ${t1/./} - ${t0/./} ))
}
ring_free() {
  for _ in $(seq 100); do [ -e "$ring" ] || return 0; sleep 0.02; done
  return 1
}

pkcs11-tool --module "$module" -I 2>/dev/null | grep -q 'Talvo' ||
  { echo "pkcs11-tool -I does not show $module" >&2; exit 1; }
for _ in 1 2 3; do  # warm the page cache for both
  run_us "$module" >/dev/null
  run_us "$other" >/dev/null
done

: >"$work/talvo"
: >"$work/other"
held=0
pairs=0
attempts=0
while [ "$pairs" -lt "$runs" ] && [ "$attempts" -lt $(( runs * 3 )) ]; do
  attempts=$(( attempts + 1 ))
  if ! ring_free; then held=$(( held + 1 )); continue; fi
  # Alternate which goes first, so that neither always follows the other.
  if [ $(( attempts % 2 )) -eq 0 ]; then
    t=$(run_us "$module"); o=$(run_us "$other")
  else
    o=$(run_us "$other"); ring_free || { held=$(( held + 1 )); continue; }; t=$(run_us "$module")
  fi
  echo "$t" >>"$work/talvo"
  echo "$o" >>"$work/other"
  pairs=$(( pairs + 1 ))
done
[ "$pairs" -gt 0 ] || { echo "the trace ring was held by another process in every attempt" >&2; exit 1; }

stats() {  # FILE -> "median mean min max" in ms
  sort -n "$1" | awk '{v[NR]=$1; s+=$1} END {
      m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
      printf "%.2f %.2f %.2f %.2f", m/1000, s/NR/1000, v[1]/1000, v[NR]/1000 }'
}
read -r tm tmean tmin tmax <<<"$(stats "$work/talvo")"
read -r om omean omin omax <<<"$(stats "$work/other")"
pair_ratio=$(paste "$work/talvo" "$work/other" | awk '{print $1/$2}' | sort -g |
  awk '{v[NR]=$1} END {printf "%.2f", (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}')

printf 'pkcs11-tool --module M -I, %d alternated runs each (ms: median mean min max)\n' "$pairs"
printf '  %-44s %7s %7s %7s %7s\n' "$module" "$tm" "$tmean" "$tmin" "$tmax"
printf '  %-44s %7s %7s %7s %7s\n' "$other" "$om" "$omean" "$omin" "$omax"
printf '  ratio of the medians %.2f, median of the per-pair ratios %s\n' \
  "$(awk -v a="$tm" -v b="$om" 'BEGIN {print a/b}')" "$pair_ratio"
[ "$held" -eq 0 ] || printf '  %d attempts skipped: another process held the trace ring\n' "$held"
