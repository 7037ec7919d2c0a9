#!/usr/bin/env bash
# A libFuzzer campaign on one fuzz target, under ASan and UBSan:
#
#   scripts/fuzz.sh <target> <seconds> [libFuzzer options...]
#   scripts/fuzz.sh <target> 0      replays the target's corpus under the sanitizers
#   scripts/fuzz.sh list            names the targets
#
# <target> is a parser's name (request, profile_sanitizer, json, ...) or
# fuzz_<name>. The clang build folder (build-fuzz, or $FUZZ_BUILD) is
# configured and the target built as needed; clang is installed with apt
# when it is missing. The campaign starts from the checked-in corpus and
# keeps what it finds new in <build>/corpus/<name> (the checked-in corpus is
# never written); a failing input lands in <build>/findings/<name>/. Copy
# it into the checked-in corpus once its fault is mended: it then replays in
# `make test`. A dictionary beside the target (fuzz/<name>.dict: the words
# its input format treats specially) is handed to libFuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

targets() { ls packages/*/fuzz/fuzz_*.cpp winhelper/fuzz/fuzz_*.cpp apps/*/fuzz/fuzz_*.cpp 2>/dev/null; }

if [ "${1:-}" = list ]; then
  targets | sed 's|.*/fuzz_||; s|\.cpp$||' | sort
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh <target> <seconds> [libFuzzer options...] | scripts/fuzz.sh list" >&2
  exit 2
fi
name=${1#fuzz_}
seconds=$2
shift 2
source=$(targets | grep "/fuzz_${name}\.cpp$" || true)
if [ -z "$source" ]; then
  echo "no fuzz target '$name' (scripts/fuzz.sh list)" >&2
  exit 2
fi
corpus=$(dirname "$source")/corpus/$name
build=${FUZZ_BUILD:-build-fuzz}

# clang and its sanitizer and fuzzer runtimes.
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "installing clang"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends clang libclang-rt-dev
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DLUMARIS_FUZZ=ON >/dev/null
fi
cmake --build "$build" --target "fuzz_$name" -j "${JOBS:-3}"
binary=$(find "$build" -type f -name "fuzz_$name" -perm -u+x | head -n 1)

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen

# Network and process namespaces of the run's own when they can be made: the
# loopback connections of the targets that talk over sockets stay out of the
# machine's tables and vanish with the run, and the socket-owner checks walk
# only the run's own processes.
isolated=()
for how in "--net --pid --fork --mount-proc" "--map-root-user --net --pid --fork --mount-proc"; do
  # shellcheck disable=SC2086
  if unshare $how true 2>/dev/null; then
    read -r -a isolated <<<"unshare $how --"
    break
  fi
done
run() { "${isolated[@]}" sh -c 'ip link set lo up 2>/dev/null; exec "$@"' run "$@"; }

if [ "$seconds" = 0 ]; then
  run "$binary" "$@" "$corpus"/*
  exit
fi
work=$build/corpus/$name
findings=$build/findings/$name
mkdir -p "$work" "$findings"
dict=()
if [ -f "$(dirname "$source")/$name.dict" ]; then
  dict=(-dict="$(dirname "$source")/$name.dict")
fi
run "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$findings/" -print_final_stats=1 "${dict[@]}" "$@" "$work" "$corpus"
