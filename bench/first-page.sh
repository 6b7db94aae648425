#!/usr/bin/env bash
# A browser's start until its first page has the event entry object, the browser started as a desktop link
# starts it (the page's URL on its command line, nothing steering it; BrowserExtension/tools/first-page.py):
# the median of N starts, how many pages had the object when their first script ran, and for the others how
# long after their load event it came. Each browser and install path:
#   per user (no root): scripts/install-extension.sh in a throw-away home, then Chromium with --load-extension
#             and Firefox ESR with the extension in its profile; the profile an earlier start left, and a fresh
#             profile for each start
#   --against COMMIT: the same with that commit's extension beside this tree's, cases interleaved
#   --package (root, built package): in a throw-away copy of this machine, the Debian package with the
#             administrator's origin; a new user's first start (N users) and the same profile opened again
# Usage: bash bench/first-page.sh [--starts N (default 5)] [--against COMMIT] [--package]
set -euo pipefail
cd "$(dirname "$0")/.."
starts=5
against=""
package=false
while [ $# -gt 0 ]; do
  case "$1" in
    --starts) starts=$2; shift ;;
    --against) against=$2; shift ;;
    --package) package=true ;;
    *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 64 ;;
  esac
  shift
done
driver=$PWD/BrowserExtension/tools/first-page.py
# The driver's summary of its starts, from its output on standard input, under a label.
summarised() {
  python3 -c '
import json, sys
s = json.loads([line for line in sys.stdin if line.startswith("{\"summary\"")][-1])["summary"]
print("  %-44s %s" % (sys.argv[1], s["text"]))' "$1" || echo "  $1: no summary"
}
report() {  # label, then the driver's options
  local label=$1; shift
  { python3 "$driver" "$@" 2>/dev/null || true; } | summarised "$label"
}

if $package; then
  if [ "${KAVEX_FIRST_PAGE_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "--package needs root (a throw-away root, users of its own)" >&2; exit 1; }
    ls build/package/kavex-palisto-eventry_*_amd64.deb >/dev/null 2>&1 ||
      { echo "no package: bash scripts/build-package.sh --throwaway-key" >&2; exit 1; }
    exec env KAVEX_FIRST_PAGE_INSIDE=1 bash packaging/throwaway-root.sh bash "$PWD/bench/first-page.sh" \
      --starts "$starts" --package
  fi
  deb=$(readlink -f "$(ls -t build/package/kavex-palisto-eventry_*_amd64.deb | head -n 1)")
  # shellcheck source=packaging/tests/test-users.sh
  source packaging/tests/test-users.sh
  make_stage
  cp "$deb" "$stage/"
  chmod -R a+rX "$stage"
  gecko_id=$(python3 -c 'import json; print(json.load(open("BrowserExtension/identity.json"))["geckoId"])')
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$stage/$(basename "$deb")" >/dev/null 2>&1
  chromium_id=$(python3 -c 'import json,sys; print(next(iter(json.load(open(sys.argv[1]))["ExtensionSettings"])))' \
    /usr/share/kavex-palisto-eventry/chromium/policy.json)
  mkdir -p /etc/chromium/policies/managed /usr/lib/mozilla/managed-storage
  printf '{"3rdparty": {"extensions": {"%s": {"origins": ["http://127.0.0.1/*"]}}}}\n' "$chromium_id" \
    >/etc/chromium/policies/managed/kavex-palisto-bench-origins.json
  printf '{"name": "%s", "description": "bench origins", "type": "storage", "data": {"origins": ["http://127.0.0.1/*"]}}\n' \
    "$gecko_id" >"/usr/lib/mozilla/managed-storage/$gecko_id.json"
  staged_driver="$stage/src/BrowserExtension/tools/first-page.py"
  echo "The package, a browser started by a link (load average $(cut -d' ' -f1 /proc/loadavg))"
  for browser in chromium firefox; do
    for n in $(seq "$starts"); do new_user "kxb$n-$browser"; done
    # One start each of N new users, summed up as one run.
    for n in $(seq "$starts"); do
      as_user "kxb$n-$browser" python3 "$staged_driver" --browser "$browser" --profile default --starts 1 2>/dev/null |
        grep '^{"start"' || true
    done | python3 -c '
import json, statistics, sys
lines = [json.loads(line) for line in sys.stdin]
reports = [line["report"] for line in lines if line["report"]]
times = [line["startToObjectMs"] for line in lines if "startToObjectMs" in line]
print("  %-44s start to object %s   at the first script %d of %d, later %s ms after the load" % (
    sys.argv[1] + ", the first start of a new user", "%5.2f s" % (statistics.median(times) / 1000) if times else "  none",
    sum(r["atFirstScript"] for r in reports), len(lines),
    sorted(r["objectMs"] - r["loadMs"] for r in reports if not r["atFirstScript"] and r["objectMs"] is not None)))' "$browser"
    as_user "kxb1-$browser" python3 "$staged_driver" --browser "$browser" --profile default --starts "$starts" 2>/dev/null |
      summarised "$browser, the same profile again"
  done
  for user in "${users[@]}"; do userdel -r -f "$user" >/dev/null 2>&1 || true; done
  exit 0
fi

# ---- per user ------------------------------------------------------------------------------------------
[ -x build/release/bundles/KavexPalistoEEHost.app/Contents/MacOS/KavexPalistoEEHost ] ||
  { echo "no build: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
scratch=$(mktemp -d)
bus_pid=""
trap 'rm -rf "$scratch"; [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true' EXIT
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_DATA_HOME=$scratch/home/.local/share
mkdir -p "$HOME/Applications"
cp -R "build/release/bundles/Kavex Palisto.app" "$HOME/Applications/"
bash scripts/install-extension.sh build/release >/dev/null
# A private session bus, so that the host's state is the stand-in participant's and no one else's.
read -r DBUS_SESSION_BUS_ADDRESS bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
export DBUS_SESSION_BUS_ADDRESS
[ -n "${DISPLAY:-}" ] || headless=(--headless)
installed=$HOME/.local/lib/KavexPalisto
host=$installed/KavexPalistoEEHost.app/Contents/MacOS/KavexPalistoEEHost
variants=("this tree:$installed/extension")
if [ -n "$against" ]; then
  mkdir -p "$scratch/against"
  git archive "$against" BrowserExtension/build-extension.py BrowserExtension/extension BrowserExtension/identity.json \
    CMakeLists.txt | tar -x -C "$scratch/against"
  origins=(--origin 'http://127.0.0.1/*' --origin 'http://localhost/*')
  python3 "$scratch/against/BrowserExtension/build-extension.py" --browser chromium \
    --out "$scratch/against/extension/chromium" "${origins[@]}" >/dev/null
  python3 "$scratch/against/BrowserExtension/build-extension.py" --browser firefox \
    --out "$scratch/against/extension/firefox" --xpi "$scratch/against/extension/firefox.xpi" "${origins[@]}" >/dev/null
  variants+=("$against:$scratch/against/extension")
fi
echo "The per-user install, a browser started by a link, $starts starts each (load average $(cut -d' ' -f1 /proc/loadavg))"
for browser in chromium firefox; do
  for profile in kept fresh; do
    for variant in "${variants[@]}"; do
      name=${variant%%:*}
      extension=${variant#*:}/chromium
      [ "$browser" = firefox ] && extension=${variant#*:}/firefox.xpi
      folder=$scratch/profiles/$name-$browser-$profile
      options=(--browser "$browser" --profile "$folder" --extension "$extension" --host "$host" --starts "$starts"
               ${headless[@]+"${headless[@]}"})
      label="$browser, the profile it had"
      if [ "$profile" = fresh ]; then
        options+=(--fresh)
        label="$browser, a fresh profile"
      fi
      report "$label, $name" "${options[@]}"
    done
  done
done
