#!/usr/bin/env bash
# Builds the release preset and runs the whole test suite. Each test program makes its own temporary home and,
# where it needs one, starts its own private session bus; nothing touches the machine's own bus or home.
# With --sanitize it uses the AddressSanitizer + UndefinedBehaviorSanitizer build instead.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=release
[ "${1:-}" = "--sanitize" ] && preset=sanitize
# The threaded logging and settings tests under ThreadSanitizer.
[ "${1:-}" = "--tsan" ] && preset=tsan

bash scripts/ensure-packages.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
[ "$preset" = tsan ] || ln -sf "build/$preset/compile_commands.json" compile_commands.json
ctest --preset "$preset" -j "$(nproc)"
