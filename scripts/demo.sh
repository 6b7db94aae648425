#!/usr/bin/env bash
# The main job: installs the Debian packages that are missing, builds, and runs the whole flow in a real
# browser: the demo page in kavex-browser (QtWebKit) with the built plug-in, the stand-in participant launched
# by it and answering over a private session bus, in a throw-away home, under Xvfb. Prints what the page saw,
# the log folder with its first lines and the path of a screenshot.
#
# Usage: bash scripts/demo.sh [--own-bus] [--on-display [--stay]] [--round-trips N]
#   --own-bus       your own session bus instead of a private one
#   --on-display    the browser on your display ($DISPLAY) instead of Xvfb; --stay keeps the page open
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
bash scripts/ensure-packages.sh xvfb xauth
cmake --preset release >/dev/null
cmake --build --preset release
ln -sf build/release/compile_commands.json compile_commands.json
exec bash scripts/demo-browser.sh --build build/release "$@"
