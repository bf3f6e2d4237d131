#!/usr/bin/env node
// An independent peer for karvelo's interoperability test. It speaks the
// Hypercore wire protocol through the npm package `hypercore-protocol` (8.x),
// not through karvelo's own code, over one TCP connection on the loopback
// address, and is driven by the test through a line protocol on stdin/stdout.
//
// Usage:
//   node peer.js connect|listen PORT initiator|responder KEY_HEX EXTENSION
//     connect: connect to 127.0.0.1:PORT.
//     listen:  listen on 127.0.0.1:PORT (0 = any free port) and accept one
//              connection.
//     KEY_HEX: the 32-byte channel key in hex. The channel is opened on it as
//              soon as the connection exists, and EXTENSION is announced on it
//              with Options (local extension id 0).
//
// Lines written to stdout (one event each):
//   listening PORT            the listen socket is bound (listen mode)
//   connected                 the TCP connection exists
//   handshake REMOTE_KEY_HEX  the Noise handshake completed
//   remote-open DK_HEX        the remote opened a channel (any key)
//   discovery-key DK_HEX      the remote opened a key we did not open
//   ready                     the channel is open on both sides and the
//                             remote's capability was verified
//   options NAME,NAME,...     the remote's Options extension list
//   extension ID LEN SHA256   an extension payload arrived: the remote's id,
//                             its length and the SHA-256 hex digest
//   sent LEN SHA256           a payload was queued for sending
//   channel-closed            the channel was closed
//   error MESSAGE             the stream failed
//   closed                    the connection ended; the process then exits
//
// Commands read from stdin:
//   send N SEED   send one extension payload of N bytes, byte i being
//                 (SEED + 7*i + (i >> 8) + (i >> 16)) mod 256
//   sendhex HEX   send one extension payload with exactly these bytes
//   echo on|off   send every received payload straight back
//   close         close the channel (sends Close)
//   end           end the connection gracefully
//   quit, or the end of stdin: destroy the connection and exit
'use strict'

const net = require('net')
const crypto = require('crypto')
const readline = require('readline')
const Protocol = require('hypercore-protocol')

const LOOPBACK = '127.0.0.1'
const EXTENSION_ID = 0 // index of our one name in our Options list

function usage () {
  process.stderr.write('usage: node peer.js connect|listen PORT ' +
    'initiator|responder KEY_HEX EXTENSION\n')
  process.exit(2)
}

function say (line) {
  process.stdout.write(line + '\n')
}

function sha256 (buf) {
  return crypto.createHash('sha256').update(buf).digest('hex')
}

// The deterministic test payload that the C++ side rebuilds for comparison.
function pattern (length, seed) {
  const buf = Buffer.alloc(length)
  for (let i = 0; i < length; i++) {
    buf[i] = (seed + 7 * i + (i >>> 8) + (i >>> 16)) & 0xff
  }
  return buf
}

function parseArgs (argv) {
  if (argv.length !== 5) usage()
  const [mode, port, role, keyHex, extension] = argv
  if (mode !== 'connect' && mode !== 'listen') usage()
  if (role !== 'initiator' && role !== 'responder') usage()
  if (!/^[0-9a-fA-F]{64}$/.test(keyHex)) usage()
  const portNumber = Number(port)
  if (!Number.isInteger(portNumber) || portNumber < 0 || portNumber > 65535) usage()
  return {
    mode,
    port: portNumber,
    initiator: role === 'initiator',
    key: Buffer.from(keyHex, 'hex'),
    extension
  }
}

// Runs the protocol over `socket`; returns the stdin command table.
function serve (socket, args) {
  socket.setNoDelay(true)
  say('connected')
  let echo = false
  let ready = false

  const stream = new Protocol(args.initiator, {
    onhandshake () {
      say('handshake ' + stream.remotePublicKey.toString('hex'))
    },
    ondiscoverykey (dk) {
      say('discovery-key ' + dk.toString('hex'))
    }
  })

  const channel = stream.open(args.key, {
    onopen () {
      say('remote-open ' + channel.discoveryKey.toString('hex'))
    },
    onoptions (message) {
      say('options ' + (message.extensions || []).join(','))
    },
    onextension (id, buf) {
      say(`extension ${id} ${buf.length} ${sha256(buf)}`)
      if (echo) send(buf)
    },
    onclose () {
      say('channel-closed')
    }
  })
  channel.options({ extensions: [args.extension] })

  stream.on('duplex-channel', (ch) => {
    if (ch === channel && !ready) {
      ready = true
      say('ready')
    }
  })
  stream.on('error', (err) => say('error ' + err.message))
  socket.on('error', (err) => say('error ' + err.message))
  socket.on('close', () => {
    say('closed')
    process.exit(0)
  })
  socket.pipe(stream).pipe(socket)

  function send (buf) {
    channel.extension(EXTENSION_ID, buf)
    say(`sent ${buf.length} ${sha256(buf)}`)
  }

  return {
    send: ([n, seed]) => send(pattern(Number(n), Number(seed || 0))),
    sendhex: ([hex]) => send(Buffer.from(hex || '', 'hex')),
    echo: ([flag]) => { echo = flag === 'on' },
    close: () => channel.close(),
    end: () => stream.finalize()
  }
}

// Starts the connection; calls `onsocket` with the connected socket.
function connect (args, onsocket) {
  const fail = (err) => {
    say('error ' + err.message)
    process.exit(1)
  }
  if (args.mode === 'connect') {
    const socket = net.connect(args.port, LOOPBACK)
    socket.once('error', fail)
    socket.once('connect', () => {
      socket.off('error', fail)
      onsocket(socket)
    })
    return
  }
  const server = net.createServer((socket) => {
    server.close() // one connection only
    onsocket(socket)
  })
  server.on('error', fail)
  server.listen(args.port, LOOPBACK, () => {
    say('listening ' + server.address().port)
  })
}

function main () {
  const args = parseArgs(process.argv.slice(2))
  let commands = null // set once connected
  let socket = null
  connect(args, (s) => {
    socket = s
    commands = serve(s, args)
  })

  const lines = readline.createInterface({ input: process.stdin })
  lines.on('line', (line) => {
    const [name, ...rest] = line.trim().split(/\s+/)
    if (!name) return
    if (name === 'quit') process.exit(0)
    if (commands === null) return say('error not connected')
    const command = commands[name]
    if (command) command(rest)
    else say('error unknown command ' + name)
  })
  lines.on('close', () => {
    if (socket !== null) socket.destroy()
    process.exit(0)
  })
}

main()
