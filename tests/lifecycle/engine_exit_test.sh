#!/usr/bin/env bash
# The OpenSSL pkcs11 engine signs with a key pair on a simulated token (as
# its issuer puts it there) by the key's PKCS#11 URI, and openssl verifies
# the signature with the public key the engine reads from the token. The
# engine closes its sessions from its own exit work, after the module's:
# every command must end without a signal, also where it fails.
# Usage: engine_exit_test.sh BUILD_DIR
set -uo pipefail
build=$1
engine=/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so
[ -e "$engine" ] || { echo "OpenSSL pkcs11 engine not installed"; exit 1; }
work=$(mktemp -d /tmp/talvo-engine-exit-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR="$work/sim"
"$build/talvo-sim" create 1 --label engine >/dev/null || exit 1
"$build/talvo-sim" issue 1 signer 2 --bits 2048 >/dev/null || exit 1
cat > "$work/openssl.cnf" <<CNF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
MODULE_PATH = $build/TalvoPkcs.so
init = 0
CNF
echo "message" > "$work/msg"
export OPENSSL_CONF="$work/openssl.cnf"

# Runs openssl; an end by signal fails the test, whatever else happened.
run() {
  openssl "$@" >"$work/out" 2>&1
  local rc=$?
  if [ "$rc" -ge 128 ]; then
    echo "openssl ended by signal $((rc - 128)): openssl $*"; cat "$work/out"; exit 1
  fi
  return "$rc"
}

key="pkcs11:token=engine;object=signer"
run dgst -engine pkcs11 -keyform engine -sign "$key;type=private;pin-value=30571946" -sha256 \
  -out "$work/sig" "$work/msg" || { echo "engine did not sign"; cat "$work/out"; exit 1; }
run pkey -engine pkcs11 -pubin -inform engine -in "$key;type=public" -pubout -out "$work/pub.pem" ||
  { echo "engine did not read the public key"; cat "$work/out"; exit 1; }
openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/msg" >/dev/null ||
  { echo "signature made through the engine does not verify"; exit 1; }

# Keys that are not there, and no login: failures, never a crash.
for uri in "pkcs11:token=engine;object=none;pin-value=30571946" "pkcs11:token=engine" \
           "$key;type=private"; do
  run pkeyutl -engine pkcs11 -sign -keyform engine -inkey "$uri" -in "$work/msg" -out "$work/nosig" </dev/null
done
echo ok
