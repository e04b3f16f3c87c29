#!/bin/sh
# Started by the Avahi integration test as
#   unshare --net --mount --pid --fork --kill-child --mount-proc /bin/sh avahi_netns.sh <dir>
# so it runs as PID 1 of fresh network, mount and PID namespaces: when it dies, every process it
# started dies with it and the namespaces go away. Inside: a veth pair with private addresses
# (10.231.7.1 and .2, visible only here), a private system bus listening on <dir>/bus and an
# Avahi daemon on that bus restricted to the pair. Writes <dir>/ready when both run, or
# <dir>/failed with the reason, then stays until killed.
set -u
dir="$1"

fail() {
    printf '%s\n' "$1" > "$dir/failed.tmp"
    mv "$dir/failed.tmp" "$dir/failed"
    exit 1
}

ip link set lo up || fail "cannot configure the loopback of a new network namespace"
ip link add fdtest0 type veth peer name fdtest1 || fail "cannot create a veth pair"
ip addr add 10.231.7.1/24 dev fdtest0 || fail "cannot address the veth pair"
ip addr add 10.231.7.2/24 dev fdtest1 || fail "cannot address the veth pair"
ip link set fdtest0 multicast on up || fail "cannot bring the veth pair up"
ip link set fdtest1 multicast on up || fail "cannot bring the veth pair up"

# Our own /run, so the daemons' pid files and sockets never meet the host's.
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
host-name=filedrop-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=fdtest0,fdtest1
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
