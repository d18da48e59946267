// Reads CBOR bytes (hex) on standard input and prints what cborg decodes, as JSON.
import { decode } from 'cborg'

let input = ''
process.stdin.setEncoding('utf8')
for await (const chunk of process.stdin) input += chunk
const value = decode(Buffer.from(input.trim(), 'hex'))
process.stdout.write(JSON.stringify(value))
