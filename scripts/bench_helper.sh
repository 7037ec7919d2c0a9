#!/usr/bin/env bash
# Benchmark of the helper service: in one pair of throw-away network
# namespaces with one OpenVPN server, the time from "start" to the CONNECTED
# stage through `lumaris-helper run` against the time a bare `openvpn` client
# with the same profile needs to reach the same point, the helper's resident
# memory while the tunnel is up, and how that memory, its descriptors and its
# threads go over many connect cycles. Prints the figures; needs root.
#
# --ref DIR runs the helper of another build (say of the commit before a
# change) the same way in the same run, after this one, and prints this
# helper's figures against it.
#
#   scripts/bench_helper.sh [--ref DIR] [build-dir] [runs] [cycles]     (defaults: build, 5, 500)
set -euo pipefail

ref=""
if [ "${1:-}" = --ref ]; then ref=${2:?--ref needs a build folder}; shift 2; fi
build=${1:-build}
runs=${2:-5}
cycles=${3:-500}
helper="$build/winhelper/lumaris-helper"
ref_helper="${ref:+$ref/winhelper/lumaris-helper}"
py=/usr/bin/python3
[ "$(id -u)" -eq 0 ] || { echo "bench_helper: needs root (network namespaces)" >&2; exit 1; }
for tool in "$helper" $ref_helper /usr/sbin/openvpn /usr/sbin/ip /usr/bin/openssl "$py"; do
  [ -x "$tool" ] || { echo "bench_helper: missing $tool (build lumaris-helper first)" >&2; exit 1; }
done
helper=$(readlink -f "$helper")
[ -z "$ref_helper" ] || ref_helper=$(readlink -f "$ref_helper")

tag="lmb$$"
srv="${tag}s" cli="${tag}c"
work=$(mktemp -d)
cleanup() {
  for ns in "$cli" "$srv"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "/etc/netns/$cli" "$work"
}
trap cleanup EXIT

# The world: two namespaces on a veth pair, loopback up in both.
ip netns add "$srv"
ip netns add "$cli"
ip link add "${tag}vs" netns "$srv" type veth peer name "${tag}vc" netns "$cli"
mkdir -p "/etc/netns/$cli"
echo "nameserver 10.231.0.53" > "/etc/netns/$cli/resolv.conf"
ip -n "$srv" link set lo up
ip -n "$cli" link set lo up
ip -n "$srv" addr add 10.231.0.1/24 dev "${tag}vs"
ip -n "$cli" addr add 10.231.0.2/24 dev "${tag}vc"
ip -n "$srv" link set "${tag}vs" up
ip -n "$cli" link set "${tag}vc" up

# A throw-away CA with server and client certificates.
cd "$work"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.crt -days 2 -subj "/CN=Lumaris Bench CA" 2>/dev/null
for who in server client; do
  usage=serverAuth; [ "$who" = client ] && usage=clientAuth
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=%s\n' "$usage" > "$who.ext"
  openssl req "${ec[@]}" -keyout "$who.key" -out "$who.csr" -subj "/CN=$who" 2>/dev/null
  openssl x509 -req -in "$who.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$who.crt" -days 2 -extfile "$who.ext" 2>/dev/null
done

cat > server.conf <<EOF
dev tun
proto udp
local 10.231.0.1
port 1194
ca $work/ca.crt
cert $work/server.crt
key $work/server.key
dh none
server 10.232.0.0 255.255.255.0
topology subnet
keepalive 2 10
data-ciphers AES-256-GCM:AES-128-GCM
verb 3
EOF
ip netns exec "$srv" openvpn --config server.conf --log server.log &
disown
for _ in $(seq 150); do grep -q "Initialization Sequence Completed" server.log 2>/dev/null && break; sleep 0.1; done
grep -q "Initialization Sequence Completed" server.log || { echo "bench_helper: the server did not start" >&2; cat server.log >&2; exit 1; }

{
  printf 'client\ndev tun\nproto udp\nremote 10.231.0.1 1194\nnobind\nremote-cert-tls server\n'
  printf 'data-ciphers AES-256-GCM:AES-128-GCM\nconnect-retry 1\nverb 3\n'
  printf '<ca>\n%s\n</ca>\n<cert>\n%s\n</cert>\n<key>\n%s\n</key>\n' "$(cat ca.crt)" "$(cat client.crt)" "$(cat client.key)"
} > client.ovpn

# What one helper is measured by, inside the client namespace, where the
# helper's loopback port and the tun device live. Writes its figures to the
# file named last, as JSON, for the comparison at the end.
cat > measure.py <<'PY'
import json, os, socket, statistics, subprocess, sys, time

profile_path, runs, helper_pid, cycles, label, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
profile = open(profile_path).read()

def status(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0

def rss_kib(pid):
    return status(pid, "VmRSS")

def load():
    return open("/proc/loadavg").read().split()[0]

def bare_run():
    # The same profile on the same adapter, as the helper hands it over.
    t0 = time.monotonic()
    p = subprocess.Popen(["/usr/sbin/openvpn", "--config", profile_path, "--disable-dco", "--dev", "Lumaris",
                          "--dev-type", "tun", "--verb", "3"], stdout=subprocess.PIPE, text=True)
    try:
        for line in p.stdout:
            if "Initialization Sequence Completed" in line:
                return (time.monotonic() - t0) * 1000, rss_kib(p.pid)
        raise SystemExit("bare openvpn ended before connecting")
    finally:
        p.terminate()
        p.wait()

class App:
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", 47811))
        self.f = self.s.makefile("r")
    def send(self, obj):
        self.s.sendall((json.dumps(obj) + "\n").encode())
    def wait(self, pred):
        for line in self.f:
            e = json.loads(line)
            if pred(e):
                return e
        raise SystemExit("helper closed the connection")

app = App()
app.wait(lambda e: e["type"] == "hello")
def helper_run(settle=0.5):
    t0 = time.monotonic()
    app.send({"op": "start", "profile": profile, "name": "bench"})
    app.wait(lambda e: e["type"] == "stage" and e.get("stage") == "CONNECTED")
    ms = (time.monotonic() - t0) * 1000
    time.sleep(settle)  # a tunnel that is up and counting bytes
    rss = (rss_kib(helper_pid), status(helper_pid, "RssAnon"), status(helper_pid, "RssFile"))
    app.send({"op": "stop"})
    app.wait(lambda e: e["type"] == "stage" and e.get("stage") == "STOPPED")
    app.wait(lambda e: e["type"] == "result")
    return ms, rss

def bus_mapped():
    # Whether the D-Bus client (or the bus library itself) is in the process.
    names = ("libQt6DBus", "libdbus-1", "lumaris-helper-dbus")
    return any(n in line for line in open(f"/proc/{helper_pid}/maps") for n in names)

load_before = load()
bare, bare_rss, via, rss = [], [], [], []
for _ in range(runs):
    ms, kib = bare_run()
    bare.append(ms)
    bare_rss.append(kib)
    time.sleep(0.3)
    ms, kib = helper_run()
    via.append(ms)
    rss.append(kib)
    time.sleep(0.3)

b, h = statistics.median(bare), statistics.median(via)
over = h - b
top = max(rss)
fmt = lambda xs: " ".join(f"{x:.0f}" for x in xs)
mib = lambda kib: kib / 1024
print(f"[{label}]")
print(f"bare openvpn  start->CONNECTED  median {b:7.1f} ms  (runs: {fmt(bare)})")
print(f"via helper    start->CONNECTED  median {h:7.1f} ms  (runs: {fmt(via)})")
print(f"helper overhead {over:+.1f} ms, ratio {h / b:.3f}  (goal: at most +20 ms: {'met' if over <= 20 else 'NOT met'})")
print(f"helper resident memory with a tunnel up: {mib(top[0]):.1f} MiB max ({mib(top[1]):.1f} anonymous, {mib(top[2]):.1f} mapped files),"
      f" {mib(top[0]) / mib(max(bare_rss)):.2f}x a bare openvpn client's {mib(max(bare_rss)):.1f}  (goal < 20 MiB: {'met' if top[0] < 20 * 1024 else 'NOT met'})")
print(f"D-Bus client in the helper: {'loaded' if bus_mapped() else 'not loaded'} (no systemd-resolved here)")

# Connect cycles back to back, the resident memory read at each CONNECTED
# (before the heap that the firewall's changes took is given back). The
# first cycles warm what is made once (the allocator's pools, the firewall's
# tables); the growth is the least-squares slope after them.
growth = None
seen = [0]
if cycles > 0:
    warm = min(50, cycles // 5)
    fds = lambda: len(os.listdir(f"/proc/{helper_pid}/fd"))
    threads = lambda: status(helper_pid, "Threads")
    fd0, th0 = fds(), threads()
    seen = []
    for _ in range(cycles):
        seen.append(helper_run(settle=0)[1][0])
    xs = list(range(warm, cycles))
    ys = seen[warm:]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / max(1e-9, sum((x - mx) ** 2 for x in xs))
    growth = slope * 100
    print(f"over {cycles} connect cycles, resident at CONNECTED: {mib(seen[warm]):.1f} MiB at cycle {warm + 1}, {mib(seen[-1]):.1f} MiB at the last,"
          f" {mib(max(seen)):.1f} MiB max; growth {growth:+.0f} KiB per 100 cycles (goal: flat, under 64: {'met' if growth < 64 else 'NOT met'})")
    print(f"descriptors {fd0} -> {fds()}, threads {th0} -> {threads()}")
print(f"load average {load_before} at the start, {load()} at the end (8 cores)")
json.dump({"overhead": over, "rss": top[0], "peak": max(seen), "growth": growth}, open(out, "w"))
PY

# One helper: started with no system bus (the machine's systemd-resolved
# knows other links by the same numbers), measured, ended.
measure() {
  local program=$1 tag=$2 label=$3 pid
  rm -rf "$work/helper-data"
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus" ip netns exec "$cli" "$program" run -dev -data-dir "$work/helper-data" -resolv-conf "/etc/netns/$cli/resolv.conf" 2> "$tag.log" &
  pid=$!
  disown
  for _ in $(seq 100); do grep -q 'msg="helper listening"' "$tag.log" && break; sleep 0.1; done
  grep -q 'msg="helper listening"' "$tag.log" || { echo "bench_helper: the helper did not start" >&2; cat "$tag.log" >&2; exit 1; }
  ip netns exec "$cli" "$py" measure.py "$work/client.ovpn" "$runs" "$pid" "$cycles" "$label" "$work/$tag.json"
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
}

measure "$helper" this "$helper"
[ -n "$ref_helper" ] || exit 0
echo
measure "$ref_helper" ref "reference: $ref_helper"
"$py" - "$work/this.json" "$work/ref.json" <<'PY'
import json, sys
a, r = (json.load(open(p)) for p in sys.argv[1:3])
print()
print(f"against the reference: resident with a tunnel up {a['rss'] / 1024:.1f} MiB vs {r['rss'] / 1024:.1f} ({a['rss'] / r['rss']:.2f}x, {(a['rss'] - r['rss']) / 1024:+.1f} MiB);"
      f" overhead {a['overhead']:+.1f} ms vs {r['overhead']:+.1f} ms")
if a["growth"] is not None and r["growth"] is not None:
    print(f"over the cycles: peak {a['peak'] / 1024:.1f} MiB vs {r['peak'] / 1024:.1f}; growth {a['growth']:+.0f} vs {r['growth']:+.0f} KiB per 100 cycles")
PY
