#!/usr/bin/env bash
# What another local user's connection flood costs the owner: in a throw-away
# network namespace, the helper in normal mode and an automation server; the
# owner's helper "status" round trip and GET /health (p50, p99), unflooded
# beside flooded by 4 connect loops run as nobody, on a machine with many
# idle connections (rows of the kernel's TCP table). Needs root.
#
#   scripts/bench_neighbours.sh [build-dir] [samples] [rows]   (defaults: build, 1000, 27000)
set -euo pipefail

build=${1:-build}
samples=${2:-1000}
rows=${3:-27000}
bench="$build/tests/e2e/bench_neighbours"
[ "$(id -u)" -eq 0 ] || { echo "bench_neighbours: needs root (network namespaces)" >&2; exit 1; }
[ -x "$bench" ] || { echo "bench_neighbours: missing $bench (make build first)" >&2; exit 1; }
LUMARIS_BINARY_DIR=$(readlink -f "$build") exec "$(readlink -f "$bench")" "$samples" "$rows"
