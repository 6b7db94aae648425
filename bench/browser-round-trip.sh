#!/usr/bin/env bash
# The page's own round trip (page -> participant -> page, 300-byte texts) in the real browser, next to the
# same round trip in our test browser and a bare sd-bus ping-pong (bench/PluginBench), in one run.
# The browser figures are the demo page's: timed with performance.now() (whole milliseconds in this engine)
# and again with kavex-browser's microsecond clock.
# Usage: bash bench/browser-round-trip.sh [BUILD_DIR (default build/release)] [ROUND_TRIPS (default 1000)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
round_trips=${2:-1000}

figures() {  # the demo page's ROUNDTRIP line, as "median / p99 / mean"
  local line
  line=$(grep '^ROUNDTRIP ' "$build/demo/console.txt" | head -n 1) || { echo "(no figures: see $build/demo)"; return; }
  echo "$line" | sed -E 's/.*"clock":"([^"]*)".*"median_ms":([0-9.]+).*"p99_ms":([0-9.]+).*"mean_ms":([0-9.]+).*/median \2 ms, p99 \3 ms, mean \4 ms  (\1)/'
}

echo "== Test browser and bare sd-bus (bench/PluginBench, 5,000 round trips, interleaved)"
"$build/bench/PluginBench" --benchmark_filter=RoundTrip 2>/dev/null | sed -n '/^Page -> participant/,$p'
echo
echo "== kavex-browser (QtWebKit), the demo page, $round_trips round trips"
bash scripts/demo-browser.sh --build "$build" --round-trips "$round_trips" >/dev/null 2>&1 || true
echo "  performance.now():     $(figures)"
bash scripts/demo-browser.sh --build "$build" --round-trips "$round_trips" --fine-clock >/dev/null 2>&1 || true
echo "  microsecond clock:     $(figures)"
