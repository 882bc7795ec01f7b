#!/usr/bin/env bash
# The Cryptoki module at work: pkcs11-tool lists the slots and the simulated
# tokens of a throwaway token directory, while build/talvo-trace follows the
# user's trace ring (consuming nothing) and prints the module's records from
# these pkcs11-tool runs.
# Usage: scripts/demo-module.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
viewer=
cleanup() {
  if [ -n "$viewer" ]; then kill "$viewer" 2>/dev/null || true; wait "$viewer" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export TALVO_SIM_DIR="$work/tokens"
module="$build/TalvoPkcs.so"
pids=()
tool() { pkcs11-tool "$@" & local pid=$!; pids+=("$pid"); wait "$pid"; }

"$build/talvo-trace" --follow --peek >"$work/records" 2>"$work/viewer" &
viewer=$!
for _ in $(seq 100); do grep -q reading "$work/viewer" && break; sleep 0.05; done

"$build/talvo-sim" create 1 --label "first token" >/dev/null
"$build/talvo-sim" create 2 --label "second token" >/dev/null
"$build/talvo-sim" create 3 --label "third token" >/dev/null
"$build/talvo-sim" remove 3 >/dev/null
echo "== simulated tokens ($TALVO_SIM_DIR):"
"$build/talvo-sim" list

echo "== pkcs11-tool --module $module -I"
tool --module "$module" -I
echo
echo "== pkcs11-tool --module $module -L   (slot 3's token is removed)"
tool --module "$module" -L
echo "== pkcs11-tool --module $module --list-token-slots   (slots with a token)"
tool --module "$module" --list-token-slots

sleep 0.3
kill "$viewer"; wait "$viewer" 2>/dev/null || true; viewer=
pattern=$(printf ' pid %s |' "${pids[@]}")
grep -E -- "${pattern%|}" "$work/records" >"$work/mine" || true
echo "== the first trace records of the module ($(wc -l <"$work/mine") from these runs):"
grep -F 'newpkcs11/' "$work/mine" | head -12 | cut -d' ' -f3-
