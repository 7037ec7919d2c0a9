#!/usr/bin/env bash
# Installs, with apt, what a fresh Debian 12 machine lacks to build, run and
# test Lumaris. Does nothing when everything is there.
#
#   scripts/install-deps.sh             what `make run` and `make test` need
#   scripts/install-deps.sh --package   that, and the tools of `make package`
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config lld
  qt6-base-dev qt6-declarative-dev qt6-httpserver-dev qt6-websockets-dev qt6-tools-dev libgl-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
  qcoro-qt6-dev libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev
  openvpn nftables libnftables-dev iproute2 procps python3 xvfb xauth dbus-daemon at-spi2-core
  qt6-image-formats-plugins iso-flags-png-320x240 fonts-material-design-icons-iconfont
  desktop-file-utils xdg-utils
)
# `make package`: CPack's .deb (dpkg-shlibdeps works out the library
# dependencies, dpkg-deb builds and opens packages) and its check.
if [ "${1:-}" = --package ]; then
  packages+=(dpkg-dev lintian gzip)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=900 update -q
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
