#!/usr/bin/env bash
# pkcs11-tool --test-fork through p11-kit's proxy module, which initialises
# the module again in the forked child: every run must end, and succeed.
# p11-kit reads user module files only for a user other than root, so as
# root the runs drop to "nobody" with copies of the module files in a
# private directory.
# Usage: p11kit_fork_test.sh BUILD_DIR PKCS11_TOOL [RUNS]
set -euo pipefail
build=$1 tool=$2 runs=${3:-50}
proxy=/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so
[ -e "$proxy" ] || { echo "p11-kit proxy not installed"; exit 1; }

work=$(mktemp -d /tmp/talvo-p11kit-fork-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib" "$work/home/.config/pkcs11/modules" "$work/sim"
cp "$build/TalvoPkcs.so" "$build/TalvoAPI_vurn.so" "$build/talvo-sim" "$work/lib/"
echo "module: $work/lib/TalvoPkcs.so" > "$work/home/.config/pkcs11/modules/talvo.module"
chmod 755 "$work"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$work"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
run() {
  "${as_user[@]}" env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    TALVO_SIM_DIR="$work/sim" "$@"
}

run "$work/lib/talvo-sim" create 1 --label forked >/dev/null
for i in $(seq 1 "$runs"); do
  if ! out=$(run timeout 20 "$tool" --module "$proxy" --test-fork 2>&1); then
    echo "run $i failed or hung:"; echo "$out"; exit 1
  fi
  grep -q "Calling C_Initialize in forked child" <<<"$out" || { echo "run $i: $out"; exit 1; }
done
echo "ok: $runs runs"
