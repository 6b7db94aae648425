#!/usr/bin/env bash
# Builds the Debian package kavex-palisto-eventry_<version>_amd64.deb (build/package/) and checks it with
# lintian, which must report no error. Installs the Debian packages the build needs when any is missing.
# Ends by saying which Chromium extension id the package has and which key gave it.
#
# Usage: bash scripts/build-package.sh (--key PEM | --throwaway-key) [--origin PATTERN ...]
#   --key PEM        the organisation's private key that signs the Chromium extension; its id follows from
#                    it, and every version must be built with the same key (docs/ADMINISTRATION.md)
#   --throwaway-key  a package for tests only, signed with a key made once in build/package/: a build in
#                    another folder has another extension id, so never give it to users
#   --origin PATTERN an origin the package's extension serves when the administrator set none (repeatable;
#                    the default is none: only the administrator's origins)
set -euo pipefail
cd "$(dirname "$0")/.."

key=""
throwaway=OFF
origins=()
while [ $# -gt 0 ]; do
  case "$1" in
    --key)
      [ -f "${2:-}" ] || { echo "--key names no file: ${2:-}" >&2; exit 64; }
      key=$(readlink -f "$2"); shift 2 ;;
    --throwaway-key) throwaway=ON; shift ;;
    --origin) origins+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 64 ;;
  esac
done
if [ -z "$key" ] && [ "$throwaway" = OFF ]; then
  cat >&2 <<'EOF'
Which key signs the Chromium extension? Its id follows from the key, and the force-install policy and the
administrators' origins are keyed by that id: a package signed with another key stops serving every page on
the machines it upgrades.
  bash scripts/build-package.sh --key KEY.pem       the organisation's key (docs/ADMINISTRATION.md)
  bash scripts/build-package.sh --throwaway-key     a package for tests only, with a key made in build/package/
EOF
  exit 64
fi
[ -z "$key" ] || throwaway=OFF

bash scripts/ensure-packages.sh chromium openssl lintian dpkg-dev file
origin_list=$(IFS=';'; echo "${origins[*]}")
cmake --preset package -DKAVEX_EXTENSION_KEY="$key" -DKAVEX_THROWAWAY_KEY="$throwaway" \
  -DKAVEX_PACKAGE_ORIGINS="$origin_list" >/dev/null
cmake --build --preset package
deb=$(ls -t build/package/kavex-palisto-eventry_*_amd64.deb | head -n 1)
# An error or a warning fails the build.
status=0
report=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
grep -v '^running with root privileges' <<<"$report" || true
[ "$status" -eq 0 ] || { echo "lintian reports errors or warnings on $deb" >&2; exit 1; }

id=$(sed -n "s/.*appid='\([a-p]*\)'.*/\1/p" build/package/packaging/updates.xml)
signing_key=$(sed -n 's/^KAVEX_EXTENSION_SIGNING_KEY:INTERNAL=//p' build/package/CMakeCache.txt)
{
  echo
  echo "== The package's Chromium extension id: $id"
  if [ -n "$key" ]; then
    echo "   signed with $signing_key. Keep that key: build every later version with it, or the"
    echo "   machines it upgrades stop serving pages (the policies and origins name $id)."
  else
    echo "   THROW-AWAY BUILD, for tests only: signed with a key made in $signing_key."
    echo "   A package built in another folder has another id; never give this one to users."
  fi
  echo
} >&2
echo "$deb"
