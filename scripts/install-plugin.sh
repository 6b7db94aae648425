#!/usr/bin/env bash
# Installs the built plug-in for the current user, no root needed:
#   ~/.local/lib/Internet Plug-Ins/KavexPalistoEEPlugin.plugin   the bundle, with its Info.plist and version
#   ~/.mozilla/plugins/KavexPalistoEEPlugin.so                   the link through which browsers find it
# With --uninstall it removes exactly those two, and only when they are ours, and then the folders that the
# install made for them (listed in ~/.local/lib/Internet Plug-Ins/.KavexPalistoEEPlugin.installed-folders.json)
# where they are left empty. A home that is not an absolute path stops the install before anything is written,
# and the link is read back before the install says it is done.
# Beside the Debian package kavex-palisto-eventry (docs/ADMINISTRATION.md) these per-user files take
# precedence for this user; --uninstall gives the user the package's plug-in again.
# Usage: install-plugin.sh [--uninstall] [build directory, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

uninstall=false
if [ "${1:-}" = "--uninstall" ]; then uninstall=true; shift; fi
build_dir=${1:-build/release}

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
staging=$(mktemp -d "$plugins_folder/.install.XXXXXX")
cp -R "$built" "$staging/"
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
if dpkg-query -W -f='${db:Status-Status}' kavex-palisto-eventry 2>/dev/null | grep -qx installed; then
  echo "The package kavex-palisto-eventry is installed too: this plug-in takes precedence for your user."
fi
