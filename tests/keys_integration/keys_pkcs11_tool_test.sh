#!/usr/bin/env bash
# pkcs11-tool generates an RSA-2048 pair on a simulated token and signs and
# verifies with it (openssl checks the signature with the exported public
# key), decrypts what openssl encrypted to it, generates a triple-DES key,
# and runs its own self-test. Every call is a process of its own.
#
# The installed pkcs11-tool encrypts and decrypts symmetric data only with
# AES mechanisms and encrypts nothing with RSA; the module offers neither
# AES nor anything else that tool can drive, so its symmetric and RSA
# encryption are driven by the PyKCS11 test instead.
# Usage: keys_pkcs11_tool_test.sh BUILD_DIR PKCS11_TOOL
set -euo pipefail
build=$1
tool=$2
work=$(mktemp -d /tmp/talvo-keys-tool-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR=$work/sim
out=""
pin=30571946

fail() { echo "FAIL: $*" >&2; echo "$out" >&2; exit 1; }
p11() { "$tool" --module "$build/TalvoPkcs.so" --slot 1 "$@"; }
user() { p11 --login --pin $pin "$@"; }

"$build/talvo-sim" create 1 --serial KG000001 --label Keys >/dev/null

# An RSA-2048 pair made by the token, in container x, key spec 1.
out=$(user --keypairgen --key-type rsa:2048 --label xRSAKey1 2>&1) || fail "keypairgen"
grep -q "RSA 2048 bits" <<<"$out" || fail "a 2048-bit public key"
grep -q "Access:.*sensitive.*local\|Access:.*local.*sensitive" <<<"$out" || fail "a sensitive local private key"
out=$(user --read-object --type pubkey --label xRSAKey1 -o "$work/pub.der" 2>&1) || fail "read public key"
openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" 2>/dev/null || fail "public key DER"

head -c 3000 /dev/urandom >"$work/msg"
out=$(user --sign -m SHA1-RSA-PKCS --label xRSAKey1 -i "$work/msg" -o "$work/sig" 2>&1) || fail "sign"
[ "$(stat -c %s "$work/sig")" -eq 256 ] || fail "a 256-byte signature"
out=$(openssl dgst -sha1 -verify "$work/pub.pem" -signature "$work/sig" "$work/msg" 2>&1) || fail "openssl verify"
out=$(p11 --verify -m SHA1-RSA-PKCS --label xRSAKey1 -i "$work/msg" --signature-file "$work/sig" 2>&1) \
    || fail "module verify"
grep -q "Signature is valid" <<<"$out" || fail "module verify said"

# A second pair for the same container and key spec is refused; the first
# still signs.
if out=$(user --keypairgen --key-type rsa:2048 --label xRSAKey1 2>&1); then fail "an occupied key spec"; fi
out=$(user --sign -m SHA1-RSA-PKCS --label xRSAKey1 -i "$work/msg" -o "$work/sig2" 2>&1) || fail "sign again"
cmp -s "$work/sig" "$work/sig2" || fail "the first pair changed"

# What openssl encrypts to the token's key, the module decrypts on it.
printf 'a message for the token' >"$work/plain"
openssl pkeyutl -encrypt -pubin -inkey "$work/pub.pem" -in "$work/plain" -out "$work/enc" 2>/dev/null
out=$(user --decrypt -m RSA-PKCS --label xRSAKey1 -i "$work/enc" -o "$work/dec" 2>&1) || fail "decrypt RSA-PKCS"
cmp -s "$work/plain" "$work/dec" || fail "RSA-PKCS decryption differs"
openssl pkeyutl -encrypt -pubin -inkey "$work/pub.pem" -pkeyopt rsa_padding_mode:none \
    -in <(head -c 255 /dev/zero; printf 'Z') -out "$work/raw" 2>/dev/null
out=$(user --decrypt -m RSA-X-509 --label xRSAKey1 -i "$work/raw" -o "$work/rawdec" 2>&1) || fail "decrypt RSA-X-509"
[ "$(tail -c 1 "$work/rawdec")" = Z ] || fail "RSA-X-509 decryption differs"

# A triple-DES key: 24 bytes, made on the token's random numbers.
out=$(user --keygen --key-type DES3:24 --label desKey 2>&1) || fail "keygen DES3"
grep -q "DES3 length 24" <<<"$out" || fail "a 24-byte DES3 key"
out=$(user --keygen --key-type GENERIC:32 --label genKey 2>&1) || fail "keygen generic"

# Pairs generated without an ID: each gets the SHA-1 of its modulus, an ID
# of its own, and clients that find a pair's halves by ID sign with the
# right key.
ids=""
for n in 1 2 3; do
    out=$(user --keypairgen --key-type rsa:1024 --label "g${n}RSAKey1" 2>&1) || fail "keypairgen g$n"
    out=$(user --read-object --type pubkey --label "g${n}RSAKey1" -o "$work/g$n.der" 2>&1) || fail "read g$n"
    openssl pkey -pubin -inform DER -in "$work/g$n.der" -out "$work/g$n.pem" 2>/dev/null || fail "g$n DER"
    modulus=$(openssl rsa -pubin -in "$work/g$n.pem" -noout -modulus | cut -d= -f2)
    id=$(xxd -r -p <<<"$modulus" | sha1sum | cut -d' ' -f1)
    for type in pubkey privkey; do
        out=$(user -O --type "$type" --label "g${n}RSAKey1" 2>&1) || fail "list g$n $type"
        grep -q "ID: *$id\$" <<<"$out" || fail "g$n $type has not the SHA-1 of its modulus as ID"
    done
    ids="$ids $id"
done
[ "$(tr ' ' '\n' <<<"$ids" | sed '/^$/d' | sort -u | wc -l)" -eq 3 ] || fail "three pairs, three IDs"
n=0
for id in $ids; do
    n=$((n + 1))
    out=$(user --sign -m SHA1-RSA-PKCS --id "$id" -i "$work/msg" -o "$work/g$n.sig" 2>&1) || fail "sign by ID g$n"
    out=$(openssl dgst -sha1 -verify "$work/g$n.pem" -signature "$work/g$n.sig" "$work/msg" 2>&1) \
        || fail "g$n signed with another key"
done

# The self-test: every check of what the module offers passes. Multi-part
# signing with raw RSA-PKCS is not offered (C_SignUpdate answers
# CKR_MECHANISM_INVALID), and that is its only complaint.
out=$(user --test 2>&1) || fail "self-test"
errors=$(grep -c "ERR:" <<<"$out" || true)
[ "$errors" -le 1 ] || fail "self-test errors"
if grep -q "verification failed" <<<"$out"; then fail "self-test: a signature did not verify"; fi
if [ "$errors" -eq 1 ]; then
    grep "ERR:" <<<"$out" | grep -q "C_SignUpdate failed: CKR_MECHANISM_INVALID" || fail "self-test error"
fi
for check in "Signatures" "RSA-X-509: OK" "SHA1-RSA-PKCS: OK" "MD5-RSA-PKCS: OK" "Decryption" "RSA-PKCS: OK"; do
    grep -q "$check" <<<"$out" || fail "self-test: $check"
done
echo "keys pkcs11-tool: ok"
