#!/usr/bin/env bash
# Token operations through pkcs11-tool on a throwaway simulated token:
# initialise it, log in with the default user PIN, change that PIN, draw
# random bytes, and show the token and its mechanisms.
# Usage: scripts/demo-token.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR="$work/tokens"
module="$build/TalvoPkcs.so"
p11() { echo "== pkcs11-tool --module $module $*"; pkcs11-tool --module "$module" "$@"; }

# A token from the factory: SO PIN 12345678, user PIN 30571946.
"$build/talvo-sim" create 1 --serial DEMO0001 --label "factory label" >/dev/null
p11 --slot 1 --init-token --label "Demo Token" --so-pin 12345678
p11 --slot 1 --list-token-slots
p11 --slot 1 --login --pin 30571946 --change-pin --new-pin 24682468
p11 --slot 1 --login --pin 24682468 --generate-random 32 --output-file "$work/random"
echo "32 random bytes from the token: $(od -An -tx1 "$work/random" | tr -d ' \n')"
echo "== a wrong PIN:"
pkcs11-tool --module "$module" --slot 1 --login --pin 00000000 --generate-random 4 2>&1 \
    | grep -m1 'C_Login' || true
echo "== pkcs11-tool --module $module --slot 1 -M   (first lines)"
pkcs11-tool --module "$module" --slot 1 -M 2>&1 | head -8 || true
echo "   ... (39 mechanisms; the vendor ones show as mechtype-0x8000xxxx)"
