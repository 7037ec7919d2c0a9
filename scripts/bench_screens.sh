#!/usr/bin/env bash
# Benchmark of the connected view under Xvfb (a machine without a GPU, where
# the app draws with Qt Quick's software renderer). It measures, in one run:
#   - the reference: a bare Qt Quick window of the default size (1180x860)
#     with one animated rectangle, drawn by the software renderer as the app
#     draws;
#   - the connected view with motion on and with motion off, default size;
#   - the connected view with motion on at 2,500x1,400;
# each over a span, twice and interleaved (the machine is shared and noisy:
# the lower CPU, the higher memory and the lower frame rates of the two
# count), and prints each figure's CPU beside its frames a second (all the
# window's frames, and those that moved the orb and the glow on), with the
# goals:
#   orb              at least 24 frames a second, at both sizes
#   motion on        at most 10% of a core at the default size
#   2,500x1,400      at most 1.2x the same view at the default size
#   motion off       under 2% of a core
#   resident memory  at most the reference's + 35 MiB (+ 32 to 34 before the
#                    orb ran at 24 frames a second)
# and the machine's load average before and after.
#
#   scripts/bench_screens.sh [build-dir] [seconds]     (defaults: build, 10)
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" -j3 --target bench_connected_view >/dev/null
bench="$build/apps/lumaris/bench_connected_view"

field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
# keep name field value lower|higher
keep() {
  local key="$1_$2" op=$4
  if [ -z "${best[$key]:-}" ] || awk -v a="$3" -v b="${best[$key]}" -v op="$op" \
      'BEGIN { exit !(op == "lower" ? a < b : a > b) }'; then
    best[$key]=$3
  fi
}

declare -A best
run() { # name mode [size]
  local name=$1 mode=$2 size=${3:-1180x860} line
  line=" $("$bench" "$mode" "$seconds" "$size" 2>/dev/null | tail -1)"
  echo "round $round: $name:$line"
  keep "$name" cpu "$(field cpu "$line")" lower
  keep "$name" rss "$(field rss_mib "$line")" higher
  for f in fps orb_fps glow_fps; do
    keep "$name" "$f" "$(field "$f" "$line")" lower
  done
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for round in 1 2; do
  run reference reference
  run on motion-on
  run off motion-off
  run large motion-on 2500x1400
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

b() { echo "${best[$1]:-0}"; }
awk -v s="$seconds" -v before="$load_before" -v after="$load_after" \
    -v ref="$(b reference_cpu)" -v refmem="$(b reference_rss)" -v reffps="$(b reference_fps)" \
    -v on="$(b on_cpu)" -v onfps="$(b on_fps)" -v onorb="$(b on_orb_fps)" -v onglow="$(b on_glow_fps)" \
    -v off="$(b off_cpu)" -v offfps="$(b off_fps)" \
    -v large="$(b large_cpu)" -v largefps="$(b large_fps)" -v largeorb="$(b large_orb_fps)" \
    -v largeglow="$(b large_glow_fps)" \
    -v memon="$(b on_rss)" -v memoff="$(b off_rss)" 'BEGIN {
  mem = memon > memoff ? memon : memoff
  verdict = "ok"
  printf "\nConnected view without a GPU (software renderer), %ds spans, two rounds (lower CPU and frame rates, higher memory):\n", s
  printf "  %-16s %7s %9s %8s %9s\n", "", "CPU", "frames/s", "orb", "glow"
  printf "  %-16s %6.1f%% %9.1f %8s %9s   the reference: a bare window, one rectangle moving\n", "reference", ref, reffps, "", ""
  ok = onorb >= 24 && largeorb >= 24
  printf "  %-16s %6.1f%% %9.1f %8.1f %9.1f   orb at least 24 at both sizes: %s\n", "motion on", on, onfps, onorb, onglow, ok ? "ok" : "MISSED"
  if (!ok) verdict = "MISSED"
  ok = on <= 10
  printf "  %-16s %6s  %.2fx the reference               goal: at most 10%% of a core       %s\n", "", "", on / ref, ok ? "ok" : "MISSED"
  if (!ok) verdict = "MISSED"
  ok = large <= 1.2 * on
  printf "  %-16s %6.1f%% %9.1f %8.1f %9.1f   %.2fx the default size, goal: at most 1.2x   %s\n", "2,500x1,400", large, largefps, largeorb, largeglow, large / on, ok ? "ok" : "MISSED"
  if (!ok) verdict = "MISSED"
  ok = off < 2
  printf "  %-16s %6.1f%% %9.1f %8s %9s   goal: under 2%% of a core           %s\n", "motion off", off, offfps, "", "", ok ? "ok" : "MISSED"
  if (!ok) verdict = "MISSED"
  ok = mem <= refmem + 35
  printf "  %-16s %6.1f MiB, the reference %.1f MiB + %.1f; goal: at most + 35   %s\n", "resident memory", mem, refmem, mem - refmem, ok ? "ok" : "MISSED"
  if (!ok) verdict = "MISSED"
  printf "  load average before %s, after %s\n", before, after
  printf "  all goals: %s\n", verdict
}'
