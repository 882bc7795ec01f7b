#!/usr/bin/env bash
# Keys on a throwaway simulated token: a file encrypted and decrypted with a
# triple-DES key through the module (PyKCS11) and compared with openssl's
# encryption under the same key, then an RSA-2048 key pair generated on the
# token by pkcs11-tool, a message signed with it there and the signature
# verified by openssl with the exported public key.
# Usage: scripts/demo-keys.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR="$work/tokens"
module="$build/TalvoPkcs.so"
p11() { echo "== pkcs11-tool --module $module $*"; pkcs11-tool --module "$module" --slot 1 "$@" 2>&1; }

"$build/talvo-sim" create 1 --serial DEMO0004 --label "Keys Demo" >/dev/null
head -c 100000 /dev/urandom >"$work/file.bin"

key=$(openssl rand -hex 24)
iv=$(openssl rand -hex 8)
echo "== triple DES (CKM_DES3_CBC_PAD) through the module, key $key"
/usr/bin/python3 "$(dirname "$0")/demo_cipher.py" "$module" "$key" "$iv" "$work/file.bin" \
    "$work/file.enc" "$work/file.dec"
echo "== openssl enc -des-ede3-cbc -K <key> -iv $iv"
openssl enc -des-ede3-cbc -K "$key" -iv "$iv" -in "$work/file.bin" -out "$work/file.openssl"
cmp "$work/file.enc" "$work/file.openssl" && echo "   the module's ciphertext is openssl's ($(stat -c %s "$work/file.enc") bytes)"
cmp "$work/file.dec" "$work/file.bin" && echo "   decrypted through the module: the original file"

echo
p11 --login --pin 30571946 --keypairgen --key-type rsa:2048 --label demoRSAKey1
p11 --read-object --type pubkey --label demoRSAKey1 -o "$work/pub.der"
openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem"
printf 'Signed with a key the token generated.\n' >"$work/message.txt"
p11 --login --pin 30571946 --sign -m SHA1-RSA-PKCS --label demoRSAKey1 -i "$work/message.txt" \
    -o "$work/message.sig"
echo "== openssl dgst -sha1 -verify pub.pem -signature message.sig message.txt"
openssl dgst -sha1 -verify "$work/pub.pem" -signature "$work/message.sig" "$work/message.txt"
