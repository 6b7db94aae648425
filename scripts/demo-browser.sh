#!/usr/bin/env bash
# The whole flow in a real browser: the demo page's scripted run in kavex-browser (QtWebKit), against the built
# plug-in and the stand-in participant, in a throw-away home on a private session bus, under Xvfb unless there
# is a display. Usage: scripts/demo-browser.sh [--browser qtwebkit|chromium|firefox] [BUILD_DIR] [ROUND_TRIPS]
# With chromium or firefox the same page runs headless in that browser with the extension and its
# native-messaging host instead of the plug-in (served from a loopback HTTP server).
# Prints what the page saw, the log folder with its first lines and the screenshot's path.
set -euo pipefail
cd "$(dirname "$0")/.."
which_browser=qtwebkit
if [ "${1:-}" = "--browser" ]; then which_browser=$2; shift 2; fi
case "$which_browser" in qtwebkit|chromium|firefox) ;; *) echo "unknown browser: $which_browser" >&2; exit 64 ;; esac
build=$(cd "${1:-build/release}" && pwd)
round_trips=${2:-20}

browser="$build/tools/browser/kavex-browser"
if [ "$which_browser" != qtwebkit ]; then
  browser=""
  host="$build/bundles/KavexPalistoEEHost.app/Contents/MacOS/KavexPalistoEEHost"
  [ -x "$host" ] || { echo "no $host: build with nlohmann-json3-dev installed (scripts/ensure-packages.sh)" >&2; exit 1; }
  extension="$build/BrowserExtension/chromium"
  [ "$which_browser" = firefox ] && extension="$build/BrowserExtension/firefox.xpi"
elif [ ! -x "$browser" ]; then
  echo "no $browser: build with Qt 5 WebKit installed (scripts/ensure-packages.sh)" >&2; exit 1
fi
plugin_bundle=$(find "$build" -maxdepth 3 -type d -name '*KavexPalisto*.plugin' -print -quit)
plugin_library=""
[ -n "$plugin_bundle" ] && plugin_library=$(find "$plugin_bundle/Contents/MacOS" -maxdepth 1 -type f -print -quit)
[ -n "$plugin_library" ] || { echo "no plug-in bundle (*KavexPalisto*.plugin) in $build" >&2; exit 1; }

home=$(mktemp -d /tmp/kavex-browser-demo-XXXXXX)
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" TMPDIR="$home/tmp"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$TMPDIR" "$XDG_RUNTIME_DIR" "$HOME/Applications" "$HOME/.mozilla/plugins" "$HOME/.local/lib/Internet Plug-Ins"
chmod 700 "$XDG_RUNTIME_DIR"
logs="$XDG_DATA_HOME/Kavex Palisto/Logs"
shot="${KAVEX_DEMO_SCREENSHOT:-$build/demo-page.png}"

# The participant as the plug-in finds it, and the plug-in as a per-user install lays it out: the bundle under
# "Internet Plug-Ins", found by the browser through a link in ~/.mozilla/plugins (whose name must end in .so).
cp -a "$build/bundles/Kavex Palisto.app" "$HOME/Applications/"
cp -a "$plugin_bundle" "$HOME/.local/lib/Internet Plug-Ins/"
installed="$HOME/.local/lib/Internet Plug-Ins/$(basename "$plugin_bundle")/Contents/MacOS/$(basename "$plugin_library")"
ln -s "$installed" "$HOME/.mozilla/plugins/$(basename "$plugin_library" .so).so"

xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "${KAVEX_KEEP_DEMO_HOME:-}" ] || rm -rf "$home"
}
trap cleanup EXIT
if [ -n "$browser" ] && [ -z "${DISPLAY:-}" ]; then  # the headless browsers need no display
  command -v Xvfb >/dev/null || { echo "no display and no Xvfb: bash scripts/ensure-packages.sh xvfb xauth" >&2; exit 1; }
  # Xvfb picks a free display and writes its number once it is ready.
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$home/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$home/display" ] && break; sleep 0.1; done
  [ -s "$home/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n 1 "$home/display")"
fi

page="$PWD/demo/index.html?scripted=1&n=$round_trips"
status=0
if [ -n "$browser" ]; then
  dbus-run-session -- "$browser" --timeout 120 --screenshot "$shot" "$page" \
    >"$home/console.txt" 2>"$home/browser.txt" || status=$?
else
  dbus-run-session -- python3 BrowserExtension/tools/run-in-browser.py --browser "$which_browser" \
    --extension "$extension" --host "$host" --profile "$home/profile" --timeout 120 --screenshot "$shot" \
    --page "index.html?scripted=1&n=$round_trips" >"$home/console.txt" 2>"$home/browser.txt" || status=$?
fi

echo "== What the page saw"
grep -E '^(CHECK|ROUNDTRIP|message:)' "$home/console.txt" || true
grep -E 'verdict:' "$home/browser.txt" || tail -n 5 "$home/browser.txt"
echo
# The home goes away; its log folder is kept beside the build.
kept_logs="$build/demo-browser-logs"
rm -rf "$kept_logs"
echo "== The log folder: $kept_logs (was $logs)"
if [ -d "$logs" ]; then
  cp -a "$logs" "$kept_logs"
  ls -l "$kept_logs"
  newest=$(ls "$kept_logs" | sort | tail -n 1)
  [ -n "$newest" ] && head -n 12 "$kept_logs/$newest"
else
  echo "(none)"
fi
echo
echo "== Screenshot of the page: $shot"
exit "$status"
