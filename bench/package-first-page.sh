#!/usr/bin/env bash
# What a new user's first page costs with the package against the per-user install: seconds from the
# browser's start (a new user's first start, default profile) until the event entry page has its object,
# in headless Chromium and Firefox ESR, rounds interleaved, medians and their ratio. Runs in a throw-away
# copy of this machine (packaging/throwaway-root.sh), as root, on the package that scripts/build-package.sh
# made and build/release; the test origin is the administrator's (set in the throw-away root as
# docs/ADMINISTRATION.md says).
#   package:  apt's install of the package; nothing in the user's home
#   per user: scripts/install-extension.sh for the user, then Chromium with --load-extension (its
#             developer way); Firefox with the extension put into the profile that a first start made,
#             with the preferences an unsigned extension there needs and that make Firefox look for it
#             at the next start (so the first start, which made the profile, is not counted)
# Usage: bash bench/package-first-page.sh [ROUNDS (default 3)]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
if [ "${KAVEX_FIRST_PAGE_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root (a throw-away root, users of its own)" >&2; exit 1; }
  ls build/package/kavex-palisto-eventry_*_amd64.deb >/dev/null 2>&1 ||
    { echo "no package: bash scripts/build-package.sh --throwaway-key" >&2; exit 1; }
  exec env KAVEX_FIRST_PAGE_INSIDE=1 bash packaging/throwaway-root.sh bash "$PWD/bench/package-first-page.sh" "$rounds"
fi

deb=$(readlink -f "$(ls -t build/package/kavex-palisto-eventry_*_amd64.deb | head -n 1)")
# shellcheck source=packaging/tests/test-users.sh
source packaging/tests/test-users.sh
make_stage
mkdir -p "$stage/src/scripts" "$stage/build/bundles"
cp scripts/install-extension.sh scripts/install-files.py "$stage/src/scripts/"
cp CMakeLists.txt "$stage/src/"
cp -a BrowserExtension/build-extension.py BrowserExtension/extension "$stage/src/BrowserExtension/"
cp -a build/release/bundles/KavexPalistoEEHost.app "$stage/build/bundles/"
cp "$deb" "$stage/"
chmod -R a+rX "$stage"
echo 'pref("remote.prefs.recommended", false);' >/etc/firefox-esr/zz-kavex-palisto-test.js
gecko_id=$(python3 -c 'import json; print(json.load(open("BrowserExtension/identity.json"))["geckoId"])')
# The package's extension id is its build key's, named in its policy.
chromium_id=$(python3 -c 'import json,sys; print(next(iter(json.load(open(sys.argv[1]))["ExtensionSettings"])))' \
  build/package/packaging/chromium-policy.json)
mkdir -p /etc/chromium/policies/managed /usr/lib/mozilla/managed-storage
printf '{"3rdparty": {"extensions": {"%s": {"origins": ["http://127.0.0.1/*"]}}}}\n' "$chromium_id" \
  >/etc/chromium/policies/managed/kavex-palisto-bench-origins.json
printf '{"name": "%s", "description": "bench origins", "type": "storage", "data": {"origins": ["http://127.0.0.1/*"]}}\n' \
  "$gecko_id" >"/usr/lib/mozilla/managed-storage/$gecko_id.json"

seconds() { python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print(r.get("seconds_to_object", "nan") if r.get("verdict") == "PASS" else "nan")' "$result"; }
declare -A runs
for round in $(seq "$rounds"); do
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$stage/$(basename "$deb")" >/dev/null 2>&1
  for browser in chromium firefox; do
    new_user "kxb-p$round-${browser:0:1}"
    browse "kxb-p$round-${browser:0:1}" --browser "$browser" --expect object
    runs[package-$browser]+="$(seconds) "
  done
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kavex-palisto-eventry >/dev/null 2>&1

  user="kxb-u$round"
  new_user "$user"
  as_user "$user" bash "$stage/src/scripts/install-extension.sh" --origin 'http://127.0.0.1/*' "$stage/build" >/dev/null
  browse "$user" --browser chromium --expect object \
    --load-extension "/home/$user/.local/lib/KavexPalisto/extension/chromium"
  runs[per-user-chromium]+="$(seconds) "
  as_user "$user" bash -c '
    firefox-esr --headless --screenshot "$HOME/first-start.png" about:blank >/dev/null 2>&1
    # The profile this installation of Firefox starts with: the Default of the [Install...] section.
    root="$HOME/.config/mozilla/firefox"
    profile="$root/$(sed -n "/^\[Install/,/^\[/s/^Default=//p" "$root/profiles.ini" | head -n 1)"
    mkdir -p "$profile/extensions"
    cp "$HOME/.local/lib/KavexPalisto/extension/firefox.xpi" "$profile/extensions/$1.xpi"
    printf "user_pref(\"xpinstall.signatures.required\", false);\nuser_pref(\"extensions.autoDisableScopes\", 0);\nuser_pref(\"extensions.startupScanScopes\", 1);\n" >"$profile/user.js"' \
    bash "$gecko_id"
  browse "$user" --browser firefox --expect object
  runs[per-user-firefox]+="$(seconds) "
done

for user in "${users[@]}"; do userdel -r -f "$user" >/dev/null 2>&1 || true; done
echo "A new user's first page until the object (seconds from the browser's start; $rounds rounds, interleaved)"
for browser in chromium firefox; do
  python3 - "$browser" "${runs[package-$browser]}" "${runs[per-user-$browser]}" <<'PY'
import statistics, sys
browser, package, per_user = sys.argv[1], [float(x) for x in sys.argv[2].split()], [float(x) for x in sys.argv[3].split()]
p, u = statistics.median(package), statistics.median(per_user)
print("  %-8s package %5.2f s  per user %5.2f s  ratio %.2f   (runs: %s | %s)"
      % (browser, p, u, p / u, " ".join("%.2f" % x for x in package), " ".join("%.2f" % x for x in per_user)))
PY
done
