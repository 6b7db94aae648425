#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan + UBSan) and runs every fuzz target for a bounded time,
# default 30 s each, starting from its seed corpus in fuzz/corpus/<target>. Any finding (a crash, a sanitizer
# report, a failed check, a leak, an input that runs over 10 s) fails the run; the input that caused it is
# left in build/fuzz/findings/<target>/ to replay with `build/fuzz/fuzz/<target> <file>`.
# Usage: scripts/fuzz.sh [seconds per target] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(PageInvokeFuzzer ParticipantNotificationFuzzer PropertyListFuzzer LoginItemsFuzzer UserDefaultsFuzzer
           LogFolderNamesFuzzer LogChainFuzzer FormatFuzzer StartUrlFuzzer AllowedOriginsFuzzer)
  # The extension host's input, when the JSON library is there to build it.
  [ -f BrowserExtension/host/fuzz/CMakeLists.txt ] && targets+=(NativeMessagingInputFuzz)
fi

bash scripts/ensure-packages.sh clang libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

failed=()
for target in "${targets[@]}"; do
  work=build/fuzz/corpus/$target        # what this run finds; the committed seeds stay as they are
  findings=build/fuzz/findings/$target
  log=build/fuzz/logs/$target.log
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  status=0
  # Standard output and error are closed for the target (the plug-in logs a lot); libFuzzer and the
  # sanitizers still report.
  "build/fuzz/fuzz/$target" "$work" "fuzz/corpus/$target" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 ||
    status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "$target: ${runs:-?} executions in ${seconds} s, exit status $status"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in build/fuzz/findings/)" >&2
  exit 1
fi
