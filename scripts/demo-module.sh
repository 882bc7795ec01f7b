#!/usr/bin/env bash
# The Cryptoki module at work: pkcs11-tool lists the slots and the simulated
# tokens of a throwaway token directory, while build/talvo-trace prints the
# module's trace records from a private ring.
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
export TALVO_TRACE_RING="talvo-demo-module-$$"
module="$build/TalvoPkcs.so"

"$build/talvo-trace" --follow >"$work/records" 2>"$work/viewer" &
viewer=$!
for _ in $(seq 100); do grep -q reading "$work/viewer" && break; sleep 0.05; done

"$build/talvo-sim" create 1 --label "first token" >/dev/null
"$build/talvo-sim" create 2 --label "second token" >/dev/null
"$build/talvo-sim" create 3 --label "third token" >/dev/null
"$build/talvo-sim" remove 3 >/dev/null
echo "== simulated tokens ($TALVO_SIM_DIR):"
"$build/talvo-sim" list

echo "== pkcs11-tool --module $module -I"
pkcs11-tool --module "$module" -I
echo
echo "== pkcs11-tool --module $module -L   (slot 3's token is removed)"
pkcs11-tool --module "$module" -L
echo "== pkcs11-tool --module $module --list-token-slots   (slots with a token)"
pkcs11-tool --module "$module" --list-token-slots

sleep 0.3
kill "$viewer"; wait "$viewer" 2>/dev/null || true; viewer=
echo "== the first trace records of the module ($(wc -l <"$work/records") in all):"
grep -F 'newpkcs11/' "$work/records" | head -12 | cut -d' ' -f3-
