#!/usr/bin/env bash
# What CI costs on a small machine: a fresh clone of this commit, an empty
# compiler cache, every step pinned to a few cores (two by default), and the
# build and the suite timed apart. `.ci/run` is `make test` with CI=true, so
# the build is `CI=true make build` and the suite is the `make test` that
# follows it (its build step then has nothing left to do).
#
#   scripts/bench_ci.sh [--cores 6,7] [--ref REV [--ref-cores 4,5]] [--keep]
#
# --ref also builds another commit (say the one before a change) from its own
# fresh clone and empty cache, on cores of its own and at the same time, and
# prints this commit's build against it: both builds then meet the same load.
# Figures: wall seconds, and CPU-seconds (user + system of every process the
# step started). The load average before and after says how busy the machine
# was, and the load sampled every 30 s through the run its range and mean; a
# shared machine stretches the wall time, far less the CPU-seconds.
set -euo pipefail

cores=6,7
ref=""
ref_cores=4,5
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --cores) cores=$2; shift 2 ;;
        --ref) ref=$2; shift 2 ;;
        --ref-cores) ref_cores=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        *) echo "usage: $0 [--cores LIST] [--ref REV [--ref-cores LIST]] [--keep]" >&2; exit 2 ;;
    esac
done

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
work=$(mktemp -d /tmp/lumaris-bench-ci.XXXXXX)
if [ "$keep" = 0 ]; then
    trap 'rm -rf "$work"' EXIT
fi

# A clone of `rev` in $work/$name, with its own empty compiler cache.
fresh_clone() {
    local name=$1 rev=$2
    git clone -q --no-hardlinks "$repo" "$work/$name"
    git -C "$work/$name" checkout -q --detach "$(git -C "$repo" rev-parse "$rev")"
    mkdir -p "$work/$name.ccache"
}

# Runs `make <target>` in the clone pinned to `cpus`; writes "wall user system"
# to $work/<name>.<target>.time and the output to .log, and answers make's code.
timed_make() {
    local name=$1 cpus=$2 target=$3 code=0
    local TIMEFORMAT='%R %U %S'
    {
        # The make's output is redirected inside the timed command: bash
        # sends its timing where the timed command's stderr goes.
        time (cd "$work/$name" && CI=true CCACHE_DIR="$work/$name.ccache" taskset -c "$cpus" make "$target" \
            >"$work/$name.$target.log" 2>&1) || code=$?
    } 2>"$work/$name.$target.time"
    return $code
}

figures() { # name target -> "wall cpu"
    awk '{ printf "%.0f %.0f\n", $1, $2 + $3 }' "$work/$1.$2.time"
}

# The 1-minute load average every 30 s, until the end of the run.
sample_load() {
    while :; do
        cut -d' ' -f1 /proc/loadavg >>"$work/load"
        sleep 30
    done
}

fresh_clone this HEAD
sample_load &
sampler=$!
if [ "$keep" = 0 ]; then
    trap 'kill "$sampler" 2>/dev/null; rm -rf "$work"' EXIT
else
    trap 'kill "$sampler" 2>/dev/null' EXIT
fi
echo "commit $(git -C "$work/this" log -1 --format='%h %s' | cut -c1-90)"
echo "cores $cores ($(taskset -c "$cores" nproc) jobs), load before: $(cut -d' ' -f1-3 /proc/loadavg)"

ref_pid=""
if [ -n "$ref" ]; then
    fresh_clone ref "$ref"
    echo "reference $(git -C "$work/ref" log -1 --format='%h %s' | cut -c1-90), cores $ref_cores"
    timed_make ref "$ref_cores" build &
    ref_pid=$!
fi

build_code=0
suite_code=0
timed_make this "$cores" build || build_code=$?
load_mid=$(cut -d' ' -f1-3 /proc/loadavg)
if [ "$build_code" = 0 ]; then
    timed_make this "$cores" test || suite_code=$?
fi
echo "load after the build: $load_mid, after the suite: $(cut -d' ' -f1-3 /proc/loadavg)"
awk '{ n++; s += $1; if (n == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1 }
     END { if (n) printf "load through the run (%d samples, every 30 s): %.1f to %.1f, mean %.1f\n", n, lo, hi, s / n }' "$work/load"

read -r build_wall build_cpu < <(figures this build)
echo "build: ${build_wall} s wall, ${build_cpu} CPU-s (goal: at most 2400 CPU-s)$([ "$build_code" = 0 ] || echo ", FAILED: $work/this.build.log")"
if [ "$build_code" = 0 ]; then
    read -r suite_wall suite_cpu < <(figures this test)
    tail -n 40 "$work/this.test.log" | grep -E "tests passed|tests failed|Total Test time" || true
    echo "suite: ${suite_wall} s wall, ${suite_cpu} CPU-s$([ "$suite_code" = 0 ] || echo ", FAILED: $work/this.test.log")"
    total=$((build_wall + suite_wall))
    echo "build and suite: ${total} s = $((total / 60)) min $((total % 60)) s (goal: at most 1800 s)"
    echo "slowest tests:"
    grep -E "Test +#[0-9]+:" "$work/this.test.log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' \
        | sort -rn | head -n 8 | awk '{ printf "  %6.1f s  %s\n", $1, $2 }'
fi
if [ -n "$ref" ]; then
    ref_code=0
    wait "$ref_pid" || ref_code=$?
    read -r ref_wall ref_cpu < <(figures ref build)
    echo "reference build: ${ref_wall} s wall, ${ref_cpu} CPU-s$([ "$ref_code" = 0 ] || echo ", FAILED: $work/ref.build.log")"
    awk -v a="$build_cpu" -v b="$ref_cpu" -v c="$build_wall" -v d="$ref_wall" \
        'BEGIN { printf "build against the reference: %.2f of its CPU-s, %.2f of its wall time\n", a / b, c / d }'
fi
[ "$keep" = 1 ] && echo "kept: $work"
[ "$build_code" = 0 ] && [ "$suite_code" = 0 ]
