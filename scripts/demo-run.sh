#!/usr/bin/env bash
# Runs the demonstration against a build directory, in a throw-away home.
set -euo pipefail
build=${1:-build/release}

home=$(mktemp -d /tmp/kavex-demo-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
logs="$XDG_DATA_HOME/Kavex Palisto/Logs"

echo "== The plug-in's file logger: 400 lines with a 4 KiB size limit, rotating across files"
"$build/tools/logdemo/kavex-log-demo" "$logs" 400 4096 2>"$home/system.log"
ls -l "$logs"
echo "-- first lines of the newest file:"
newest=$(ls "$logs" | sort | tail -n 1)
head -n 3 "$logs/$newest"
echo "-- what the writer reported to the system log:"
grep -E 'Start a new|remove|Removing' "$home/system.log" | head -n 6 || true
