#!/usr/bin/env bash
# vexcmpt detect's exact figures against the truth, over a veth pair between
# two network namespaces that this test makes (addresses exist only inside
# them). nftables drops probes on their way in at the server and echoes on
# their way in at the client, randomly or by seq, and counts what it saw
# and dropped; the client's per-probe counts must be those counts. Only the
# probes of the first (evaluated) cycle are matched: their flag byte has the
# backup bit clear. Exit 77 (skipped) without root, ip netns, nft or python3.
#   detect_figures_netns_test.sh VEXCMPT [LEVEL PKT_LEN TIME_SCALE]
# With a level, only the random-loss conditions run, at that level and probe
# length (time scale 1 for level 6: the clock at full speed).
set -u
vexcmpt=$1
level=${2:-1}
pkt_len=${3:-1200}
scale=${4:-5}
only_random=${2:+yes}
. "$(dirname "$0")/netns_pair.sh"
netns_pair figures$$ 10.78.0

# The UDP payload starts 8 bytes into the transport header: the flag byte
# is payload byte 3, the seq (little-endian) bytes 4 and 5.
first_cycle='@th,88,8 & 0x08 == 0x00'
# seqs FROM TO [STEP LEN]: an nft set of the raw seq fields of FROM..TO-1,
# or of runs of LEN every STEP from FROM up to TO.
seqs() {
  python3 - "$@" <<'EOF'
import sys
a = [int(x) for x in sys.argv[1:]]
frm, to = a[0], a[1]
step, length = (a[2], a[3]) if len(a) > 2 else (to - frm, to - frm)
vals = [s for s in range(frm, to) if (s - frm) % step < length]
print("{ " + ", ".join("0x%04x" % (((s & 0xFF) << 8) | (s >> 8)) for s in vals) + " }")
EOF
}
# rules NS PORT_MATCH DROP: counts the first cycle's datagrams and drops
# those that DROP (an nft match, or "none") selects.
rules() {
  local drop="$3"
  [ "$drop" = none ] && drop='@th,88,8 == 0xff'
  ip netns exec "$1" nft -f - <<EOF || return 1
flush ruleset
table inet fig {
  chain in {
    type filter hook input priority 0;
    $2 $first_cycle counter comment "seen"
    $2 $first_cycle $drop counter drop comment "dropped"
  }
}
EOF
}
count() {  # count NS seen|dropped
  ip netns exec "$1" nft list chain inet fig in | grep -F "comment \"$2\"" | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

export VEXCMPT_TEST_TIME_SCALE=$scale
ip netns exec "$s" "$vexcmpt" detect server --port 20000 >"$work/server.log" 2>&1 &
server_pid=$!
sleep 0.5
fail=0
# Random loss spares seq 0: the run's first probe, lost either way, is
# nobody's to tell (no history record may name seq 0, and nothing comes
# before it).
rnd='@th,96,16 != 0x0000 numgen random mod 1000 <'
# Level 1 with 1200-byte probes: 55 a second, 550 in the cycle.
run() {  # run NAME OUT_DROP BACK_DROP CHECKS...
  local name=$1 out=$2 back=$3
  shift 3
  rules "$s" 'udp dport 20000' "$out" || { echo "$name: nft refused the server's rules"; fail=1; return; }
  rules "$c" 'udp sport 20000' "$back" || { echo "$name: nft refused the client's rules"; fail=1; return; }
  ip netns exec "$c" "$vexcmpt" detect client 10.78.0.1 --client-port 0 --continuous --level "$level" --pkt-len "$pkt_len" \
    --duration 10 --json >"$work/$name.json" 2>"$work/$name.err"
  python3 - "$name" "$work/$name.json" "$(count "$s" seen)" "$(count "$s" dropped)" "$(count "$c" seen)" \
    "$(count "$c" dropped)" "$@" <<'EOF' || fail=1
import json, math, sys

name, path = sys.argv[1], sys.argv[2]
s_seen, s_drop, c_seen, c_drop = (int(x or -1) for x in sys.argv[3:7])
checks = sys.argv[7:]
rows = [json.loads(l) for l in open(path) if l.startswith("{")]
if len(rows) != 1:
    print(f"{name}: {len(rows)} results: " + open(path.replace(".json", ".err")).read()); sys.exit(1)
r = rows[0]

def g107_r(ta, ppl, burst, ie=0.0, bpl=25.1):
    # G.107 with its defaults, written apart from the tool's own model.
    slr, rlr, stmr, lstr, ds, telr, wepl = 8, 2, 15, 18, 3, 65, 110
    nc, nfor, ps, pr = -70, -64, 35, 35
    db = lambda x: 10 ** (x / 10)
    olr = slr + rlr
    nos = ps - slr - ds - 100 + 0.004 * (ps - olr - ds - 14) ** 2
    pre = pr + 10 * math.log10(1 + db(10 - lstr))
    nor = rlr - 121 + pre + 0.008 * (pre - 35) ** 2
    no = 10 * math.log10(db(nc) + db(nos) + db(nor) + db(nfor + rlr))
    ro = 15 - 1.5 * (slr + no)
    xolr = olr + 0.2 * (64 + no - rlr)
    iolr = 20 * ((1 + (xolr / 8) ** 8) ** (1 / 8) - xolr / 8)
    t, tr = ta, 2 * ta
    stmro = -10 * math.log10(db(-stmr) + math.exp(-t / 4) * db(-telr))
    ist = (12 * (1 + ((stmro - 13) / 6) ** 8) ** (1 / 8) - 28 * (1 + ((stmro + 1) / 19.4) ** 35) ** (1 / 35)
           - 13 * (1 + ((stmro - 3) / 33) ** 13) ** (1 / 13) + 29)
    q = 37
    gg = 1.07 + 0.258 * q + 0.0602 * q * q
    iq = 15 * math.log10(1 + 10 ** ((ro - 100) / 15 + 46 / 8.4 - gg / 9) + 10 ** (46 / 30 - gg / 40))
    terv = telr - 40 * math.log10((1 + t / 10) / (1 + t / 150)) + 6 * math.exp(-0.3 * t * t)
    roe, re = -1.5 * (no - rlr), 80 + 2.5 * (terv - 14)
    idte = ((roe - re) / 2 + math.sqrt((roe - re) ** 2 / 4 + 100) - 1) * (1 - math.exp(-t))
    rle = 10.5 * (wepl + 7) * (tr + 1) ** -0.25
    idle = (ro - rle) / 2 + math.sqrt((ro - rle) ** 2 / 4 + 169)
    idd = 0
    if ta > 100:
        x = math.log10(ta / 100) / math.log10(2)
        idd = 25 * ((1 + x ** 6) ** (1 / 6) - 3 * (1 + (x / 3) ** 6) ** (1 / 6) + 2)
    ie_eff = min(95, ie + (95 - ie) * ppl / (ppl / burst + bpl))
    return ro - (iolr + ist + iq) - (idte + idle + idd) - ie_eff

def mos(rf):
    return 1 if rf <= 0 else 4.5 if rf >= 100 else 1 + 0.035 * rf + rf * (rf - 60) * (100 - rf) * 7e-6

def burst_ratio(lost):
    a = al = l = la = 0
    for p, q in zip(lost, lost[1:]):
        if p: l += 1; la += not q
        else: a += 1; al += q
    pp = al / a if a else 0
    qq = la / l if l else 0
    return 1 if not any(lost) or pp + qq == 0 else 1 / (pp + qq)

sent = r["probes_sent"]
truth = {"sent": s_seen, "out": s_drop, "back": c_drop, "echoes": c_seen - c_drop}
errors = []
def want(what, got, expected):
    if got != expected:
        errors.append(f"{what}: {got}, truth {expected}")
want("probes sent", sent, truth["sent"])
want("echoes", r["echoes"], truth["echoes"])
want("lost out", r["lost_out"], truth["out"])
want("lost back + unknown", r["lost_back"] + r["lost_unknown"], truth["back"])
for check in checks:
    key, op, value = check.split()
    got = r[key]
    ok = {"==": got == float(value), "<=": got <= float(value), ">=": got >= float(value)}[op]
    if not ok:
        errors.append(f"{key}: {got}, expected {op} {value}")
# The MOS against G.107 on the true inputs: each way's true loss with the
# probes the 60 ms jitter buffer drops as late (a loaded machine makes a
# few), its BurstR (from the loss sequence the tool's own per-probe fates
# give, which the counts above tie to the truth), the measured delay.
ta = r["avg_delay_us"] / 1000 + 60
out_ppl = 100 * (truth["out"] + r["late_out"]) / max(sent, 1)
back_ppl = 100 * (truth["back"] + r["late_back"]) / max(sent - truth["out"], 1)
true_r = min(g107_r(ta, out_ppl, r["burst_ratio_out"]), g107_r(ta, back_ppl, r["burst_ratio_back"]))
if abs(r["mos"] - mos(true_r)) > 0.1:
    errors.append(f"MOS {r['mos']}, G.107 on the true inputs {mos(true_r):.2f}")
print(f"{name}: truth out {100 * truth['out'] / sent:.2f} % back {back_ppl:.2f} %; "
      f"vexcmpt out {r['loss_out_pct']:.2f} % back {r['loss_back_pct']:.2f} % unknown {r['loss_unknown_pct']:.2f} %"
      f" (lost {r['lost_out']}/{r['lost_back']}/{r['lost_unknown']}), runs {r['lost_run_out']}/{r['lost_run_back']}"
      f"/{r['lost_run_unknown']}, BurstR {r['burst_ratio_out']:.2f}/{r['burst_ratio_back']:.2f}, "
      f"MOS {r['mos']:.2f} (G.107 on the truth {mos(true_r):.2f}); library: send {r['avg_send_loss_pct']} % "
      f"recv {r['avg_recv_loss_pct']} % runs {r['max_send_lost_run_pkts']}/{r['max_recv_lost_run_pkts']}")
for e in errors:
    print(f"{name}: {e}")
sys.exit(1 if errors else 0)
EOF
}

run clean none none "lost_unknown == 0" "duplicates == 0"
if [ -n "$only_random" ]; then
  run random1_out "$rnd 10" none "lost_back == 0"
  run random1_both "$rnd 10" "$rnd 10"
  run random5_both "$rnd 50" "$rnd 50"
fi
run random_out "$rnd 50" none "lost_back == 0" "lost_unknown == 0"
run random_both "$rnd 50" "$rnd 50"
[ -n "$only_random" ] && { kill -INT "$server_pid"; wait "$server_pid"; server_pid=; [ "$fail" -eq 0 ] && echo ok; exit "$fail"; }
# Bursts of 20 lost echoes every 110 probes (2 s): the last 8 of each run
# are in the next echo's history, the first 12 are nobody's to tell.
run echo_bursts none "@th,96,16 $(seqs 0 550 110 20)" "lost_back == 40" "lost_unknown == 60" \
  "lost_run_unknown == 12" "burst_ratio_back >= 4"
# 3 s without echoes (165 probes) in the middle of the cycle.
run outage_back none "@th,96,16 $(seqs 220 385)" "lost_back == 8" "lost_unknown == 157" "lost_run_unknown == 157"
# 3 s without probes reaching the server: the next echo's history shows it
# had none of them, the run included.
run outage_out "@th,96,16 $(seqs 220 385)" none "lost_out == 165" "lost_run_out == 165" "lost_unknown == 0"
# An outage on the way out to the end of the cycle: the next cycle's first
# echoes still tell.
run outage_to_end "@th,96,16 $(seqs 385 550)" none "lost_out == 165" "lost_run_out == 165" "lost_unknown == 0"

# The normal run's first level (54 probes a second, 540 in its ten seconds
# and 3 tail probes): every 20th probe of it lost on the way out (from seq
# 10: a lost first probe of a level is nobody's to tell).
first_cycle='@th,112,8 == 0x00'
rules "$s" 'udp dport 20000' "@th,96,16 $(seqs 10 540 20 1)" && rules "$c" 'udp sport 20000' none ||
  { echo "levels: nft refused the rules"; fail=1; }
ip netns exec "$c" "$vexcmpt" detect client 10.78.0.1 --client-port 0 --json >"$work/levels.json" \
  2>"$work/levels.err"
python3 - "$work/levels.json" "$(count "$s" dropped)" <<'EOF' || fail=1
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
dropped = int(sys.argv[2] or -1)
r = rows[0] if rows else {}
print(f"levels: {len(rows)} results; level 1: truth {dropped} of 540 lost out; vexcmpt lost "
      f"{r.get('lost_out')}/{r.get('lost_back')}/{r.get('lost_unknown')} of {r.get('probes_sent')}, "
      f"{r.get('loss_out_pct')} %; library {r.get('avg_send_loss_pct')} %")
ok = (len(rows) == 5 and r["probes_sent"] == 540 and r["lost_out"] == dropped and r["lost_back"] == 0 and
      r["lost_unknown"] == 0 and all(x["lost_out"] + x["lost_back"] + x["lost_unknown"] == 0 for x in rows[1:]))
sys.exit(0 if ok else 1)
EOF

kill -INT "$server_pid"
wait "$server_pid"
server_pid=
if [ "$fail" -ne 0 ]; then
  cat "$work/server.log"
  for f in "$work"/*.err; do echo "--- $f"; cat "$f"; done
  exit 1
fi
echo "ok"
