#!/usr/bin/env bash
# Runs `vexcmpt detect` and irtt side by side over one impaired link between
# two network namespaces, and prints both tools' delay, jitter and loss.
#
#   sudo scripts/compare_irtt.sh [--vexcmpt PATH] [--duration S] [-6]
#                                [--delay MS] [--jitter MS] [--loss PCT]
#                                [--loss-out PCT] [--loss-back PCT] [--stamp]
#
# The link: namespace C (client) and namespace S (server) each hang off a
# bridge in a third namespace M; the two bridges are joined by a VDE hub and
# a wirefilter that delays every frame MS +- JITTER ms, in each direction
# (this kernel has no netem). nftables drops PCT % of the probes at S and of
# the replies at C (--loss-out and --loss-back set each way apart). Both tools run at once over the same link, with
# 1200-byte packets every 18 ms (vexcmpt's continuous level 1: 55 a second),
# for S seconds (default 60, whole 10-second cycles). Addresses exist only
# inside the namespaces: 10.77.0.0/24, or fd00:77::/64 with -6.
#
# --stamp also runs `vexcmpt detect client --stamp` at once, against the
# server's STAMP reflector (port 862) over the same link, and adds its
# column (the same figures from the same per-result record).
#
# Needs root, iproute2, vde2 (vde_switch, wirefilter), nftables and irtt;
# scripts/setup.sh installs them.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
vexcmpt=$here/build/tools/vexcmpt
duration=60
family=4
delay=20
jitter=5
loss=1
loss_out=
loss_back=
stamp=0
while [ $# -gt 0 ]; do
  case $1 in
    --vexcmpt) vexcmpt=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    --jitter) jitter=$2; shift 2 ;;
    --loss) loss=$2; shift 2 ;;
    --loss-out) loss_out=$2; shift 2 ;;
    --loss-back) loss_back=$2; shift 2 ;;
    -6) family=6; shift ;;
    --stamp) stamp=1; shift ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    *) echo "compare_irtt: unknown option '$1'" >&2; exit 2 ;;
  esac
done
loss_out=${loss_out:-$loss}
loss_back=${loss_back:-$loss}
for v in "$duration" "$delay" "$jitter" "$loss" "$loss_out" "$loss_back"; do
  case $v in
    ''|*[!0-9]*) echo "compare_irtt: --duration, --delay, --jitter and --loss take whole numbers" >&2; exit 2 ;;
  esac
done
{ [ "$loss_out" -le 100 ] && [ "$loss_back" -le 100 ]; } || { echo "compare_irtt: a loss takes 0 to 100" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "compare_irtt: needs root (network namespaces)" >&2; exit 2; }
for tool in ip nft irtt vde_switch wirefilter python3; do
  command -v "$tool" >/dev/null || { echo "compare_irtt: $tool is missing; run scripts/setup.sh" >&2; exit 2; }
done
[ -x "$vexcmpt" ] || { echo "compare_irtt: no vexcmpt at $vexcmpt (build it, or --vexcmpt PATH)" >&2; exit 2; }
cycles=$(( (duration + 9) / 10 ))

tag=cmp$$
c=${tag}c
s=${tag}s
m=${tag}m
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # The wirefilter and its feeding sleep run in a session of their own
  # (see below): end that process group by its id.
  [ -s "$work/wf.pid" ] && kill -- "-$(cat "$work/wf.pid")" 2>/dev/null || true
  [ -f "$work/vde.pid" ] && kill "$(cat "$work/vde.pid")" 2>/dev/null || true
  for ns in "$c" "$s" "$m"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for ns in "$c" "$s" "$m"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
# C and S reach M over veth pairs; in M each lands on its own bridge.
ip link add vc netns "$c" type veth peer name mc netns "$m"
ip link add vs netns "$s" type veth peer name ms netns "$m"
ip -n "$m" link add brc type bridge
ip -n "$m" link add brs type bridge
ip -n "$m" tuntap add dev tapa mode tap
ip -n "$m" tuntap add dev tapb mode tap
ip -n "$m" link set mc master brc
ip -n "$m" link set tapa master brc
ip -n "$m" link set ms master brs
ip -n "$m" link set tapb master brs
for dev in mc ms brc brs tapa tapb; do ip -n "$m" link set "$dev" up; done
if [ "$family" = 6 ]; then
  ip -n "$c" addr add fd00:77::2/64 dev vc nodad
  ip -n "$s" addr add fd00:77::1/64 dev vs nodad
  server=fd00:77::1
  client_addr=fd00:77::2
else
  ip -n "$c" addr add 10.77.0.2/24 dev vc
  ip -n "$s" addr add 10.77.0.1/24 dev vs
  server=10.77.0.1
  client_addr=10.77.0.2
fi
ip -n "$c" link set vc up
ip -n "$s" link set vs up
# Fixed neighbour entries: no address resolution crosses the delayed link
# during the measurement.
mac_c=$(ip -n "$c" -o link show vc | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
mac_s=$(ip -n "$s" -o link show vs | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
ip -n "$c" neigh replace "$server" lladdr "$mac_s" dev vc nud permanent
ip -n "$s" neigh replace "$client_addr" lladdr "$mac_c" dev vs nud permanent

# The hub holds tap A; the wirefilter joins it to tap B with the delay.
# wirefilter reads its standard input for commands, hence the endless
# sleep feeding it; setsid keeps it out of this script's terminal.
vdedir=$work/vde
ip netns exec "$m" vde_switch --daemon --hub --tap tapa --sock "$vdedir" --pidfile "$work/vde.pid" \
  </dev/null >"$work/vde.log" 2>&1
for _ in $(seq 50); do [ -e "$vdedir/ctl" ] && break; sleep 0.1; done
ip netns exec "$m" setsid -f sh -c "echo \$\$ > '$work/wf.pid'; sleep infinity | exec wirefilter -v '$vdedir:tap://tapb' -d $delay+$jitter" \
  </dev/null >"$work/wf.log" 2>&1
for _ in $(seq 50); do [ -s "$work/wf.pid" ] && break; sleep 0.1; done
sleep 1

# Loss: each of the two tools' ports, on the way out at S and back at C.
ip netns exec "$s" nft -f - <<EOF
table inet loss {
  chain in { type filter hook input priority 0; udp dport { 20000, 2112, 862 } numgen random mod 1000 < $((loss_out * 10)) drop; }
}
EOF
ip netns exec "$c" nft -f - <<EOF
table inet loss {
  chain in { type filter hook input priority 0; udp sport { 20000, 2112, 862 } numgen random mod 1000 < $((loss_back * 10)) drop; }
}
EOF

bind=$server
[ "$family" = 6 ] && bind="[$server]"
stamp_flag=()
[ "$stamp" = 1 ] && stamp_flag=(--stamp 862)
ip netns exec "$s" "$vexcmpt" detect server --port 20000 "${stamp_flag[@]}" >"$work/vex_server.log" 2>&1 &
pids+=($!)
ip netns exec "$s" irtt server -b "$bind:2112" -d 0 -i 0 -l 0 >"$work/irtt_server.log" 2>&1 &
pids+=($!)
sleep 1
# A first round trip across the link before the measurement starts.
ip netns exec "$c" ping -c 1 -W 2 "$server" >/dev/null 2>&1 || true

echo "compare_irtt: $cycles cycle(s) of 10 s over ${delay} ms +- ${jitter} ms each way, ${loss_out} % loss out, ${loss_back} % back, IPv$family" >&2
ip netns exec "$c" "$vexcmpt" detect client "$server" -"$family" --port 20000 --client-port 20010 --continuous \
  --level 1 --pkt-len 1200 --duration $((cycles * 10)) --json >"$work/vex.json" 2>"$work/vex.err" &
vex_pid=$!
ip netns exec "$c" irtt client -"$family" -i 18ms -l 1200 -d $((cycles * 10))s -Q -o "$work/irtt.json" \
  "$bind:2112" >"$work/irtt.log" 2>&1 &
irtt_pid=$!
: >"$work/stamp.json"
if [ "$stamp" = 1 ]; then
  ip netns exec "$c" "$vexcmpt" detect client --stamp "$server" -"$family" --level 1 --pkt-len 1200 \
    --duration $((cycles * 10)) --json >"$work/stamp.json" 2>"$work/stamp.err" &
  stamp_pid=$!
fi
vex_rc=0
irtt_rc=0
wait "$vex_pid" || vex_rc=$?
wait "$irtt_pid" || irtt_rc=$?
[ "$stamp" = 1 ] && { wait "$stamp_pid" || true; }
if [ "$irtt_rc" -ne 0 ] || [ ! -s "$work/irtt.json" ]; then
  echo "compare_irtt: irtt failed ($irtt_rc):" >&2
  cat "$work/irtt.log" >&2
  exit 1
fi
if [ ! -s "$work/vex.json" ]; then
  echo "compare_irtt: vexcmpt gave no result ($vex_rc):" >&2
  cat "$work/vex.err" >&2
  exit 1
fi

python3 - "$work/vex.json" "$work/irtt.json" "$delay" "$jitter" "$loss_out/$loss_back" "$work/stamp.json" <<'EOF'
import json, sys

vex_path, irtt_path, delay, jitter, loss, stamp_path = sys.argv[1:7]
def results(path):
    found = [json.loads(l) for l in open(path) if l.startswith('{')]
    return [r for r in found if r.get("type") == "result"]
rows = results(vex_path)
stamp_rows = results(stamp_path)
stats = json.load(open(irtt_path))["stats"]

def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else float("nan")

def ms(ns):
    return ns / 1e6

def record_figures(rows):
    def total(key):
        return sum(r[key] for r in rows if r.get(key) is not None)
    sent = total("probes_sent")
    had = sent - total("lost_out") - total("lost_unknown")
    return {
        "delay_mean": mean([r["avg_delay_us"] for r in rows]) / 1000,
        "delay_median": mean([r["median_delay_us"] for r in rows]) / 1000,
        "delay_min": min(r["min_delay_us"] for r in rows if r["min_delay_us"] is not None) / 1000,
        "delay_p95": mean([r["p95_delay_us"] for r in rows]) / 1000,
        "jitter": mean([r["jitter_out_ms"] for r in rows]),
        "ipdv_rtt_median": mean([r["ipdv_median_us"] for r in rows]) / 1000,
        "rtt_jitter": mean([r["rtt_jitter_us"] for r in rows]) / 1000,
        "loss_out": 100 * total("lost_out") / sent if sent else float("nan"),
        "loss_back": 100 * total("lost_back") / had if had else float("nan"),
        "loss_unknown": 100 * total("lost_unknown") / sent if sent else float("nan"),
        "duplicates": total("duplicates"),
        "spec_jitter": mean([r["avg_jitter_ms"] for r in rows]),
        "sent": sent,
        "mos": mean([r["mos"] for r in rows]),
    }

vex = record_figures(rows)
sent = vex["sent"]
st = record_figures(stamp_rows) if stamp_rows else {}
rtt = stats["rtt"]
ipdv_rt = stats.get("ipdv_round_trip", {})
irtt = {
    "delay_mean": ms(rtt["mean"]) / 2,
    "delay_median": ms(rtt["median"]) / 2,
    "delay_min": ms(rtt["min"]) / 2,
    "jitter": ms(stats["ipdv_send"]["mean"]),
    "ipdv_rtt_median": ms(ipdv_rt["median"]) if "median" in ipdv_rt else None,
    "rtt_jitter": ms(ipdv_rt["mean"]) if "mean" in ipdv_rt else None,
    "loss_out": stats["upstream_loss_percent"],
    "loss_back": stats["downstream_loss_percent"],
    "duplicates": stats.get("duplicates"),
}
print(f"Link: {delay} ms +- {jitter} ms each way (VDE wirefilter), {loss} % loss out/back (nftables); "
      f"{len(rows)} vexcmpt cycle(s), {sent} vexcmpt probes, {stats['packets_sent']} irtt packets")
print(f"{'figure':<60} {'vexcmpt':>9} {'irtt':>9}" + (f" {'STAMP':>9}" if st else ""))
def line(name, a, b=None, fmt="{:.3f}", key=None):
    def cell(v):
        return fmt.format(v) if isinstance(v, (int, float)) else (v if v is not None else "-")
    extra = f" {cell(st.get(key)):>9}" if st else ""
    print(f"{name:<60} {cell(a):>9} {cell(b):>9}" + extra)
for key, name in (("delay_mean", "one-way delay, mean (RTT/2), ms"),
                  ("delay_median", "one-way delay, median (RTT/2), ms"),
                  ("delay_min", "one-way delay, minimum (RTT/2), ms")):
    line(name, vex[key], irtt[key], key=key)
line("one-way delay, 95th percentile (RTT/2), ms", vex["delay_p95"], key="delay_p95")
line("one-way send delay, mean (irtt: clocks shared), ms", None, ms(stats["send_delay"]["mean"]))
line("jitter out, mean |send gap - server gap| (irtt: IPDV out), ms", vex["jitter"], irtt["jitter"], key="jitter")
line("round-trip IPDV, median |change| (irtt: median IPDV), ms", vex["ipdv_rtt_median"], irtt["ipdv_rtt_median"],
     key="ipdv_rtt_median")
line("round-trip jitter, RFC 3550 (irtt: mean IPDV), ms", vex["rtt_jitter"], irtt["rtt_jitter"], key="rtt_jitter")
line("loss on the way out, %", vex["loss_out"], irtt["loss_out"], key="loss_out")
line("loss on the way back, %", vex["loss_back"], irtt["loss_back"], key="loss_back")
line("loss, way unknown, %", vex["loss_unknown"], key="loss_unknown")
line("duplicates", vex["duplicates"], irtt["duplicates"], "{}", key="duplicates")
runs = "/".join(str(max(r[k] for r in rows)) for k in ("lost_run_out", "lost_run_back", "lost_run_unknown"))
line("longest run lost out / back / unknown, probes", runs)
line("BurstR out / back, worst cycle", f"{max(r['burst_ratio_out'] for r in rows):.2f}/"
     f"{max(r['burst_ratio_back'] for r in rows):.2f}")
line("MOS, G.107, mean of the cycles", vex["mos"], None, "{:.2f}", key="mos")
print("the library's own figures (whole numbers per second, averaged):")
line("  jitter, ms", vex["spec_jitter"], None, "{:.2f}")
line("  loss on the way out / back, %", f"{mean([r['avg_send_loss_pct'] for r in rows]):.2f}/"
     f"{mean([r['avg_recv_loss_pct'] for r in rows]):.2f}")
# The library's loss figures are whole percent per second, averaged over
# the valid seconds and truncated.
seconds = 10 * len(rows)
last = rows[-1]
line("  seconds with a loss out / back", f"{last.get('send_loss_seconds_run_total')}/"
     f"{last.get('recv_loss_seconds_run_total')} of {seconds}")
line("  longest run lost out / back, probes", f"{max(r['max_send_lost_run_pkts'] for r in rows)}/"
     f"{max(r['max_recv_lost_run_pkts'] for r in rows)}")
EOF
