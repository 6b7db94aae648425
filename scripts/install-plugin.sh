#!/usr/bin/env bash
# Installs the built plug-in for the current user, no root needed:
#   ~/.local/lib/Internet Plug-Ins/KavexPalistoEEPlugin.plugin   the bundle, with its Info.plist and version,
#                                                                and its origins (Contents/Resources/)
#   ~/.mozilla/plugins/KavexPalistoEEPlugin.so                   the link through which browsers find it
# With --uninstall it removes exactly those two, and only when they are ours, and then the folders that the
# install made for them (listed in ~/.local/lib/Internet Plug-Ins/.KavexPalistoEEPlugin.installed-folders.json)
# where they are left empty. A home that is not an absolute path stops the install before anything is written,
# and the link is read back before the install says it is done.
# Beside the Debian package kavex-palisto-eventry (docs/ADMINISTRATION.md) these per-user files take
# precedence for this user; --uninstall gives the user the package's plug-in again.
# Usage: install-plugin.sh [--uninstall] [--origin PATTERN ...] [build directory, default build/release]
# The origins are the pages the plug-in serves when the administrator has set none (match patterns, as for
# the extension; a file: page only through a file:///folder/* pattern). Default: the developer's loopback
# ones (http://127.0.0.1/*, http://localhost/*) and this source tree's demo folder, so that its page works.
set -euo pipefail
cd "$(dirname "$0")/.."

uninstall=false
origins=()
build_dir=build/release
while [ $# -gt 0 ]; do
  case "$1" in
    --uninstall) uninstall=true ;;
    --origin) [ $# -ge 2 ] || { echo "--origin wants a pattern" >&2; exit 64; }; origins+=("$2"); shift ;;
    *) build_dir=$1 ;;
  esac
  shift
done

bundle_name=KavexPalistoEEPlugin.plugin
library_name=KavexPalistoEEPlugin.so
plugins_folder="$HOME/.local/lib/Internet Plug-Ins"
bundle="$plugins_folder/$bundle_name"
link_folder="$HOME/.mozilla/plugins"
link="$link_folder/$library_name"
target="$bundle/Contents/MacOS/$library_name"
record="$plugins_folder/.KavexPalistoEEPlugin.installed-folders.json"
extension_record="$HOME/.local/lib/KavexPalisto/.installed-folders.json"  # install-extension.sh's
identifier='<string>com.kavex.palisto.eeplugin</string>'
files() { python3 scripts/install-files.py "$@"; }

ours() { [ -f "$1/Contents/Info.plist" ] && grep -qF "$identifier" "$1/Contents/Info.plist"; }

if $uninstall; then
  if [ -L "$link" ] && [ "$(readlink "$link")" = "$target" ]; then
    rm -f "$link" && echo "removed $link"
  fi
  if [ -d "$bundle" ] && ours "$bundle"; then
    rm -rf "$bundle" && echo "removed $bundle"
  fi
  files remove-made "$record"
  exit 0
fi

built="$build_dir/bundles/$bundle_name"
if [ ! -f "$built/Contents/MacOS/$library_name" ]; then
  echo "No built plug-in at $built; build first: cmake --preset release && cmake --build --preset release" >&2
  exit 1
fi
case "$HOME" in
  /*) ;;
  *) echo "HOME ($HOME) is not an absolute path; nothing was installed" >&2; exit 1 ;;
esac
if [ -e "$bundle" ] && ! ours "$bundle"; then
  echo "$bundle exists and is not this plug-in; leaving it alone" >&2
  exit 1
fi
if [ -e "$link" ] && [ ! -L "$link" ]; then
  echo "$link exists and is not a link; leaving it alone" >&2
  exit 1
fi
files make-folders "$record" --other "$extension_record" "$plugins_folder" "$link_folder"
if [ ${#origins[@]} -eq 0 ]; then
  while read -r origin; do origins+=("$origin"); done < <(files developer-origins)
  # The page's address names its folder with a percent sign escaped; the pattern says it the same way.
  for folder in "$PWD" "$(pwd -P)"; do
    pattern="file://${folder//%/%25}/demo/*"
    [ "${origins[-1]}" = "$pattern" ] || origins+=("$pattern")
  done
fi
staging=$(mktemp -d "$plugins_folder/.install.XXXXXX")
cp -R "$built" "$staging/"
mkdir -p "$staging/$bundle_name/Contents/Resources"
if ! files origins "$staging/$bundle_name/Contents/Resources/origins.json" "${origins[@]}"; then
  rm -rf "$staging"
  echo "The plug-in's origins could not be written; nothing was installed" >&2
  exit 1
fi
rm -rf "$bundle"
mv "$staging/$bundle_name" "$bundle"
rmdir "$staging"
ln -sfn "$target" "$link"
if [ "$(readlink "$link")" != "$target" ] || ! ours "$bundle"; then
  echo "$link does not lead to the installed plug-in" >&2
  exit 1
fi
echo "installed $bundle"
echo "linked    $link"
echo "origins   ${origins[*]} (unless the administrator sets them)"
if dpkg-query -W -f='${db:Status-Status}' kavex-palisto-eventry 2>/dev/null | grep -qx installed; then
  echo "The package kavex-palisto-eventry is installed too: this plug-in takes precedence for your user."
fi
