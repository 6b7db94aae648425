#!/usr/bin/env bash
# Installs the browser extension's native-messaging host for the current user, no root needed, and builds
# the extension for each browser:
#   ~/.local/lib/KavexPalisto/KavexPalistoEEHost.app                          the host, with its Info.plist
#                                                                             and its origins (Resources/)
#   ~/.config/chromium/NativeMessagingHosts/com.kavex.palisto.eventry.json    Chromium's host manifest
#   ~/.config/google-chrome/NativeMessagingHosts/com.kavex.palisto.eventry.json   Chrome's
#   ~/.mozilla/native-messaging-hosts/com.kavex.palisto.eventry.json          Firefox's
#   ~/.local/lib/KavexPalisto/extension/{chromium/,firefox.xpi}               the extension, per browser
# and, with --firefox-profile DIR, the extension in that Firefox ESR profile, lastingly (DIR/extensions/ and a
# marked block of preferences in DIR/user.js; the profiles are listed in ~/.local/lib/KavexPalisto/
# .firefox-profiles.json).
# With --uninstall it removes exactly those, and only when they are ours, and then the folders that the install
# made for them (listed in ~/.local/lib/KavexPalisto/.installed-folders.json) where they are left empty.
# The manifests are written with a JSON writer and read back, so any home folder's name comes out as it is; a
# home whose path no manifest can name (not absolute, not UTF-8) stops the install before anything is written.
# Beside the Debian package kavex-palisto-eventry (docs/ADMINISTRATION.md) these per-user manifests take
# precedence for this user (the browsers read a user's own before the system's): they name only the
# developer extension, so the package's extension reaches no host for this user until --uninstall.
# Usage: install-extension.sh [--uninstall] [--origin PATTERN ...] [--firefox-profile DIR ...]
#                             [build directory, default build/release]
# The origins are the pages the extension serves when the administrator has set none (match patterns;
# default the developer's loopback ones for the demo, http://127.0.0.1/* and http://localhost/*).
set -euo pipefail
cd "$(dirname "$0")/.."

uninstall=false
origins=()
firefox_profiles=()
build_dir=build/release
while [ $# -gt 0 ]; do
  case "$1" in
    --uninstall) uninstall=true ;;
    --origin) origins+=(--origin "$2"); shift ;;
    --firefox-profile) firefox_profiles+=("$2"); shift ;;
    *) build_dir=$1 ;;
  esac
  shift
done

identity() { python3 -c 'import json,sys; print(json.load(open("BrowserExtension/identity.json"))[sys.argv[1]])' "$1"; }
host_name=$(identity hostName)
chromium_id=$(identity chromiumId)
gecko_id=$(identity geckoId)

files() { python3 scripts/install-files.py "$@"; }

folder="$HOME/.local/lib/KavexPalisto"
record="$folder/.installed-folders.json"
plugin_record="$HOME/.local/lib/Internet Plug-Ins/.KavexPalistoEEPlugin.installed-folders.json"  # install-plugin.sh's
profiles_record="$folder/.firefox-profiles.json"
bundle="$folder/KavexPalistoEEHost.app"
executable="$bundle/Contents/MacOS/KavexPalistoEEHost"
extension="$folder/extension"
manifests=(
  "$HOME/.config/chromium/NativeMessagingHosts/$host_name.json"
  "$HOME/.config/google-chrome/NativeMessagingHosts/$host_name.json"
  "$HOME/.mozilla/native-messaging-hosts/$host_name.json"
)
ours() { [ -f "$1" ] && files names-host "$1" "$executable"; }

if $uninstall; then
  files firefox-remove "$profiles_record" "$gecko_id"
  for manifest in "${manifests[@]}"; do
    if ours "$manifest"; then rm -f "$manifest" && echo "removed $manifest"; fi
  done
  if [ -f "$bundle/Contents/Info.plist" ] && grep -qF '<string>com.kavex.palisto.eventry.host</string>' "$bundle/Contents/Info.plist"; then
    rm -rf "$bundle" && echo "removed $bundle"
  fi
  if [ -f "$extension/chromium/settings.js" ]; then rm -rf "$extension" && echo "removed $extension"; fi
  files remove-made "$record"
  rmdir "$folder" 2>/dev/null || true  # the product's own folder, also when an earlier install made it
  exit 0
fi

built="$build_dir/bundles/KavexPalistoEEHost.app"
if [ ! -x "$built/Contents/MacOS/KavexPalistoEEHost" ]; then
  echo "No built host at $built; build first: cmake --preset release && cmake --build --preset release" >&2
  exit 1
fi
if ! files usable "$executable"; then
  echo "The host's manifests could not name the host there; nothing was installed" >&2
  exit 1
fi
for manifest in "${manifests[@]}"; do
  if [ -e "$manifest" ] && ! ours "$manifest"; then
    echo "$manifest exists and is not this host's; leaving it alone" >&2
    exit 1
  fi
done

manifest_folders=()
for manifest in "${manifests[@]}"; do manifest_folders+=("$(dirname "$manifest")"); done
files make-folders "$record" --other "$plugin_record" "$folder" "${manifest_folders[@]}"
staging=$(mktemp -d "$folder/.install.XXXXXX")
cp -R "$built" "$staging/"
if [ ${#origins[@]} -eq 0 ]; then
  while read -r origin; do origins+=(--origin "$origin"); done < <(files developer-origins)
fi
python3 BrowserExtension/build-extension.py --browser chromium --out "$staging/extension/chromium" "${origins[@]}" \
  --host-origins "$staging/KavexPalistoEEHost.app/Contents/Resources/origins.json"
python3 BrowserExtension/build-extension.py --browser firefox --out "$staging/extension/firefox" \
  --xpi "$staging/extension/firefox.xpi" "${origins[@]}"
rm -rf "$staging/extension/firefox"
rm -rf "$bundle" "$extension"
mv "$staging/KavexPalistoEEHost.app" "$bundle"
mv "$staging/extension" "$extension"
rmdir "$staging"

write_manifest() {  # path, allowed key, allowed value
  files host-manifest "$1" "$host_name" "$executable" "$2" "$3"
  echo "wrote     $1"
}
write_manifest "${manifests[0]}" allowed_origins "chrome-extension://$chromium_id/"
write_manifest "${manifests[1]}" allowed_origins "chrome-extension://$chromium_id/"
write_manifest "${manifests[2]}" allowed_extensions "$gecko_id"
echo "installed $bundle"
if dpkg-query -W -f='${db:Status-Status}' kavex-palisto-eventry 2>/dev/null | grep -qx installed; then
  echo "The package kavex-palisto-eventry is installed too: for your user this host takes precedence, and the"
  echo "package's extension cannot use it; --uninstall gives you the package's host again."
fi
for profile in "${firefox_profiles[@]}"; do
  files firefox-add "$profile" "$extension/firefox.xpi" "$gecko_id" "$profiles_record"
  echo "installed the extension into the Firefox profile $profile (from its next start)"
done
echo
echo "Load the extension:"
echo "  Chromium, Chrome: chrome://extensions, switch on Developer mode, 'Load unpacked': $extension/chromium"
echo "                    (it stays loaded from one start to the next; or start the browser each time with"
echo "                    --load-extension=$extension/chromium)"
echo "                    The host is found only by a browser with its own profile folder (~/.config/chromium,"
echo "                    ~/.config/google-chrome): with --user-data-dir=DIR, copy ${manifests[0]}"
echo "                    into DIR/NativeMessagingHosts/, or the page's host is 'not found'."
echo "  Firefox ESR:      close Firefox, then for each profile that should have it:"
echo "                      bash scripts/install-extension.sh --firefox-profile PROFILE"
found=$(files firefox-profiles)
if [ -n "$found" ]; then
  echo "                    Your profiles:"
  while read -r profile; do echo "                      $profile"; done <<<"$found"
else
  echo "                    (no profile yet: start Firefox once, it makes one, then close it)"
fi
echo "                    It stays installed; --uninstall takes it out again. It turns off the signature check"
echo "                    for add-ons in that profile (xpinstall.signatures.required false), which only"
echo "                    Firefox ESR and Developer Edition honour. Firefox's release channel installs only"
echo "                    add-ons signed by Mozilla: there the extension needs a signed build."
