#!/usr/bin/env bash
# Benchmark of the main road: in one world of network namespaces (the one of
# the end-to-end test), the time of a full country connect through the VPN
# controller (tap to verified: API, probe, helper, OpenVPN, exit
# verification) against a bare `openvpn` client reaching CONNECTED with the
# same profile. Prints both medians, the prescribed waits it subtracts by
# name, their difference and ratio, and the app side's resident memory
# while connected. Needs root.
#
#   scripts/bench_main_road.sh [build-dir] [runs]     (defaults: build, 5)
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench_main_road: network namespaces need root; asking sudo" >&2
  exec sudo "$0" "$build" "$runs"
fi
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" -j3 --target e2e_world
LUMARIS_BINARY_DIR=$(readlink -f "$build") exec "$build/tests/e2e/e2e_world" bench --runs "$runs"
