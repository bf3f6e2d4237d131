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
//   node peer.js send-file PORT KEY_HEX EXTENSION FILE PAYLOAD_SIZE [PACE_MS]
//     A whole sender that knows nothing but the protocol: connects to
//     127.0.0.1:PORT as the initiator, opens the channel on KEY_HEX,
//     announces EXTENSION, and once the channel is open both ways sends the
//     bytes of FILE as extension payloads of PAYLOAD_SIZE bytes each (the
//     last one shorter), then ends its stream at once. With PACE_MS (> 0) it
//     waits that long before queueing each next payload, as a sender on a
//     slow link that is still writing while the remote reads. Not driven by
//     stdin.
//   node peer.js receive PORT KEY_HEX EXTENSION OUT_FILE
//     A receiver that never ends the connection itself: listens on
//     127.0.0.1:PORT (0 = any free port) as the responder, opens the channel
//     on KEY_HEX, announces EXTENSION and collects the payloads the remote
//     sends under that name. It neither closes nor half-closes; only the
//     protocol's own receive timeout, stdin's `quit` or its end stop it.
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
// Lines written only by send-file:
//   sent-all LEN COUNT        every payload (LEN bytes in COUNT payloads) is
//                             queued and the stream is ended
//   flushed                   every byte written, the end of the stream
//                             included, has left for the socket
//   remote-end                the remote ended its direction of the stream
//   complete LEN              nothing failed before everything was flushed;
//                             the process exits with status 0 once the
//                             connection is closed (20 s later at most)
//   failed MESSAGE            something failed first ("Connection closed"
//                             when the remote ended before the flush); the
//                             process exits with status 1 once the
//                             connection is closed (20 s later at most)
//
// Lines written only by receive (besides listening, connected, handshake,
// ready, options, error and closed):
//   ignored ID LEN            an extension payload under another name
//   remote-end                the remote ended its direction of the stream
//   received LEN SHA256       on `report`, at the remote's end and on an
//                             error: the payloads under EXTENSION so far,
//                             their total length and digest, after OUT_FILE
//                             holds exactly these bytes
//
// Commands read from stdin:
//   send N SEED   send one extension payload of N bytes, byte i being
//                 (SEED + 7*i + (i >> 8) + (i >> 16)) mod 256
//   sendhex HEX   send one extension payload with exactly these bytes
//   echo on|off   send every received payload straight back
//   close         close the channel (sends Close)
//   end           end the connection gracefully
//   quit, or the end of stdin: destroy the connection and exit
//   report        (receive only) write the `received` line
'use strict'

const net = require('net')
const fs = require('fs')
const crypto = require('crypto')
const readline = require('readline')
const Protocol = require('hypercore-protocol')
// The stream library hypercore-protocol is built on, for its drained().
const { Writable } = require('streamx')

const LOOPBACK = '127.0.0.1'
const EXTENSION_ID = 0 // index of our one name in our Options list

// How long send-file waits for the remote's close after it is finished.
const CLOSE_GRACE_MS = 20000

function usage () {
  process.stderr.write('usage: node peer.js connect|listen PORT ' +
    'initiator|responder KEY_HEX EXTENSION\n' +
    '       node peer.js send-file PORT KEY_HEX EXTENSION FILE PAYLOAD_SIZE ' +
    '[PACE_MS [wait|destroy]]\n' +
    '       node peer.js receive PORT KEY_HEX EXTENSION OUT_FILE\n')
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

function parsePort (port) {
  const portNumber = Number(port)
  if (!Number.isInteger(portNumber) || portNumber < 0 || portNumber > 65535) usage()
  return portNumber
}

function parseKey (keyHex) {
  if (!/^[0-9a-fA-F]{64}$/.test(keyHex)) usage()
  return Buffer.from(keyHex, 'hex')
}

function parseArgs (argv) {
  const mode = argv[0]
  if (mode === 'send-file') {
    if (argv.length < 6 || argv.length > 8) usage()
    const [, port, keyHex, extension, file, payloadSize, paceMs = '0',
      ending = 'wait'] = argv
    if (ending !== 'wait' && ending !== 'destroy') usage()
    const size = Number(payloadSize)
    if (!Number.isInteger(size) || size < 1) usage()
    const pace = Number(paceMs)
    if (!Number.isInteger(pace) || pace < 0) usage()
    return {
      mode,
      port: parsePort(port),
      initiator: true,
      key: parseKey(keyHex),
      extension,
      file,
      payloadSize: size,
      paceMs: pace,
      destroyAtOnce: ending === 'destroy'
    }
  }
  if (mode === 'receive') {
    if (argv.length !== 5) usage()
    const [, port, keyHex, extension, outFile] = argv
    return {
      mode,
      port: parsePort(port),
      initiator: false,
      key: parseKey(keyHex),
      extension,
      outFile
    }
  }
  if (argv.length !== 5) usage()
  const [, port, role, keyHex, extension] = argv
  if (mode !== 'connect' && mode !== 'listen') usage()
  if (role !== 'initiator' && role !== 'responder') usage()
  return {
    mode,
    port: parsePort(port),
    initiator: role === 'initiator',
    key: parseKey(keyHex),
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

// A sender built from the protocol alone: once the channel is open both
// ways it queues the whole file as payloads of one size and ends its stream
// straight after, as a sender that trusts TCP does. It succeeds when nothing
// failed before every byte it wrote (the end of the stream included) had
// left for the socket; the remote ending its direction before that counts
// as "Connection closed". It exits once the connection is closed, or
// CLOSE_GRACE_MS after its verdict at the latest.
function sendFile (socket, args, data) {
  socket.setNoDelay(true)
  say('connected')
  let verdict = null // 'complete' or 'failed', decided once
  let flushed = false
  let started = false

  function decide (failure) {
    if (verdict !== null) return
    verdict = failure === null ? 'complete' : 'failed'
    say(failure === null ? `complete ${data.length}` : `failed ${failure}`)
    setTimeout(exit, CLOSE_GRACE_MS)
  }
  function exit () {
    process.exit(verdict === 'complete' ? 0 : 1)
  }
  function fail (message) {
    say('error ' + message)
    if (!flushed) decide(message)
  }

  const stream = new Protocol(true, {
    onhandshake () {
      say('handshake ' + stream.remotePublicKey.toString('hex'))
    }
  })
  const channel = stream.open(args.key, {
    onoptions (message) {
      say('options ' + (message.extensions || []).join(','))
    },
    onclose () {
      say('channel-closed')
    }
  })
  channel.options({ extensions: [args.extension] })

  // Queues the payloads, at once or PACE_MS apart, and then the end of the
  // stream. A paced sender gives up at the first failure, as a simple sender
  // does when its connection is closed under it.
  function sendFrom (at, count) {
    for (;;) {
      if (verdict === 'failed') {
        socket.destroy()
        return
      }
      if (at >= data.length) break
      channel.extension(EXTENSION_ID, data.subarray(at, at + args.payloadSize))
      at += args.payloadSize
      count++
      if (args.paceMs > 0 && at < data.length) {
        setTimeout(() => sendFrom(at, count), args.paceMs)
        return
      }
    }
    stream.finalize()
    say(`sent-all ${data.length} ${count}`)
  }

  stream.on('duplex-channel', (ch) => {
    if (ch !== channel || started) return
    started = true
    say('ready')
    sendFrom(0, 0)
  })
  stream.on('error', (err) => fail(err.message))
  socket.on('error', (err) => fail(err.message))
  socket.on('end', () => {
    say('remote-end')
    if (!flushed) decide('Connection closed')
  })
  socket.on('finish', () => {
    flushed = true
    say('flushed')
    if (args.destroyAtOnce) {
      // As a sender that ends its process after its last write: the
      // kernel is left to deliver what it holds.
      verdict = 'complete'
      say('destroyed')
      socket.destroy()
      return
    }
    decide(null)
  })
  socket.on('close', () => {
    say('closed')
    decide('Connection closed')
    exit()
  })
  socket.pipe(stream).pipe(socket)
}

// A receiver that keeps the connection until something else ends it: it
// collects the payloads sent under its extension's name and never ends or
// closes its side, not even after the remote's end of stream. Returns the
// stdin command table.
function receive (socket, args) {
  socket.setNoDelay(true)
  say('connected')
  const chunks = []
  let remoteNames = null // the remote's Options list, once it arrived
  let ready = false

  // OUT_FILE is replaced whole, never rewritten in place: the test may be
  // reading it when a later report comes.
  function report () {
    const all = Buffer.concat(chunks)
    const partial = args.outFile + '.partial'
    fs.writeFileSync(partial, all)
    fs.renameSync(partial, args.outFile)
    say(`received ${all.length} ${sha256(all)}`)
  }

  const stream = new Protocol(false, {
    onhandshake () {
      say('handshake ' + stream.remotePublicKey.toString('hex'))
    }
  })
  const channel = stream.open(args.key, {
    onoptions (message) {
      remoteNames = message.extensions || []
      say('options ' + remoteNames.join(','))
    },
    onextension (id, buf) {
      // The id is the index in the remote's own Options list.
      if (remoteNames !== null && remoteNames[id] === args.extension) {
        chunks.push(Buffer.from(buf))
      } else {
        say(`ignored ${id} ${buf.length}`)
      }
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
  stream.on('error', (err) => {
    say('error ' + err.message)
    report()
  })
  socket.on('error', (err) => {
    say('error ' + err.message)
    report()
  })
  socket.on('end', () => {
    // Bytes already read may still wait in the stream's write queue.
    Writable.drained(stream).then(() => {
      say('remote-end')
      report()
    })
  })
  socket.on('close', () => {
    say('closed')
    process.exit(0)
  })
  // No end passed on: the remote's end of stream must not end ours.
  socket.pipe(stream, { end: false }).pipe(socket)

  return { report }
}

// Starts the connection; calls `onsocket` with the connected socket.
function connect (args, onsocket) {
  const fail = (err) => {
    say('error ' + err.message)
    process.exit(1)
  }
  // The whole sender and receiver see each direction's end on its own.
  const allowHalfOpen = args.mode === 'send-file' || args.mode === 'receive'
  if (args.mode === 'connect' || args.mode === 'send-file') {
    const socket = net.connect({ port: args.port, host: LOOPBACK, allowHalfOpen })
    socket.once('error', fail)
    socket.once('connect', () => {
      socket.off('error', fail)
      onsocket(socket)
    })
    return
  }
  const server = net.createServer({ allowHalfOpen }, (socket) => {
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
  if (args.mode === 'send-file') {
    let data
    try {
      data = fs.readFileSync(args.file)
    } catch (err) {
      say('error ' + err.message)
      process.exit(1)
    }
    connect(args, (s) => sendFile(s, args, data))
    return // not driven by stdin
  }

  let commands = null // set once connected
  let socket = null
  connect(args, (s) => {
    socket = s
    commands = args.mode === 'receive' ? receive(s, args) : serve(s, args)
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
