#!/usr/bin/env bash
# How soon a newcomer sees the app: `make run` in a fresh clone with an empty
# compiler cache, from the command to the app's window on the screen (an X
# server of the benchmark's own), against the reference of the same run: the
# full build of another fresh clone (`make build`, what `make test` builds),
# also from an empty cache. Dependencies must be installed already.
#
#   sudo scripts/bench_first_window.sh [jobs]      (jobs: all cores by default)
#
# Prints both times, their ratio and the machine's load before and after:
# on a shared machine the load says how far the times can be trusted.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${1:-$(nproc)}"
limit=1800

work="$(mktemp -d /tmp/lumaris-first-window-XXXXXX)"
xvfb=""
run=""
cleanup() {
  if [ -n "$run" ] && kill -0 "$run" 2>/dev/null; then
    kill -INT -- "-$run" 2>/dev/null || true
    for _ in $(seq 1 30); do kill -0 "$run" 2>/dev/null || break; sleep 1; done
    kill -KILL -- "-$run" 2>/dev/null || true
  fi
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

branch="$(git -C "$here" rev-parse --abbrev-ref HEAD)"
git clone -q --branch "$branch" "$here" "$work/run"
git clone -q --branch "$branch" "$here" "$work/full"

# An X server of its own; -displayfd names the display it took.
exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 1 50); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s.%N)
# In a session of its own, so that the world goes down with one signal;
# the shell around it notes the CPU time of everything make ran.
( cd "$work/run" && exec setsid env CCACHE_DIR="$work/ccache-run" DISPLAY="$display" \
    bash -c 'trap : INT; make run JOBS="$1" >"$2/run.log" 2>&1; times >"$2/run.cpu"' bench "$jobs" "$work" ) &
run=$!
window=""
while [ -z "$window" ]; do
  if xwininfo -root -tree -display "$display" 2>/dev/null | grep -q '"Lumaris"'; then
    window=$(date +%s.%N)
  elif ! kill -0 "$run" 2>/dev/null; then
    echo "make run ended without a window:" >&2
    tail -n 30 "$work/run.log" >&2
    exit 1
  elif awk -v now="$(date +%s.%N)" -v start="$start" -v limit="$limit" 'BEGIN { exit !(now - start > limit) }'; then
    echo "no window within $limit s" >&2
    exit 1
  else
    sleep 0.5
  fi
done
first=$(awk -v a="$window" -v b="$start" 'BEGIN { print a - b }')
kill -INT -- "-$run" 2>/dev/null || true
for _ in $(seq 1 60); do kill -0 "$run" 2>/dev/null || break; sleep 1; done
run=""
# "1m2.5s 0m3.1s": user and system time of the children, mostly the build.
cpu=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } print t }' "$work/run.cpu" 2>/dev/null || echo 0)

start=$(date +%s.%N)
( cd "$work/full" && CCACHE_DIR="$work/ccache-full" make build JOBS="$jobs" >"$work/full.log" 2>&1 )
full=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { print a - b }')
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

printf 'first window of make run (fresh clone, empty cache, %s jobs): %.0f s\n' "$jobs" "$first"
printf '  CPU time it took (build and world): %.0f s, %.0f s of %s idle cores\n' "$cpu" "$(awk -v c="$cpu" -v n="$jobs" 'BEGIN { print c / n }')" "$jobs"
printf 'reference, full build of a fresh clone (empty cache):          %.0f s\n' "$full"
printf 'ratio first window / full build:                                %.2f\n' "$(awk -v a="$first" -v b="$full" 'BEGIN { print a / b }')"
echo "load average before: $load_before, after: $load_after ($(nproc) cores)"
