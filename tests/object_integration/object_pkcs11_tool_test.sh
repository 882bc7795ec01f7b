#!/usr/bin/env bash
# pkcs11-tool writes certificates (a stand-alone one ending "Cert0" and one
# ending "Cert1" beside a key pair), an RSA private and public key ending
# "RSAKey1" and a data object to a simulated token, lists them with and
# without login, reads them back and deletes them. Every call is a process
# of its own, so each one sees what the earlier ones stored on the token.
# Usage: object_pkcs11_tool_test.sh BUILD_DIR PKCS11_TOOL
set -euo pipefail
build=$1
tool=$2
work=$(mktemp -d /tmp/talvo-object-tool-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR=$work/sim
out=""
pin=30571946

fail() { echo "FAIL: $*" >&2; echo "$out" >&2; exit 1; }
p11() { "$tool" --module "$build/TalvoPkcs.so" --slot 1 "$@"; }
user() { p11 --login --pin $pin "$@"; }

# A key pair with its certificate, and a certificate of its own.
openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
openssl rsa -in "$work/key.pem" -outform DER -out "$work/key.der" 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -outform DER -out "$work/pub.der" 2>/dev/null
openssl req -x509 -key "$work/key.pem" -outform DER -out "$work/cert1.der" -days 30 \
    -subj "/CN=Key Pair Cert" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/other.pem" -outform DER \
    -out "$work/cert0.der" -days 30 -subj "/CN=Stand-alone Cert" 2>/dev/null
printf 'data object contents' >"$work/data.bin"

"$build/talvo-sim" create 1 --serial OT000001 --label Objects >/dev/null

out=$(user --write-object "$work/cert0.der" --type cert --label aloneCert0 2>&1) || fail "write Cert0"
# The private key first, as most clients write a pair: its import brings
# the public half into the container, and the public key object then adds
# its own attributes to that key.
out=$(user --write-object "$work/key.der" --type privkey --label meRSAKey1 --id 01 2>&1) || fail "write private key"
out=$(user --write-object "$work/pub.der" --type pubkey --label meRSAKey1 --id 01 2>&1) || fail "write public key"
out=$(user --write-object "$work/cert1.der" --type cert --label meCert1 --id 01 2>&1) || fail "write Cert1"
out=$(user --write-object "$work/data.bin" --type data --label mydata 2>&1) || fail "write data object"

# Without login: the certificates, the public key and the data object.
out=$(p11 --list-objects 2>&1) || fail "list without login"
for label in aloneCert0 meCert1 meRSAKey1; do
    grep -q "label: *$label" <<<"$out" || fail "$label not listed without login"
done
grep -q "label: *'mydata'\|label: *mydata" <<<"$out" || fail "data object not listed"
grep -q 'Public Key Object; RSA' <<<"$out" || fail "public key not listed"
grep -q 'Private Key Object' <<<"$out" && fail "private key listed without login"
# With login the private key too.
out=$(user --list-objects 2>&1) || fail "list with login"
grep -q 'Private Key Object; RSA' <<<"$out" || fail "private key not listed with login"
[ "$(grep -c 'Certificate Object' <<<"$out")" -eq 2 ] || fail "two certificates"

# Read back byte for byte.
out=$(p11 --read-object --type cert --label meCert1 -o "$work/back1.der" 2>&1) || fail "read Cert1"
cmp -s "$work/cert1.der" "$work/back1.der" || fail "Cert1 read back differs"
out=$(p11 --read-object --type cert --label aloneCert0 -o "$work/back0.der" 2>&1) || fail "read Cert0"
cmp -s "$work/cert0.der" "$work/back0.der" || fail "Cert0 read back differs"
out=$(p11 --read-object --type data --label mydata -o "$work/back.bin" 2>&1) || fail "read data"
cmp -s "$work/data.bin" "$work/back.bin" || fail "data read back differs"
out=$(p11 --read-object --type pubkey --label meRSAKey1 -o "$work/backpub.der" 2>&1) || fail "read public key"
openssl rsa -pubin -inform DER -in "$work/backpub.der" -noout -modulus >"$work/m1" 2>/dev/null \
    || fail "public key read back is not a key"
openssl rsa -in "$work/key.pem" -noout -modulus >"$work/m2"
cmp -s "$work/m1" "$work/m2" || fail "public key read back differs"

# Delete: gone for every later process, the rest stays.
out=$(user --delete-object --type data --label mydata 2>&1) || fail "delete data"
out=$(user --delete-object --type cert --label aloneCert0 2>&1) || fail "delete Cert0"
out=$(user --list-objects 2>&1) || fail "list after delete"
grep -q 'mydata' <<<"$out" && fail "data object still listed"
grep -q 'aloneCert0' <<<"$out" && fail "Cert0 still listed"
grep -q 'label: *meCert1' <<<"$out" || fail "Cert1 gone with the others"
grep -q 'Private Key Object; RSA' <<<"$out" || fail "private key gone with the others"
echo "object pkcs11-tool: ok"
