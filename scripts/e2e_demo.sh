#!/usr/bin/env bash
# The main road end to end on this machine, without a UI: builds a world of
# network namespaces (a client with the app side, the helper and the
# stand-in API; a server namespace with real OpenVPN servers; an "internet"
# with IP-echo and DNS services), connects a country through the VPN
# controller, prints each step, the attempts and the verdict, and
# disconnects. Everything it builds is removed at the end (also on Ctrl-C).
#
#   scripts/e2e_demo.sh [build-dir] [--hold <seconds>]    (default build dir: build)
#
# --hold keeps the tunnel up for a while, to look around, e.g.
#   ip netns exec <client ns> ip route
set -euo pipefail

cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "e2e_demo: network namespaces need root; asking sudo" >&2
  exec sudo "$0" "$build" "$@"
fi
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" -j3 --target e2e_world
LUMARIS_BINARY_DIR=$(readlink -f "$build") exec "$build/tests/e2e/e2e_world" demo "$@"
