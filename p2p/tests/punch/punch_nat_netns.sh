#!/bin/sh
# Started by the hole-punching NAT test and benchmark as
#   unshare --net --mount --pid --fork --kill-child --mount-proc /bin/sh punch_nat_netns.sh \
#       <dir> <first router: eim | random> <loss percent>
# so it runs as PID 1 of fresh network, mount and PID namespaces: when it dies, the namespaces it
# made go with it. Inside, under a private /run:
#   pub  203.0.113.10 and .11 on a bridge: the "internet", with the rendezvous and a second
#        public node; .20 and .21 for two public nodes of the reference dial
#   r1   router: 203.0.113.1 outside, 10.0.1.1 inside; r2: 203.0.113.2 and 10.0.2.1
#   h1   10.0.1.2 behind r1; h2: 10.0.2.2 behind r2
# Routers masquerade (r1 with fully-random ports when asked: an endpoint-dependent mapping), drop
# every new connection from outside to themselves or the inside, and drop the given percentage of
# UDP datagrams they forward. Writes <dir>/ready, or <dir>/failed with the reason, then stays.
set -u
dir="$1"
r1_mode="$2"
loss="$3"

fail() {
    printf '%s\n' "$1" > "$dir/failed.tmp"
    mv "$dir/failed.tmp" "$dir/failed"
    exit 1
}

mount -t tmpfs -o mode=0755 tmpfs /run || fail "cannot mount a private /run"
for ns in pub r1 r2 h1 h2; do
    ip netns add "$ns" || fail "cannot add namespace $ns"
    ip -n "$ns" link set lo up || fail "cannot bring up the loopback of $ns"
done

ip -n pub link add br0 type bridge || fail "cannot create the bridge"
ip -n pub link set br0 up || fail "cannot bring the bridge up"
for a in 10 11 20 21; do
    ip -n pub addr add "203.0.113.$a/24" dev br0 || fail "cannot address the bridge"
done

for i in 1 2; do
    ip link add "wan$i" netns "r$i" type veth peer name "up$i" netns pub ||
        fail "cannot create the outside link of r$i"
    ip -n pub link set "up$i" master br0 up || fail "cannot attach r$i to the bridge"
    ip -n "r$i" addr add "203.0.113.$i/24" dev "wan$i" || fail "cannot address r$i outside"
    ip -n "r$i" link set "wan$i" up || fail "cannot bring up r$i outside"
    ip link add "lan$i" netns "r$i" type veth peer name eth0 netns "h$i" ||
        fail "cannot create the inside link of r$i"
    ip -n "r$i" addr add "10.0.$i.1/24" dev "lan$i" || fail "cannot address r$i inside"
    ip -n "r$i" link set "lan$i" up || fail "cannot bring up r$i inside"
    ip -n "h$i" addr add "10.0.$i.2/24" dev eth0 || fail "cannot address h$i"
    ip -n "h$i" link set eth0 up || fail "cannot bring up h$i"
    ip -n "h$i" route add default via "10.0.$i.1" || fail "cannot route h$i"
    ip netns exec "r$i" sysctl -qw net.ipv4.ip_forward=1 || fail "cannot make r$i forward"

    masquerade="masquerade"
    if [ "$i" = 1 ] && [ "$r1_mode" = random ]; then masquerade="masquerade fully-random"; fi
    cat > "$dir/r$i.nft" <<NFT
table ip nat {
    chain post {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "wan$i" $masquerade
    }
}
table ip firewall {
    chain input {
        type filter hook input priority filter; policy accept;
        iifname "wan$i" ct state new drop
    }
    chain forward {
        type filter hook forward priority filter; policy accept;
        iifname "wan$i" ct state new drop
        meta l4proto udp numgen random mod 100 < $loss drop
    }
}
NFT
    ip netns exec "r$i" nft -f "$dir/r$i.nft" || fail "cannot load the rules of r$i"
done

: > "$dir/ready"
while :; do sleep 3600; done
