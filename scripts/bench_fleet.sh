#!/usr/bin/env bash
# Benchmark of a large fleet against a small one, in one run. Two generated
# fleet files (4 countries x 2 servers, and 150 x 60: 9,000 servers) are
# served in turn by the stand-in API in a network namespace of the
# benchmark's own; the app runs there offscreen (its window at its own size,
# 1180x860), from a fresh folder each time, driven through its automation
# API: consent is accepted, and /state is asked every 20 ms until the list
# is complete (every country of the fleet in its sections, from the
# network). Interleaved rounds, medians:
#   - the time from consent to the complete list, large against small
#       goal: at most 1.5x
#   - the app's resident memory a second after that, large against small
#       goal: at most + 10 MiB
# Then the country list by keyboard (bench_country_list, under Xvfb, over
# the same fleet files): Tab from the first country to the last and back,
# each step from the key to the frame that shows it, twice each, the lower
# of two:
#   - the large list as it is, against the same list with every card built
#     before the walk (as the list was before it built only what is near
#     the screen)   goal: 95th percentile at most 1.25x
#   - the small list, for comparison (no scrolling)
# and where the large fleet's time goes on the way: the inner answer's size,
# opening the sealed answer, reading it, the sections, the list's first
# frame. Prints the machine's load before and after. Needs root.
#
#   scripts/bench_fleet.sh [build-dir] [rounds]     (defaults: build, 5)
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-5}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench_fleet: network namespaces need root; asking sudo" >&2
  exec sudo "$0" "$build" "$rounds"
fi
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" -j3 --target lumaris standin-api bench_country_list >/dev/null
build=$(readlink -f "$build")
py=/usr/bin/python3

ns="lmf$$"
work=$(mktemp -d /tmp/lumaris-fleet-XXXXXX) # 0700
cleanup() {
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The fleets: real country codes (their flags are drawn), a server's own
# city and rtt, a name of two lines now and then.
"$py" - "$work" <<'PY'
import json, sys
codes = ("AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV "
         "BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET "
         "FI FJ FK FM FO FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM "
         "IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD "
         "ME MF MG MH MK ML MM MN MO MP MQ MR").split()
continents = ["EU", "AS", "NA", "SA", "AF", "OC"]
def fleet(countries, per):
    out = {"countries": [], "client": {"city": "Testville", "country": "DE", "lat": 52.52, "lon": 13.4},
           "quick_connect": {"order": "q1", "countries": codes[:2], "per_country": 2}}
    for i, code in enumerate(codes[:countries]):
        name = "Country %s" % code if i % 7 else "United Federal Islands of the Country %s" % code
        servers = [{"proto": "tcp" if j % 3 == 0 else "udp", "city": "City %s %d" % (code, j), "isp": "Bench",
                    "endpoint": "10.%d.%d.%d:1194" % (i // 200, i % 200, j + 1), "rtt_ms": 10 + j, "uptime": 99.5}
                   for j in range(per)]
        out["countries"].append({"code": code, "name": name, "continent": continents[i % 6],
                                 "lat": -60 + (i * 7) % 120, "lon": -170 + (i * 13) % 340, "uptime": 90 + i % 10,
                                 "best_rtt_ms": 10 + i, "servers": servers})
    return out
for name, countries, per in (("small", 4, 2), ("large", 150, 60)):
    json.dump(fleet(countries, per), open("%s/%s.json" % (sys.argv[1], name), "w"))
PY
# The offscreen screen, large enough for the window's own size.
echo '{"screens": [{"name": "bench", "x": 0, "y": 0, "width": 1600, "height": 1200, "logicalDpi": 96, "dpr": 1}]}' \
  > "$work/screens.json"

ip netns add "$ns"
ip -n "$ns" link set lo up

# One start of the app with a fleet: prints "<ms> <rss MiB>". (What it
# starts lives in the namespace, which the clean-up empties.)
run_app() { # fleet round
  local fleet=$1 round=$2 home="$work/$1-$2" api app
  mkdir -p "$home"/{data,config,cache,runtime}
  chmod 700 "$home/runtime"
  ip netns exec "$ns" "$build/tools/standin-api/standin-api" --fleet "$work/$fleet.json" >"$home/api.log" 2>&1 &
  api=$!
  for _ in $(seq 100); do grep -q listening "$home/api.log" && break; sleep 0.05; done
  ip netns exec "$ns" env -i PATH=/usr/bin:/bin HOME="$home" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
    QT_QPA_PLATFORM="offscreen:configfile=$work/screens.json" "$build/runner/lumaris" >"$home/app.log" 2>&1 &
  app=$!
  ip netns exec "$ns" "$py" - "$home/runtime/lumaris/automation.json" "$app" "$work/$fleet.json" <<'PY' || { tail -n 20 "$home/app.log" >&2; exit 1; }
import json, os, sys, time, urllib.request
conn, pid, fleet = sys.argv[1], int(sys.argv[2]), sys.argv[3]
wanted = len(json.load(open(fleet))["countries"])
for _ in range(600):
    if os.path.exists(conn) and os.path.getsize(conn) > 0:
        break
    if not os.path.exists("/proc/%d" % pid):
        sys.exit("the app ended before its automation server started")
    time.sleep(0.05)
token = json.load(open(conn))["token"]
def call(path, body=None):
    req = urllib.request.Request("http://127.0.0.1:18181" + path, headers={"Authorization": "Bearer " + token},
                                 data=None if body is None else json.dumps(body).encode())
    return json.load(urllib.request.urlopen(req, timeout=30))
time.sleep(1)  # the first window is drawn and the start's own work is done
start = time.monotonic()
call("/action", {"action": "accept_consent"})
while True:
    state = call("/state")
    listed = sum(len(s["countries"]) for s in state["sections"])
    if state["phase"] == "ready" and state["session"] and state["session"]["source"] == "network" and listed == wanted:
        break
    if time.monotonic() - start > 60:
        sys.exit("the list was not complete within 60 s")
    time.sleep(0.02)
ms = (time.monotonic() - start) * 1000
time.sleep(1)
print("%.0f %.1f" % (ms, call("/state")["process"]["rss_mb"]))
PY
  kill "$app" "$api" 2>/dev/null || true
  wait "$app" "$api" 2>/dev/null || true
}

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
declare -A ms rss
for round in $(seq "$rounds"); do
  for fleet in small large; do
    out=$(run_app "$fleet" "$round")
    read -r t m <<<"$out"
    echo "round $round: $fleet fleet: list complete $t ms after consent, $m MiB"
    ms[$fleet]+="$t "
    rss[$fleet]+="$m "
  done
done

# The list by keyboard, and the large fleet's way there.
declare -A walk
bench="$build/tools/standin-api/bench_country_list"
for round in 1 2; do
  for run in "small:" "large:" "all:--all-cards"; do
    name=${run%%:*} option=${run#*:} fleet=large
    [ "$name" = small ] && fleet=small
    line=$(XDG_RUNTIME_DIR="$work" "$bench" $option "$work/$fleet.json" | tail -1)
    echo "round $round: walk $name: $line"
    walk[$name]+="$line"$'\n'
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }
lowest() { sort -n | head -1; }
awk -v ts="$(median <<<"${ms[small]}")" -v tl="$(median <<<"${ms[large]}")" \
    -v ms_="$(median <<<"${rss[small]}")" -v ml="$(median <<<"${rss[large]}")" -v n="$rounds" 'BEGIN {
  printf "\nA fleet of 9,000 servers (150 countries x 60) against one of 8 (4 x 2), medians of %d rounds:\n", n
  printf "  list complete after consent  small %5.0f ms  large %5.0f ms  %.2fx   goal: at most 1.5x     %s\n", ts, tl, tl / ts, (tl <= 1.5 * ts) ? "ok" : "MISSED"
  printf "  resident memory              small %5.1f MiB large %5.1f MiB + %.1f  goal: at most + 10 MiB %s\n", ms_, ml, ml - ms_, (ml <= ms_ + 10) ? "ok" : "MISSED"
}'
p95s=$(field p95_ms <<<"${walk[small]}" | lowest) p95l=$(field p95_ms <<<"${walk[large]}" | lowest)
p95a=$(field p95_ms <<<"${walk[all]}" | lowest)
awk -v s="$p95s" -v l="$p95l" -v a="$p95a" \
    -v p50l="$(field p50_ms <<<"${walk[large]}" | lowest)" -v maxl="$(field max_ms <<<"${walk[large]}" | lowest)" \
    -v p50a="$(field p50_ms <<<"${walk[all]}" | lowest)" -v maxa="$(field max_ms <<<"${walk[all]}" | lowest)" \
    -v reached="$(field reached <<<"${walk[large]}" | lowest)" 'BEGIN {
  printf "  by keyboard, key to frame (lower of two walks):\n"
  printf "    large list        p50 %5.1f  p95 %5.1f  max %6.1f ms, %d of 150 countries reached\n", p50l, l, maxl, reached
  printf "    with every card   p50 %5.1f  p95 %5.1f  max %6.1f ms\n", p50a, a, maxa
  printf "    large / every card at p95 %.2fx   goal: at most 1.25x   %s\n", l / a, (l <= 1.25 * a && reached == 150) ? "ok" : "MISSED"
  printf "    small list (no scrolling)  p95 %.1f ms\n", s
}'
large_line=$(head -1 <<<"${walk[large]}")
small_line=$(head -1 <<<"${walk[small]}")
printf '  on the way, large (small): answer %s KiB (%s), open %s ms (%s), read %s ms (%s), sections %s ms (%s),\n' \
  "$(field answer_kib <<<"$large_line")" "$(field answer_kib <<<"$small_line")" \
  "$(field open_ms <<<"$large_line")" "$(field open_ms <<<"$small_line")" \
  "$(field read_ms <<<"$large_line")" "$(field read_ms <<<"$small_line")" \
  "$(field sections_ms <<<"$large_line")" "$(field sections_ms <<<"$small_line")"
printf '    first frame of the list %s ms (%s) with %s cards built (%s)\n' \
  "$(field list_ms <<<"$large_line")" "$(field list_ms <<<"$small_line")" \
  "$(field cards <<<"$large_line")" "$(field cards <<<"$small_line")"
echo "load average before: $load_before, after: $load_after ($(nproc) cores)"
