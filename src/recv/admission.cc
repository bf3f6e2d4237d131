// The accept loop, the task in which each connection proves the token, and
// the hand-over of the senders that did to the admitted queue.
#include "recv/admission.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <string>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "recv/pending_connections.h"

// GCC 12 reports Asio's coroutine frame allocator (aligned_alloc paired with
// its own matching free) as mismatched once it inlines both; a false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace karvelo::recv {
namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The errors that accept reports for one incoming connection (an error
// already pending on it, a rule that refused it) rather than for the
// listener; the next connection may be fine.
bool belongs_to_one_connection(const std::error_code& ec) {
  if (ec.category() != asio::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Hands a sender that proved the token to the served queue; when the queue
// is full, the session ends at once with a reset.
asio::awaitable<void> queue_admitted(AdmittedQueue& admitted, Admitted sender) {
  const std::string who = peer_text(sender.peer);
  Admission item = std::move(sender);
  // A refused item stays with its sender.
  const std::error_code no_error;
  if (admitted.try_send(no_error, std::move(item))) {
    log::get("recv")->debug("{} proved the token and waits to be served", who);
    co_return;
  }
  log::get("recv")->warn(
      "{} proved the token but was turned away: the queue of waiting "
      "senders is full",
      who);
  session::Session& session = std::get<Admitted>(item).session;
  (void)co_await session.stream.abort_session();
}

// Runs the opening of the session on `socket` until the peer has proved
// `secret` or `deadline` passes, whichever comes first. When the deadline
// wins, the opening is cancelled, which drops its engine and closes the
// socket. Reports only to the log.
asio::awaitable<void> prove_token(tcp::socket socket, tcp::endpoint peer,
                                  Secret<32> secret,
                                  std::shared_ptr<asio::steady_timer> deadline,
                                  std::shared_ptr<AdmittedQueue> admitted) {
  using asio::experimental::awaitable_operators::operator||;
  auto log = log::get("recv");
  asio::awaitable<Result<session::Session>> opening =
      session::open_session(std::move(socket), secret, /*is_initiator=*/false);
  asio::awaitable<std::tuple<std::error_code>> expiry =
      deadline->async_wait(kAsTuple);
  auto race = std::move(opening) || std::move(expiry);
  auto opened = co_await std::move(race);
  if (opened.index() == 1) {
    if (deadline->expiry() == PendingConnections::kDroppedAt) {
      log->debug("{} dropped: newer connections wait to prove the token",
                 peer_text(peer));
    } else {
      log->debug("{} did not prove the token in time: closed", peer_text(peer));
    }
    co_return;
  }
  // No longer pending, whatever comes next.
  deadline.reset();
  Result<session::Session>& session = std::get<0>(opened);
  if (!session) {
    log->debug("{} ended before it proved the token: {}", peer_text(peer),
               session.error().chain());
    co_return;
  }
  Admitted sender{peer, std::move(*session)};
  co_await queue_admitted(*admitted, std::move(sender));
}

}  // namespace

std::string peer_text(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

std::shared_ptr<AdmittedQueue> make_admitted_queue(
    const asio::any_io_executor& executor, std::size_t waiting) {
  return std::make_shared<AdmittedQueue>(executor, waiting);
}

asio::awaitable<void> admit_connections(tcp::acceptor acceptor,
                                        Secret<32> secret,
                                        std::shared_ptr<AdmittedQueue> admitted,
                                        AdmissionRules rules) {
  auto executor = co_await asio::this_coro::executor;
  auto log = log::get("recv");
  PendingConnections pending(executor, rules.max_pending);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec && belongs_to_one_connection(ec)) {
      log->debug("accepting a connection failed: {}", ec.message());
      continue;
    }
    if (ec) {
      const std::error_code no_error;
      Admission last =
          Error::wrap("could not accept a connection", Error::from(ec));
      (void)co_await admitted->async_send(no_error, std::move(last), kAsTuple);
      co_return;
    }
    std::error_code peer_ec;
    tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      log->debug("a connection ended as it was accepted: {}",
                 peer_ec.message());
      continue;
    }
    log->debug("{} connected; it has {} s to prove the token", peer_text(peer),
               std::chrono::ceil<std::chrono::seconds>(rules.deadline).count());
    std::shared_ptr<asio::steady_timer> deadline = pending.add(rules.deadline);
    asio::co_spawn(executor,
                   prove_token(std::move(socket), peer, secret,
                               std::move(deadline), admitted),
                   asio::detached);
  }
}

}  // namespace karvelo::recv
