#!/usr/bin/env bash
# p11tool (GnuTLS) initialises every provider with
# CKF_LIBRARY_CANT_CREATE_OS_THREADS; the module needs its slot-event thread
# and refuses with CKR_NEED_TO_CREATE_THREADS (9). p11tool must fail with its
# locking error, and p11-kit's own debug output must show the result 9.
# Usage: token_p11tool_test.sh BUILD_DIR P11TOOL
set -euo pipefail
build=$(cd "$1" && pwd)
tool=$2
work=$(mktemp -d /tmp/talvo-token-p11tool-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR=$work/sim
out=""

fail() { echo "FAIL: $*" >&2; echo "$out" >&2; exit 1; }

"$build/talvo-sim" create 1 --serial PT000001 --label "P11 Label" >/dev/null
rc=0
out=$(P11_KIT_DEBUG=lib "$tool" --provider "$build/TalvoPkcs.so" --list-tokens 2>&1) || rc=$?
[ "$rc" -ne 0 ] || fail "p11tool listed tokens of a provider that refuses it"
grep -q 'Thread locking error' <<<"$out" || fail "p11tool's error"
grep -q 'C_Initialize: result: 9$' <<<"$out" || fail "C_Initialize result"
if grep -q 'Label: P11 Label' <<<"$out"; then fail "a token was listed"; fi
echo "token p11tool: ok"
