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

# Key sizes. A private key is stored only when the token can use it, its
# modulus filling a field of 128 or 256 bytes: each stored size signs
# (openssl verifies), decrypts openssl's encryption, and its public key
# encrypts what openssl decrypts. Every other size is refused before
# anything is written: no object of its container is left.
#   bits  stored
sizes="1017 yes
1024 yes
2041 yes
2048 yes
769 no
1016 no
1536 no
2040 no"
printf 'a message of every size' >"$work/small"
# This pkcs11-tool encrypts with secret keys only: PyKCS11 encrypts with the
# public key of an ID (CKM_RSA_PKCS).
module_encrypt() {
    /usr/bin/python3 - "$build/TalvoPkcs.so" "$1" "$2" "$3" <<'PY'
import sys
import PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
session = lib.openSession(lib.getSlotList(tokenPresent=True)[0])
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_ID, bytes.fromhex(sys.argv[2]))])[0]
data = open(sys.argv[3], "rb").read()
open(sys.argv[4], "wb").write(bytes(session.encrypt(key, data, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))))
PY
}
while read -r bits stored; do
    k=$work/k$bits
    openssl genrsa -out "$k.pem" "$bits" 2>/dev/null
    openssl rsa -in "$k.pem" -outform DER -out "$k.der" 2>/dev/null
    openssl rsa -in "$k.pem" -pubout -outform DER -out "$k.pub.der" 2>/dev/null
    openssl rsa -in "$k.pem" -pubout -out "$k.pub.pem" 2>/dev/null
    id=$(printf %04x "$bits")
    if [ "$stored" = no ]; then
        if out=$(user --write-object "$k.der" --type privkey --label "s${bits}RSAKey1" --id "$id" 2>&1); then
            fail "$bits-bit private key stored"
        fi
        grep -q CKR_FUNCTION_FAILED <<<"$out" || fail "$bits-bit key refused with CKR_FUNCTION_FAILED"
        out=$(user -O 2>&1) || fail "list after $bits bits"
        if grep -q "s$bits" <<<"$out"; then fail "a $bits-bit refusal left an object"; fi
        continue
    fi
    out=$(user --write-object "$k.pub.der" --type pubkey --label "s${bits}RSAKey1" --id "$id" --usage-decrypt 2>&1) \
        || fail "write $bits-bit public key"
    out=$(user --write-object "$k.der" --type privkey --label "s${bits}RSAKey1" --id "$id" --usage-decrypt 2>&1) \
        || fail "write $bits-bit private key"
    out=$(user --sign -m SHA1-RSA-PKCS --id "$id" -i "$work/msg" -o "$k.sig" 2>&1) || fail "sign with $bits bits"
    [ "$(stat -c %s "$k.sig")" -eq $(((bits + 7) / 8)) ] || fail "$bits-bit signature length"
    out=$(openssl dgst -sha1 -verify "$k.pub.pem" -signature "$k.sig" "$work/msg" 2>&1) || fail "openssl verifies $bits bits"
    openssl pkeyutl -encrypt -pubin -inkey "$k.pub.pem" -in "$work/small" -out "$k.enc"
    out=$(user --decrypt -m RSA-PKCS --id "$id" -i "$k.enc" -o "$k.dec" 2>&1) || fail "decrypt with $bits bits"
    cmp -s "$work/small" "$k.dec" || fail "$bits-bit decryption differs"
    out=$(module_encrypt "$id" "$work/small" "$k.menc" 2>&1) || fail "encrypt with $bits bits"
    out=$(openssl pkeyutl -decrypt -inkey "$k.pem" -in "$k.menc" -out "$k.odec" 2>&1) || fail "openssl decrypts $bits bits"
    cmp -s "$work/small" "$k.odec" || fail "openssl's $bits-bit decryption differs"
    out=$(user --decrypt -m RSA-PKCS --id "$id" -i "$k.menc" -o "$k.mdec" 2>&1) || fail "decrypt own $bits bits"
    cmp -s "$work/small" "$k.mdec" || fail "$bits-bit decryption of the module's encryption differs"
done <<<"$sizes"

# Digests.
for m in SHA-1:sha1sum MD5:md5sum; do
    out=$(p11 --hash -m "${m%%:*}" -i "$work/msg" -o "$work/hash" 2>&1) || fail "hash ${m%%:*}"
    [ "$(xxd -p "$work/hash" | tr -d '\n')" = "$(${m##*:} "$work/msg" | cut -d' ' -f1)" ] || fail "${m%%:*} digest"
done
echo "sign pkcs11-tool: ok"
