#!/usr/bin/env bash
# Shows the adapter at work on this machine, from nothing: installs what is missing, builds
# qevhost and qevctl, and in a network namespace of its own runs the adapter on a TAP
# interface. There the Linux DHCP client (busybox udhcpc) gets its address from the adapter's
# built-in DHCP server, a ping of the remote address goes through routed mode to qevctl's echo
# reflector, and the status text shows the counters. Everything it makes is removed at the end;
# no address leaves the namespace.
#
#   sudo scripts/demo.sh                needs root (namespaces, TAP, FUSE)
#   sudo scripts/demo.sh --no-install   skip the package check
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
install=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-install) install=0; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root (it makes a network namespace, a TAP interface and a FUSE mount)" >&2
  exit 1
fi

if [ "$install" -eq 1 ]; then
  wanted=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libfuse3-dev fuse3
          libpcap-dev libcli11-dev nlohmann-json3-dev uuid-dev libmnl-dev libsystemd-dev help2man
          iproute2 iputils-ping udhcpc util-linux)
  missing=()
  for p in "${wanted[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
fi

build="$root/build/demo"
echo "== build"
cmake -S "$root" -B "$build" -G Ninja -DQEV_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target qevhost qevctl qevdrv >/dev/null

ns="qevdemo$$"
tap="qevdemo0"
guid="{5EB0D4A1-7C2E-4F00-9A61-0DE700000001}"
work=$(mktemp -d /tmp/qevdemo.XXXXXX)
dir="$work/control"
file="$dir/$guid.qev"
host_pid=""
ctl_pid=""
cleanup() {
  [ -n "$ctl_pid" ] && kill "$ctl_pid" 2>/dev/null || true
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$host_pid" ] && wait "$host_pid" 2>/dev/null || true
  umount -l "$dir" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
in_ns() { ip netns exec "$ns" "$@"; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

ip netns add "$ns"
in_ns ip link set lo up
in_ns sysctl -qw net.ipv6.conf.default.disable_ipv6=1

echo "== qevhost: the adapter on TAP interface $tap in namespace $ns"
nsenter --net="/run/netns/$ns" -- "$build/qevhost" --name "$guid" --tap "$tap" --dir "$dir" \
  >"$work/qevhost.log" 2>&1 &
host_pid=$!
if ! wait_for 30 test -e "$file"; then
  cat "$work/qevhost.log"; echo "demo: qevhost did not come up" >&2; exit 1
fi
cat "$work/qevhost.log"
echo "\$ qevctl $file status"
"$build/qevctl" "$file" status

echo "== qevctl run: routed point-to-point 10.77.0.2 <-> 10.77.0.1, DHCP server, echo reflector"
nsenter --net="/run/netns/$ns" -- "$build/qevctl" "$file" run \
  --p2p 10.77.0.2,10.77.0.1 \
  --dhcp 10.77.0.2,255.255.255.252,10.77.0.1,600 --dhcp-router 10.77.0.1 --dhcp-dns 10.77.0.53 \
  --media up --reflect >"$work/qevctl.log" 2>&1 &
ctl_pid=$!
wait_for 30 grep -q "running on" "$work/qevctl.log" || { cat "$work/qevctl.log"; exit 1; }
in_ns ip link set "$tap" up
wait_for 30 in_ns grep -q 1 "/sys/class/net/$tap/carrier"

echo "== udhcpc on $tap"
cat >"$work/udhcpc.sh" <<'SCRIPT'
#!/bin/sh
case "$1" in
  bound|renew)
    echo "udhcpc: lease of $ip/$mask from $serverid for $lease s, router $router, dns $dns"
    ip addr add "$ip/$mask" dev "$interface"
    [ -n "$router" ] && ip route add default via "$router" dev "$interface"
    ;;
esac
exit 0
SCRIPT
chmod +x "$work/udhcpc.sh"
in_ns udhcpc -i "$tap" -f -q -n -t 5 -T 3 -s "$work/udhcpc.sh" 2>&1 | grep -v "^udhcpc: \(started\|broadcasting\|sending\)" || true
echo "\$ ip addr show dev $tap"
in_ns ip -4 addr show dev "$tap"

echo "== ping of the remote address through routed mode"
in_ns ping -c 3 -i 0.3 -w 20 10.77.0.1
echo "\$ ip neigh show dev $tap"
in_ns ip neigh show dev "$tap"

echo "== status text (qevctl prints it when it stops)"
kill -INT "$ctl_pid"
wait "$ctl_pid" || true
ctl_pid=""
cat "$work/qevctl.log"

echo "== stopping qevhost"
kill -TERM "$host_pid"
rc=0
wait "$host_pid" || rc=$?
host_pid=""
tail -n 2 "$work/qevhost.log"
if [ "$rc" -ne 0 ]; then echo "demo: qevhost exited with $rc" >&2; exit 1; fi
echo "== demo done"
