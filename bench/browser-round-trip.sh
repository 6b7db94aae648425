#!/usr/bin/env bash
# The page's own round trip (page -> participant -> page, 300-byte texts) in the real browser against its
# floors, in one run:
#   - our test browser against a bare sd-bus ping-pong between two processes (bench/PluginBench);
#   - kavex-browser (QtWebKit) with ours beside a bare plug-in (bench/BareBusPlugin.cpp) on one page
#     (bench/browser-floor.html): one round trip of each in turn, medians of several repetitions, timed with
#     kavex-browser's microsecond clock; the bare plug-in's floor once with the text alone and once with the
#     protocol's own body;
#   - the demo page's own figure, with performance.now() (whole milliseconds in this engine) and again with
#     the microsecond clock.
# Usage: bash bench/browser-round-trip.sh [BUILD_DIR (default build/release)] [ROUND_TRIPS (default 1000)]
#        [REPETITIONS (default 5)]
# With KAVEX_ONE_CPU=N in the environment the floor run keeps the browser, the bus and both far ends on CPU N:
# no wake-up crosses to another CPU, so the figures are the work alone (a shared or virtual machine's
# wake-ups across CPUs can cost more than the work).
set -euo pipefail
cd "$(dirname "$0")/.."

# Inside the private bus of the floor run: both far ends beside the browser, the browser, then their end.
if [ "${1:-}" = --on-bus ]; then
  build=$2 page=$3 console=$4
  "$build/bench/kavex-bare-echo" &
  echo_pid=$!
  printf 'browser floor' >"$TMPDIR/kavexpalisto_ee"
  "$build/bundles/Kavex Palisto.app/Contents/MacOS/Kavex Palisto" -ee "$TMPDIR/kavexpalisto_ee" &
  participant_pid=$!
  status=0
  "$build/tools/browser/kavex-browser" --fine-clock --timeout 900 --plugin-path "$build/bench/bare-plugin" \
    "$page" >"$console" 2>"$console.errors" || status=$?
  kill "$echo_pid" "$participant_pid" 2>/dev/null || true
  wait
  exit "$status"
fi

build=$(cd "${1:-build/release}" && pwd)
round_trips=${2:-1000}
repetitions=${3:-5}
echo "load before: $(uptime)"

demo_figures() {  # the demo page's ROUNDTRIP line, as "median / p99 / mean"
  local line
  line=$(grep '^ROUNDTRIP ' "$build/demo/console.txt" | head -n 1) || { echo "(no figures: see $build/demo)"; return; }
  echo "$line" | sed -E 's/.*"clock":"([^"]*)".*"median_ms":([0-9.]+).*"p99_ms":([0-9.]+).*"mean_ms":([0-9.]+).*/median \2 ms, p99 \3 ms, mean \4 ms  (\1)/'
}

echo "== Test browser and bare sd-bus (bench/PluginBench, 5,000 round trips, interleaved)"
plugin_bench=$("$build/bench/PluginBench" --benchmark_filter=RoundTrip 2>/dev/null | sed -n '/^Page -> participant/,$p')
echo "$plugin_bench"
bare_sdbus=$(echo "$plugin_bench" | sed -n 's/^ *round trip \(median\|p99\) *[0-9.]* us \/ *\([0-9.]*\) us = .*(target.*/\2/p' | tr '\n' ' ')

echo
echo "== kavex-browser (QtWebKit): ours beside the bare plug-in on one page, $repetitions x $round_trips round trips of each${KAVEX_ONE_CPU:+, all on CPU $KAVEX_ONE_CPU}"
# In a subshell: a throw-away home with our plug-in installed as a user installs it (the bare one comes from
# the build), on a hidden display of its own.
(
# shellcheck source=scripts/headless-display.sh
source scripts/headless-display.sh
home=$(mktemp -d /tmp/kavex-floor-XXXXXX)
cleanup() {
  [ -n "$headless_display_pid" ] && kill "$headless_display_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" TMPDIR="$home/tmp"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$TMPDIR" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
bash scripts/install-plugin.sh --origin "file://${PWD//%/%25}/bench/*" "$build" >/dev/null
start_headless_display "$home"
console="$build/bench/browser-floor.txt"
${KAVEX_ONE_CPU:+taskset -c "$KAVEX_ONE_CPU"} dbus-run-session -- bash "$0" --on-bus "$build" \
  "$PWD/bench/browser-floor.html?n=$round_trips&reps=$repetitions" "$console" 2>/dev/null || true
python3 - "$console" "$bare_sdbus" <<'PYTHON'
import json, sys
floor = None
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("FLOOR "):
        floor = json.loads(line[6:])
if floor is None:
    print("  (no figures: see %s and %s.errors)" % (sys.argv[1], sys.argv[1]))
    sys.exit(0)
us = lambda ms: ms * 1000.0
print("  per repetition, median / p99 in us: ours | bare plug-in | bare plug-in, protocol's body | ratios")
for r in floor["repetitions"]:
    print("    %6.1f / %6.1f | %6.1f / %6.1f | %6.1f / %6.1f | %.2f / %.2f" % (
        us(r["ours"]["median_ms"]), us(r["ours"]["p99_ms"]), us(r["bare"]["median_ms"]), us(r["bare"]["p99_ms"]),
        us(r["wire"]["median_ms"]), us(r["wire"]["p99_ms"]), r["median_ratio"], r["p99_ratio"]))
print("  medians of the %d repetitions (%s):" % (floor["reps"], floor["clock"]))
print("  ours against the bare plug-in  median %6.1f us / %6.1f us = %.2f (aim <= 1.15)" % (
    us(floor["ours"]["median_ms"]), us(floor["bare"]["median_ms"]), floor["median_ratio"]))
print("                                 p99    %6.1f us / %6.1f us = %.2f" % (
    us(floor["ours"]["p99_ms"]), us(floor["bare"]["p99_ms"]), floor["p99_ratio"]))
print("  the same, the bare plug-in sending the protocol's own body:")
print("                                 median %6.1f us / %6.1f us = %.2f" % (
    us(floor["ours"]["median_ms"]), us(floor["wire"]["median_ms"]), floor["wire_median_ratio"]))
print("                                 p99    %6.1f us / %6.1f us = %.2f" % (
    us(floor["ours"]["p99_ms"]), us(floor["wire"]["p99_ms"]), floor["wire_p99_ratio"]))
bare = sys.argv[2].split()
if len(bare) == 2:
    print("  ours against bare sd-bus (PluginBench above, no browser)")
    print("                                 median %6.1f us / %6.1f us = %.2f" % (
        us(floor["ours"]["median_ms"]), float(bare[0]), us(floor["ours"]["median_ms"]) / float(bare[0])))
    print("                                 p99    %6.1f us / %6.1f us = %.2f" % (
        us(floor["ours"]["p99_ms"]), float(bare[1]), us(floor["ours"]["p99_ms"]) / float(bare[1])))
PYTHON
)

echo
echo "== kavex-browser (QtWebKit), the demo page, $round_trips round trips"
bash scripts/demo-browser.sh --build "$build" --round-trips "$round_trips" >/dev/null 2>&1 || true
echo "  performance.now():     $(demo_figures)"
bash scripts/demo-browser.sh --build "$build" --round-trips "$round_trips" --fine-clock >/dev/null 2>&1 || true
echo "  microsecond clock:     $(demo_figures)"
echo "load after: $(uptime)"
