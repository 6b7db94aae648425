#!/usr/bin/env bash
# Builds the release preset and runs the whole test suite. Each test program makes its own temporary home and,
# where it needs one, starts its own private session bus; the browsers run on a hidden X display of the run's
# own; nothing touches the machine's own bus, home or display. With --sanitize it uses the AddressSanitizer +
# UndefinedBehaviorSanitizer build instead, with --tsan the ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=release
[ "${1:-}" = "--sanitize" ] && preset=sanitize
# The threaded logging and settings tests under ThreadSanitizer.
[ "${1:-}" = "--tsan" ] && preset=tsan

# The real-browser tests want an X server and the headless browsers; without them they would only skip.
bash scripts/ensure-packages.sh xvfb xauth chromium firefox-esr
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
[ "$preset" = tsan ] || ln -sf "build/$preset/compile_commands.json" compile_commands.json
# A hidden display of the run's own, so that no test window opens on the user's desktop.
# shellcheck source=scripts/headless-display.sh
source scripts/headless-display.sh
display_dir=$(mktemp -d)
trap 'kill "$headless_display_pid" 2>/dev/null || true; rm -rf "$display_dir"' EXIT
start_headless_display "$display_dir"
ctest --preset "$preset" -j "$(nproc)"
