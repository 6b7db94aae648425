#!/usr/bin/env bash
# The main job: builds everything and runs the demonstration in a throw-away home: the plug-in's file logger
# writes its rotating log files, and the stand-in participant application answers over a private session bus.
# With --browser qtwebkit|chromium|firefox it runs the scripted demo page in that browser instead (the plug-in
# in QtWebKit; the extension and its host in headless Chromium or Firefox ESR) and prints its report.
set -euo pipefail
cd "$(dirname "$0")/.."

browser=""
if [ "${1:-}" = "--browser" ]; then browser=$2; fi
case "$browser" in
  "") bash scripts/ensure-packages.sh ;;
  qtwebkit) bash scripts/ensure-packages.sh xvfb xauth ;;
  chromium|firefox) bash scripts/ensure-packages.sh "$([ "$browser" = firefox ] && echo firefox-esr || echo chromium)" ;;
  *) echo "unknown browser: $browser (qtwebkit, chromium or firefox)" >&2; exit 64 ;;
esac
cmake --preset release >/dev/null
cmake --build --preset release
ln -sf build/release/compile_commands.json compile_commands.json
[ -n "$browser" ] && exec bash scripts/demo-browser.sh --browser "$browser" build/release
exec bash scripts/demo-run.sh build/release
