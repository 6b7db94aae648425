#!/usr/bin/env bash
# Runs the demonstration against a build directory, in a throw-away home.
set -euo pipefail
build=${1:-build/release}

home=$(mktemp -d /tmp/kavex-demo-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
logs="$XDG_DATA_HOME/Kavex Palisto/Logs"

echo "== The plug-in's file logger: 120 lines over 3 seconds, 2 KiB per file, rotating across files"
"$build/tools/logdemo/kavex-log-demo" "$logs" 120 2048 25 2>"$home/system.log"
ls -l "$logs"
echo "-- first lines of the newest file:"
newest=$(ls "$logs" | sort | tail -n 1)
head -n 3 "$logs/$newest"
echo "-- what the writer reported to the system log:"
grep -E 'Start a new|remove|Removing' "$home/system.log" | head -n 4 || true

echo
echo "== The stand-in participant application on a private session bus"
bundle="$build/bundles/Kavex Palisto.app"
mkdir -p "$HOME/Applications" "$home/tmp"
cp -a "$bundle" "$HOME/Applications/"
export TMPDIR="$home/tmp"
printf '{"event": "start", "conference": "demo"}' > "$TMPDIR/kavexpalisto_ee"
# Everything below runs on a bus of its own, which ends with it.
dbus-run-session -- bash 2>"$home/bus.log" -c '
  set -euo pipefail
  emit() {
    gdbus emit --session --object-path /com/kavex/palisto/DistributedNotificationCenter \
      --signal com.kavex.palisto.DistributedNotificationCenter.Notification \
      "'"'"'com.kavex.palisto.ipcnotification.PA'"'"'" "{'"'"'KavexJSONStringKey'"'"': <'"'"'$1'"'"'>}"
  }
  dbus-monitor --session "type='"'"'signal'"'"',interface='"'"'com.kavex.palisto.DistributedNotificationCenter'"'"'" \
    > "$TMPDIR/monitor.txt" 2>/dev/null &
  monitor=$!
  sleep 0.3
  "$HOME/Applications/Kavex Palisto.app/Contents/MacOS/Kavex Palisto" -ee "$TMPDIR/kavexpalisto_ee" &
  participant=$!
  sleep 0.3
  emit "{\"event\": \"echo me\"}"
  emit "repeat 2 hello"
  emit "quit"
  wait $participant
  sleep 0.2
  kill $monitor
  grep -E "^   string \"com|variant" "$TMPDIR/monitor.txt" | sed -e "s/^ *//" | paste - - |
    sed -e "s/string \"com.kavex.palisto.ipcnotification.\(.*\)\"\tvariant *string/to \1:/"
'
echo "== done"
