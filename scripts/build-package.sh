#!/usr/bin/env bash
# Builds the Debian package kavex-palisto-eventry_<version>_amd64.deb (build/package/) and checks it with
# lintian, which must report no error. Installs the Debian packages the build needs when any is missing.
#
# Usage: bash scripts/build-package.sh [--key PEM] [--origin PATTERN ...]
#   --key PEM        the organisation's private key that signs the Chromium extension (its id follows from
#                    it); without one, a key made once in build/package/ is used
#   --origin PATTERN an origin the package's extension serves when the administrator set none (repeatable;
#                    the default is none: only the administrator's origins)
set -euo pipefail
cd "$(dirname "$0")/.."

key=""
origins=()
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=$(readlink -f "$2"); shift 2 ;;
    --origin) origins+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 64 ;;
  esac
done

bash scripts/ensure-packages.sh chromium openssl lintian dpkg-dev file
origin_list=$(IFS=';'; echo "${origins[*]}")
cmake --preset package -DKAVEX_EXTENSION_KEY="$key" -DKAVEX_PACKAGE_ORIGINS="$origin_list" >/dev/null
cmake --build --preset package
deb=$(ls -t build/package/kavex-palisto-eventry_*_amd64.deb | head -n 1)
# An error or a warning fails the build; the one overridden tag is explained in packaging/files/lintian-overrides.
status=0
report=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
grep -v '^running with root privileges' <<<"$report" || true
[ "$status" -eq 0 ] || { echo "lintian reports errors or warnings on $deb" >&2; exit 1; }
echo "$deb"
