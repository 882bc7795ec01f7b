#!/usr/bin/env bash
# pkcs11-tool signs and verifies with an RSA key written to a simulated
# token (SHA1-RSA-PKCS and RSA-PKCS), openssl checks the module's signatures
# and the module checks openssl's, and the module's digests match the
# system's. Every call is a process of its own.
# Usage: sign_pkcs11_tool_test.sh BUILD_DIR PKCS11_TOOL
set -euo pipefail
build=$1
tool=$2
work=$(mktemp -d /tmp/talvo-sign-tool-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR=$work/sim
out=""
pin=30571946

fail() { echo "FAIL: $*" >&2; echo "$out" >&2; exit 1; }
p11() { "$tool" --module "$build/TalvoPkcs.so" --slot 1 "$@"; }
user() { p11 --login --pin $pin "$@"; }

openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
openssl rsa -in "$work/key.pem" -outform DER -out "$work/key.der" 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -outform DER -out "$work/pub.der" 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -out "$work/pub.pem" 2>/dev/null
head -c 5000 /dev/urandom >"$work/msg"

"$build/talvo-sim" create 1 --serial SG000001 --label Signing >/dev/null
out=$(user --write-object "$work/pub.der" --type pubkey --label sgRSAKey1 --id 01 2>&1) || fail "write public key"
out=$(user --write-object "$work/key.der" --type privkey --label sgRSAKey1 --id 01 2>&1) || fail "write private key"

# Hash and sign on the token; openssl verifies, and so does the module.
out=$(user --sign -m SHA1-RSA-PKCS --id 01 -i "$work/msg" -o "$work/sig" 2>&1) || fail "sign SHA1-RSA-PKCS"
[ "$(stat -c %s "$work/sig")" -eq 256 ] || fail "signature of 256 bytes"
out=$(openssl dgst -sha1 -verify "$work/pub.pem" -signature "$work/sig" "$work/msg" 2>&1) || fail "openssl verify"
out=$(p11 --verify -m SHA1-RSA-PKCS --id 01 -i "$work/msg" --signature-file "$work/sig" 2>&1) || fail "module verify"
grep -q "Signature is valid" <<<"$out" || fail "module verify said"

# OpenSSL's signature verifies through the module; one over other data
# does not.
openssl dgst -sha1 -sign "$work/key.pem" -out "$work/osig" "$work/msg"
out=$(p11 --verify -m SHA1-RSA-PKCS --id 01 -i "$work/msg" --signature-file "$work/osig" 2>&1) || fail "openssl sig"
grep -q "Signature is valid" <<<"$out" || fail "openssl signature through the module"
printf 'other data' >"$work/other"
openssl dgst -sha1 -sign "$work/key.pem" -out "$work/osig" "$work/other"
if out=$(p11 --verify -m SHA1-RSA-PKCS --id 01 -i "$work/msg" --signature-file "$work/osig" 2>&1) &&
    grep -q "Signature is valid" <<<"$out"; then
    fail "a changed signature verified"
fi

# RSA-PKCS over a short message: openssl recovers the message.
printf 'twenty bytes of data' >"$work/short"
out=$(user --sign -m RSA-PKCS --id 01 -i "$work/short" -o "$work/rsig" 2>&1) || fail "sign RSA-PKCS"
openssl pkeyutl -verifyrecover -pubin -inkey "$work/pub.pem" -in "$work/rsig" -out "$work/recovered" 2>/dev/null \
    || fail "openssl recovers"
cmp -s "$work/short" "$work/recovered" || fail "recovered data differ"
out=$(p11 --verify -m RSA-PKCS --id 01 -i "$work/short" --signature-file "$work/rsig" 2>&1) || fail "verify RSA-PKCS"
grep -q "Signature is valid" <<<"$out" || fail "RSA-PKCS verify said"

# Without login the private key cannot sign.
if p11 --sign -m SHA1-RSA-PKCS --id 01 -i "$work/msg" -o "$work/nosig" >/dev/null 2>&1; then
    fail "signed without login"
fi

# Digests.
for m in SHA-1:sha1sum MD5:md5sum; do
    out=$(p11 --hash -m "${m%%:*}" -i "$work/msg" -o "$work/hash" 2>&1) || fail "hash ${m%%:*}"
    [ "$(xxd -p "$work/hash" | tr -d '\n')" = "$(${m##*:} "$work/msg" | cut -d' ' -f1)" ] || fail "${m%%:*} digest"
done
echo "sign pkcs11-tool: ok"
