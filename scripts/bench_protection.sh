#!/usr/bin/env bash
# Benchmark of the kill switch and the guards: in one run of a throw-away
# world of network namespaces with a real OpenVPN server and the helper, the
# time to engage the guards and the kill switch at CONNECTED and to release
# the kill switch (through the helper), the firewall layer's own times next
# to an empty table, and the helper's "start" to CONNECTED with protection on
# against a bare openvpn with the same profile. Needs root.
#
#   scripts/bench_protection.sh [build-dir] [runs]     (defaults: build, 5)
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench_protection: network namespaces need root; asking sudo" >&2
  exec sudo "$0" "$build" "$runs"
fi
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" -j3 --target bench_protection
LUMARIS_BINARY_DIR=$(readlink -f "$build") exec "$build/tests/e2e/bench_protection" --runs "$runs"
