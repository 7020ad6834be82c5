#!/bin/sh
# Gives image service instance N a network namespace of its own, so several instances, each on
# port 3050, run on one host behind nginx.
#   netns.sh up N     namespace "${PREFIX}N" with a veth pair: host side ${NET}.N.1/30,
#                     instance side ${NET}.N.2/30, and loopback
#   netns.sh down N   removes the namespace and with it the pair
# PREFIX (default imageservice-) and NET (default 10.250) come from the environment. N: 1-250.
set -eu
action=$1
n=$2
PREFIX=${PREFIX:-imageservice-}
NET=${NET:-10.250}
ns="$PREFIX$n"
host_if="isvc$n-h"
inner_if="isvc$n-n"
case "$action" in
up)
  ip netns add "$ns"
  ip link add "$host_if" type veth peer name "$inner_if" netns "$ns"
  ip addr add "$NET.$n.1/30" dev "$host_if"
  ip link set "$host_if" up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$NET.$n.2/30" dev "$inner_if"
  ip -n "$ns" link set "$inner_if" up
  ;;
down)
  ip link del "$host_if" 2>/dev/null || true
  ip netns del "$ns"
  ;;
*)
  echo "usage: $0 up|down N" >&2
  exit 2
  ;;
esac
