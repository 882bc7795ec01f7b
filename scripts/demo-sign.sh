#!/usr/bin/env bash
# Signing with a key on a throwaway simulated token: an RSA key pair made by
# openssl is written to the token with pkcs11-tool, pkcs11-tool signs a
# message with the private key on the token (SHA1-RSA-PKCS) and openssl
# verifies the signature with the public key; the module's digest of the
# message is shown beside the system's.
# Usage: scripts/demo-sign.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR="$work/tokens"
module="$build/TalvoPkcs.so"
p11() { echo "== pkcs11-tool --module $module $*"; pkcs11-tool --module "$module" --slot 1 "$@"; }

"$build/talvo-sim" create 1 --serial DEMO0003 --label "Signing Demo" >/dev/null
openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
openssl rsa -in "$work/key.pem" -outform DER -out "$work/key.der" 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -outform DER -out "$work/pub.der" 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -out "$work/pub.pem" 2>/dev/null
printf 'A message signed on the token.\n' >"$work/message.txt"

# The public key first: the private key's import brings its public half
# into the same place of the token.
p11 --login --pin 30571946 --write-object "$work/pub.der" --type pubkey --label demoRSAKey1 --id 01
p11 --login --pin 30571946 --write-object "$work/key.der" --type privkey --label demoRSAKey1 --id 01
rm -f "$work/key.pem" "$work/key.der"  # from here on the private key is only on the token

p11 --login --pin 30571946 --sign -m SHA1-RSA-PKCS --id 01 -i "$work/message.txt" -o "$work/message.sig"
echo "== openssl dgst -sha1 -verify pub.pem -signature message.sig message.txt"
openssl dgst -sha1 -verify "$work/pub.pem" -signature "$work/message.sig" "$work/message.txt"
p11 --hash -m SHA-1 -i "$work/message.txt" -o "$work/message.sha1"
echo "== the module's SHA-1: $(xxd -p "$work/message.sha1")"
echo "== sha1sum:            $(sha1sum "$work/message.txt" | cut -d' ' -f1)"
