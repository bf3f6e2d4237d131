// Admission of the receiver's connections: the accept loop and, beside it,
// one task for each connection that has not proved the token yet. Such a
// task owns its socket and runs the opening of the session (the handshake
// and the channel keyed by the token's secret, whose capability the peer
// must prove) against a deadline; the connections that prove the token go,
// in the order they did, into the admitted queue, which the receiving flow
// serves one at a time. A connection that fails, stays silent, holds another
// key or is dropped to make room for a newer one ends alone and is seen only
// in the "recv" log at debug level: the receiver prints nothing for it, goes
// on listening and keeps its token. The session's steps are the session
// layer's; serving an admitted session is the receiving flow's.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "base/error.h"
#include "base/secret.h"
#include "session/session.h"

namespace karvelo::recv {

// How long a connection has to prove the token after it was accepted.
inline constexpr std::chrono::seconds kProofDeadline{10};
// How many connections may be waiting to prove the token at a time; a newer
// one drops the oldest.
inline constexpr std::size_t kMaxPending = 64;
// How many senders that proved the token may wait while another transfer
// runs; each holds a running session (and what its sender wrote ahead), so
// a sender beyond them is turned away.
inline constexpr std::size_t kMaxWaiting = 8;

// A sender that proved the token, with its open session.
struct Admitted {
  asio::ip::tcp::endpoint peer;
  session::Session session;
};

// One item of the admitted queue: a sender that proved the token, or the
// error that ended the accept loop (its last item). Empty only where Asio
// fills in a value, for a queue that was closed or cancelled.
using Admission = std::variant<std::monostate, Admitted, Error>;
using AdmittedQueue =
    asio::experimental::channel<void(std::error_code, Admission)>;

struct AdmissionRules {
  std::chrono::steady_clock::duration deadline = kProofDeadline;
  std::size_t max_pending = kMaxPending;
};

// How the receiver names a peer in its lines and its log: "A:P".
std::string peer_text(const asio::ip::tcp::endpoint& peer);

// The admitted queue, with room for `waiting` senders.
std::shared_ptr<AdmittedQueue> make_admitted_queue(
    const asio::any_io_executor& executor, std::size_t waiting = kMaxWaiting);

// Accepts connections on `acceptor` and has each prove `secret` in a task of
// its own, under `rules`; each that does goes into `admitted`, or is turned
// away with a reset when the queue is full. Ends only when accepting fails
// (a failure that belongs to one incoming connection is skipped): that
// error, around "could not accept a connection", is its last item in
// `admitted`.
asio::awaitable<void> admit_connections(asio::ip::tcp::acceptor acceptor,
                                        Secret<32> secret,
                                        std::shared_ptr<AdmittedQueue> admitted,
                                        AdmissionRules rules = {});

}  // namespace karvelo::recv
