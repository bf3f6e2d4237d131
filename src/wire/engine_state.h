// Where one connection of the protocol engine stands, from its creation to
// its end, as one state, and the moves between states the engine allows,
// written down once. The engine moves only through these; what each state
// serves (which frames, which queues, which timers) is the engine's.
#pragma once

namespace karvelo::wire {

enum class EngineState {
  kNotInitialized,  // created; the first poll starts the handshake
  kHandshaking,     // handshake messages in clear; the queues wait
  kEstablished,     // encrypted; commands and outbound messages are served
  kFinishing,       // an end request was taken: what is queued goes out
  kHalfClosed,      // delivered, write direction shut, waiting for the close
  kAwaitingAck,     // delivered, waiting for the peer to acknowledge it all
  kDraining,        // delivered, discarding what arrives until the close
  kBroken,          // a final error waits to be yielded; the end follows
  kEnded,           // the sequence has ended; the socket is closed
};

inline constexpr int kEngineStateCount = 9;

// The state's name for log lines.
const char* engine_state_name(EngineState state);

// Whether the engine may move from `from` to `to`. Every state but the
// end can break (a final error) or end at once (the engine dropped, or an
// abort); the rest is the way to an orderly end.
bool engine_transition_allowed(EngineState from, EngineState to);

}  // namespace karvelo::wire
