#!/usr/bin/env bash
# Page -> participant -> page round trips of 300-byte texts, 1,000 per run, all in one run of this script:
# the plug-in in QtWebKit; the extension with our host in headless Chromium and Firefox ESR, each beside a
# bare echo host in the same browser (its floor); and the bare sd-bus ping-pong of IpcRoundTripBench. Our
# host's round trip is compared with the sum of its two floors: the browser's echo round trip plus the bus.
# Usage: bench/extension-round-trips.sh [BUILD_DIR] [ROUND_TRIPS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
n=${2:-1000}
work=$(mktemp -d /tmp/kavex-extension-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

figure() {  # the ROUNDTRIP line's median and p99 from a console file
  python3 -c 'import json,sys
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("ROUNDTRIP "):
        f = json.loads(line[10:]); print("%s %s %s" % (f["median_ms"], f["p99_ms"], f["clock_resolution_ms"])); break
else:
    print("- - -")' "$1"
}

in_browser() {  # browser, host executable, label
  local home="$work/$3"
  mkdir -p "$home/tmp" "$home/run" "$home/Applications"
  chmod 700 "$home/run"
  cp -a "$build/bundles/Kavex Palisto.app" "$home/Applications/"
  local extension="$build/BrowserExtension/chromium"
  [ "$1" = firefox ] && extension="$build/BrowserExtension/firefox.xpi"
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" TMPDIR="$home/tmp" \
    XDG_RUNTIME_DIR="$home/run" dbus-run-session -- python3 BrowserExtension/tools/run-in-browser.py \
    --browser "$1" --extension "$extension" --host "$2" --profile "$home/profile" --timeout 300 \
    --page "index.html?scripted=1&n=$n" >"$home/console.txt" 2>/dev/null || true
  echo "$3 $(figure "$home/console.txt")" >>"$work/figures"
}

host="$build/bundles/KavexPalistoEEHost.app/Contents/MacOS/KavexPalistoEEHost"
echo_host="$build/BrowserExtension/host/kavex-echo-host"
: >"$work/figures"
if [ -x "$build/tools/browser/kavex-browser" ]; then
  bash scripts/demo-browser.sh --build "$build" --round-trips "$n" --fine-clock >/dev/null 2>&1 || true
  cp "$build/demo/console.txt" "$work/qtwebkit.txt" 2>/dev/null || true
  echo "qtwebkit-plugin $(figure "$work/qtwebkit.txt")" >>"$work/figures"
fi
for browser in chromium firefox; do
  command -v "$([ $browser = firefox ] && echo firefox-esr || echo chromium)" >/dev/null || continue
  in_browser "$browser" "$echo_host" "$browser-echo"
  in_browser "$browser" "$host" "$browser-host"
done
bus_median=$("$build/bench/IpcRoundTripBench" --benchmark_filter='BM_RoundTrip_Interleaved' 2>/dev/null |
  sed -n 's/^ *round trip median *[0-9.]* us \/ *\([0-9.]*\) us.*/\1/p' | head -n 1)

python3 - "$work/figures" "${bus_median:-0}" "$n" <<'PYTHON'
import sys
rows = {}
for line in open(sys.argv[1]):
    label, median, p99, step = line.split()
    rows[label] = (median, p99, step)
bus_ms = float(sys.argv[2]) / 1000.0
print("Round trip page -> participant -> page, 300-byte texts, %s per run (ms):" % sys.argv[3])
print("  %-18s %8s %8s %8s" % ("", "median", "p99", "clock"))
for label, (median, p99, step) in rows.items():
    print("  %-18s %8s %8s %8s" % (label, median, p99, step))
print("  %-18s %8.3f" % ("bare sd-bus", bus_ms))
for browser in ("chromium", "firefox"):
    host, echo = rows.get(browser + "-host"), rows.get(browser + "-echo")
    if not host or not echo or host[0] == "-" or echo[0] == "-":
        continue
    floor = float(echo[0]) + bus_ms
    print("  %s: host %.3f / (echo %.3f + bus %.3f = %.3f) = %.2f (target <= 1.2)" %
          (browser, float(host[0]), float(echo[0]), bus_ms, floor, float(host[0]) / floor))
PYTHON
