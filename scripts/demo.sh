#!/usr/bin/env bash
# The main job: installs the Debian packages that are missing, builds, and runs the whole flow in a real
# browser: the demo page in kavex-browser (QtWebKit) with the built plug-in, the stand-in participant launched
# by it and answering over a private session bus, in a throw-away home, on your display when there is one,
# else under Xvfb. Prints what the page saw, the log folder with its first lines and the path of a screenshot.
#
# Usage: bash scripts/demo.sh [--browser qtwebkit|chromium|firefox] [--own-bus] [--headless | --stay]
#                             [--round-trips N]
#   --browser       chromium or firefox: the same page headless in that browser, through the extension and
#                   its native-messaging host instead of the plug-in
#   --own-bus       your own session bus instead of a private one
#   --headless      a hidden Xvfb display even when you have one ($DISPLAY); --stay keeps the page open on
#                   yours
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
extra_packages=(xvfb xauth)
for argument in "$@"; do
  case "$argument" in chromium) extra_packages=(chromium) ;; firefox) extra_packages=(firefox-esr) ;; esac
done
bash scripts/ensure-packages.sh "${extra_packages[@]}"
cmake --preset release >/dev/null
cmake --build --preset release
ln -sf build/release/compile_commands.json compile_commands.json
exec bash scripts/demo-browser.sh --build build/release "$@"
