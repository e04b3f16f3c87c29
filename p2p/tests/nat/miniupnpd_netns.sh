#!/bin/sh
# Started by the port-mapping tests and benchmark as
#   unshare --net --mount --pid --fork --kill-child --mount-proc /bin/sh miniupnpd_netns.sh <dir>
# so it runs as PID 1 of fresh network, mount and PID namespaces: when it dies, everything it
# started dies with it and the namespaces go away. This namespace is the router: r-in
# (192.168.77.1/24) faces an inner namespace (in0, 192.168.77.2/24, default route via the router)
# where the test's threads live, r-out (11.22.33.2/24) an outer one (out0, 11.22.33.1) that stands
# for the Internet. miniupnpd insists on a public address on its external interface; these
# namespaces have no way out, so nothing is ever sent to the real 11.22.33.0/24. miniupnpd runs
# here with UPnP IGD and NAT-PMP on, its rules in an nftables table of its own.
# Writes <dir>/inner (the inner namespace's holder, a PID of this PID namespace) and <dir>/ready,
# or <dir>/failed with the reason, then stays until killed.
set -u
dir="$1"

fail() {
    printf '%s\n' "$1" > "$dir/failed.tmp"
    mv "$dir/failed.tmp" "$dir/failed"
    exit 1
}

# A process holding a network namespace of its own; prints its PID once the namespace exists.
holder() {
    unshare --net sleep infinity > /dev/null 2>&1 &
    pid=$!
    own=$(readlink /proc/self/ns/net)
    i=0
    while [ "$(readlink /proc/$pid/ns/net 2>/dev/null)" = "$own" ] ||
          [ -z "$(readlink /proc/$pid/ns/net 2>/dev/null)" ]; do
        i=$((i + 1))
        [ "$i" -gt 200 ] && return 1
        sleep 0.01
    done
    echo "$pid"
}

ip link set lo up || fail "cannot configure the loopback of a new network namespace"
inner=$(holder) || fail "cannot create the inner namespace"
outer=$(holder) || fail "cannot create the outer namespace"
in_ns="/proc/$inner/ns/net"
out_ns="/proc/$outer/ns/net"

ip link add r-in type veth peer name in0 netns "$inner" || fail "cannot create the inner veth pair"
ip link add r-out type veth peer name out0 netns "$outer" || fail "cannot create the outer veth pair"
ip addr add 192.168.77.1/24 dev r-in && ip link set r-in multicast on up ||
    fail "cannot configure r-in"
ip addr add 11.22.33.2/24 dev r-out && ip link set r-out up || fail "cannot configure r-out"
ip route add default via 11.22.33.1 || fail "cannot add the router's default route"
echo 1 > /proc/sys/net/ipv4/ip_forward || fail "cannot turn on forwarding"
nsenter --net="$in_ns" sh -c 'ip link set lo up && ip addr add 192.168.77.2/24 dev in0 &&
    ip link set in0 multicast on up && ip route add default via 192.168.77.1' ||
    fail "cannot configure the inner namespace"
nsenter --net="$out_ns" sh -c 'ip link set lo up && ip addr add 11.22.33.1/24 dev out0 &&
    ip link set out0 up' || fail "cannot configure the outer namespace"

mount -t tmpfs -o mode=0755 tmpfs /run || fail "cannot mount a private /run"

nft -f - <<'RULES' || fail "cannot create the nftables table"
table inet vtest {
    chain forward { type filter hook forward priority 0; policy accept; }
    chain prerouting { type nat hook prerouting priority -100; policy accept; }
    chain postrouting { type nat hook postrouting priority 100; policy accept; }
}
RULES

cat > "$dir/miniupnpd.conf" <<CONF
ext_ifname=r-out
listening_ip=r-in
port=5000
enable_natpmp=yes
enable_upnp=yes
secure_mode=yes
system_uptime=no
notify_interval=600
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
upnp_table_name=vtest
upnp_nat_table_name=vtest
upnp_forward_chain=forward
upnp_nat_chain=prerouting
upnp_nat_postrouting_chain=postrouting
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF

miniupnpd -d -f "$dir/miniupnpd.conf" -P "$dir/miniupnpd.pid" > "$dir/miniupnpd.log" 2>&1 &
i=0
until grep -q "Listening for NAT-PMP" "$dir/miniupnpd.log" 2>/dev/null &&
      grep -q "HTTP listening on port 5000" "$dir/miniupnpd.log"; do
    i=$((i + 1))
    [ "$i" -gt 500 ] && fail "miniupnpd did not start: $(cat "$dir/miniupnpd.log")"
    sleep 0.01
done

echo "$inner" > "$dir/inner"
: > "$dir/ready"
exec sleep infinity
