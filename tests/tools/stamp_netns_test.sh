#!/usr/bin/env bash
# vexcmpt detect's STAMP sender against its STAMP reflector over a veth pair
# between two network namespaces that this test makes (addresses exist only
# inside them). nftables drops chosen test packets on their way in at the
# reflector and chosen replies on their way in at the sender, by the
# sender's sequence number, and counts what it dropped; the sender must
# place each loss in its direction from the stateful reflector's numbers
# alone, and leave the direction unknown where they cannot tell. A wrong
# key gets no reply at all. Exit 77 (skipped) without root, ip netns, nft
# or python3.
#   stamp_netns_test.sh VEXCMPT
set -u
vexcmpt=$1
. "$(dirname "$0")/netns_pair.sh"
netns_pair stamp$$ 10.79.0

# The sender's sequence number, big-endian: payload bytes 0-3 of a test
# packet (transport header bit 64), bytes 24-27 of a reply (bit 256).
# seqs FROM TO STEP: an nft set of FROM, FROM+STEP, ... below TO.
seqs() { python3 -c "import sys; f,t,s=map(int,sys.argv[1:]); print('{ '+', '.join(str(x) for x in range(f,t,s))+' }')" "$@"; }
# rules NS MATCH FIELD SET: counts datagrams that MATCH and drops those
# whose FIELD is in SET ("none": drops nothing).
rules() {
  local drop="$4"
  [ "$drop" = none ] && drop='{ 4294967295 }'
  ip netns exec "$1" nft -f - <<EOF || return 1
flush ruleset
table inet st {
  chain in {
    type filter hook input priority 0;
    $2 counter comment "seen"
    $2 $3 $drop counter drop comment "dropped"
  }
}
EOF
}
count() {  # count NS seen|dropped
  ip netns exec "$1" nft list chain inet st in | grep -F "comment \"$2\"" | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

key=$work/key
printf 'a key for this test only, 32 b\n' >"$key"
export VEXCMPT_TEST_TIME_SCALE=5
ip netns exec "$s" "$vexcmpt" detect server --port 20000 --stamp 862 >"$work/server.log" 2>&1 &
server_pid=$!
sleep 0.5
fail=0
# Level 1 with 1200-byte test packets: 55 a second, 550 in the cycle.
run() {  # run NAME OUT_SET BACK_SET WANT_OUT WANT_BACK WANT_UNKNOWN [client flags...]
  local name=$1
  rules "$s" 'udp dport 862' '@th,64,32' "$2" || { echo "$name: nft refused the reflector's rules"; fail=1; return; }
  rules "$c" 'udp sport 862' '@th,256,32' "$3" || { echo "$name: nft refused the sender's rules"; fail=1; return; }
  local want_out=$4 want_back=$5 want_unknown=$6
  shift 6
  ip netns exec "$c" "$vexcmpt" detect client --stamp 10.79.0.1 --level 1 --pkt-len 1200 --duration 10 --json "$@" \
    >"$work/$name.json" 2>"$work/$name.err"
  python3 - "$name" "$work/$name.json" "$(count "$s" dropped)" "$(count "$c" dropped)" "$want_out" "$want_back" \
    "$want_unknown" <<'PY' || fail=1
import json, sys
name, path = sys.argv[1], sys.argv[2]
s_drop, c_drop = int(sys.argv[3] or -1), int(sys.argv[4] or -1)
want = {"lost_out": sys.argv[5], "lost_back": sys.argv[6], "lost_unknown": sys.argv[7]}
rows = [json.loads(l) for l in open(path) if l.startswith("{")]
if len(rows) != 1:
    print(f"{name}: {len(rows)} results"); sys.exit(1)
r = rows[0]
truth = {"out": s_drop, "back": c_drop}
bad = []
for k, v in want.items():
    v = truth[v] if v in truth else int(v)
    if r[k] != v:
        bad.append(f"{k} {r[k]} != {v}")
if r["probes_sent"] != 550 or r["echoes"] + r["lost_out"] + r["lost_back"] + r["lost_unknown"] != 550:
    bad.append(f"sent {r['probes_sent']}, echoes {r['echoes']}")
if bad:
    print(f"{name}: " + "; ".join(bad) + f" (nft dropped {s_drop} out, {c_drop} back)"); sys.exit(1)
print(f"{name}: ok (nft dropped {s_drop} out, {c_drop} back; reflector {r['reflector']})")
PY
}
# Every 10th test packet lost on the way out: each is lost out.
run out_only "$(seqs 3 550 10)" none out 0 0
# And every 25th reply (none of them a lost test packet) on the way back.
run both_ways "$(seqs 3 550 10)" "$(seqs 7 550 25)" out back 0
# Replies lost alone: the numbers cannot tell a stateful reflector that lost
# nothing on the way out from a stateless one, so the direction is unknown.
run back_only none "$(seqs 7 550 25)" 0 0 back
# The reflector with a key answers only that key.
kill "$server_pid"; wait "$server_pid" 2>/dev/null
ip netns exec "$s" "$vexcmpt" detect server --port 20000 --stamp 862 --key "$key" >"$work/server2.log" 2>&1 &
server_pid=$!
sleep 0.5
run keyed none none 0 0 0 --key "$key"
printf 'another key of this test, 32 b\n' >"$work/other"
rules "$s" 'udp dport 862' '@th,64,32' none
rules "$c" 'udp sport 862' '@th,256,32' none
if ip netns exec "$c" "$vexcmpt" detect client --stamp 10.79.0.1 --level 1 --pkt-len 1200 --duration 10 --json \
  --key "$work/other" >"$work/wrong.json" 2>"$work/wrong.err"; then
  echo "wrong key: the run got replies"; fail=1
elif [ "$(count "$c" seen)" != 0 ]; then
  echo "wrong key: $(count "$c" seen) replies came back"; fail=1
else
  echo "wrong key: ok (no reply)"
fi
[ "$fail" -eq 0 ] || { echo "server:"; cat "$work/server.log" "$work/server2.log"; }
exit "$fail"
