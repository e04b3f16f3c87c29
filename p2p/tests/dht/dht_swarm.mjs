// A swarm of npm bittorrent-dht nodes for the DHT interop tests:
//   node dht_swarm.mjs <commands fifo> <count> <first host>
// starts <count> nodes without public bootstrap routers, node k on 127.0.0.<first host + k>,
// each knowing the others, prints "ready <port 0> <port 1> ...", then obeys one command a line:
//   lookup <k> <hex hash>             -> "peer <k> <hash> <host>:<port>" per peer, "lookup-done <k> <hash>"
//   announce <k> <hex hash> [<port>]  -> "announce-done <k> <hash> <error or ok>"
//   add <k> <host> <port>             -> node k learns a contact
// and prints "announced <k> <hash> <host>:<port>" whenever a node stores an announce.
import DHT from 'bittorrent-dht'
import fs from 'node:fs'
import readline from 'node:readline'

const [fifo, countText, firstText] = process.argv.slice(2)
const count = Number(countText)
const first = Number(firstText)
const nodes = []
const say = (line) => process.stdout.write(line + '\n')

for (let k = 0; k < count; k++) {
  const dht = new DHT({ bootstrap: false })
  dht.on('announce', (peer, hash) => say(`announced ${k} ${hash.toString('hex')} ${peer.host}:${peer.port}`))
  dht.on('peer', (peer, hash) => say(`peer ${k} ${hash.toString('hex')} ${peer.host}:${peer.port}`))
  dht.on('error', (err) => say(`error ${k} ${err.message}`))
  nodes.push(dht)
}
await Promise.all(nodes.map((dht, k) => new Promise((resolve) => dht.listen(0, `127.0.0.${first + k}`, resolve))))
nodes.forEach((dht, k) => nodes.forEach((other, j) => {
  if (j !== k) dht.addNode({ host: `127.0.0.${first + j}`, port: other.address().port })
}))
say('ready ' + nodes.map((dht) => dht.address().port).join(' '))

const lines = readline.createInterface({ input: fs.createReadStream(fifo) })
lines.on('line', (line) => {
  const [verb, kText, a, b] = line.trim().split(/\s+/)
  const dht = nodes[Number(kText)]
  if (!dht) return
  if (verb === 'lookup') {
    dht.lookup(a, () => say(`lookup-done ${kText} ${a}`))
  } else if (verb === 'announce') {
    const done = (err) => say(`announce-done ${kText} ${a} ${err ? err.message : 'ok'}`)
    if (b === undefined) dht.announce(a, done)
    else dht.announce(a, Number(b), done)
  } else if (verb === 'add') {
    dht.addNode({ host: a, port: Number(b) })
  }
})
lines.on('close', () => { nodes.forEach((dht) => dht.destroy()); process.exit(0) })
