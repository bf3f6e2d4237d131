// The protocol engine. `next()` first does all work that needs no waiting
// (frames already buffered, commands and outbound messages already queued,
// encoding); if no item results it runs six drivers side by side until one
// of them produces an item or the engine ends: socket reading, socket
// writing, the keepalive timer, the receive timer, the command queue and the
// outbound queue. The drivers use only `*_some` socket operations and update
// the engine's state right after each completion, so cancelling them when an
// item is ready loses nothing; all state lives in `Core`, not in the drivers.
// The channel table is called for each decoded message, each command and
// each outbound message. Control requests from the outbound queue end the
// engine: at once, or after delivering everything and then waiting for the
// peer to close or for its acknowledgement; `Phase` is where the connection
// stands on that way, and `enter` the one place it moves.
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
#include <deque>
#include <string>

#include "base/log.h"
#include "wire/channel_table.h"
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
constexpr std::size_t kGatherBelow = 32 * 1024;

enum class State { kNotInitialized, kHandshaking, kEstablished };

// The connection's way to its end. Only `kOpen` serves the queues; every
// later phase is reached through `Core::enter`.
enum class Phase {
  kOpen,         // running; an end request moves it on
  kFinishing,    // an end request was taken: what is queued goes out
  kHalfClosed,   // delivered, write direction shut, waiting for the close
  kAwaitingAck,  // delivered, waiting for the peer to acknowledge it all
  kDraining,     // delivered, discarding what arrives until the close
  kBroken,       // a final error waits to be yielded; the end follows
  kEnded,        // the sequence has ended; the socket is closed
};

const char* phase_name(Phase p) {
  switch (p) {
    case Phase::kOpen:
      return "open";
    case Phase::kFinishing:
      return "finishing";
    case Phase::kHalfClosed:
      return "half-closed";
    case Phase::kAwaitingAck:
      return "awaiting acknowledgement";
    case Phase::kDraining:
      return "draining";
    case Phase::kBroken:
      return "broken";
    case Phase::kEnded:
      return "ended";
  }
  return "?";
}

// How often the acknowledgement of everything sent is looked for.
constexpr auto kAckPoll = std::chrono::milliseconds(2);

const char* state_name(State s) {
  switch (s) {
    case State::kNotInitialized:
      return "NotInitialized";
    case State::kHandshaking:
      return "Handshaking";
    case State::kEstablished:
      return "Established";
  }
  return "?";
}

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

struct PeerProtocol::Core {
  Core(asio::ip::tcp::socket s, ProtocolOptions o, ProtocolTiming t)
      : socket(std::move(s)),
        options(o),
        timing(t),
        commands(std::make_shared<CommandQueue>(socket.get_executor(),
                                                kCommandCapacity)),
        outbound(std::make_shared<OutboundQueue>(socket.get_executor(),
                                                 kOutboundCapacity)),
        budget(std::make_shared<InboundBudget>(socket.get_executor())),
        table(std::in_place,
              ExtensionLinks{socket.get_executor(), outbound, budget},
              o.is_initiator),
        next_keepalive(Clock::now() + t.keepalive),
        receive_deadline(Clock::now() + t.receive_timeout),
        keepalive_timer(socket.get_executor()),
        receive_timer(socket.get_executor()),
        writer_wake(socket.get_executor()),
        unparked(socket.get_executor()),
        never(socket.get_executor()),
        log(log::get("wire")) {
    std::error_code ignored;
    socket.non_blocking(true, ignored);
    // Frames are gathered into each write already; waiting for the peer's
    // acknowledgement before sending a small tail only adds delay.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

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
    enter(Phase::kBroken);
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
  bool serving_queues() const {
    return state == State::kEstablished && phase == Phase::kOpen;
  }

  // --- the end of the connection ---------------------------------------------

  bool ended() const { return phase == Phase::kEnded; }
  // Neither broken nor ended: frames and writes still mean something.
  bool live() const { return phase != Phase::kBroken && !ended(); }
  // The phases after delivery, in which what arrives is only discarded.
  bool delivered() const {
    return phase == Phase::kHalfClosed || phase == Phase::kAwaitingAck ||
           phase == Phase::kDraining;
  }
  void enter(Phase next);
  void on_control(ControlRequest request);
  void advance_ending();
  void on_peer_closed();
  void check_acknowledged();
  void finish_ending(bool carried_out);
  int unacknowledged_bytes();
  void end();

  // --- drivers ---------------------------------------------------------------

  asio::awaitable<void> drive();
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
  FrameReader reader;
  FrameWriter writer;
  State state = State::kNotInitialized;
  std::optional<NoiseHandshake> handshake;
  bool received_first = false;  // the responder has answered message 1
  std::array<std::uint8_t, kNonceSize> local_nonce{};
  std::optional<HandshakeOutcome> outcome;
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<InboundBudget> budget;
  // Reset when the engine ends, which ends every channel's inbound sequence.
  std::optional<ChannelTable> table;
  Phase phase = Phase::kOpen;
  // The end request being carried out, from `kFinishing` on.
  std::optional<ControlRequest> ending;
  // The last count of sent bytes not yet acknowledged, in `kAwaitingAck`.
  int unacknowledged = 0;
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
      state_name(state), flag(options.is_initiator), flag(options.noise),
      flag(options.encrypted));
  state = State::kHandshaking;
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
  state = State::kEstablished;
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
      if (state == State::kEstablished) drain_commands();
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

void PeerProtocol::Core::check_keepalive() {
  Clock::time_point now = Clock::now();
  if (now < next_keepalive) return;
  // Only the open and finishing phases send keepalives; the later ones
  // still move the time on, or the keepalive timer, set to a time already
  // past, would fire again at once without end.
  bool sending = phase == Phase::kOpen || phase == Phase::kFinishing;
  // A responder that sent message 2 has no send key until message 3
  // arrives, and the initiator decrypts everything behind message 2: a
  // clear keepalive then would corrupt its stream, so this one is skipped.
  bool awaiting_last =
      state == State::kHandshaking && !options.is_initiator && received_first;
  if (sending && !awaiting_last) writer.queue(Bytes{});
  next_keepalive += timing.keepalive;
  if (next_keepalive <= now) next_keepalive = now + timing.keepalive;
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
    if (ec) return push_final(Error::from(ec));
    writer.consume(n);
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
void PeerProtocol::Core::enter(Phase next) {
  log->debug("[{}] connection {} -> {}", flag(options.is_initiator),
             phase_name(phase), phase_name(next));
  phase = next;
  // The timer driver waits differently in each phase: let it look again.
  receive_timer.cancel();
}

// Requests come behind every message queued before them; the queues are
// not served again once one was taken.
void PeerProtocol::Core::on_control(ControlRequest request) {
  if (request.kind == ControlRequest::Kind::kReached) {
    return answer(request, true);
  }
  if (phase != Phase::kOpen) return answer(request, false);
  if (request.kind == ControlRequest::Kind::kAbort) {
    // No lingering: the close sends a reset, not the orderly end of stream
    // that tells a sender its bytes were taken.
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    answer(request, true);
    return end();
  }
  ending = std::move(request);
  enter(Phase::kFinishing);
  writer_wake.notify();
  advance_ending();
}

// Once everything encoded is on the socket, takes the step the request
// asks for after delivery.
void PeerProtocol::Core::advance_ending() {
  if (phase != Phase::kFinishing) return;
  encode();
  if (!writer.idle()) return;
  discard.resize(kReadBufferSize);
  receive_deadline = Clock::now() + timing.receive_timeout;
  switch (ending->kind) {
    case ControlRequest::Kind::kDeliverAndClose: {
      std::error_code ec;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      if (ec) return push_final(Error::from(ec));
      enter(Phase::kHalfClosed);
      break;
    }
    case ControlRequest::Kind::kDeliverAcknowledged:
      unacknowledged = unacknowledged_bytes();
      enter(Phase::kAwaitingAck);
      return check_acknowledged();
    case ControlRequest::Kind::kCloseAfterPeer:
      enter(Phase::kDraining);
      break;
    case ControlRequest::Kind::kAbort:
    case ControlRequest::Kind::kReached:  // never an ending
      break;
  }
  if (peer_eof) on_peer_closed();
}

// The peer's orderly end of stream: what the half-closed and draining
// phases wait for. Waiting for acknowledgement goes on, since a closed read
// direction does not mean that our bytes arrived.
void PeerProtocol::Core::on_peer_closed() {
  peer_eof = true;
  if (phase == Phase::kHalfClosed || phase == Phase::kDraining) {
    finish_ending(true);
  }
}

// Ends once every sent byte is acknowledged; gives up once a receive
// timeout has passed without any further byte acknowledged.
void PeerProtocol::Core::check_acknowledged() {
  if (phase != Phase::kAwaitingAck) return;
  int left = unacknowledged_bytes();
  if (left <= 0) return finish_ending(left == 0);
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
  enter(Phase::kEnded);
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
    if (peer_eof) {
      // The peer's end of the stream shows only through the receive timer.
      co_await never.wait();
      continue;
    }
    if (budget->exceeded()) {
      // Readers are behind: leave the bytes to TCP until they catch up.
      co_await budget->wait_for_room();
      if (stopped(cs) || budget->exceeded()) co_return;
      receive_deadline = Clock::now() + timing.receive_timeout;
      process_frames();
      if (has_item()) co_return;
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
      push_final(Error::from(ec));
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
      if (phase == Phase::kHalfClosed) {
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
      push_final(Error::from(ec));
      co_return;
    }
    writer.consume(n);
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
    if (phase == Phase::kAwaitingAck) {
      receive_timer.expires_after(kAckPoll);
    } else {
      receive_timer.expires_at(receive_deadline);
    }
    co_await receive_timer.async_wait(kUseTuple);
    if (stopped(cs) || ended()) co_return;
    if (phase == Phase::kAwaitingAck) {
      check_acknowledged();
      if (has_item()) co_return;
      continue;
    }
    if (Clock::now() >= receive_deadline) {
      std::error_code ec;
      if (phase == Phase::kHalfClosed || phase == Phase::kDraining) {
        // The peer neither closed nor spoke: done if it has all we sent.
        finish_ending(unacknowledged_bytes() == 0);
        co_return;
      }
      if (budget->exceeded()) {
        // Reading is paused: silence on the socket is ours, not the peer's.
        receive_deadline = Clock::now() + timing.receive_timeout;
      } else if (!peer_eof && socket.available(ec) > 0 && !ec) {
        // Bytes have arrived; the read driver takes them next.
        receive_deadline = Clock::now() + timing.receive_timeout;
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

CommandSender PeerProtocol::commands() {
  return CommandSender(core_->commands);
}

std::shared_ptr<OutboundQueue> PeerProtocol::outbound_queue() {
  return core_->outbound;
}

asio::any_io_executor PeerProtocol::get_executor() {
  return core_->socket.get_executor();
}

const InboundBudget& PeerProtocol::inbound_budget() const {
  return *core_->budget;
}

const HandshakeOutcome* PeerProtocol::outcome() const {
  return core_->outcome ? &*core_->outcome : nullptr;
}

asio::awaitable<std::optional<ProtocolItem>> PeerProtocol::next() {
  Core& c = *core_;
  if (c.ended()) co_return std::nullopt;
  if (c.state == State::kNotInitialized) c.initialize();
  if (std::optional<ProtocolItem> item = c.take_item()) co_return item;
  for (;;) {
    c.process_frames();
    c.check_keepalive();
    c.serve_queues();
    c.flush_now();
    if (std::optional<ProtocolItem> item = c.take_item()) co_return item;
    if (c.ended()) co_return std::nullopt;
    co_await c.drive();
  }
}

}  // namespace karvelo::wire
