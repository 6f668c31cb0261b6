# Sourced by the namespace tests: two network namespaces of the test's own,
# a client ($c, NET.2) and a server ($s, NET.1), joined by a veth pair whose
# addresses exist only inside them, with a scratch folder ($work), all
# removed on exit (a server started as $server_pid is stopped first). Exits
# 77 (skipped) without root, ip, nft or python3, or when no namespace can be
# made.
#   netns_pair TAG NET     (NET: the first three octets, e.g. 10.78.0)
netns_pair() {
  local tag=$1 net=$2 tool
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
  for tool in ip nft python3; do
    command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 77; }
  done
  c=${tag}c
  s=${tag}s
  work=$(mktemp -d)
  server_pid=
  trap netns_pair_cleanup EXIT
  ip netns add "$c" 2>/dev/null || { echo "skipped: cannot make a network namespace"; exit 77; }
  ip netns add "$s" || exit 1
  ip link add "${tag}0" netns "$c" type veth peer name "${tag}1" netns "$s" || exit 1
  ip -n "$c" addr add "$net.2/24" dev "${tag}0"
  ip -n "$s" addr add "$net.1/24" dev "${tag}1"
  for ns in "$c" "$s"; do ip -n "$ns" link set lo up; done
  # Probes that leave in one system call would cross the veth pair as one
  # segmentation-offloaded datagram, which nftables counts (and drops)
  # whole: one datagram per probe, as on a wire.
  ip -n "$c" link set "${tag}0" gso_max_segs 1 2>/dev/null
  ip -n "$s" link set "${tag}1" gso_max_segs 1 2>/dev/null
  ip -n "$c" link set "${tag}0" up
  ip -n "$s" link set "${tag}1" up
}

netns_pair_cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  ip netns del "$c" 2>/dev/null
  ip netns del "$s" 2>/dev/null
  rm -rf "$work"
}
