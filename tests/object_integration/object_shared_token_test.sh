#!/usr/bin/env bash
# A token that another program writes too: it makes an empty container (to
# fill later) and a certificate file without an attribute file, through the
# device library. Listing and reading every object with pkcs11-tool, in a
# public session and in a user session, changes nothing on the token: its
# state file is the same byte for byte, and the other program still finds
# what it made. A creation under the certificate file's label takes it over.
# Usage: object_shared_token_test.sh BUILD_DIR PKCS11_TOOL
set -euo pipefail
build=$1
tool=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/talvo-object-shared-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR=$work/sim
out=""
pin=30571946

fail() { echo "FAIL: $*" >&2; echo "$out" >&2; exit 1; }
p11() { "$tool" --module "$build/TalvoPkcs.so" --slot 1 "$@"; }
user() { p11 --login --pin $pin "$@"; }
other() { /usr/bin/python3 "$here/other_program.py" "$build" "$@"; }
state() { sha256sum "$TALVO_SIM_DIR/slot-01/state" | cut -d' ' -f1; }

openssl genrsa -out "$work/key.pem" 1024 2>/dev/null
openssl rsa -in "$work/key.pem" -outform DER -out "$work/key.der" 2>/dev/null
openssl req -x509 -key "$work/key.pem" -outform DER -out "$work/cert.der" -days 30 \
    -subj "/CN=Shared" 2>/dev/null
printf 'public' >"$work/public.bin"
printf 'private' >"$work/private.bin"

"$build/talvo-sim" create 1 --serial OS000001 --label Shared >/dev/null
out=$(user --write-object "$work/cert.der" --type cert --label aloneCert0 2>&1) || fail "write Cert0"
out=$(user --write-object "$work/key.der" --type privkey --label meRSAKey1 --id 01 2>&1) || fail "write key"
out=$(user --write-object "$work/cert.der" --type cert --label meCert1 --id 01 2>&1) || fail "write Cert1"
out=$(user --write-object "$work/public.bin" --type data --label open 2>&1) || fail "write data"
out=$(user --write-object "$work/private.bin" --type data --label closed --private 2>&1) || fail "write private data"
out=$(other write "$work/cert.der" 2>&1) || fail "the other program's writes"
made=$(other list)

before=$(state)
out=$(p11 -O 2>&1) || fail "list in a public session"
grep -qE "label: +'open'" <<<"$out" || fail "public data object not listed"
if grep -qE "label: +'closed'" <<<"$out"; then fail "private data object listed without login"; fi
out=$(user -O 2>&1) || fail "list in a user session"
grep -qE "label: +'closed'" <<<"$out" || fail "private data object not listed"
[ "$(grep -c 'Certificate Object' <<<"$out")" = 2 ] || fail "not exactly the two certificates"
out=$(p11 --read-object --type cert --label aloneCert0 -o "$work/back.der" 2>&1) || fail "read Cert0"
cmp -s "$work/cert.der" "$work/back.der" || fail "certificate read back differs"
out=$(user --read-object --type data --label closed -o "$work/back.bin" 2>&1) || fail "read private data"
cmp -s "$work/private.bin" "$work/back.bin" || fail "data read back differs"
[ "$(state)" = "$before" ] || fail "searches and reads changed the token"
[ "$(other list)" = "$made" ] || fail "the other program's container or file is gone"

out=$(user --write-object "$work/cert.der" --type cert --label fooCert0 2>&1) || fail "write over fooCert0"
out=$(p11 -O --type cert 2>&1) || fail "list certificates"
grep -q 'label: *fooCert0' <<<"$out" || fail "fooCert0 not listed after its creation"
echo "object shared token: ok"
