#!/usr/bin/env bash
# pkcs11-tool lists the slots of the module and tells present tokens from
# empty slots. Usage: pkcs11_tool_test.sh BUILD_DIR PKCS11_TOOL
set -euo pipefail
build=$1
tool=$2
work=$(mktemp -d /tmp/talvo-itest-tool-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR=$work

fail() { echo "FAIL: $*" >&2; echo "$out" >&2; exit 1; }

"$build/talvo-sim" create 1 --label first >/dev/null
"$build/talvo-sim" create 2 --label second >/dev/null
"$build/talvo-sim" remove 2 >/dev/null

out=$("$tool" --module "$build/TalvoPkcs.so" -L 2>&1)
grep -q '^Slot 0 (0x1): Talvo slot' <<<"$out" || fail "slot 1 not listed"
grep -q '^Slot 1 (0x2): Talvo slot' <<<"$out" || fail "slot 2 not listed"
# Slot 2 holds no token; slot 1 does (its token part follows its slot line).
awk '/^Slot 1 \(0x2\)/{getline; print}' <<<"$out" | grep -q 'empty' || fail "slot 2 not empty"
awk '/^Slot 0 \(0x1\)/{getline; print}' <<<"$out" | grep -vq 'empty' || fail "slot 1 shown empty"

out=$("$tool" --module "$build/TalvoPkcs.so" -I 2>&1)
grep -q 'Manufacturer *Talvo Technology' <<<"$out" || fail "manufacturer"
grep -q 'Library *Talvo PKCS#11 Module (ver 1.0)' <<<"$out" || fail "library description"
grep -q 'Cryptoki version 2.1' <<<"$out" || fail "cryptoki version"

# Only present tokens with the token-present list.
"$build/talvo-sim" insert 2 >/dev/null
out=$("$tool" --module "$build/TalvoPkcs.so" -L 2>&1)
awk '/^Slot 1 \(0x2\)/{getline; print}' <<<"$out" | grep -vq 'empty' || fail "slot 2 still empty"
# The module finds the device library beside its own file, whatever path
# or links led to it (users link it into a system module folder).
real=$(realpath "$build/TalvoPkcs.so")
mkdir -p "$work/links/sub"
ln -s "$real" "$work/links/absolute.so"
ln -s "$(realpath --relative-to="$work/links" "$real")" "$work/links/relative.so"
ln -s ../absolute.so "$work/links/sub/chain.so"
for link in absolute.so relative.so sub/chain.so; do
    out=$("$tool" --module "$work/links/$link" -L 2>&1) || fail "loaded as $link"
    grep -q '^Slot 0 (0x1): Talvo slot' <<<"$out" || fail "slot 1 through $link"
done
# And by a relative path through a link, from another folder.
out=$(cd "$work/links/sub" && "$tool" --module ./chain.so -L 2>&1) || fail "loaded as ./chain.so"
echo "pkcs11-tool: ok"
