#!/usr/bin/env bash
# How long Chromium takes to apply a change of the administrator's origins: with the package installed and
# a Chromium open all along, the origins file in /etc/chromium/policies/managed/ is rewritten to allow another
# address, and a new page on that address is loaded every INTERVAL seconds until it has the event entry object.
# Prints each round's seconds from the write to that page, and their range and median. Runs in a throw-away
# copy of this machine (packaging/throwaway-root.sh), as root, on the package that scripts/build-package.sh
# made. The figure docs/ADMINISTRATION.md gives comes from here.
# Usage: bash bench/package-policy-change.sh [ROUNDS (default 6)] [INTERVAL (default 0.5)]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-6}
interval=${2:-0.5}
if [ "${KAVEX_POLICY_CHANGE_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root (a throw-away root, a user of its own)" >&2; exit 1; }
  ls build/package/kavex-palisto-eventry_*_amd64.deb >/dev/null 2>&1 ||
    { echo "no package: bash scripts/build-package.sh --throwaway-key" >&2; exit 1; }
  exec env KAVEX_POLICY_CHANGE_INSIDE=1 bash packaging/throwaway-root.sh bash "$PWD/bench/package-policy-change.sh" "$rounds" "$interval"
fi

deb=$(readlink -f "$(ls -t build/package/kavex-palisto-eventry_*_amd64.deb | head -n 1)")
# shellcheck source=packaging/tests/test-users.sh
source packaging/tests/test-users.sh
make_stage
mkdir -p "$stage/src/bench"
cp bench/package-policy-change.py "$stage/src/bench/"
cp "$deb" "$stage/"
chmod -R a+rX "$stage"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$stage/$(basename "$deb")" >/dev/null 2>&1
chromium_id=$(chromium_id_of /usr/share/kavex-palisto-eventry/chromium/updates.xml)
origins=/etc/chromium/policies/managed/kavex-palisto-bench-origins.json
allow() {
  printf '{"3rdparty": {"extensions": {"%s": {"origins": ["http://%s/*"]}}}}\n' "$chromium_id" "$1" >"$origins"
}
allow 127.0.0.1

user=kxb-policy
new_user "$user"
signals="/home/$user/signals"
runuser -u "$user" -- mkdir "$signals"
output="$stage/driver.txt"
as_user "$user" python3 "$stage/src/bench/package-policy-change.py" --rounds "$rounds" --signals "$signals" \
  --interval "$interval" --log "/home/$user/browser.log" >"$output" 2>&1 &
driver=$!
for round in $(seq 0 $((rounds - 1))); do
  while ! grep -q "^ready $round " "$output"; do
    kill -0 "$driver" 2>/dev/null || { cat "$output" >&2; exit 1; }
    sleep 0.1
  done
  address=$(sed -n "s/^ready $round //p" "$output")
  sleep 3  # the browser idle for a moment, as it is between an administrator's changes
  allow "$address"
  date +%s.%N | runuser -u "$user" -- tee "$signals/$round.tmp" >/dev/null
  runuser -u "$user" -- mv "$signals/$round.tmp" "$signals/$round"
done
wait "$driver" || true
userdel -r -f "$user" >/dev/null 2>&1 || true
grep '^round ' "$output"
python3 - "$output" "$interval" <<'PY'
import statistics, sys
seconds = [float(line.split(": ")[1]) for line in open(sys.argv[1]) if line.startswith("round ") and "none" not in line]
if seconds:
    print("Chromium applied a change of the origins after %.1f to %.1f s (median %.1f s, %d rounds, a page every %s s)"
          % (min(seconds), max(seconds), statistics.median(seconds), len(seconds), sys.argv[2]))
else:
    print("no round saw the change")
PY
