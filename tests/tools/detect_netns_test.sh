#!/usr/bin/env bash
# vexcmpt detect between two network namespaces that this test makes: a veth
# pair with IPv6 ULA and IPv4 addresses that exist only inside them. The
# server marks its echoes with EF; one client probes over IPv6 with EF, one
# over IPv4 unmarked. nftables counters at each end count what arrived in
# which class. Exit 77 (skipped) without root, ip netns or nft.
#   detect_netns_test.sh VEXCMPT
set -u
vexcmpt=$1
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
command -v ip >/dev/null && command -v nft >/dev/null || { echo "skipped: needs ip and nft"; exit 77; }

tag=vxt$$
a=${tag}a
b=${tag}b
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  ip netns del "$a" 2>/dev/null
  ip netns del "$b" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$a" 2>/dev/null || { echo "skipped: cannot make a network namespace"; exit 77; }
ip netns add "$b" || exit 1
ip link add "${tag}0" netns "$a" type veth peer name "${tag}1" netns "$b" || exit 1
ip -n "$a" addr add fd00:76::1/64 dev "${tag}0" nodad
ip -n "$a" addr add 10.76.0.1/24 dev "${tag}0"
ip -n "$b" addr add fd00:76::2/64 dev "${tag}1" nodad
ip -n "$b" addr add 10.76.0.2/24 dev "${tag}1"
for ns in "$a" "$b"; do
  ip -n "$ns" link set lo up
done
ip -n "$a" link set "${tag}0" up
ip -n "$b" link set "${tag}1" up

# What arrives at each end, by family and class.
counters='table inet cls {
  chain in {
    type filter hook input priority 0;
    udp dport 20000 ip6 dscp ef counter
    udp dport 20000 udp length > 8 ip6 dscp cs0 counter
    udp dport 20000 ip dscp ef counter
    udp dport 20000 udp length > 8 ip dscp cs0 counter
    udp sport 20000 ip6 dscp ef counter
    udp sport 20000 ip dscp ef counter
    udp sport 20000 ip dscp cs0 counter
  }
}'
echo "$counters" | ip netns exec "$a" nft -f - || exit 1
echo "$counters" | ip netns exec "$b" nft -f - || exit 1
# packets RULE_TEXT NS: the count of the counter rule that holds RULE_TEXT.
packets() {
  ip netns exec "$2" nft list chain inet cls in | grep -F "$1 counter" | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

export VEXCMPT_TEST_TIME_SCALE=10
ip netns exec "$a" "$vexcmpt" detect server --port 20000 --dscp ef >"$work/server.log" 2>&1 &
server_pid=$!
sleep 0.5
fail=0
ip netns exec "$b" "$vexcmpt" detect client fd00:76::1 -6 --dscp ef --client-port 0 --continuous --level 1 \
  --duration 10 >"$work/v6.log" 2>&1 || { echo "IPv6 client failed"; fail=1; }
ip netns exec "$b" "$vexcmpt" detect client 10.76.0.1 --client-port 0 --continuous --level 1 --duration 10 \
  >"$work/v4.log" 2>&1 || { echo "IPv4 client failed"; fail=1; }
kill -INT "$server_pid"
wait "$server_pid"
server_pid=

grep -q '^\[fd00:76::1\]:20000, level 1, 200-byte probes, 1 cycle of 10 s$' "$work/v6.log" ||
  { echo "IPv6 header line missing"; fail=1; }
grep -q '^10.76.0.1:20000, level 1, 200-byte probes, 1 cycle of 10 s$' "$work/v4.log" ||
  { echo "IPv4 header line missing"; fail=1; }
grep -q 'no reply' "$work/v6.log" "$work/v4.log" && { echo "a run had no reply"; fail=1; }
grep -q '^echoing probes from \[fd00:76::2\]:' "$work/server.log" || { echo "IPv6 client not named"; fail=1; }
grep -q '^echoing probes from 10.76.0.2:' "$work/server.log" || { echo "IPv4 client not named"; fail=1; }

# Probes at the server: IPv6 ones in EF, IPv4 ones in the default class;
# the client's empty datagram that asks whether the port refuses is not a
# probe and carries no class, so the unmarked rules count non-empty ones.
# Echoes at the client: EF in both families.
expect() {  # expect RULE NS more|none
  local n
  n=$(packets "$1" "$2")
  if [ "$3" = more ] && [ "${n:-0}" -gt 100 ]; then return; fi
  if [ "$3" = none ] && [ "${n:-1}" -eq 0 ]; then return; fi
  echo "counter '$1' in $2: ${n:-none}, expected $3"
  fail=1
}
expect 'udp dport 20000 ip6 dscp ef' "$a" more
expect 'udp dport 20000 udp length > 8 ip6 dscp cs0' "$a" none
expect 'udp dport 20000 udp length > 8 ip dscp cs0' "$a" more
expect 'udp dport 20000 ip dscp ef' "$a" none
expect 'udp sport 20000 ip6 dscp ef' "$b" more
expect 'udp sport 20000 ip dscp ef' "$b" more
expect 'udp sport 20000 ip dscp cs0' "$b" none

if [ "$fail" -ne 0 ]; then
  for f in server v6 v4; do
    echo "--- $f"
    cat "$work/$f.log"
  done
  ip netns exec "$a" nft list ruleset
  ip netns exec "$b" nft list ruleset
  exit 1
fi
echo "ok"
