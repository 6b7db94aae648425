# shellcheck shell=bash
# Sourced by the package's install test and its first-page benchmark (as root, in CI or a throw-away root):
# users with fresh homes, and a browser run in a session of each user's own. The caller sets $stage (a
# folder the users can read, with headless-display.sh, "Kavex Palisto.app" and the driver under
# src/packaging/tests/) and removes the users named in $users when it ends.
users=()
driver_of_stage() { echo "$stage/src/packaging/tests/installed-browser.py"; }
# The Chromium extension id that an update manifest (the package's updates.xml) names; nothing when it is not
# there. The force-install entry and the administrator's origins are keyed by it.
chromium_id_of() { sed -n "s/.*appid='\([a-p]*\)'.*/\1/p" "$1" 2>/dev/null; }

# The stage: the demo page, the driver, the hidden display's script, the stand-in participant and
# kavex-browser (when built), from the source folder and build/release, in a new folder under /tmp.
make_stage() {
  stage=$(mktemp -d /tmp/kavex-package-test.XXXXXX)
  chmod 755 "$stage"
  mkdir -p "$stage/src/BrowserExtension/tools" "$stage/src/packaging/tests" "$stage/src/scripts"
  cp -a demo "$stage/src/"
  cp BrowserExtension/identity.json "$stage/src/BrowserExtension/"
  cp BrowserExtension/tools/run-in-browser.py BrowserExtension/tools/first-page.py BrowserExtension/tools/first-page.html \
    "$stage/src/BrowserExtension/tools/"
  cp packaging/tests/installed-browser.py "$stage/src/packaging/tests/"
  cp scripts/install-files.py "$stage/src/scripts/"  # the first-page driver takes the install's preferences
  cp scripts/headless-display.sh "$stage/"
  cp -a "build/release/bundles/Kavex Palisto.app" "$stage/"
  if [ -x build/release/tools/browser/kavex-browser ]; then cp build/release/tools/browser/kavex-browser "$stage/"; fi
  chmod -R a+rX "$stage"
}

# A user with a fresh home, a runtime folder as a desktop login makes it, and the stand-in participant
# application installed where the plug-in looks for it (the participant is its own product, not ours).
new_user() {
  local user=$1
  if id "$user" >/dev/null 2>&1; then echo "a user $user exists already; not touching it" >&2; exit 1; fi
  useradd --create-home --shell /bin/bash "$user"
  users+=("$user")
  local uid
  uid=$(id -u "$user")
  install -d -m 700 -o "$user" -g "$user" "/run/user/$uid"
  runuser -u "$user" -- mkdir -p "/home/$user/Applications"
  runuser -u "$user" -- cp -R "$stage/Kavex Palisto.app" "/home/$user/Applications/"
}

# Runs a command as the user in a session of its own: a network namespace with loopback only (so Firefox's
# Marionette port is the test's alone), a private session bus and a hidden X display.
as_user() {
  local user=$1; shift
  local uid
  uid=$(id -u "$user")
  unshare --net sh -c 'ip link set lo up && exec runuser -u "$0" -- "$@"' "$user" \
    env -i HOME="/home/$user" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    XDG_RUNTIME_DIR="/run/user/$uid" STAGE="$stage" \
    bash -c 'source "$STAGE/headless-display.sh"; dir=$(mktemp -d); start_headless_display "$dir" || exit 3
             trap "kill \$headless_display_pid 2>/dev/null; rm -rf \$dir" EXIT
             dbus-run-session -- "$@"' bash "$@"
}

# One page in one browser as the user; the driver's result line is kept in $result.
result=""
browse() {
  local user=$1; shift
  local output
  output=$(as_user "$user" python3 "$(driver_of_stage)" --log "/home/$user/browser.log" "$@" 2>&1) || true
  result=$(grep '^result: ' <<<"$output" | tail -n 1 | cut -c9-)
  [ -n "$result" ] || result="{\"verdict\": \"FAIL\", \"detail\": $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1][-400:]))' "$output")}"
}
verdict() { python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print(r.get("verdict"))' "$result"; }
detail() { python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print(r.get("detail", "")); [print("  " + c) for c in r.get("checks", []) if not c.startswith("PASS")]' "$result"; }
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$result" "$1"; }
expect_pass() {
  local name=$1
  if [ "$(verdict)" = PASS ]; then pass "$name"; else fail "$name" "$(detail)"; fi
}

