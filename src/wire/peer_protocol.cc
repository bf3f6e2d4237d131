// The protocol engine. `next()` first does all work that needs no waiting
// (`Core::poll_ready`: frames already buffered, commands and outbound
// messages already queued, encoding, the writes the socket takes at once);
// if no item results it runs six drivers side by side (`Core::drive`):
// socket reading, socket writing, the keepalive timer, the receive timer,
// the command queue and the outbound queue. A driver returns when it has
// produced an item, or when what it waits for no longer holds (the
// connection moved to another state); the first return cancels the other
// five, and `next()` then yields the item or runs `poll_ready` and all six
// drivers afresh. The drivers use only `*_some` socket operations and update
// the engine's state right after each completion, so cancelling them loses
// nothing; all state lives in `Core`, not in the drivers. The channel table
// is called for each decoded message, each command and each outbound
// message. Where the connection stands is one `EngineState`
// (wire/engine_state.h), moved only by `Core::enter`, which refuses any move
// outside the table there: the handshake, then the open connection, then
// the way to its end that a control request from the outbound queue asks
// for (at once, or after delivering everything and then waiting for the
// peer to close or for its acknowledgement), or a break.
#include "wire/peer_protocol.h"

#include <linux/sockios.h>
#include <sodium.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <deque>
#include <string>

#include "base/cores.h"
#include "base/log.h"
#include "wire/channel_table.h"
#include "wire/crypt_pool.h"
#include "wire/engine_state.h"
#include "wire/frame.h"
#include "wire/limits.h"
#include "wire/noise.h"
#include "wire/noise_payload.h"

namespace karvelo::wire {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
// How many turns the writer gives producers before a socket write, and
// the pending bytes from which it writes at once: small messages are
// gathered into one system call, a large frame never waits.
constexpr int kGatherRounds = 32;
constexpr std::size_t kGatherBelow = 128 * 1024;
// Workers of the crypt pool that encrypts long writes and decrypts long
// reads, the loop's thread among them. One core of the process is left to
// everything else (its other threads, and the other end on the same
// machine), so a process on two cores or fewer keeps the cipher inline:
// there a helper only took turns with the threads it was meant to relieve,
// and the big set ran at two thirds of its speed. At most two: with four per
// end on six cores the helpers, watching for work beside the loops and the
// file threads, left the big set slower than before the pool; with two it
// was a little faster.
constexpr std::size_t kCryptWorkers = 2;
std::size_t crypt_workers() {
  return std::max<std::size_t>(1, workers_for(kCryptWorkers + 1) - 1);
}

// How often the acknowledgement of everything sent is looked for.
constexpr auto kAckPoll = std::chrono::milliseconds(2);

const char* flag(bool b) { return b ? "true" : "false"; }

// True once the driver owning `cs` has been asked to stop. (Drivers read
// their cancellation state once and keep it: the handle stays current.)
bool stopped(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// A wake-up for a driver that waits for the engine's state to change. The
// state itself is the truth; a driver re-checks it after every wake-up.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, Clock::time_point::max()) {}
  void notify() {
    set_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    if (!set_) co_await timer_.async_wait(kUseTuple);
    set_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// What a failed socket operation tells: a reset (or a write after one) is
// named as such, anything else is the system's error.
Error socket_error(const std::error_code& ec) {
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return Error(ErrorKind::kConnectionReset, "the connection was reset");
  }
  return Error::from(ec);
}

Error handshake_error(const Error& cause) {
  return Error(ErrorKind::kPermissionDenied,
               "handshake error: " + cause.message());
}

}  // namespace

std::string short_key(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  if (hex.size() <= 8) return hex;
  return hex.substr(0, 6) + ".." + hex.substr(hex.size() - 2);
}

asio::awaitable<Result<void>> CommandSender::send(ProtocolCommand command) {
  // Named arguments (the co_await rule in CONTRIBUTING.md).
  std::error_code no_error;
  auto [ec] =
      co_await queue_->async_send(no_error, std::move(command), kUseTuple);
  if (ec) {
    co_return Error(ErrorKind::kBrokenPipe, "sending into a closed channel");
  }
  co_return ok();
}

class PeerProtocol::Core {
 public:
  Core(asio::ip::tcp::socket s, ProtocolOptions o, ProtocolTiming t)
      : socket(std::move(s)),
        options(o),
        timing(t),
        commands(std::make_shared<CommandQueue>(socket.get_executor(),
                                                kCommandCapacity)),
        outbound(std::make_shared<OutboundQueue>(socket.get_executor(),
                                                 kOutboundCapacity)),
        budget(std::make_shared<InboundBudget>(socket.get_executor())),
        connection_end(std::make_shared<ConnectionEnd>()),
        table(std::in_place,
              ExtensionLinks{socket.get_executor(), outbound, budget,
                             connection_end},
              o.is_initiator),
        next_keepalive(Clock::now() + t.keepalive),
        receive_deadline(Clock::now() + t.receive_timeout),
        keepalive_timer(socket.get_executor()),
        receive_timer(socket.get_executor()),
        writer_wake(socket.get_executor()),
        unparked(socket.get_executor()),
        never(socket.get_executor()),
        log(log::get("wire")) {
    reader.set_crypt_pool(&crypt);
    writer.set_crypt_pool(&crypt);
    std::error_code ignored;
    socket.non_blocking(true, ignored);
    // Frames are gathered into each write already; waiting for the peer's
    // acknowledgement before sending a small tail only adds delay.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  // --- what the engine's owner uses ---------------------------------------

  // Starts the handshake on the first call; returns an item an earlier
  // call left, if any.
  std::optional<ProtocolItem> start();
  // Does all the work that needs no waiting (buffered frames, a due
  // keepalive, queued commands and messages, the writes the socket takes at
  // once) and then returns the first item waiting, if any, so that an item
  // is yielded only once the bytes produced with it are on their way.
  std::optional<ProtocolItem> poll_ready();
  // Runs the drivers until one of them produced an item or changed what
  // the others wait for; `poll_ready` is then due again.
  asio::awaitable<void> drive();
  bool ended() const { return state == EngineState::kEnded; }
  // Ends the sequence at once (the owner drops the engine).
  void end();

  asio::any_io_executor executor() { return socket.get_executor(); }
  CommandSender command_sender() const { return CommandSender(commands); }
  const std::shared_ptr<OutboundQueue>& outbound_queue() const {
    return outbound;
  }
  const InboundBudget& inbound_budget() const { return *budget; }
  const HandshakeOutcome* handshake_outcome() const {
    return outcome ? &*outcome : nullptr;
  }

 private:
  // --- items ---------------------------------------------------------------

  // A driver stops once there is an item to yield or the engine has ended.
  bool has_item() const {
    return ended() || !errors.empty() || !events.empty();
  }

  std::optional<ProtocolItem> take_item() {
    if (ended()) return std::nullopt;
    if (!errors.empty()) {
      ProtocolItem item = std::move(errors.front());
      errors.pop_front();
      if (item.final) end();
      return item;
    }
    if (!events.empty()) {
      ProtocolItem item{std::move(events.front())};
      events.pop_front();
      return item;
    }
    return std::nullopt;
  }

  void push_error(Error e) { errors.push_back({std::move(e), false}); }
  // The connection cannot recover: report once, then end.
  void push_final(Error e) {
    if (!live()) return;
    enter(EngineState::kBroken);
    connection_end->error = e;
    errors.push_back({std::move(e), true});
  }

  // --- handshake -------------------------------------------------------------

  void initialize();
  void on_raw_frame(std::span<const std::uint8_t> body);
  bool place_handshake_message(NoiseHandshake& hs, bool with_features);
  void complete(NoiseHandshake& hs, NoisePayload& remote_payload);

  // --- work that needs no waiting ------------------------------------------

  void process_frames();
  void drain_commands();
  void serve_queues();
  void encode();
  void flush_now();
  void after_received(std::size_t n);
  void check_keepalive();

  // --- hooks of the channel layer ------------------------------------------

  void dispatch(ChannelMessage message);
  void run_command(ProtocolCommand command);
  void send_outbound(OutboundItem item);
  bool serving_queues() const { return state == EngineState::kEstablished; }

  // --- the end of the connection ---------------------------------------------

  // Neither broken nor ended: frames and writes still mean something.
  bool live() const { return state != EngineState::kBroken && !ended(); }
  // The phases after delivery, in which what arrives is only discarded.
  bool delivered() const {
    return state == EngineState::kHalfClosed ||
           state == EngineState::kAwaitingAck ||
           state == EngineState::kDraining;
  }
  void enter(EngineState next);
  void on_control(ControlRequest request);
  void advance_ending();
  void on_peer_closed();
  void settle_peer_close();
  void check_acknowledged();
  void finish_ending(bool carried_out);
  int unacknowledged_bytes();
  bool delivery_acknowledged();

  // --- drivers ---------------------------------------------------------------

  asio::awaitable<void> read_driver();
  asio::awaitable<void> discard_until_closed();
  asio::awaitable<void> write_driver();
  asio::awaitable<void> gather();
  asio::awaitable<void> keepalive_driver();
  asio::awaitable<void> timeout_driver();
  asio::awaitable<void> command_driver();
  asio::awaitable<void> outbound_driver();

  asio::ip::tcp::socket socket;
  ProtocolOptions options;
  ProtocolTiming timing;
  // Splits the cipher of long reads and writes over a few cores; its
  // threads start only at the first such run and end with the engine.
  CryptPool crypt{crypt_workers()};
  FrameReader reader;
  FrameWriter writer;
  EngineState state = EngineState::kNotInitialized;
  std::optional<NoiseHandshake> handshake;
  bool received_first = false;  // the responder has answered message 1
  std::array<std::uint8_t, kNonceSize> local_nonce{};
  std::optional<HandshakeOutcome> outcome;
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<InboundBudget> budget;
  // Why the connection ended, for the handles; set with its final error.
  std::shared_ptr<ConnectionEnd> connection_end;
  // Reset when the engine ends, which ends every channel's inbound sequence.
  std::optional<ChannelTable> table;
  // The end request being carried out, from `kFinishing` on.
  std::optional<ControlRequest> ending;
  // The last count of sent bytes not yet acknowledged, in `kAwaitingAck`.
  int unacknowledged = 0;
  // Bytes written to the socket in all, and when everything the request
  // delivers had been written: keepalives after that point do not count.
  std::uint64_t written = 0;
  std::uint64_t delivered_at = 0;
  std::vector<std::uint8_t> discard;
  Clock::time_point next_keepalive;
  // When silence ends the connection; in the delivered phases, when
  // waiting for the peer ends.
  Clock::time_point receive_deadline;
  bool peer_eof = false;  // the peer's end of stream has been read
  asio::steady_timer keepalive_timer;
  asio::steady_timer receive_timer;
  Signal writer_wake;
  Signal unparked;
  Signal never;
  std::deque<ProtocolItem> errors;
  std::deque<ProtocolEvent> events;
  std::shared_ptr<spdlog::logger> log;
};

void PeerProtocol::Core::initialize() {
  log->debug(
      "protocol init, state {}, options ProtocolOptions {{ is_initiator: {}, "
      "noise: {}, encrypted: {} }}",
      engine_state_name(state), flag(options.is_initiator), flag(options.noise),
      flag(options.encrypted));
  enter(EngineState::kHandshaking);
  reader.set_expected_kind(FrameKind::kRaw);
  randombytes_buf(local_nonce.data(), local_nonce.size());
  Result<NoiseHandshake> hs = NoiseHandshake::create(options.is_initiator);
  if (!hs.ok()) return push_final(handshake_error(hs.error()));
  if (options.is_initiator && !place_handshake_message(*hs, false)) return;
  handshake.emplace(std::move(*hs));
}

// Writes the next handshake message with our payload straight into the
// writer's buffer; message 1, in clear, carries the nonce alone, so that
// what this end requires is named only where the handshake protects it. Before
// the handshake ends only keepalives can be queued; they are placed first, in
// clear, because behind the message the peer reads everything as encrypted.
bool PeerProtocol::Core::place_handshake_message(NoiseHandshake& hs,
                                                 bool with_features) {
  encode();
  std::vector<std::uint8_t> payload = encode_noise_payload(
      local_nonce,
      with_features ? options.features : std::vector<std::string>());
  Result<std::vector<std::uint8_t>> message = hs.write_message(payload);
  if (!message.ok()) {
    push_final(handshake_error(message.error()));
    return false;
  }
  if (message->size() > kHandshakeBufferSize || !writer.place_raw(*message)) {
    push_final(handshake_error(Error::other("input error")));
    return false;
  }
  writer_wake.notify();
  return true;
}

void PeerProtocol::Core::on_raw_frame(std::span<const std::uint8_t> body) {
  if (!handshake) {
    // A handshake step failed before; nothing can be done with more frames.
    return push_final(handshake_error(Error::other("handshake state lost")));
  }
  NoiseHandshake hs = std::move(*handshake);
  handshake.reset();
  Result<std::vector<std::uint8_t>> payload = hs.read_message(body);
  if (!payload.ok()) return push_final(handshake_error(payload.error()));
  if (payload->size() > kHandshakeBufferSize) {
    return push_final(handshake_error(Error::other("input error")));
  }
  if (!options.is_initiator && !received_first) {
    // Message 1: its payload is not interpreted; answer with message 2.
    received_first = true;
    if (place_handshake_message(hs, true)) handshake.emplace(std::move(hs));
    return;
  }
  Result<NoisePayload> decoded = decode_noise_payload(*payload);
  if (!decoded.ok()) return push_final(std::move(decoded).error());
  if (decoded->nonce.size() < kNonceSize) {
    return push_final(handshake_error(
        Error::other("remote nonce must be at least 24 bytes long")));
  }
  if (options.is_initiator && !place_handshake_message(hs, true)) return;
  complete(hs, *decoded);
}

void PeerProtocol::Core::complete(NoiseHandshake& hs,
                                  NoisePayload& remote_payload) {
  std::span<const std::uint8_t> nonce = remote_payload.nonce;
  SplitKeys keys = hs.split();
  const Secret<32>& tx = options.is_initiator ? keys.k1 : keys.k2;
  const Secret<32>& rx = options.is_initiator ? keys.k2 : keys.k1;
  auto remote_nonce = nonce.first<kNonceSize>();
  reader.install_cipher(TransportCipher(rx.span(), remote_nonce));
  writer.install_cipher(TransportCipher(tx.span(), local_nonce));
  reader.set_expected_kind(FrameKind::kMessage);
  std::span<const std::uint8_t> remote = hs.remote_static();
  if (remote.size() != 32) {
    return push_final(
        Error(ErrorKind::kInvalidInput, "Key must be 32 bytes long"));
  }
  log->debug("handshake complete, remote_key {}", short_key(remote));
  HandshakeOutcome& o = outcome.emplace();
  o.is_initiator = options.is_initiator;
  std::copy(remote.begin(), remote.end(), o.remote_static_key.begin());
  o.local_nonce = local_nonce;
  std::copy(remote_nonce.begin(), remote_nonce.end(), o.remote_nonce.begin());
  o.tx_key = tx;
  o.rx_key = rx;
  o.remote_features = std::move(remote_payload.features);
  enter(EngineState::kEstablished);
  events.push_back(HandshakeDone{o.remote_static_key});
}

// Hands every complete frame in the reader's buffer on; stops after an
// error so that it is reported before anything that follows it.
// Frames wait in the reader while the inbound budget is exceeded, so that at
// most one message's payload lies above the bound.
void PeerProtocol::Core::process_frames() {
  while (live() && !delivered() && !budget->exceeded()) {
    FrameReader::Next next = reader.next();
    if (std::holds_alternative<FrameReader::NeedBytes>(next)) return;
    if (auto* raw = std::get_if<FrameReader::RawFrame>(&next)) {
      on_raw_frame(raw->body);
      // Commands that waited for the handshake act before the frames that
      // came behind its last message: a peer that sends `Open` and then
      // `Options` at once must find the channel accepted when the `Options`
      // is dispatched, or its extension names are lost.
      if (state == EngineState::kEstablished) drain_commands();
    } else if (auto* message = std::get_if<ChannelMessage>(&next)) {
      dispatch(std::move(*message));
    } else {
      Error& e = std::get<Error>(next);
      if (reader.broken()) return push_final(std::move(e));
      return push_error(std::move(e));
    }
    if (!errors.empty()) return;
  }
}

void PeerProtocol::Core::after_received(std::size_t n) {
  reader.commit(n);
  receive_deadline = Clock::now() + timing.receive_timeout;
  process_frames();
}

// Due keepalives go out in every phase whose write direction is open, so
// that a peer waiting on this end never times out while it lives; the
// deadline moves on in every phase, so the timer never fires in the past.
void PeerProtocol::Core::check_keepalive() {
  if (ended()) return;
  Clock::time_point now = Clock::now();
  if (now < next_keepalive) return;
  next_keepalive += timing.keepalive;
  if (next_keepalive <= now) next_keepalive = now + timing.keepalive;
  if (!live() || state == EngineState::kHalfClosed) return;
  // A responder that sent message 2 has no send key until message 3
  // arrives, and the initiator decrypts everything behind message 2: a
  // clear keepalive then would corrupt its stream, so this one is skipped.
  bool awaiting_last = state == EngineState::kHandshaking &&
                       !options.is_initiator && received_first;
  if (!awaiting_last) writer.queue(Bytes{});
  writer_wake.notify();
}

void PeerProtocol::Core::encode() {
  if (std::optional<Error> e = writer.encode()) push_error(std::move(*e));
  if (!writer.has_parked()) unparked.notify();
  if (writer.pending_size() != 0) writer_wake.notify();
}

// Writes what the socket takes without waiting, so that an item is
// returned only after the bytes produced with it are on their way.
void PeerProtocol::Core::flush_now() {
  for (;;) {
    encode();
    std::span<const std::uint8_t> pending = writer.pending();
    if (!live()) return;
    if (pending.empty()) return advance_ending();
    std::error_code ec;
    std::size_t n =
        socket.write_some(asio::buffer(pending.data(), pending.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec) return push_final(socket_error(ec));
    writer.consume(n);
    written += n;
  }
}

// Takes what the command and outbound queues already hold, in order.
void PeerProtocol::Core::drain_commands() {
  if (!serving_queues()) return;
  while (errors.empty() &&
         commands->try_receive([&](std::error_code ec, ProtocolCommand c) {
           if (!ec) run_command(std::move(c));
         })) {
  }
}

void PeerProtocol::Core::serve_queues() {
  if (!serving_queues()) return;
  drain_commands();
  for (;;) {
    encode();
    if (writer.has_parked() || !errors.empty() || !serving_queues()) return;
    if (!outbound->try_receive([&](std::error_code ec, OutboundItem item) {
          if (!ec) send_outbound(std::move(item));
        })) {
      return;
    }
  }
}

void PeerProtocol::Core::dispatch(ChannelMessage message) {
  if (!outcome || !table) return;
  Result<void> r =
      table->dispatch(std::move(message), handshake_keys(*outcome), events);
  if (!r) push_error(std::move(r).error());
}

// `Open` goes straight to the frame queue, not through the outbound queue.
void PeerProtocol::Core::run_command(ProtocolCommand command) {
  if (!outcome || !table) return;
  const OpenChannel& open = std::get<OpenChannel>(command);
  Result<ChannelMessage> message =
      table->open_local(open, handshake_keys(*outcome), events);
  if (!message) return push_error(std::move(message).error());
  writer.queue(std::move(*message));
  writer_wake.notify();
}

void PeerProtocol::Core::send_outbound(OutboundItem item) {
  if (auto* message = std::get_if<ChannelMessage>(&item)) {
    if (table) table->on_outbound(*message, events);
    writer.park(std::move(*message));
    return;
  }
  on_control(std::get<ControlRequest>(std::move(item)));
}

namespace {

void answer(const ControlRequest& request, bool carried_out) {
  if (request.done)
    (void)request.done->try_send(std::error_code{}, carried_out);
}

}  // namespace

// Every move of the connection towards its end passes here.
void PeerProtocol::Core::enter(EngineState next) {
  if (!engine_transition_allowed(state, next)) {
    log->error("[{}] internal error: no move from {} to {}",
               flag(options.is_initiator), engine_state_name(state),
               engine_state_name(next));
    assert(false && "the engine moved outside its transitions");
    return;
  }
  log->debug("[{}] connection {} -> {}", flag(options.is_initiator),
             engine_state_name(state), engine_state_name(next));
  state = next;
  // The timer driver waits differently in some states: let it look again.
  receive_timer.cancel();
}

// Requests come behind every message queued before them; the queues are
// not served again once one was taken.
void PeerProtocol::Core::on_control(ControlRequest request) {
  if (request.kind == ControlRequest::Kind::kReached) {
    return answer(request, true);
  }
  if (state != EngineState::kEstablished) return answer(request, false);
  if (request.kind == ControlRequest::Kind::kAbort) {
    // No lingering: the close sends a reset, not the orderly end of stream
    // that tells a sender its bytes were taken.
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    answer(request, true);
    return end();
  }
  ending = std::move(request);
  enter(EngineState::kFinishing);
  writer_wake.notify();
  advance_ending();
}

// Once everything encoded is on the socket, takes the step the request
// asks for after delivery.
void PeerProtocol::Core::advance_ending() {
  if (state != EngineState::kFinishing) return;
  encode();
  if (!writer.idle()) return;
  discard.resize(kReadBufferSize);
  receive_deadline = Clock::now() + timing.receive_timeout;
  delivered_at = written;
  switch (ending->kind) {
    case ControlRequest::Kind::kDeliverAndClose: {
      std::error_code ec;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      if (ec) return push_final(socket_error(ec));
      enter(EngineState::kHalfClosed);
      break;
    }
    case ControlRequest::Kind::kDeliverAcknowledged:
      unacknowledged = unacknowledged_bytes();
      enter(EngineState::kAwaitingAck);
      return check_acknowledged();
    case ControlRequest::Kind::kCloseAfterPeer:
      enter(EngineState::kDraining);
      break;
    case ControlRequest::Kind::kAbort:
    case ControlRequest::Kind::kReached:  // never an ending
      break;
  }
  if (peer_eof) on_peer_closed();
}

// The peer's orderly end of stream: what the half-closed and draining
// phases wait for. Waiting for acknowledgement goes on, since a closed read
// direction does not mean that our bytes arrived; while the connection is
// open it ends what arrives, once what came before it is handed on.
void PeerProtocol::Core::on_peer_closed() {
  peer_eof = true;
  if (state == EngineState::kHalfClosed || state == EngineState::kDraining) {
    return finish_ending(true);
  }
  settle_peer_close();
}

// The peer's end of stream on an open connection, once every complete
// frame that came before it has been handed on (frames held back for slow
// readers wait for them). During the handshake nothing more can happen: it
// is final. Once established, the channels' inbound sequences end behind
// what they hold, so that each handle reads what was routed and then why
// the connection ended; the write direction stays, since the peer may still
// be reading, until this end ends the connection its own way.
void PeerProtocol::Core::settle_peer_close() {
  if (!peer_eof || connection_end->error) return;
  if (state != EngineState::kHandshaking && state != EngineState::kEstablished)
    return;
  if (budget->exceeded() && reader.buffered() > 0) return;
  std::string what = options.peer_name + " closed the connection";
  if (state == EngineState::kHandshaking) what += " during the handshake";
  if (reader.buffered() > 0) what += " in the middle of a message";
  log->debug("[{}] {}", flag(options.is_initiator), what);
  Error reason(ErrorKind::kUnexpectedEof, std::move(what));
  if (state == EngineState::kHandshaking) return push_final(std::move(reason));
  connection_end->error = std::move(reason);
  table.reset();
}

// Ends once every sent byte is acknowledged; gives up once a receive
// timeout has passed without any further byte acknowledged.
void PeerProtocol::Core::check_acknowledged() {
  if (state != EngineState::kAwaitingAck) return;
  if (delivery_acknowledged()) return finish_ending(true);
  int left = unacknowledged_bytes();
  if (left < 0) return finish_ending(false);
  Clock::time_point now = Clock::now();
  if (left < unacknowledged) {
    unacknowledged = left;
    receive_deadline = now + timing.receive_timeout;
  } else if (now >= receive_deadline) {
    finish_ending(false);
  }
}

void PeerProtocol::Core::finish_ending(bool carried_out) {
  if (ending) answer(*ending, carried_out);
  ending.reset();
  end();
}

// Sent bytes the peer has not acknowledged yet, or -1 when the kernel
// cannot tell.
// Whether the peer's TCP stack has acknowledged every byte up to the
// delivery point. Acknowledgements are cumulative, so that holds once no
// more bytes wait for one than were written after that point.
bool PeerProtocol::Core::delivery_acknowledged() {
  int left = unacknowledged_bytes();
  return left >= 0 &&
         static_cast<std::uint64_t>(left) <= written - delivered_at;
}

int PeerProtocol::Core::unacknowledged_bytes() {
  int unacknowledged_now = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged_now) != 0) {
    return -1;
  }
  return unacknowledged_now;
}

// Ends the sequence: closes the socket and both queues, answers every
// control request not carried out, and ends every channel's inbound
// sequence (behind the messages already in it).
void PeerProtocol::Core::end() {
  if (ended()) return;
  bool drain = delivered();
  enter(EngineState::kEnded);
  std::error_code ignored;
  if (drain && socket.is_open()) {
    // Bytes left unread at the close would turn it into a reset.
    while (socket.read_some(asio::buffer(discard), ignored) > 0) {
    }
  }
  socket.close(ignored);
  if (ending) answer(*ending, false);
  ending.reset();
  // Taking from the queue also admits the senders waiting for room, whose
  // requests are then answered here too.
  while (outbound->try_receive([](std::error_code ec, OutboundItem item) {
    if (auto* request = std::get_if<ControlRequest>(&item); request && !ec) {
      answer(*request, false);
    }
  })) {
  }
  // Close alone would leave a waiting sender parked.
  outbound->cancel();
  outbound->close();
  commands->cancel();
  commands->close();
  table.reset();
  keepalive_timer.cancel();
  receive_timer.cancel();
}

asio::awaitable<void> PeerProtocol::Core::read_driver() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (stopped(cs) || ended()) co_return;
    if (delivered() && !peer_eof) {
      co_await discard_until_closed();
      co_return;
    }
    if (budget->exceeded()) {
      // Readers are behind: leave the bytes to TCP until they catch up.
      co_await budget->wait_for_room();
      if (stopped(cs) || budget->exceeded()) co_return;
      receive_deadline = Clock::now() + timing.receive_timeout;
      process_frames();
      settle_peer_close();
      if (has_item()) co_return;
      continue;
    }
    if (peer_eof) {
      // Nothing more will arrive; the phase the close left us in decides.
      co_await never.wait();
      continue;
    }
    std::span<std::uint8_t> space = reader.read_space();
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(space.data(), space.size()), kUseTuple);
    if (ec == asio::error::eof) {
      on_peer_closed();
    } else if (ec == asio::error::operation_aborted) {
      co_return;
    } else if (ec) {
      push_final(socket_error(ec));
    } else {
      after_received(n);
    }
    if (has_item()) co_return;
  }
}

// Delivered: whatever arrives is discarded until the peer closes. Reads
// are tried at once and awaited only as readiness: an end of stream that
// was already reported to an earlier read raises no new readiness event, so
// an awaited read would never see it again.
asio::awaitable<void> PeerProtocol::Core::discard_until_closed() {
  for (;;) {
    std::error_code ec;
    socket.read_some(asio::buffer(discard), ec);
    if (!ec) {
      if (state == EngineState::kHalfClosed) {
        // A peer that still speaks is alive: wait on.
        receive_deadline = Clock::now() + timing.receive_timeout;
      }
      continue;
    }
    if (ec == asio::error::eof) co_return on_peer_closed();
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      // Only an orderly end is the peer's close: a reset means it dropped
      // bytes unread, or gave up on what it was taking.
      co_return finish_ending(false);
    }
    auto [wait_ec] =
        co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kUseTuple);
    if (wait_ec || !delivered()) co_return;
  }
}

asio::awaitable<void> PeerProtocol::Core::write_driver() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (stopped(cs)) co_return;
    encode();
    if (has_item()) co_return;
    if (writer.pending_size() == 0) {
      advance_ending();
      if (has_item()) co_return;
      co_await writer_wake.wait();
      continue;
    }
    if (writer.pending_size() < kGatherBelow && serving_queues() &&
        !writer.has_parked()) {
      // Producers woken by the last message taken may be ready with their
      // next ones: give them turns while that fills the buffer, so one
      // system call carries many messages instead of one each.
      co_await gather();
      if (stopped(cs) || has_item()) co_return;
    }
    std::span<const std::uint8_t> pending = writer.pending();
    auto [ec, n] = co_await socket.async_write_some(
        asio::buffer(pending.data(), pending.size()), kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      push_final(socket_error(ec));
      co_return;
    }
    writer.consume(n);
    written += n;
  }
}

// Lets every handler that is ready run, round by round, while that adds
// bytes to send: the outbound driver takes and encodes the messages of the
// producers it woke. Stops once two rounds in a row add nothing, enough
// bytes are pending, the buffer has no room for the next frame, and after a
// bounded number of rounds, so bytes are never held back behind a producer
// that is waiting itself.
asio::awaitable<void> PeerProtocol::Core::gather() {
  auto ex = co_await asio::this_coro::executor;
  int idle = 0;
  for (int round = 0; round < kGatherRounds; ++round) {
    std::size_t size = writer.pending_size();
    co_await asio::post(ex, asio::use_awaitable);
    if (!live()) co_return;
    encode();
    if (writer.has_parked() || writer.pending_size() >= kGatherBelow) {
      co_return;
    }
    // A message passes producer, queue and outbound driver in two turns.
    idle = writer.pending_size() == size ? idle + 1 : 0;
    if (idle == 2) co_return;
  }
}

asio::awaitable<void> PeerProtocol::Core::keepalive_driver() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    keepalive_timer.expires_at(next_keepalive);
    co_await keepalive_timer.async_wait(kUseTuple);
    check_keepalive();
    if (stopped(cs)) co_return;
  }
}

asio::awaitable<void> PeerProtocol::Core::timeout_driver() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (state == EngineState::kAwaitingAck) {
      receive_timer.expires_after(kAckPoll);
    } else {
      receive_timer.expires_at(receive_deadline);
    }
    co_await receive_timer.async_wait(kUseTuple);
    if (stopped(cs) || ended()) co_return;
    if (state == EngineState::kAwaitingAck) {
      check_acknowledged();
      if (has_item()) co_return;
      continue;
    }
    if (Clock::now() >= receive_deadline) {
      std::error_code ec;
      if (state == EngineState::kHalfClosed ||
          state == EngineState::kDraining) {
        // The peer neither closed nor spoke: done if it has all we sent.
        finish_ending(delivery_acknowledged());
        co_return;
      }
      if (budget->exceeded()) {
        // Reading is paused: silence on the socket is ours, not the peer's.
        receive_deadline = Clock::now() + timing.receive_timeout;
      } else if (!peer_eof && socket.available(ec) > 0 && !ec) {
        // Bytes have arrived; the read driver takes them next.
        receive_deadline = Clock::now() + timing.receive_timeout;
      } else if (peer_eof && connection_end->error) {
        // The peer closed its side a receive timeout ago and this end has
        // not ended the connection since: that close is why it ends.
        push_final(*connection_end->error);
        co_return;
      } else {
        push_final(Error(ErrorKind::kTimedOut, "Remote timed out"));
        co_return;
      }
    }
    if (stopped(cs)) co_return;
  }
}

asio::awaitable<void> PeerProtocol::Core::command_driver() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (stopped(cs)) co_return;
    if (!serving_queues()) {
      co_await never.wait();
      continue;
    }
    auto [ec, command] = co_await commands->async_receive(kUseTuple);
    if (ec) co_return;
    run_command(std::move(command));
    writer_wake.notify();
    if (has_item()) co_return;
  }
}

asio::awaitable<void> PeerProtocol::Core::outbound_driver() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (stopped(cs)) co_return;
    if (!serving_queues()) {
      co_await never.wait();
      continue;
    }
    if (writer.has_parked()) {
      co_await unparked.wait();
      continue;
    }
    auto [ec, item] = co_await outbound->async_receive(kUseTuple);
    if (ec) co_return;
    send_outbound(std::move(item));
    encode();
    // Messages a producer queued meanwhile are taken now, while the writer
    // has room for them, rather than one per turn of the event loop.
    while (!writer.has_parked() && errors.empty() && serving_queues() &&
           outbound->try_receive([&](std::error_code e, OutboundItem next) {
             if (!e) send_outbound(std::move(next));
           })) {
      encode();
    }
    if (has_item()) co_return;
  }
}

// Runs the drivers until one of them has produced an item; the others are
// cancelled and finish before this returns.
asio::awaitable<void> PeerProtocol::Core::drive() {
  auto ex = co_await asio::this_coro::executor;
  using asio::experimental::deferred;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, read_driver(), deferred),
      asio::co_spawn(ex, write_driver(), deferred),
      asio::co_spawn(ex, keepalive_driver(), deferred),
      asio::co_spawn(ex, timeout_driver(), deferred),
      asio::co_spawn(ex, command_driver(), deferred),
      asio::co_spawn(ex, outbound_driver(), deferred));
  co_await group.async_wait(asio::experimental::wait_for_one(),
                            asio::use_awaitable);
}

PeerProtocol::PeerProtocol(asio::ip::tcp::socket socket,
                           ProtocolOptions options, ProtocolTiming timing)
    : core_(std::make_unique<Core>(std::move(socket), options, timing)) {}

PeerProtocol::PeerProtocol(PeerProtocol&&) noexcept = default;
PeerProtocol& PeerProtocol::operator=(PeerProtocol&&) noexcept = default;

PeerProtocol::~PeerProtocol() {
  if (core_) core_->end();
}

asio::any_io_executor PeerProtocol::get_executor() { return core_->executor(); }

CommandSender PeerProtocol::commands() { return core_->command_sender(); }

std::shared_ptr<OutboundQueue> PeerProtocol::outbound_queue() {
  return core_->outbound_queue();
}

const InboundBudget& PeerProtocol::inbound_budget() const {
  return core_->inbound_budget();
}

const HandshakeOutcome* PeerProtocol::outcome() const {
  return core_->handshake_outcome();
}

std::optional<ProtocolItem> PeerProtocol::Core::start() {
  if (ended()) return std::nullopt;
  if (state == EngineState::kNotInitialized) initialize();
  return take_item();
}

std::optional<ProtocolItem> PeerProtocol::Core::poll_ready() {
  if (ended()) return std::nullopt;
  process_frames();
  settle_peer_close();
  check_keepalive();
  serve_queues();
  flush_now();
  return take_item();
}

asio::awaitable<std::optional<ProtocolItem>> PeerProtocol::next() {
  Core& c = *core_;
  if (std::optional<ProtocolItem> item = c.start()) co_return item;
  for (;;) {
    if (std::optional<ProtocolItem> item = c.poll_ready()) co_return item;
    if (c.ended()) co_return std::nullopt;
    co_await c.drive();
  }
}

}  // namespace karvelo::wire
