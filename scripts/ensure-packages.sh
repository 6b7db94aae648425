#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need, when any is missing.
# As root it runs apt-get itself; otherwise it prints the exact command and stops. Callers add what only they
# need as arguments (the X server for headless runs: xvfb xauth).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev libplist-dev libglib2.0-dev libspdlog-dev
  dbus-daemon dbus-bin libglib2.0-bin
  qtbase5-dev libqt5webkit5-dev libxcb1-dev fonts-dejavu-core
  locales
  nlohmann-json3-dev python3
  "$@"
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
