#!/usr/bin/env bash
# p11tool lists the token with its label, manufacturer, serial and flags.
# Usage: token_p11tool_test.sh BUILD_DIR P11TOOL
set -euo pipefail
build=$1
tool=$2
work=$(mktemp -d /tmp/talvo-token-p11tool-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR=$work/sim
out=""

fail() { echo "FAIL: $*" >&2; echo "$out" >&2; exit 1; }

"$build/talvo-sim" create 1 --serial PT000001 --label "P11 Label" >/dev/null
out=$("$tool" --provider "$build/TalvoPkcs.so" --list-tokens 2>&1) || {
    # GnuTLS initialises a provider with CKF_LIBRARY_CANT_CREATE_OS_THREADS,
    # which the module refuses (CKR_NEED_TO_CREATE_THREADS): it needs its
    # slot-event thread. Nothing to check then.
    if grep -q 'Thread locking error' <<<"$out"; then
        echo "token p11tool: skipped, the provider refuses to run without its own thread"
        exit 77
    fi
    fail "list-tokens"
}
grep -q 'Label: P11 Label' <<<"$out" || fail "label"
grep -q 'Manufacturer: Talvo Tech' <<<"$out" || fail "manufacturer"
grep -q 'Serial: PT000001' <<<"$out" || fail "serial"
grep -q 'Flags:.*RNG' <<<"$out" || fail "RNG flag"
grep -q 'Flags:.*Requires login' <<<"$out" || fail "login flag"
grep -q 'URL: pkcs11:.*token=P11%20Label' <<<"$out" || fail "token URL"
echo "token p11tool: ok"
