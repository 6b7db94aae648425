#!/usr/bin/env bash
# Runs one of the benchmark programs several times and prints, for each ratio it reports, every run's figure
# and their range, with the machine's load (the one-minute load average) before each run: a floor that
# moves with the machine shows as a range, and a busy run shows by its load.
# Usage: bash bench/ratio-runs.sh RUNS PROGRAM [PROGRAM'S ARGUMENTS...]
#   e.g. bash bench/ratio-runs.sh 5 build/release/bench/LoggingBench --benchmark_filter='Line|Chain_Facade'
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,6p' "$0" >&2; exit 2; }
runs=$1
shift
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for run in $(seq "$runs"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "run $run of $runs, load $load" >&2
  # The reporter's lines after its heading: "  measured  time unit  /  baseline  time unit  = ratio".
  "$@" 2>/dev/null | sed -n '/against their baselines/,$p' | awk -v load="$load" -v run="$run" '
    /against their baselines/ { kind = ($1 == "Throughput") ? "throughput" : "time"; next }
    $NF ~ /^[0-9.]+$/ && $(NF-1) == "=" { print kind, $1, $5, run, load, $NF }' >>"$results"
done
awk '
  { key = $1 " " $2 " / " $3
    if (!(key in seen)) { order[++n] = key; seen[key] = 1; low[key] = $6; high[key] = $6 }
    figures[key] = figures[key] sprintf(" %s (load %s)", $6, $5)
    if ($6 < low[key]) low[key] = $6
    if ($6 > high[key]) high[key] = $6 }
  END { for (i = 1; i <= n; ++i) { key = order[i]
          printf "%s\n    range %s-%s; runs:%s\n", key, low[key], high[key], figures[key] } }' "$results"
