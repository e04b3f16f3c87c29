#!/bin/sh
# Started by the KRPC capture test as
#   unshare --net --fork --kill-child /bin/sh krpc_capture.sh <dir> <port> <count>
# in a fresh network namespace: captures <count> datagrams to UDP <port> on its own loopback while
# sending the hex lines of <dir>/msgs.hex there, then writes tshark's dissection, read as DHT
# traffic, to <dir>/dissected.json. Writes <dir>/failed with the reason when it cannot.
set -u
dir="$1"; port="$2"; count="$3"
ip link set lo up || { echo "no lo" > "$dir/failed"; exit 1; }
tshark -i lo -f "udp port $port" -c "$count" -a duration:20 -w "$dir/cap.pcapng" 2> "$dir/tshark.err" &
pid=$!
i=0
while ! grep -q "Capturing on" "$dir/tshark.err" 2>/dev/null; do
  i=$((i+1)); [ $i -gt 200 ] && { echo "tshark did not start" > "$dir/failed"; kill $pid; exit 1; }
  sleep 0.05
done
python3 -c '
import socket,sys
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)
for line in open(sys.argv[1]):
    line=line.strip()
    if line: s.sendto(bytes.fromhex(line),("127.0.0.1",int(sys.argv[2])))
' "$dir/msgs.hex" "$port"
wait $pid
tshark -r "$dir/cap.pcapng" -d "udp.port==$port,bt-dht" -T json --no-duplicate-keys > "$dir/dissected.json" 2>> "$dir/tshark.err"
