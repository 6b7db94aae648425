#!/usr/bin/env bash
# The package as an administrator installs it and as new users meet it. Builds the package (lintian must
# pass), installs it with apt-get, and then, for users made here with fresh homes, each with a private session
# bus and a hidden display of the test's own and no per-user step:
#   - Chromium and Firefox ESR (headless, default profiles) run the unchanged demo page on an allowed origin
#     and all its checks pass; the same page on an origin not allowed gets no object;
#   - a Firefox profile made before the install gets the object too;
#   - kavex-browser finds the system-wide plug-in, which refuses the demo page until the administrator's
#     origins name its folder, and then the page's checks pass;
#   - once the pieces exist: a policy change of origins counts for a new page, and the URL scheme handler,
#     started by xdg-open, launches the participant with the payload whole and refuses hostile URLs;
#   - apt-get remove leaves no file of the package, every user's log and every folder it found; purge works;
#   - an upgrade from the previous version keeps running participants, the users' logs and settings, and
#     the next page load of a Chromium and a Firefox that stayed open works.
# Prints the package's size, its install time and the first page load's cost, and ends with "N passed,
# N failed".
#
# It changes the machine (packages, users, browser policies that every browser on it reads), so outside CI
# it runs only when asked:
#   bash packaging/tests/install-test.sh --throwaway-root    in a throw-away copy of this machine (safe while
#                                                             others run browsers here; packaging/throwaway-root.sh)
#   bash packaging/tests/install-test.sh --on-this-machine   here, for real (as CI does), removing it all after
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

where=""
case "${1:-}" in
  --throwaway-root) where=throwaway ;;
  --on-this-machine) where=machine ;;
  --inside-throwaway-root) where=inside ;;
  "") [ "${CI:-}" = true ] && where=machine ;;
esac
if [ -z "$where" ]; then
  sed -n '17,21p' "$0" | sed 's/^# \{0,1\}//' >&2
  echo "Refusing to run outside CI without one of these flags." >&2
  exit 64
fi
# ---- the extension's key and the version upgraded from (options after the first) ------------------------
#   --key PEM       build the package with the organisation's key (default: a throw-away key, for tests)
#   --previous DEB  upgrade from this package (the version the machines have now) instead of a copy of the
#                   new one under a lower version; an upgrade that changes the extension id fails
shift || true
key_arguments=(--throwaway-key)
previous_deb=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key_arguments=(--key "$(readlink -f "$2")"); shift 2 ;;
    --previous) previous_deb=$(readlink -f "$2"); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 64 ;;
  esac
done
[ -z "$previous_deb" ] || [ -f "$previous_deb" ] || { echo "--previous names no file" >&2; exit 64; }
# ---- end of the extension's key --------------------------------------------------------------------------
[ "$(id -u)" -eq 0 ] || { echo "the install test needs root (apt-get, useradd)" >&2; exit 1; }
if [ "$where" = machine ] && dpkg-query -W -f='${db:Status-Status}' kavex-palisto-eventry 2>/dev/null | grep -qx installed; then
  echo "kavex-palisto-eventry is installed on this machine; the test would replace and remove it. Use --throwaway-root." >&2
  exit 1
fi

if [ "$where" != inside ]; then
  bash scripts/ensure-packages.sh xvfb xauth chromium firefox-esr xdg-utils dbus-bin iproute2 procps file
  # The package under test. Until the extension reads its origins from managed storage, the test's origin is
  # put into the package's build instead of a policy (and the checks that need a policy wait).
  if grep -rq managed_schema BrowserExtension/extension BrowserExtension/build-extension.py; then
    bash scripts/build-package.sh "${key_arguments[@]}"
  else
    bash scripts/build-package.sh "${key_arguments[@]}" --origin 'http://127.0.0.1/*'
  fi
  cmake --build --preset release --target kavex-browser participant_bundle >/dev/null 2>&1 ||
    { cmake --preset release >/dev/null && cmake --build --preset release --target kavex-browser participant_bundle; }
  if [ "$where" = throwaway ]; then
    # The throw-away root has a /tmp of its own: the previous package goes where it can be seen.
    previous_arguments=()
    if [ -n "$previous_deb" ]; then
      mkdir -p build/package/previous
      cp "$previous_deb" build/package/previous/
      previous_arguments=(--previous "$source_dir/build/package/previous/$(basename "$previous_deb")")
    fi
    exec bash packaging/throwaway-root.sh bash "$source_dir/packaging/tests/install-test.sh" --inside-throwaway-root \
      "${previous_arguments[@]}"
  fi
fi

# ---- what the test uses, readable by its users ---------------------------------------------------------
deb=$(readlink -f "$(ls -t build/package/kavex-palisto-eventry_*_amd64.deb | head -n 1)")
version=$(dpkg-deb -f "$deb" Version)
gecko_id=$(python3 -c 'import json; print(json.load(open("BrowserExtension/identity.json"))["geckoId"])')
# shellcheck source=packaging/tests/test-users.sh
source packaging/tests/test-users.sh
chromium_id=$(chromium_id_of build/package/packaging/updates.xml)
make_stage
mkdir -p "$stage/debs"
cp "$deb" "$stage/debs/"
deb="$stage/debs/$(basename "$deb")"
# The previous version: the one given, else the same files under a lower version, so that dpkg takes the
# next one as an upgrade.
if [ -n "$previous_deb" ]; then
  previous_version=$(dpkg-deb -f "$previous_deb" Version)
  previous_package="$stage/debs/previous_$(basename "$previous_deb")"
  cp "$previous_deb" "$previous_package"
else
  previous_version=0.9.0
  previous_package="$stage/debs/kavex-palisto-eventry_0.9.0_amd64.deb"
  previous="$stage/debs/previous"
  dpkg-deb -R "$deb" "$previous"
  sed -i "s/^Version: .*/Version: 0.9.0/" "$previous/DEBIAN/control"
  dpkg-deb -b "$previous" "$previous_package" >/dev/null
  rm -rf "$previous"
fi
chmod -R a+rX "$stage"
driver=$(driver_of_stage)

passed=0
failed=0
failures=()
pass() { passed=$((passed + 1)); echo "PASS $1"; }
fail() { failed=$((failed + 1)); failures+=("$1"); echo "FAIL $1${2:+: $2}"; }
check() { local name=$1; shift; if "$@"; then pass "$name"; else fail "$name"; fi; }
skip() { echo "SKIP $1 ($2)"; }

admin_files=(/etc/chromium/policies/managed/kavex-palisto-test-origins.json
             "/usr/lib/mozilla/managed-storage/$gecko_id.json" /etc/firefox-esr/zz-kavex-palisto-test.js)
cleanup() {
  set +e
  for user in "${users[@]}"; do
    for pid in $(pgrep -u "$user"); do kill -KILL "$pid" 2>/dev/null; done
    userdel -r -f "$user" >/dev/null 2>&1
    rm -rf "/run/user/$(id -u "$user" 2>/dev/null)"
  done
  rm -f "${admin_files[@]}"
  ${etc_opt_made_here:-false} && rmdir /etc/opt 2>/dev/null  # the folders the package finds
  dpkg-query -W -f='${db:Status-Status}' kavex-palisto-eventry 2>/dev/null | grep -q installed &&
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kavex-palisto-eventry >/dev/null
  rm -rf "$stage"
}
trap cleanup EXIT

allowed=127.0.0.1
not_allowed=127.0.0.2
managed=false
grep -rq managed_schema BrowserExtension/extension BrowserExtension/build-extension.py && managed=true
# The administrator's origins, as docs/ADMINISTRATION.md tells them to set them.
set_origins() {
  local json
  json=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@")
  mkdir -p /etc/chromium/policies/managed /usr/lib/mozilla/managed-storage
  printf '{"3rdparty": {"extensions": {"%s": {"origins": %s}}}}\n' "$chromium_id" "$json" \
    >/etc/chromium/policies/managed/kavex-palisto-test-origins.json
  printf '{"name": "%s", "description": "Kavex Palisto event entry origins", "type": "storage", "data": {"origins": %s}}\n' \
    "$gecko_id" "$json" >"/usr/lib/mozilla/managed-storage/$gecko_id.json"
}
# Marionette's automation preferences would switch off Firefox's system extension folder in the profile they
# are saved to; the test's driver must not change what it tests.
echo 'pref("remote.prefs.recommended", false);' >/etc/firefox-esr/zz-kavex-palisto-test.js

# ---- a Firefox profile that exists before the package ---------------------------------------------------
new_user kxp-firefox-old
browse kxp-firefox-old --browser firefox --expect no-object --address "$allowed" --settle 2
check "before the install, Firefox's page has no object" [ "$(verdict)" = PASS ]

# ---- the first page of a browser started by a link: profiles made before the install ----------------------
# The page's URL on the command line of a browser that is not running yet, nothing steering it afterwards
# (BrowserExtension/tools/first-page.py, with the profile a desktop start uses): the page has the object when
# its first script runs, or a moment after its load, without a reload, with its host answering.
summary=""
first_page() {  # user, browser, the driver's options; its last summary is kept in $summary
  local user=$1 browser=$2; shift 2
  summary=$(as_user "$user" python3 "$stage/src/BrowserExtension/tools/first-page.py" --browser "$browser" \
    --profile default "$@" 2>&1 | grep '^{"summary"' | tail -n 1) || true
}
# Every start's page got the object without a reload and its host answered; $1 of them at the first script.
served() {
  python3 -c 'import json,sys; s=json.loads(sys.argv[1])["summary"]; n=s["starts"]
sys.exit(0 if n > 0 and s["never"] == 0 and s["hostAnswered"] == n and s["atFirstScript"] >= int(sys.argv[2]) else 1)' \
    "$summary" "$1" 2>/dev/null
}
summed() {
  python3 -c 'import json,sys; s=json.loads(sys.argv[1])["summary"]
print("at the first script %d of %d, later %s ms after the load" % (s["atFirstScript"], s["starts"], s["afterLoadMs"]))' \
    "$summary" 2>/dev/null || echo "no summary"
}
# Seconds from the epoch-milliseconds $2 to the object's arrival in the driver's output $1.
seconds_after() {
  python3 -c 'import json,sys
for line in open(sys.argv[1]):
    if line.startswith("{\"start\"") and "objectAtMs" in line: print(round((json.loads(line)["objectAtMs"] - int(sys.argv[2])) / 1000, 1))' \
    "$1" "$2" 2>/dev/null | tail -n 1
}
# The driver in the background with a page that waits a minute for the object; answers once it has loaded.
open_page() {  # user, browser, output file, the driver's options
  local user=$1 browser=$2 output=$3; shift 3
  rm -f "/home/$user/loaded"
  as_user "$user" python3 "$stage/src/BrowserExtension/tools/first-page.py" --browser "$browser" \
    --profile default --starts 1 --patience 60 --loaded-file "/home/$user/loaded" "$@" >"$output" 2>&1 &
  open_page_driver=$!
  for _ in $(seq 100); do [ -e "/home/$user/loaded" ] && break; sleep 0.2; done
}
for browser in chromium firefox; do
  new_user "kxp-link-old-$browser"
  first_page "kxp-link-old-$browser" "$browser" --starts 1 --patience 2
done
# A Chromium whose page is open while the package is installed: the page gets the object without a reload.
new_user kxp-open-chromium
open_page kxp-open-chromium chromium "$stage/open-page.txt"
# ---- end of the first page: profiles made before the install ---------------------------------------------

# ---- the folders the package finds ----------------------------------------------------------------------
# The package links its files into the browsers' folders, which are not its own. A removal leaves every folder
# that was there before, empty ones too (an /etc/opt of the administrator's, made here when missing), and
# takes away those it made, when they are empty.
browser_links=(/usr/lib/mozilla/plugins/KavexPalistoEEPlugin.so
               /etc/chromium/native-messaging-hosts/com.kavex.palisto.eventry.json
               /etc/opt/chrome/native-messaging-hosts/com.kavex.palisto.eventry.json
               /etc/chromium/policies/managed/00-kavex-palisto-eventry.json
               /usr/lib/mozilla/native-messaging-hosts/com.kavex.palisto.eventry.json
               "/usr/lib/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/$gecko_id.xpi"
               /etc/firefox-esr/kavex-palisto-eventry.js)
# A folder it makes for the administrator's files (Firefox's origins).
package_folders=(/usr/lib/mozilla/managed-storage)
# The folders on the way to the links, below the ones every system has; each as "device:inode path", so a
# folder taken away and made again does not pass for the one that was there.
link_folders() {
  local link folder
  for folder in "${package_folders[@]}" $(for link in "${browser_links[@]}"; do dirname "$link"; done); do
    while [ "$folder" != / ] && [ "$folder" != /etc ] && [ "$folder" != /usr ] && [ "$folder" != /usr/lib ]; do
      [ -d "$folder" ] && stat -c '%d:%i %n' "$folder"
      folder=$(dirname "$folder")
    done
  done | sort -u -k 2
}
# Every folder listed in $1 is still there, the same folder; any other folder on the way is gone or holds
# something (an administrator's file).
folders_kept() {
  local line folder ok=0
  while read -r line; do
    grep -qxF "$line" <(link_folders) || { echo "  gone or made again: ${line#* }"; ok=1; }
  done <"$1"
  while read -r line; do
    folder=${line#* }
    grep -qF " $folder" "$1" || [ -n "$(ls -A "$folder")" ] || { echo "  left empty: $folder"; ok=1; }
  done < <(link_folders)
  return $ok
}
links_in_place() {
  local link
  for link in "${browser_links[@]}" "${package_folders[@]}"; do [ -e "$link" ] || { echo "  missing: $link"; return 1; }; done
}
etc_opt_made_here=false
[ -d /etc/opt ] || { mkdir -m 0755 /etc/opt; etc_opt_made_here=true; }
link_folders >"$stage/folders-before"
# ---- end of the folders the package finds -----------------------------------------------------------------

# ---- install -------------------------------------------------------------------------------------------
echo "== the package: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
dpkg-deb -c "$deb" | awk '{print $NF}' | sed -e 's#^\./#/#' -e 's# -> .*##' >"$stage/files"
started=$(date +%s%N)
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$stage/apt.log" 2>&1 ||
  { cat "$stage/apt.log"; fail "apt-get install ./$(basename "$deb")"; exit 1; }
install_seconds=$(python3 -c 'import sys; print(round((int(sys.argv[2]) - int(sys.argv[1])) / 1e9, 2))' "$started" "$(date +%s%N)")
pass "apt-get install ./$(basename "$deb") (${install_seconds} s)"
check "the package's links are in the browsers' folders, and the folder for Firefox's origins" links_in_place
$managed && set_origins "http://$allowed/*"

# The host serves the extension signed with the package's key, and not the developer identity's.
host=/usr/lib/kavex-palisto-eventry/KavexPalistoEEHost.app/Contents/MacOS/KavexPalistoEEHost
developer_id=$(python3 -c 'import json; print(json.load(open("BrowserExtension/identity.json"))["chromiumId"])')
new_user kxp-host
serves() { as_user kxp-host "$host" "chrome-extension://$1/" </dev/null >/dev/null 2>&1; }
check "the installed host serves the package's extension ($chromium_id)" serves "$chromium_id"
refused() {
  ! serves "$developer_id" &&
    grep -qF "refused, not the installed extension : # chrome-extension://$developer_id/ #" /home/kxp-host/.local/share/Kavex\ Palisto/Logs/*.log
}
check "the installed host refuses the developer extension ($developer_id), and logs it" refused

# ---- the first page of a browser started by a link -------------------------------------------------------
installed_at=$(date +%s%3N)
wait "$open_page_driver" || true
summary=$(grep '^{"summary"' "$stage/open-page.txt" | tail -n 1) || true
open_page_seconds=$(seconds_after "$stage/open-page.txt" "$installed_at")
check "chromium, a page open while the package is installed: the object without a reload (${open_page_seconds:-?} s after the install)" served 0
for browser in chromium firefox; do
  first_page "kxp-link-old-$browser" "$browser" --starts 1
  check "$browser, a profile made before the install, its first start after by a link: $(summed)" served 0
  for n in 1 2 3; do
    new_user "kxp-link$n-$browser"
    first_page "kxp-link$n-$browser" "$browser" --starts 1
    check "$browser, new user $n, the first start by a link: $(summed)" served 0
  done
  first_page "kxp-link1-$browser" "$browser" --starts 3
  # Before the page's scripts but for a start whose page began to load before the browser had started its
  # extensions (Firefox, about one in ten), which gets it a moment after its load.
  check "$browser, the same profile opened again by a link: $(summed)" served 1
  first_page "kxp-link1-$browser" "$browser" --starts 2 --restore
  check "$browser, the last session's tabs restored: $(summed)" served 1
done
# ---- end of the first page of a browser started by a link ------------------------------------------------

# ---- new users in each browser -------------------------------------------------------------------------
for browser in chromium firefox; do
  user=kxp-$browser
  new_user "$user"
  browse "$user" --browser "$browser" --expect object --scripted --address "$allowed"
  expect_pass "$browser, a new user's default profile: the demo page's checks ($(detail | head -n 1))"
  eval "first_object_$browser=\$(field seconds_to_object)"
  browse "$user" --browser "$browser" --expect no-object --address "$not_allowed"
  expect_pass "$browser: a page on an origin not allowed gets no object"
  if $managed; then
    # Chromium applies the administrator's change while it runs: a page of the origin, open already, gets the
    # object. Firefox reads the list when it starts.
    [ "$browser" = chromium ] && open_page "$user" chromium "$stage/open-origin.txt" --address "$not_allowed"
    changed_at=$(date +%s%3N)
    set_origins "http://$not_allowed/*"
    if [ "$browser" = chromium ]; then
      wait "$open_page_driver" || true
      summary=$(grep '^{"summary"' "$stage/open-origin.txt" | tail -n 1) || true
      check "chromium: a page open when the administrator adds its origin gets the object without a reload ($(seconds_after "$stage/open-origin.txt" "$changed_at") s after the change)" served 0
    fi
    browse "$user" --browser "$browser" --expect object --address "$not_allowed"
    expect_pass "$browser: an origin the administrator adds serves a new page"
    browse "$user" --browser "$browser" --expect no-object --address "$allowed"
    expect_pass "$browser: an origin the administrator takes away serves no new page"
    set_origins "http://$allowed/*"
  else
    skip "$browser: a policy change of origins" "the extension reads no managed storage yet"
  fi
done

browse kxp-firefox-old --browser firefox --expect object --scripted --address "$allowed"
expect_pass "firefox, a profile made before the install: the demo page's checks ($(detail | head -n 1))"

kavex_browser="$stage/kavex-browser"
if [ -x "$kavex_browser" ]; then
  new_user kxp-webkit
  demo_page="$stage/src/demo/index.html"
  webkit_logs="/home/kxp-webkit/.local/share/Kavex Palisto/Logs"
  # The plug-in serves the administrator's origins only, as the extension does: a file: page where they name
  # its folder.
  as_user kxp-webkit "$kavex_browser" --timeout 20 "$demo_page?scripted=1&n=20" >/dev/null 2>&1 || true
  check "kavex-browser: the system-wide plug-in refuses a page of an origin the administrator did not allow" \
    grep -qF "refused, page origin not allowed : # file://$demo_page #" "$webkit_logs"/*.log
  $managed && set_origins "http://$allowed/*" "file://$stage/src/demo/*"
  if output=$(as_user kxp-webkit "$kavex_browser" --timeout 120 "$demo_page?scripted=1&n=20" 2>&1); then
    pass "kavex-browser finds the system-wide plug-in: the demo page's checks pass"
  else
    fail "kavex-browser finds the system-wide plug-in" "$(grep -E 'verdict|CHECK FAIL' <<<"$output" | head -n 5)"
  fi
  $managed && set_origins "http://$allowed/*"
else
  skip "kavex-browser" "not built (no Qt 5 WebKit)"
fi

gathered=$(as_user kxp-chromium bash -c 'kavex-gather-logs "$HOME/gathered" >/dev/null 2>&1 && ls "$HOME/gathered" | wc -l')
check "kavex-gather-logs on the PATH copies the user's logs (${gathered:-0} files)" [ "${gathered:-0}" -gt 0 ]

# ---- the URL scheme handler ----------------------------------------------------------------------------
handler=/usr/libexec/kavex-palisto-eventry/kavex-palisto-url-handler
if [ -x "$handler" ]; then
  new_user kxp-url
  payload='{"event":"join","conference":"Café Palisto ✓","name":"Zoë 😀","note":"a b&c=d%"}'
  encoded=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$payload")
  # The stand-in participant announces its launch file's text on the bus; the monitor hears it whole.
  output=$(as_user kxp-url bash -c '
    dbus-monitor --session "type=signal,interface=com.kavex.palisto.DistributedNotificationCenter" >"$HOME/bus.txt" 2>&1 &
    sleep 0.5
    xdg-open "kavexpalisto-ee:$1" </dev/null >/dev/null 2>&1
    for _ in $(seq 50); do grep -qF -- "$2" "$HOME/bus.txt" && break; sleep 0.2; done
    grep -qF -- "$2" "$HOME/bus.txt" && echo HEARD
    # By process name: "-f" would match the command line of this very script.
    for pid in $(pgrep -u "$USER" -x "Kavex Palisto"); do kill "$pid"; done
    # The refusals below look for a participant of this user: let this one be gone first.
    for _ in $(seq 50); do pgrep -u "$USER" -x "Kavex Palisto" >/dev/null || break; sleep 0.1; done
    pkill -KILL -u "$USER" -x "Kavex Palisto" || true' bash "$encoded" "$payload" 2>&1) || true
  check "xdg-open 'kavexpalisto-ee:...' launches the participant with the payload whole" grep -q HEARD <<<"$output"
  hostile=(
    "kavexpalisto-ee:$(head -c 70000 /dev/zero | tr '\0' a)"   # too long
    'kavexpalisto-ee:%FF%FE'                                    # not UTF-8
    'kavexpalisto-ee:%C0%AF'                                    # an overlong form
    'kavexpalisto-ee:%00'                                       # NUL
    'kavexpalisto-ee:%zz'                                       # a bad escape
    'kavexpalisto-ee:%4'                                        # a cut escape
    'kavexpalisto-ee:--help'                                    # a payload that looks like an option
    'kavexpalisto-ee:-ee'                                       # the launch flag itself
    'otherscheme:%7B%7D'                                        # a wrong scheme
    '--version'                                                 # an option for an argument
  )
  for url in "${hostile[@]}"; do
    status=0
    # Status 100: a participant that was not there before the handler ran.
    as_user kxp-url bash -c 'before=$(pgrep -u "$USER" -x "Kavex Palisto")
      "$1" "$2" >/dev/null 2>&1; status=$?; sleep 0.5
      for pid in $(pgrep -u "$USER" -x "Kavex Palisto"); do
        grep -qx "$pid" <<<"$before" || exit 100
      done; exit $status' bash "$handler" "$url" ||
      status=$?
    check "the scheme handler refuses ${url:0:40} and launches nothing (status $status)" \
      [ "$status" -ne 0 -a "$status" -ne 100 ]
  done
else
  skip "the URL scheme handler" "the package has none yet"
fi

# ---- remove and purge ----------------------------------------------------------------------------------
logs_before=$(ls /home/kxp-chromium/.local/share/Kavex\ Palisto/Logs/ 2>/dev/null | wc -l)
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kavex-palisto-eventry >"$stage/apt.log" 2>&1 ||
  { cat "$stage/apt.log"; fail "apt-get remove"; }
left=()
while read -r path; do
  [ -L "$path" ] || [ -f "$path" ] && left+=("$path")
done <"$stage/files"
for path in "${browser_links[@]}"; do [ -L "$path" ] || [ -e "$path" ] && left+=("$path"); done
check "apt-get remove leaves no file of the package" [ ${#left[@]} -eq 0 ]
[ ${#left[@]} -eq 0 ] || printf '  left: %s\n' "${left[@]}"
logs_after=$(ls /home/kxp-chromium/.local/share/Kavex\ Palisto/Logs/ 2>/dev/null | wc -l)
check "apt-get remove leaves the users' logs ($logs_after files)" [ "$logs_before" -gt 0 -a "$logs_after" -eq "$logs_before" ]
for browser in chromium firefox; do
  browse "kxp-$browser" --browser "$browser" --expect no-object --address "$allowed"
  expect_pass "$browser, after apt-get remove: the user's next page gets no object"
done
check "apt-get remove leaves every folder it found, and none it made empty" folders_kept "$stage/folders-before"
# dpkg keeps a removed package that has a postrm for its purge; apt-get purge then forgets it. (A package
# without one was forgotten at once, and apt-get purge of a package from a file then exits 100.)
status=$(dpkg-query -W -f='${db:Status-Status}' kavex-palisto-eventry 2>/dev/null || true)
check "after apt-get remove, dpkg keeps the package for its purge (status: ${status:-unknown})" [ "$status" = config-files ]
status=0
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kavex-palisto-eventry >"$stage/apt.log" 2>&1 || status=$?
check "apt-get purge after apt-get remove (exit status $status)" [ "$status" -eq 0 ]
[ "$status" -eq 0 ] || cat "$stage/apt.log"
check "apt-get purge leaves every folder it found" folders_kept "$stage/folders-before"
check "after apt-get purge nothing of the package is left" \
  [ -z "$(dpkg-query -W -f='${db:Status-Status}' kavex-palisto-eventry 2>/dev/null)" -a ! -e /var/lib/kavex-palisto-eventry ]

# ---- the folders the package finds: an /etc/opt that was not there ----------------------------------------
# Made for the Google Chrome host manifest's link, and taken away with the package. Only where taking an
# empty /etc/opt away harms no one: the test's own, or any in a throw-away root.
if { $etc_opt_made_here || [ "$where" = inside ]; } && rmdir /etc/opt 2>/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$stage/apt.log" 2>&1 || cat "$stage/apt.log"
  check "without an /etc/opt before, the install makes it for the link" \
    [ -L /etc/opt/chrome/native-messaging-hosts/com.kavex.palisto.eventry.json ]
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kavex-palisto-eventry >"$stage/apt.log" 2>&1 || cat "$stage/apt.log"
  check "apt-get remove takes away the /etc/opt it made" [ ! -e /etc/opt ]
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kavex-palisto-eventry >"$stage/apt.log" 2>&1 || cat "$stage/apt.log"
  $etc_opt_made_here || mkdir -m 0755 /etc/opt
else
  skip "the install without an /etc/opt before" "this machine's own /etc/opt is not empty, or not the test's to take away"
fi
# ---- end of the folders the package finds -----------------------------------------------------------------

# ---- upgrade from the previous version -----------------------------------------------------------------
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$previous_package" \
  >"$stage/apt.log" 2>&1 || { cat "$stage/apt.log"; fail "apt-get install of the previous version"; }
# The extension id the installed package names.
installed_chromium_id() { chromium_id_of /usr/share/kavex-palisto-eventry/chromium/updates.xml; }
id_before_upgrade=$(installed_chromium_id)
# Each log file's length and digest, read once (the host may still be adding lines).
log_digests() {
  python3 - "$@" <<'PY'
import hashlib, os, sys
folder = sys.argv[1]
if len(sys.argv) == 2:  # what there is now: "digest length name" a line
    for name in sorted(os.listdir(folder)):
        if name.endswith(".log"):
            data = open(os.path.join(folder, name), "rb").read()
            print(hashlib.sha256(data).hexdigest(), len(data), name)
else:  # every file listed is still there, as it was or with lines added after it
    for line in open(sys.argv[2]):
        digest, length, name = line.rstrip("\n").split(" ", 2)
        path = os.path.join(folder, name)
        if not os.path.isfile(path) or hashlib.sha256(open(path, "rb").read()[:int(length)]).hexdigest() != digest:
            sys.exit("changed or gone: " + name)
PY
}
# In each browser a user whose page has started the participant (and left it running), the browser still
# open; the driver waits for the upgrade, then loads the page again.
declare -A browsing participant
for browser in chromium firefox; do
  user=kxp-upgrade-$browser
  new_user "$user"
  settings="/home/$user/.config/Kavex Palisto/defaults.conf"
  runuser -u "$user" -- mkdir -p "$(dirname "$settings")"
  printf '[Defaults]\nPimLogLevel=2\n' | runuser -u "$user" -- tee "$settings" >/dev/null
  as_user "$user" python3 "$driver" --log "/home/$user/browser.log" --browser "$browser" --expect object \
    --scripted --keep-running --hold "/home/$user/upgraded" --address "$allowed" >"$stage/upgrade-$browser.txt" 2>&1 &
  browsing[$browser]=$!
done
for browser in chromium firefox; do
  user=kxp-upgrade-$browser
  for _ in $(seq 600); do grep -q '^held' "$stage/upgrade-$browser.txt" 2>/dev/null && break; sleep 0.2; done
  participant[$browser]=$(pgrep -u "$user" -x "Kavex Palisto" | head -n 1 || true)
  log_digests "/home/$user/.local/share/Kavex Palisto/Logs" >"$stage/logs-$browser.before" || true
done
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$stage/apt.log" 2>&1 ||
  { cat "$stage/apt.log"; fail "apt-get install of $version over $previous_version"; }
check "the upgrade installed $version" [ "$(dpkg-query -W -f='${Version}' kavex-palisto-eventry)" = "$version" ]
id_after_upgrade=$(installed_chromium_id)
check "after the upgrade the package's links are in the browsers' folders" links_in_place
check "the upgrade from $previous_version keeps the Chromium extension id (${id_before_upgrade:-none} -> ${id_after_upgrade:-none})" \
  [ -n "$id_before_upgrade" -a "$id_after_upgrade" = "$id_before_upgrade" ]
for browser in chromium firefox; do
  user=kxp-upgrade-$browser
  pid=${participant[$browser]}
  check "$browser: a participant running before the upgrade still runs (process ${pid:-none})" \
    [ -n "$pid" -a -d "/proc/${pid:-0}" ]
  runuser -u "$user" -- touch "/home/$user/upgraded"
  wait "${browsing[$browser]}" || true
  result=$(grep '^result: ' "$stage/upgrade-$browser.txt" | tail -n 1 | cut -c9-)
  [ -n "$result" ] || result='{"verdict": "FAIL", "detail": "no result from the browser"}'
  expect_pass "$browser, open during the upgrade: its next page has the object and sees the participant running"
  check "$browser: the upgrade keeps the user's logs ($(wc -l <"$stage/logs-$browser.before") files)" \
    test -s "$stage/logs-$browser.before" -a -n "$(log_digests "/home/$user/.local/share/Kavex Palisto/Logs" \
      "$stage/logs-$browser.before" && echo kept)"
  check "$browser: the upgrade keeps the user's settings" \
    grep -qx 'PimLogLevel=2' "/home/$user/.config/Kavex Palisto/defaults.conf"
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
done

echo
echo "== figures"
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "apt-get install: ${install_seconds} s"
echo "a new user's first page until the object (browser start included): Chromium ${first_object_chromium:-?} s," \
     "Firefox ${first_object_firefox:-?} s"
echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
