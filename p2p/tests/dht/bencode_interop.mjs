// Reads bencoded messages as hex lines on standard input; for each prints the hex of what the npm
// bencode package gets when it decodes the message and encodes it again. Then prints one message
// the package built itself from a dictionary whose keys were inserted out of order.
import bencode from 'bencode';
import { readFileSync } from 'node:fs';

const lines = readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
for (const hex of lines) {
  const value = bencode.decode(Buffer.from(hex, 'hex'));
  console.log(Buffer.from(bencode.encode(value)).toString('hex'));
}
const own = {
  y: 'r',
  t: Buffer.from('zz'),
  r: { values: [Buffer.from([192, 0, 2, 9, 0x1a, 0xe1])], token: Buffer.from('tok'), id: Buffer.alloc(20, 0x61) },
  ip: Buffer.from([198, 51, 100, 7, 0, 80]),
};
console.log(Buffer.from(bencode.encode(own)).toString('hex'));
