#!/usr/bin/env bash
# The whole flow in a real browser: the demo page's scripted run in kavex-browser (QtWebKit) against a built
# plug-in and the stand-in participant, in a throw-away home where both are installed as a user installs them.
# Prints what the page saw, the log folder with its first lines and the screenshot's path.
#
# With --browser chromium or firefox the same page runs headless in that browser, with the extension and its
# native-messaging host in place of the plug-in (the page served from a loopback HTTP server).
#
# Usage: scripts/demo-browser.sh [options]
#   --browser NAME     qtwebkit (default, the plug-in), chromium or firefox (the extension and its host)
#   --build DIR        the build directory (default build/release)
#   --round-trips N    round trips the page times (default 200)
#   --own-bus          use your own session bus ($DBUS_SESSION_BUS_ADDRESS) instead of a private one
#   --on-display       show the browser on your display ($DISPLAY); the default when there is one
#   --headless         a hidden Xvfb display even when you have one (the default without one)
#   --stay             on your display: keep the page open after the run, to try its buttons; close the
#                      window to end
#   --fine-clock       time the round trips with kavex-browser's microsecond clock, not performance.now()
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
# shellcheck source=scripts/headless-display.sh
source scripts/headless-display.sh

build=build/release
which_browser=qtwebkit
round_trips=200
own_bus=false
on_display=false
headless=false
stay=false
fine_clock=()
while [ $# -gt 0 ]; do
  case "$1" in
    --browser) which_browser=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --round-trips) round_trips=$2; shift 2 ;;
    --own-bus) own_bus=true; shift ;;
    --on-display) on_display=true; shift ;;
    --headless) headless=true; shift ;;
    --stay) stay=true; shift ;;
    --fine-clock) fine_clock=(--fine-clock); shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 64 ;;
  esac
done
case "$round_trips" in ''|*[!0-9]*|0) echo "--round-trips wants a positive number" >&2; exit 64 ;; esac
build=$(cd "$build" && pwd)

case "$which_browser" in qtwebkit|chromium|firefox) ;; *) echo "unknown browser: $which_browser" >&2; exit 64 ;; esac
browser="$build/tools/browser/kavex-browser"
host="$build/bundles/KavexPalistoEEHost.app/Contents/MacOS/KavexPalistoEEHost"
extension="$build/BrowserExtension/chromium"
[ "$which_browser" = firefox ] && extension="$build/BrowserExtension/firefox.xpi"
if [ "$which_browser" = qtwebkit ]; then
  [ -x "$browser" ] || { echo "no $browser: build with Qt 5 WebKit installed (scripts/ensure-packages.sh)" >&2; exit 1; }
else
  [ -x "$host" ] || { echo "no $host: build with nlohmann-json3-dev installed (scripts/ensure-packages.sh)" >&2; exit 1; }
  $on_display && { echo "--on-display is for qtwebkit; $which_browser runs headless" >&2; exit 64; }
fi
[ -d "$build/bundles/Kavex Palisto.app" ] || { echo "no stand-in participant in $build/bundles" >&2; exit 1; }
if $on_display && [ -z "${DISPLAY:-}" ]; then echo "--on-display, but DISPLAY is not set" >&2; exit 1; fi
$on_display && $headless && { echo "--on-display or --headless, not both" >&2; exit 64; }
# On the user's display when there is one, unless asked for a hidden one; a display that kavex-browser
# cannot open (its exit status 4) falls back to Xvfb.
chosen_display=false
if [ "$which_browser" = qtwebkit ] && ! $on_display && ! $headless && [ -n "${DISPLAY:-}" ]; then
  on_display=true
  chosen_display=true
fi
$stay && ! $on_display && { echo "--stay keeps the page open on your display, and there is none here" >&2; exit 64; }
if $own_bus && [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "--own-bus, but DBUS_SESSION_BUS_ADDRESS is not set" >&2; exit 1
fi

home=$(mktemp -d /tmp/kavex-demo-XXXXXX)
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" TMPDIR="$home/tmp"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$TMPDIR" "$XDG_RUNTIME_DIR" "$HOME/Applications"
chmod 700 "$XDG_RUNTIME_DIR"
logs="$XDG_DATA_HOME/Kavex Palisto/Logs"
kept="$build/demo"
rm -rf "$kept"
mkdir -p "$kept"
shot="$kept/demo-page.png"

# The participant where the plug-in looks for it, and for QtWebKit the plug-in as the per-user install lays it
# out: the browser finds it through ~/.mozilla/plugins.
cp -a "$build/bundles/Kavex Palisto.app" "$HOME/Applications/"
if [ "$which_browser" = qtwebkit ]; then
  bash "$source_dir/scripts/install-plugin.sh" "$build" >"$home/install.txt"
fi

cleanup() {
  # A participant the run launched and did not see end ends with it.
  for pid in $(sed -n 's/.*launched Process ID : \[\([0-9]*\)\].*/\1/p' "$logs"/*.log 2>/dev/null); do
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in "$HOME/Applications/"*) kill "$pid" 2>/dev/null || true ;; esac
  done
  [ -n "$headless_display_pid" ] && kill "$headless_display_pid" 2>/dev/null || true
  [ -n "${KAVEX_KEEP_DEMO_HOME:-}" ] || rm -rf "$home"
}
trap cleanup EXIT
if [ "$which_browser" = qtwebkit ] && ! $on_display; then
  start_headless_display "$home" || exit 1
fi

# The plug-in asks whether a participant application runs for this user, on any bus: one that runs already
# gets the page's start message instead of ours being launched, and answers only if it is on this bus.
for exe in /proc/[0-9]*/exe; do
  target=$(readlink "$exe" 2>/dev/null) || continue
  case "$target" in *.app/Contents/MacOS/*) ;; *) continue ;; esac
  plist="${target%/Contents/MacOS/*}/Contents/Info.plist"
  if [ -O "$exe" ] && grep -qs '<string>com.Kavex.Kavex-Palisto</string>' "$plist"; then
    pid=${exe#/proc/}; pid=${pid%/exe}
    echo "Note: a participant application already runs for this user (process $pid, $target)." >&2
    echo "      The page will talk to it instead of launching the stand-in; unless it is on this run's bus," >&2
    echo "      the page's checks will fail. End it, or use --own-bus if it listens on your session bus." >&2
  fi
done

page="$source_dir/demo/index.html?scripted=1&n=$round_trips"
browser_command=("$browser" "${fine_clock[@]}" --timeout 120 --size 1100x900 --screenshot "$shot")
$stay && browser_command=("$browser" "${fine_clock[@]}" --interactive --size 1100x900 --screenshot "$shot")
bus_command=(dbus-run-session --)
$own_bus && bus_command=()
status=0
if [ "$which_browser" = qtwebkit ]; then
  echo "Running the demo page in kavex-browser ($($on_display && echo "on $DISPLAY" || echo "under Xvfb"), \
$($own_bus && echo "your session bus" || echo "a private session bus"))..."
  run_page() { "${bus_command[@]}" "${browser_command[@]}" "$page" >"$kept/console.txt" 2>"$kept/browser.txt"; }
  run_page || status=$?
  if [ "$status" -eq 4 ] && $chosen_display && ! $stay; then
    echo "kavex-browser could not open $DISPLAY; running it under Xvfb instead..."
    start_headless_display "$home" || exit 1
    status=0
    run_page || status=$?
  fi
else
  echo "Running the demo page in headless $which_browser with the extension and its host \
($($own_bus && echo "your session bus" || echo "a private session bus"))..."
  "${bus_command[@]}" python3 "$source_dir/BrowserExtension/tools/run-in-browser.py" --browser "$which_browser" \
    --extension "$extension" --host "$host" --profile "$home/profile" --timeout 120 --screenshot "$shot" \
    --page "index.html?scripted=1&n=$round_trips" >"$kept/console.txt" 2>"$kept/browser.txt" || status=$?
fi

echo
echo "== What the page saw"
grep -E '^(CHECK|message:)' "$kept/console.txt" | sed -e 's/^CHECK PASS /  ✓ /' -e 's/^CHECK FAIL /  ✗ /' \
  -e 's/^message: /  ← /' || true
grep -E 'verdict:|no verdict|did not come back' "$kept/browser.txt" | sed 's/^kavex-browser: /  /' ||
  tail -n 5 "$kept/browser.txt"
echo
# The home goes away; its log folder is kept beside the build.
echo "== The log folder: $kept/Logs"
echo "   (copied from the throw-away home's $logs)"
if [ -d "$logs" ]; then
  cp -a "$logs" "$kept/Logs"
  (cd "$kept/Logs" && ls -l | sed 's/^/  /')
  newest=$(ls "$kept/Logs" | sort | tail -n 1)
  echo "-- its first lines:"
  [ -n "$newest" ] && head -n 14 "$kept/Logs/$newest" | sed 's/^/  /'
else
  echo "  (none)"
fi
echo
echo "== Screenshot of the page: $shot"
echo "   console: $kept/console.txt, browser and plug-in messages: $kept/browser.txt"
exit "$status"
