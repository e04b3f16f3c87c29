#!/bin/sh
# Started by the mDNS interop test as
#   unshare --net --mount --pid --fork --kill-child --mount-proc /bin/sh mdns_netns.sh <dir>
# so it runs as PID 1 of fresh network, mount and PID namespaces: when it dies, everything it
# started dies with it and the namespaces go away. Inside: a veth pair (10.231.9.1 on mdtest0,
# .2 on mdtest1, visible only here), a private system bus on <dir>/bus and an avahi-daemon on that
# bus limited to the pair. Multicast leaves one end and arrives at the other, so each party sits
# on its own end. Writes <dir>/ready, or <dir>/failed with the reason, then stays until killed.
set -u
dir="$1"

fail() {
    printf '%s\n' "$1" > "$dir/failed.tmp"
    mv "$dir/failed.tmp" "$dir/failed"
    exit 1
}

ip link set lo up || fail "cannot configure the loopback of a new network namespace"
ip link add mdtest0 type veth peer name mdtest1 || fail "cannot create a veth pair"
ip addr add 10.231.9.1/24 dev mdtest0 || fail "cannot address the veth pair"
ip addr add 10.231.9.2/24 dev mdtest1 || fail "cannot address the veth pair"
ip link set mdtest0 multicast on up || fail "cannot bring the veth pair up"
ip link set mdtest1 multicast on up || fail "cannot bring the veth pair up"
# Both ends are addresses of this namespace: a datagram from one end arriving at the other has a
# local source, which the kernel drops unless told otherwise. Our sockets keep multicast
# loopback off, so the wire is their only way across.
for conf in all mdtest0 mdtest1; do
    echo 1 > "/proc/sys/net/ipv4/conf/$conf/accept_local" || fail "cannot accept local sources"
    echo 0 > "/proc/sys/net/ipv4/conf/$conf/rp_filter" || fail "cannot turn off the reverse-path filter"
done

mount -t tmpfs -o mode=0755 tmpfs /run || fail "cannot mount a private /run"
mkdir -p /run/avahi-daemon /run/dbus

cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF

cat > "$dir/avahi-daemon.conf" <<CONF
[server]
host-name=mdns-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=mdtest0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
CONF

dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile > "$dir/dbus.log" 2>&1 &
i=0
while [ ! -S "$dir/bus" ]; do
    i=$((i + 1))
    [ "$i" -gt 100 ] && fail "the private system bus did not start"
    sleep 0.05
done

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$dir/avahi-daemon.conf" \
    > "$dir/avahi.log" 2>&1 &
i=0
until dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null | grep -q 'boolean true'; do
    i=$((i + 1))
    [ "$i" -gt 200 ] && fail "avahi-daemon did not come up on the private bus"
    sleep 0.05
done

: > "$dir/ready"
exec sleep infinity
