#!/usr/bin/env bash
# Benchmark of the connected view under Xvfb (a machine without a GPU: Mesa's
# software OpenGL, where the app draws with Qt Quick's software renderer).
# It measures, in one run:
#   - the floor: a bare Qt Quick window of the default size (1180x860) with
#     one animated rectangle, drawn as Qt draws it by default (OpenGL);
#   - for comparison, the same bare window drawn by the software renderer;
#   - the connected view with motion on and with motion off, default size;
#   - the connected view with motion on at 2,500x1,400;
# each over a span, twice and interleaved (the machine is shared and noisy:
# the lower CPU and the higher memory of the two count), and prints the four
# figures with their goals:
#   motion on        at most 1.5x the floor
#   motion off       under 2% of a core
#   2,500x1,400      at most 1.2x the same view at the default size
#   resident memory  at most the bare window's + 40 MiB
#
#   scripts/bench_screens.sh [build-dir] [seconds]     (defaults: build, 10)
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" -j3 --target bench_connected_view >/dev/null
bench="$build/apps/lumaris/bench_connected_view"

declare -A cpu rss
run() { # name mode [size]
  local name=$1 mode=$2 size=${3:-1180x860} line c r
  line=$("$bench" "$mode" "$seconds" "$size" | tail -1)
  echo "round $round: $name: $line"
  c=$(sed -n 's/.*cpu=\([0-9.]*\).*/\1/p' <<<"$line")
  r=$(sed -n 's/.*rss_mib=\([0-9.]*\).*/\1/p' <<<"$line")
  if [ -z "${cpu[$name]:-}" ] || awk -v a="$c" -v b="${cpu[$name]}" 'BEGIN { exit !(a < b) }'; then
    cpu[$name]=$c
  fi
  if [ -z "${rss[$name]:-}" ] || awk -v a="$r" -v b="${rss[$name]}" 'BEGIN { exit !(a > b) }'; then
    rss[$name]=$r
  fi
}

for round in 1 2; do
  run floor floor
  run floorsw floor-software
  run on motion-on
  run off motion-off
  run large motion-on 2500x1400
done

awk -v floor="${cpu[floor]}" -v on="${cpu[on]}" -v off="${cpu[off]}" -v large="${cpu[large]}" \
    -v floorsw="${cpu[floorsw]}" -v memfloorsw="${rss[floorsw]}" \
    -v memfloor="${rss[floor]}" -v memon="${rss[on]}" -v memoff="${rss[off]}" -v s="$seconds" 'BEGIN {
  mem = memon > memoff ? memon : memoff
  printf "\nConnected view without a GPU (Mesa software OpenGL), %ds spans (lower CPU, higher memory of two runs):\n", s
  printf "  floor (bare window, one animated rectangle)  %6.1f%% of a core\n", floor
  printf "  motion on          %6.1f%%  %.2fx the floor       goal: at most 1.5x     %s\n", on, on / floor, (on <= 1.5 * floor) ? "ok" : "MISSED"
  printf "  motion off         %6.1f%%                        goal: under 2%%         %s\n", off, (off < 2) ? "ok" : "MISSED"
  printf "  2,500x1,400        %6.1f%%  %.2fx the default size goal: at most 1.2x     %s\n", large, large / on, (large <= 1.2 * on) ? "ok" : "MISSED"
  printf "  resident memory    %6.1f MiB  the bare window %.1f MiB + %.1f  goal: at most + 40   %s\n", mem, memfloor, mem - memfloor, (mem <= memfloor + 40) ? "ok" : "MISSED"
  printf "  for comparison, the bare window drawn by the software renderer as the app draws:\n"
  printf "                     %6.1f%% of a core, %.1f MiB; motion on %.2fx it, memory + %.1f MiB\n", floorsw, memfloorsw, on / floorsw, mem - memfloorsw
}'
