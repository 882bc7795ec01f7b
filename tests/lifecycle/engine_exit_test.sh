#!/usr/bin/env bash
# The OpenSSL pkcs11 engine closes its sessions from its own exit work, after
# the module's: the command must end without a signal whatever it could do
# with the token.
# Usage: engine_exit_test.sh BUILD_DIR
set -uo pipefail
build=$1
engine=/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so
[ -e "$engine" ] || { echo "OpenSSL pkcs11 engine not installed"; exit 1; }
work=$(mktemp -d /tmp/talvo-engine-exit-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR="$work/sim"
"$build/talvo-sim" create 1 --label engine >/dev/null || exit 1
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
for uri in "pkcs11:token=engine;object=none;pin-value=30571946" "pkcs11:token=engine"; do
  OPENSSL_CONF="$work/openssl.cnf" openssl pkeyutl -engine pkcs11 -sign -keyform engine \
    -inkey "$uri" -in "$work/msg" -out "$work/sig" >"$work/out" 2>&1
  rc=$?
  if [ "$rc" -ge 128 ]; then
    echo "openssl ended by signal $((rc - 128)) for $uri"; cat "$work/out"; exit 1
  fi
done
echo ok
