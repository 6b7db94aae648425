# Sourced by the scripts that run a browser hidden. start_headless_display DIR starts Xvfb on a display it
# finds free, waits until it is ready and exports DISPLAY; the caller ends headless_display_pid.
headless_display_pid=""
start_headless_display() {
  local file="$1/display"
  command -v Xvfb >/dev/null || { echo "no Xvfb: bash scripts/ensure-packages.sh xvfb xauth" >&2; return 1; }
  # -noreset: a server that resets when its last client leaves refuses the next one for a moment.
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$file" >/dev/null 2>&1 &
  headless_display_pid=$!
  for _ in $(seq 100); do [ -s "$file" ] && break; sleep 0.1; done
  [ -s "$file" ] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(head -n 1 "$file")"
}
