// js-libp2p test peer for the companion link: listens on 127.0.0.1, answers the sync protocol
// (and the benchmark's bulk protocol), and runs commands read as JSON lines on standard input.
// Every output line is one JSON object. Run: node --import ./polyfill.mjs peer.mjs [options]
//   --silent          the sync handler reads requests but never answers
//   --keepalive MS    yamux keep-alive ping interval
//   --mdns            mDNS discovery (@libp2p/mdns): each peer found is printed
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'
import { privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { createHash } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { multiaddr } from '@multiformats/multiaddr'
import { encode, decode } from 'cborg'
import { createInterface } from 'node:readline'

const SYNC = '/dovra-tavrix/sync/1.0'
const BULK = '/tavrix-bench/bulk/1.0.0'
const args = process.argv.slice(2)
const silent = args.includes('--silent')
const keepAliveAt = args.indexOf('--keepalive')
const keepAliveInterval = keepAliveAt >= 0 ? Number(args[keepAliveAt + 1]) : 30000
const withMdns = args.includes('--mdns')

const print = (value) => process.stdout.write(JSON.stringify(value) + '\n')

async function readAll (stream, limit = Infinity) {
  const chunks = []
  let total = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray()
    total += bytes.length
    if (total > limit) throw new Error('message over its limit')
    chunks.push(bytes)
  }
  return Buffer.concat(chunks)
}

async function sendAll (stream, bytes) {
  if (!stream.send(bytes)) await stream.onDrain()
}

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux({ keepAliveInterval })],
  services: { identify: identify() },
  peerDiscovery: withMdns ? [mdns()] : []
})

node.addEventListener('peer:discovery', (event) => {
  print({ event: 'discovered', id: event.detail.id.toString(), addrs: event.detail.multiaddrs.map(String) })
})

await node.handle(SYNC, async (stream, connection) => {
  try {
    const request = decode(await readAll(stream, 1048576))
    const envelope = request.envelope
    const digestOk = createHash('sha256').update(envelope.payload_json, 'utf8').digest('hex') === envelope.sha256_digest
    print({ event: 'request', from: connection.remotePeer.toString(), envelope, digestOk })
    if (silent) return
    await sendAll(stream, encode({ accepted: true, ack_message: `js:${request.envelope.id}` }))
    await stream.close()
  } catch (err) {
    print({ event: 'handler-error', message: err.message })
    stream.abort(err)
  }
}, { maxInboundStreams: 256 })

await node.handle(BULK, async (stream) => {
  try {
    let total = 0
    for await (const chunk of stream) total += chunk.byteLength
    const reply = Buffer.alloc(8)
    reply.writeBigUInt64BE(BigInt(total))
    await sendAll(stream, reply)
    await stream.close()
  } catch (err) {
    print({ event: 'handler-error', message: err.message })
    stream.abort(err)
  }
}, { maxInboundStreams: 256 })

async function request (target, envelope) {
  const stream = await node.dialProtocol(multiaddr(target), SYNC)
  await sendAll(stream, encode({ envelope }))
  const closing = stream.close()
  const response = decode(await readAll(stream, 10485760))
  await closing
  return response
}

async function benchRequests (target, count, parallel, envelope) {
  await node.dial(multiaddr(target))
  const start = process.hrtime.bigint()
  let next = 0
  const worker = async () => {
    while (next < count) {
      next++
      await request(target, envelope)
    }
  }
  await Promise.all(Array.from({ length: parallel }, worker))
  return Number(process.hrtime.bigint() - start) / 1e9
}

async function benchBulk (target, bytes) {
  await node.dial(multiaddr(target))
  const start = process.hrtime.bigint()
  const stream = await node.dialProtocol(multiaddr(target), BULK)
  const block = new Uint8Array(65536).fill(7)
  for (let sent = 0; sent < bytes; sent += block.length) {
    await sendAll(stream, block.subarray(0, Math.min(block.length, bytes - sent)))
  }
  const closing = stream.close()
  const reply = await readAll(stream)
  await closing
  const seconds = Number(process.hrtime.bigint() - start) / 1e9
  return { seconds, received: Number(reply.readBigUInt64BE(0)) }
}

async function run (command) {
  switch (command.op) {
    case 'request':
      return { event: 'response', id: command.id, response: await request(command.addr, command.envelope) }
    case 'rtt':
      return { event: 'rtt', values: node.getConnections().map((c) => c.muxer?.rtt ?? -1) }
    case 'connections':
      return { event: 'connections', peers: node.getConnections().map((c) => c.remotePeer.toString()) }
    case 'bench-requests':
      return { event: 'bench', id: command.id, seconds: await benchRequests(command.addr, command.count, command.parallel, command.envelope) }
    case 'bench-bulk':
      return { event: 'bench', id: command.id, ...(await benchBulk(command.addr, command.bytes)) }
    case 'identity': {
      const key = privateKeyFromProtobuf(readFileSync(command.path))
      return { event: 'identity', type: key.type, peerId: peerIdFromPrivateKey(key).toString() }
    }
    case 'stop':
      await node.stop()
      process.exit(0)
    default:
      throw new Error(`unknown op ${command.op}`)
  }
}

print({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() === '') return
  const command = JSON.parse(line)
  run(command).then(print, (err) => print({ event: 'error', id: command.id, message: err.message }))
}).on('close', () => { node.stop().then(() => process.exit(0)) })
