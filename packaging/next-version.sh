#!/usr/bin/env bash
# Makes the next version in one step: the project's version in CMakeLists.txt and a new entry at the top of
# the package's changelog (packaging/files/changelog), which the package build checks against each other.
# The entry's maintainer is the previous entry's (or DEBFULLNAME and DEBEMAIL when both are set), its date
# now. Then build it with the organisation's key: bash scripts/build-package.sh --key KEY.pem
#
# Usage: bash packaging/next-version.sh VERSION CHANGE [CHANGE ...]
#   VERSION  numbers joined by dots (1.0.1, 1.1.0), above the current version
#   CHANGE   one line of the changelog each, as administrators should read it
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '7,9p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 64; }
[ $# -ge 2 ] || usage
version=$1
shift
# CMake's project(VERSION) takes up to four numbers; a Debian version of that form sorts as they do.
[[ "$version" =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || { echo "$version is not numbers joined by dots" >&2; usage; }

package=kavex-palisto-eventry
changelog=packaging/files/changelog
project_line=$(grep -E '^project\([A-Za-z]+ VERSION [0-9.]+ ' CMakeLists.txt) ||
  { echo "CMakeLists.txt has no project(... VERSION ...) line" >&2; exit 1; }
current=$(sed -E 's/^project\([A-Za-z]+ VERSION ([0-9.]+) .*/\1/' <<<"$project_line")
top=$(head -n 1 "$changelog")
[[ "$top" == "$package ($current) "* ]] ||
  { echo "$changelog begins with '$top', not with version $current; make them agree first" >&2; exit 1; }
dpkg --compare-versions "$version" gt "$current" ||
  { echo "$version is not above the current version $current" >&2; exit 1; }
for change in "$@"; do
  if [ -z "$change" ] || [[ "$change" == *$'\n'* ]]; then echo "each change is one line of text" >&2; exit 64; fi
done

if [ -n "${DEBFULLNAME:-}" ] && [ -n "${DEBEMAIL:-}" ]; then
  maintainer="$DEBFULLNAME <$DEBEMAIL>"
else
  maintainer=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$changelog" | head -n 1)
fi
[ -n "$maintainer" ] || { echo "no maintainer in $changelog; set DEBFULLNAME and DEBEMAIL" >&2; exit 1; }
distribution=$(sed -E 's/^[^)]*\) ([^;]+);.*/\1/' <<<"$top")

entry=$(mktemp)
trap 'rm -f "$entry"' EXIT
{
  echo "$package ($version) $distribution; urgency=medium"
  echo
  # Each change a bullet, wrapped as Debian's changelog wants its lines (80 columns at most).
  for change in "$@"; do
    fold -s -w 74 <<<"$change" | sed -e 's/ *$//' -e '1s/^/  * /' -e '2,$s/^/    /'
  done
  echo
  echo " -- $maintainer  $(LC_ALL=C date -R)"
  echo
  cat "$changelog"
} >"$entry"
cp "$entry" "$changelog"
sed -i -E "s/^(project\([A-Za-z]+ VERSION )[0-9.]+ /\1$version /" CMakeLists.txt

echo "Version $version: CMakeLists.txt and $changelog changed; review them (git diff), then build with the"
echo "organisation's key: bash scripts/build-package.sh --key KEY.pem"
