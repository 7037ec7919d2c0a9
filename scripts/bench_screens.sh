#!/usr/bin/env bash
# Benchmark of the connected view under Xvfb: the CPU its process spends over
# a span with motion on and with motion off, against a bare Qt Quick window of
# the same size with one animated rectangle measured in the same run, and the
# resident memory with the view shown. Prints each figure, the ratios to the
# floor, and whether the goals hold (motion on at most 1.5x the floor, motion
# off under 2% of a core, memory under 120 MiB). Each mode runs twice,
# interleaved, and the lower figure counts (the machine is shared and noisy).
# Xvfb has no GPU: Qt Quick draws through Mesa's software OpenGL, whose
# driver alone holds some 80 MiB in the bare window; the memory is therefore
# also measured with Qt Quick's software renderer, which has no such driver.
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
for round in 1 2; do
  for mode in floor motion-on motion-off; do
    line=$("$bench" "$mode" "$seconds" | tail -1)
    echo "round $round: $line"
    c=$(sed -n 's/.*cpu=\([0-9.]*\).*/\1/p' <<<"$line")
    r=$(sed -n 's/.*rss_mib=\([0-9.]*\).*/\1/p' <<<"$line")
    if [ -z "${cpu[$mode]:-}" ] || awk -v a="$c" -v b="${cpu[$mode]}" 'BEGIN { exit !(a < b) }'; then
      cpu[$mode]=$c
    fi
    if [ -z "${rss[$mode]:-}" ] || awk -v a="$r" -v b="${rss[$mode]}" 'BEGIN { exit !(a > b) }'; then
      rss[$mode]=$r
    fi
  done
done

# The same three with Qt Quick's software renderer (it repaints only what changed).
declare -A swcpu swrss
for mode in floor motion-on motion-off; do
  line=$(QT_QUICK_BACKEND=software "$bench" "$mode" "$seconds" | tail -1)
  echo "software renderer: $line"
  swcpu[$mode]=$(sed -n 's/.*cpu=\([0-9.]*\).*/\1/p' <<<"$line")
  swrss[$mode]=$(sed -n 's/.*rss_mib=\([0-9.]*\).*/\1/p' <<<"$line")
done
memsw=${swrss[motion-on]}
memswfloor=${swrss[floor]}

awk -v floor="${cpu[floor]}" -v on="${cpu[motion-on]}" -v off="${cpu[motion-off]}" \
    -v mem="${rss[motion-on]}" -v memoff="${rss[motion-off]}" -v memfloor="${rss[floor]}" \
    -v memsw="$memsw" -v memswfloor="$memswfloor" -v s="$seconds" \
    -v swfloor="${swcpu[floor]}" -v swon="${swcpu[motion-on]}" -v swoff="${swcpu[motion-off]}" 'BEGIN {
  printf "\nCPU over %ds, percent of one core, Mesa software OpenGL (lower of two runs):\n", s
  printf "  floor (one animated rectangle)  %6.1f\n", floor
  printf "  connected view, motion on       %6.1f   %.2fx the floor   (goal: at most 1.5x)  %s\n", on, on / floor, (on <= 1.5 * floor) ? "ok" : "MISSED"
  printf "  connected view, motion off      %6.1f   %.2fx the floor   (goal: under 2%%)      %s\n", off, off / floor, (off < 2) ? "ok" : "MISSED"
  printf "The same with the software renderer (one run each):\n"
  printf "  floor %.1f, motion on %.1f (%.2fx), motion off %.1f  %s\n", swfloor, swon, swon / swfloor, swoff, (swoff < 2) ? "(motion off ok)" : "(motion off MISSED)"
  m = mem > memoff ? mem : memoff
  printf "Resident memory with the connected view, MiB (goal: under 120):\n"
  printf "  software OpenGL (Mesa)          %6.1f   (the bare window: %.1f)  %s\n", m, memfloor, (m < 120) ? "ok" : "MISSED"
  printf "  software scene graph            %6.1f   (the bare window: %.1f)  %s\n", memsw, memswfloor, (memsw < 120) ? "ok" : "MISSED"
}'
