#!/usr/bin/env bash
# `make package`: the Debian package of a release build, checked.
#
#   scripts/make-package.sh [build-package]
#
# The build folder must be a release build (the Makefile configures one) with
# lumaris, lumaris-helper and lumaris_package_files built. CPack makes the
# .deb there (cmake/LumarisPackage.cmake); then the package is opened to make
# sure it carries nothing of a development build (the development keys, the
# automation server), and lintian must report no error.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}

mode=$(sed -n 's/^LUMARIS_MODE:STRING=//p' "$build/CMakeCache.txt" | tr 'A-Z' 'a-z' | tr -d ' ')
if [ "$mode" != release ]; then
  echo "make-package: $build is a '$mode' build; the package is made from a release build" >&2
  exit 1
fi

# A package without the fleet's keys installs an app that cannot start: said
# loudly before and after the long part, with what to set.
key=$(sed -n 's/^LUMARIS_FLEET_KEY:STRING=//p' "$build/CMakeCache.txt")
psk=$(sed -n 's/^LUMARIS_PSK_TEXT:STRING=//p' "$build/CMakeCache.txt")
no_key() {
  [ -n "$key" ] && [ -n "$psk" ] && return 0
  cat >&2 <<'SAID'

  ************************************************************************
  *  WARNING: this package holds no fleet key. Its app cannot reach the  *
  *  Lumaris service and will not start (it only says so). Give the      *
  *  fleet's keys:                                                       *
  *    make package PACKAGE_SETTINGS="-DLUMARIS_FLEET_KEY=<id>:<hex>     *
  *                                   -DLUMARIS_PSK_TEXT=<text>"         *
  ************************************************************************

SAID
}
no_key

rm -f "$build"/lumaris_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/lumaris_*.deb)

# What only a development build holds: the stand-in API's pre-shared key and
# fleet key, and the automation server.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for mark in 00112233445566778899aabbccddeeff 9fed7e8c17387560e92cc6462a68049657246a09bfa8ade7aefe589672016366 \
            "automation server listening"; do
  if grep -rlF "$mark" "$unpacked" >/dev/null; then
    echo "make-package: the package holds \"$mark\", which only development builds carry" >&2
    exit 1
  fi
done

lintian --fail-on error "$deb"
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends
no_key
