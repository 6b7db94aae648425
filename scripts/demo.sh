#!/usr/bin/env bash
# The main job: builds everything and runs the demonstration in a throw-away home: the plug-in's file logger
# writes its rotating log files, and the stand-in participant application answers over a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure-packages.sh
cmake --preset release >/dev/null
cmake --build --preset release
ln -sf build/release/compile_commands.json compile_commands.json
exec bash scripts/demo-run.sh build/release
