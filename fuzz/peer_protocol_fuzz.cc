// Fuzz target for the protocol engine itself: a `PeerProtocol` on one end of
// a loopback TCP connection made for each input, and a test peer on the
// other end that the input drives. The input chooses the engine's role and
// short timers (milliseconds, so that keepalives and the receive timeout
// fire), then a sequence of steps in any order: raw bytes in clear or
// through the transport cipher, the test peer's real Noise handshake (fixed
// keys, noise_setup.h) one message at a time or whole, channel messages in
// encrypted frames (`Open` with the right, a wrong or no capability,
// `Options`, `Extension`, `Close`, `Request`), frames of any body, length
// prefixes above the limit, a half-close, a reset, `OpenChannel` commands,
// extensions registered on opened channels, their payloads sent and taken,
// their requests to end the connection, channels read, handles, channels
// and the engine dropped. Between steps the engine's owner, a coroutine as
// the session's, polls `next()` while the event loop runs what is ready and
// the test peer reads what the engine wrote.
//
// Checked beyond "no crash": every step settles within a bounded number of
// handler runs; nothing but errors comes before `HandshakeDone`, which names
// the test peer's static key; a channel opens only for a key the engine was
// told to open and for which the test peer sent the right capability; after
// a final item the sequence ends and stays ended; a request reported as
// carried out, or a command refused, means the sequence has ended; once the
// engine is gone every channel's inbound sequence ends and no send, request,
// registration or command is left waiting; whatever the engine writes reads
// as valid frames to a peer that completed the handshake, and its `Open`s
// carry the right capability; once every handle and channel is gone no
// payload byte is left counted in the inbound budget.
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/log.h"
#include "fuzz_check.h"
#include "noise_setup.h"
#include "peer_protocol_steps.h"
#include "wire/channel_keys.h"
#include "wire/channel_table.h"
#include "wire/cipher.h"
#include "wire/frame.h"
#include "wire/message.h"
#include "wire/message_text.h"
#include "wire/noise.h"
#include "wire/noise_payload.h"
#include "wire/peer_protocol.h"
#include "wire/varint.h"

namespace {

using namespace karvelo;
using namespace karvelo::wire;
using namespace karvelo::fuzz::engine;

constexpr std::size_t kMaxSteps = 64;
// Handler runs within which one settling must reach a quiet event loop;
// more means the engine keeps itself busy.
constexpr int kMaxHandlerRuns = 200000;
// Bytes the test peer sends in one input, so that a few large payloads
// can fill the inbound budget but no input runs long.
constexpr std::size_t kMaxSentBytes = 6 * 1024 * 1024;
constexpr std::size_t kPeerReadBuffer = 4096;
// The time one input may spend in waiting steps, in which timers fire.
constexpr milliseconds kMaxWaiting{24};

Key key_of(std::uint8_t byte) {
  Key key;
  key.fill(byte);
  return key;
}

// The channel keys: the engine may be told to open any of them.
const std::array<Key, 3> kChannelKeys = {key_of(0x11), key_of(0x22),
                                         key_of(0x33)};

Bytes bytes_of(const Key& key) { return Bytes(key.begin(), key.end()); }

// With KARVELO_FUZZ_TRACE set, the steps and items of an input go to
// standard error, to follow a seed or a finding, and so do the log records
// KARVELO_LOG asks for.
bool tracing() {
  static const bool trace = [] {
    if (std::getenv("KARVELO_FUZZ_TRACE") == nullptr) return false;
    log::init_from_env();
    // Records reach the terminal before a failed check aborts.
    log::get("wire")->flush_on(spdlog::level::trace);
    return true;
  }();
  return trace;
}

void trace_item(const ProtocolItem& item) {
  if (!tracing()) return;
  if (const Error* e = std::get_if<Error>(&item.value)) {
    std::fprintf(stderr, "  item: %serror: %s\n", item.final ? "final " : "",
                 e->message().c_str());
    return;
  }
  static const char* kEvents[] = {"HandshakeDone", "RemoteOpened",
                                  "ChannelOpened", "ChannelClosed"};
  std::fprintf(stderr, "  item: %s\n",
               kEvents[std::get<ProtocolEvent>(item.value).index()]);
}

// Stops the run when a system call the harness needs failed, naming it.
void check_call(bool succeeded, const char* call) {
  if (succeeded) return;
  std::fprintf(stderr, "%s: %s\n", call, std::strerror(errno));
  FUZZ_CHECK(succeeded);
}

// The loopback listener every input's connection is accepted from, made
// once.
int listener() {
  static const int fd = [] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check_call(s >= 0, "socket");
    check_call(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
               "bind");
    check_call(::listen(s, 16) == 0, "listen");
    return s;
  }();
  return fd;
}

// A connected pair on 127.0.0.1: the test peer's end, the engine's end.
// libFuzzer's timer signal may interrupt the blocking calls; the connection
// goes on in the kernel meanwhile, and the calls are made again.
std::pair<int, int> connect_pair() {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  check_call(::getsockname(listener(), reinterpret_cast<sockaddr*>(&addr),
                           &length) == 0,
             "getsockname");
  int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check_call(peer >= 0, "socket");
  int r = ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (r != 0 && (errno == EINTR || errno == EALREADY))
    r = ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  check_call(r == 0 || errno == EISCONN, "connect");
  // Every write goes out at once, as the engine's own do: Nagle would hold
  // a small one back until the engine's delayed acknowledgement.
  const int one = 1;
  check_call(
      ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0,
      "setsockopt");
  int engine = -1;
  do {
    engine = ::accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (engine < 0 && errno == EINTR);
  check_call(engine >= 0, "accept4");
  return {peer, engine};
}

// Closes `fd` with a reset: a connection still open then leaves nothing
// waiting in the kernel on either end.
void reset_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

struct World;
asio::awaitable<void> own_engine(World& w);

struct World {
  World(bool engine_is_initiator, ProtocolTiming timing,
        std::vector<std::string> features, PeerPayload payload)
      : peer_is_initiator(!engine_is_initiator),
        noise(fuzz::fixed_handshake(!engine_is_initiator)),
        peer_payload(payload),
        peer_reader(kPeerReadBuffer) {
    auto [peer, engine_end] = connect_pair();
    peer_fd = peer;
    Key s = fuzz::fixed_key(peer_is_initiator ? 1 : 101);
    FUZZ_CHECK(crypto_scalarmult_base(peer_static.data(), s.data()) == 0);
    for (std::size_t i = 0; i < peer_nonce.size(); ++i)
      peer_nonce[i] = static_cast<std::uint8_t>(0x40 + i);
    ProtocolOptions options{.is_initiator = engine_is_initiator,
                            .features = std::move(features)};
    engine_features = options.features;
    asio::ip::tcp::socket socket(io, asio::ip::tcp::v4(), engine_end);
    engine.emplace(std::move(socket), options, timing);
    budget = &engine->inbound_budget();
    commands.emplace(engine->commands());
    asio::co_spawn(io, own_engine(*this), asio::detached);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() {
    tear_down();
    if (peer_fd >= 0) reset_close(peer_fd);
  }

  // --- the engine's owner ----------------------------------------------------

  void on_item(ProtocolItem& item) {
    trace_item(item);
    FUZZ_CHECK(!saw_final);
    if (auto* error = std::get_if<Error>(&item.value)) {
      FUZZ_CHECK(!error->message().empty());
      saw_final = item.final;
      return;
    }
    FUZZ_CHECK(!item.final);
    ProtocolEvent& event = std::get<ProtocolEvent>(item.value);
    if (auto* done = std::get_if<HandshakeDone>(&event)) {
      FUZZ_CHECK(!handshake_done);
      handshake_done = true;
      FUZZ_CHECK(done->remote_static_key == peer_static);
      check_outcome();
      return;
    }
    // Nothing but errors comes before the handshake is done.
    FUZZ_CHECK(handshake_done);
    if (auto* opened = std::get_if<ChannelOpened>(&event)) {
      const Key& dk = opened->channel.discovery_key();
      FUZZ_CHECK(commanded.count(dk) == 1 && rightly_opened.count(dk) == 1);
      channels.push_back(std::make_unique<ChannelSlot>());
      channels.back()->channel.emplace(std::move(opened->channel));
    }
  }

  // What the handshake left: the test peer's nonce and named features.
  void check_outcome() {
    const HandshakeOutcome* outcome = engine->outcome();
    FUZZ_CHECK(outcome != nullptr);
    FUZZ_CHECK(outcome->remote_nonce == peer_nonce);
    if (peer_payload == PeerPayload::kFeatures)
      FUZZ_CHECK(outcome->remote_features == peer_features());
    else
      FUZZ_CHECK(outcome->remote_features.empty());
  }

  // --- settling
  // ----------------------------------------------------------------

  // Runs what is ready and reads what the engine wrote, until neither moves.
  void settle() {
    for (int runs = 0;; ++runs) {
      // The engine keeps the event loop busy without end.
      FUZZ_CHECK(runs < kMaxHandlerRuns);
      bool read = read_from_engine();
      if (io.stopped()) io.restart();
      if (io.poll_one() == 0 && !read) break;
    }
    if (!engine_gone)
      FUZZ_CHECK(budget->pending() <= budget->limit() + kMaxFrameSize);
    // A request carried out, or a command refused, means that the engine
    // has ended, and its owner has then dropped it.
    if (ended_by_answer) FUZZ_CHECK(engine_gone);
    if (engine_gone && !gone_checked) check_engine_gone();
  }

  // Once the engine is gone, every channel's inbound sequence ends and
  // nothing that went through its queues is left waiting.
  void check_engine_gone() {
    gone_checked = true;
    for (auto& slot : channels)
      if (slot->live() && !slot->reading) start_reader(*slot);
    settle();
    for (auto& slot : channels) FUZZ_CHECK(!slot->reading || slot->read_to_end);
    FUZZ_CHECK(waiting == 0);
  }

  // --- the test peer's reading ---------------------------------------------

  bool read_from_engine() {
    if (peer_fd < 0 || engine_eof) return false;
    std::span<std::uint8_t> space = peer_reader.read_space();
    if (space.empty()) return false;
    ssize_t n = ::recv(peer_fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n == 0) engine_eof = true;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) engine_eof = true;
      return false;
    }
    peer_reader.commit(static_cast<std::size_t>(n));
    take_engine_frames();
    return true;
  }

  void take_engine_frames() {
    while (!awaiting_own_last) {
      FrameReader::Next next = peer_reader.next();
      if (std::holds_alternative<FrameReader::NeedBytes>(next)) return;
      if (auto* raw = std::get_if<FrameReader::RawFrame>(&next)) {
        read_handshake_message(raw->body);
      } else if (auto* message = std::get_if<ChannelMessage>(&next)) {
        check_engine_message(*message);
      } else {
        // The engine wrote what its peer cannot read.
        FUZZ_CHECK(false);
      }
    }
  }

  // A handshake message of the engine's, or a frame after the test peer's
  // handshake failed.
  void read_handshake_message(std::span<const std::uint8_t> body) {
    if (peer_failed) return;
    Result<Bytes> payload = noise.read_message(body);
    if (!payload.ok()) {
      peer_failed = true;
      return;
    }
    ++messages;
    Result<NoisePayload> decoded = decode_noise_payload(*payload);
    // The engine's payloads always hold its nonce, and its features where
    // the handshake authenticates them.
    FUZZ_CHECK(decoded.ok() && decoded->nonce.size() == kNonceSize);
    FUZZ_CHECK(decoded->features ==
               (messages == 1 ? std::vector<std::string>() : engine_features));
    std::copy(decoded->nonce.begin(), decoded->nonce.end(),
              engine_nonce.begin());
    if (messages == 3) return complete_peer();
    // Message 2 read: what follows is encrypted, behind our message 3.
    if (messages == 2) awaiting_own_last = true;
  }

  void check_engine_message(const ChannelMessage& message) {
    if (tracing())
      std::fprintf(stderr, "  peer read %llu %s\n",
                   static_cast<unsigned long long>(message.channel),
                   message_text(message.message).c_str());
    const auto* open = std::get_if<Open>(&message.message);
    if (!open) return;
    HandshakeKeys keys{peer_tx_key, peer_rx_key};
    for (const Key& key : kChannelKeys) {
      if (open->discovery_key != bytes_of(discovery_key(key))) continue;
      FUZZ_CHECK(commanded.count(discovery_key(key)) == 1);
      FUZZ_CHECK(verify_remote_capability(open->capability, keys, key).ok());
      return;
    }
    FUZZ_CHECK(false);  // an `Open` for a key it was never given
  }

  // --- the test peer's handshake ---------------------------------------------

  bool peer_established() const { return peer_tx.has_value(); }

  std::vector<std::string> peer_features() const {
    return {"karvelo-verify", "another"};
  }

  Bytes handshake_payload() const {
    if (messages == 0) return encode_noise_payload(peer_nonce);
    switch (peer_payload) {
      case PeerPayload::kNonce:
        return encode_noise_payload(peer_nonce);
      case PeerPayload::kFeatures:
        return encode_noise_payload(peer_nonce, peer_features());
      case PeerPayload::kShortNonce: {
        Bytes payload = {0x0a, kNonceSize - 1};
        payload.insert(payload.end(), peer_nonce.begin(), peer_nonce.end() - 1);
        return payload;
      }
      case PeerPayload::kUndecodable:
        return Bytes{0xff, 0xff, 0xff};
    }
    return {};
  }

  // Writes the test peer's next handshake message when it is its turn.
  void handshake_step() {
    const bool our_turn = (messages % 2 == 0) == peer_is_initiator;
    if (peer_failed || peer_established() || !our_turn) return;
    Result<Bytes> message = noise.write_message(handshake_payload());
    if (!message.ok()) {
      peer_failed = true;
      return;
    }
    ++messages;
    send_frame(*message);
    if (messages == 3) complete_peer();
  }

  void complete_peer() {
    FUZZ_CHECK(noise.is_complete());
    SplitKeys keys = noise.split();
    const Secret<32>& tx = peer_is_initiator ? keys.k1 : keys.k2;
    const Secret<32>& rx = peer_is_initiator ? keys.k2 : keys.k1;
    std::copy(tx.span().begin(), tx.span().end(), peer_tx_key.begin());
    std::copy(rx.span().begin(), rx.span().end(), peer_rx_key.begin());
    peer_tx.emplace(tx.span(), peer_nonce);
    peer_reader.set_expected_kind(FrameKind::kMessage);
    peer_reader.install_cipher(TransportCipher(rx.span(), engine_nonce));
    awaiting_own_last = false;
    take_engine_frames();
  }

  // --- the test peer's writing -----------------------------------------------

  // Sends `bytes`, through the transport cipher when `encrypt` and the
  // handshake is done. A write the engine does not take, or one past the
  // input's allowance, stops the sending for good, as a frame cut short
  // would leave the stream out of step.
  void send_bytes(Bytes bytes, bool encrypt = true) {
    if (peer_fd < 0 || write_shut || write_stopped) return;
    if (sent + bytes.size() > kMaxSentBytes) {
      write_stopped = true;
      return;
    }
    sent += bytes.size();
    if (encrypt && peer_tx) peer_tx->apply(bytes);
    std::size_t done = 0;
    int stalls = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(peer_fd, bytes.data() + done, bytes.size() - done,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        stalls = 0;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++stalls < 8) {
        // The engine is behind: let it read.
        bool read = read_from_engine();
        if (io.stopped()) io.restart();
        for (int i = 0; i < 64 && io.poll_one() > 0; ++i) {
        }
        if (read) stalls = 0;
        continue;
      }
      write_stopped = true;
      return;
    }
  }

  void send_frame(const Bytes& body) {
    Bytes frame;
    append_varint(frame, body.size());
    frame.insert(frame.end(), body.begin(), body.end());
    send_bytes(std::move(frame));
  }

  void send_message(ChannelMessage message) {
    if (auto* open = std::get_if<Open>(&message.message)) {
      for (const Key& key : kChannelKeys) {
        Key cap = right_capability(key);
        if (peer_established() && open->capability == bytes_of(cap) &&
            open->discovery_key == bytes_of(discovery_key(key)))
          rightly_opened.insert(discovery_key(key));
      }
    }
    send_frame(encode_channel_message(message));
  }

  Key right_capability(const Key& key) const {
    return local_capability(HandshakeKeys{peer_tx_key, peer_rx_key}, key);
  }

  // --- channels and handles ------------------------------------------------

  struct ChannelSlot {
    bool live() const { return channel && !dropped; }

    // Once dropped, the moved-from object, for a reader still waiting.
    std::optional<ProtocolChannel> channel;
    bool dropped = false;
    int busy = 0;  // registrations under way, which hold the channel
    bool reading = false;
    bool read_to_end = false;
  };
  struct HandleSlot {
    std::optional<ExtensionHandle> handle;
    int busy = 0;  // sends and requests under way, which hold the handle
  };

  ChannelSlot* pick_channel(FuzzedDataProvider& in) {
    const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, 7);
    if (channels.empty()) return nullptr;
    ChannelSlot& slot = *channels[at % channels.size()];
    return slot.live() ? &slot : nullptr;
  }
  HandleSlot* pick_handle(FuzzedDataProvider& in) {
    const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, 7);
    if (handles.empty()) return nullptr;
    HandleSlot& slot = *handles[at % handles.size()];
    return slot.handle ? &slot : nullptr;
  }

  // Takes the channel's messages as the session's channel task does, which
  // routes extension payloads to their handles. A channel dropped meanwhile
  // leaves its moved-from object, on which the reader resumes and ends.
  void start_reader(ChannelSlot& slot) {
    slot.reading = true;
    asio::co_spawn(
        io,
        [&slot]() -> asio::awaitable<void> {
          while (co_await slot.channel->next_message()) {
          }
          slot.read_to_end = true;
        },
        asio::detached);
  }

  // Everything goes; no payload byte stays counted. An engine still there
  // goes while its owner waits in `next()`, and the event loop is not run
  // again: the owner and the engine's tasks are dropped with it unresumed.
  void tear_down() {
    for (auto& slot : handles) slot->handle.reset();
    if (!engine_gone) {
      for (auto& slot : channels) slot->channel.reset();
      FUZZ_CHECK(budget->pending() == 0);
      engine.reset();
      return;
    }
    // Gone with the engine unless a channel still holds it.
    bool held = false;
    for (auto& slot : channels) held = held || slot->live();
    if (held) FUZZ_CHECK(budget->pending() == 0);
    for (auto& slot : channels) slot->channel.reset();
  }

  asio::io_context io;
  // The test peer.
  int peer_fd = -1;
  bool peer_is_initiator;
  NoiseHandshake noise;
  PeerPayload peer_payload;
  Key peer_static{};
  std::array<std::uint8_t, kNonceSize> peer_nonce{};
  std::array<std::uint8_t, kNonceSize> engine_nonce{};
  int messages = 0;  // handshake messages written and read
  bool peer_failed = false;
  bool awaiting_own_last = false;
  Key peer_tx_key{}, peer_rx_key{};
  std::optional<TransportCipher> peer_tx;
  FrameReader peer_reader;
  std::size_t sent = 0;
  milliseconds waited{0};
  bool write_shut = false;
  bool write_stopped = false;
  bool engine_eof = false;
  // The engine, polled by its owner `own_engine`.
  std::optional<PeerProtocol> engine;
  const InboundBudget* budget = nullptr;
  std::optional<CommandSender> commands;
  std::vector<std::string> engine_features;
  bool drop_requested = false;
  bool engine_gone = false;
  bool gone_checked = false;
  bool handshake_done = false;
  bool saw_final = false;
  bool ended_by_answer = false;
  std::set<Key> commanded;
  std::set<Key> rightly_opened;
  // Sends, requests, registrations and commands under way.
  int waiting = 0;
  // Slots stay for the readers and senders that hold them.
  std::vector<std::unique_ptr<ChannelSlot>> channels;
  std::vector<std::unique_ptr<HandleSlot>> handles;
};

// Polls the engine as the session's protocol task does; drops it after the
// sequence ended, or after the next item once asked to.
asio::awaitable<void> own_engine(World& w) {
  for (;;) {
    std::optional<ProtocolItem> item = co_await w.engine->next();
    if (!item) {
      // Ended for good.
      std::optional<ProtocolItem> again = co_await w.engine->next();
      FUZZ_CHECK(!again);
      break;
    }
    w.on_item(*item);
    if (w.drop_requested) break;
  }
  if (tracing()) std::fprintf(stderr, "  engine dropped\n");
  w.engine.reset();
  w.engine_gone = true;
}

// --- messages the test peer sends
// ---------------------------------------------

Bytes some_bytes(FuzzedDataProvider& in, std::size_t most) {
  return in.ConsumeBytes<std::uint8_t>(
      in.ConsumeIntegralInRange<std::size_t>(0, most));
}

std::uint64_t channel_id(FuzzedDataProvider& in) {
  const int kind = in.ConsumeIntegralInRange<int>(0, kChannelKinds - 1);
  switch (kind) {
    case kChannelZero:
      return 0;
    case kChannelTop:
      return kMaxRemoteChannelId + (in.ConsumeBool() ? 1 : 0);
    case kChannelAny:
      return in.ConsumeIntegral<std::uint64_t>();
    default:
      return static_cast<std::uint64_t>(kind - kChannelSmall + 1);
  }
}

// Which of the channel keys' discovery keys, or any bytes.
Bytes some_discovery_key(FuzzedDataProvider& in, std::size_t most) {
  const int which = in.ConsumeIntegralInRange<int>(0, 3);
  if (which == 3) return some_bytes(in, most);
  return bytes_of(discovery_key(kChannelKeys[which]));
}

Open make_open(World& w, FuzzedDataProvider& in) {
  Open open;
  const int which = in.ConsumeIntegralInRange<int>(0, 3);
  const Key& key = kChannelKeys[which % 3];
  open.discovery_key =
      which == 3 ? some_bytes(in, 40) : bytes_of(discovery_key(key));
  switch (static_cast<Capability>(
      in.ConsumeIntegralInRange<int>(0, static_cast<int>(Capability::kLast)))) {
    case Capability::kNone:
      break;
    case Capability::kAnyBytes:
      open.capability = some_bytes(in, 40);
      break;
    case Capability::kRight:
      open.capability = bytes_of(w.right_capability(key));
      break;
    case Capability::kFlipped:
      open.capability = bytes_of(w.right_capability(key));
      (*open.capability)[in.ConsumeIntegral<std::uint8_t>() % 32] ^= 1;
      break;
  }
  return open;
}

Message make_message(World& w, FuzzedDataProvider& in) {
  switch (static_cast<MessageKind>(in.ConsumeIntegralInRange<int>(
      0, static_cast<int>(MessageKind::kLast)))) {
    case MessageKind::kOpen:
      return make_open(w, in);
    case MessageKind::kOptions: {
      Options options;
      const int n = in.ConsumeIntegralInRange<int>(0, 3);
      for (int i = 0; i < n; ++i) {
        const int name = in.ConsumeIntegralInRange<int>(0, kNames.size());
        if (name < static_cast<int>(kNames.size())) {
          options.extensions.push_back(kNames[name]);
        } else {
          Bytes any = some_bytes(in, 12);
          options.extensions.emplace_back(any.begin(), any.end());
        }
      }
      return options;
    }
    case MessageKind::kExtension: {
      Extension extension;
      extension.id = in.ConsumeIntegralInRange<std::uint64_t>(0, 7);
      std::size_t size = in.ConsumeIntegralInRange<std::size_t>(0, 64);
      size <<= in.ConsumeIntegralInRange<int>(0, 14);
      extension.message.assign(size, in.ConsumeIntegral<std::uint8_t>());
      return extension;
    }
    case MessageKind::kClose: {
      Close close;
      if (in.ConsumeBool()) close.discovery_key = some_discovery_key(in, 33);
      return close;
    }
    case MessageKind::kRequest:
      return Request{in.ConsumeIntegral<std::uint8_t>(), std::nullopt,
                     std::nullopt, std::nullopt};
  }
  return Request{};
}

// --- steps
// ---------------------------------------------------------------------

// Through the sender taken when the engine was made, which outlives it.
void open_command(World& w, const Key& key) {
  w.commanded.insert(discovery_key(key));
  ++w.waiting;
  asio::co_spawn(
      w.io,
      [&w, key]() -> asio::awaitable<void> {
        ProtocolCommand command = OpenChannel{key};
        Result<void> sent = co_await w.commands->send(std::move(command));
        if (!sent.ok()) w.ended_by_answer = true;
        --w.waiting;
      },
      asio::detached);
}

void register_extension(World& w, World::ChannelSlot& slot, std::string name) {
  ++slot.busy;
  ++w.waiting;
  asio::co_spawn(
      w.io,
      [&w, &slot, name]() mutable -> asio::awaitable<void> {
        Result<ExtensionHandle> handle =
            co_await slot.channel->register_extension(std::move(name));
        if (handle.ok()) {
          w.handles.push_back(std::make_unique<World::HandleSlot>());
          w.handles.back()->handle.emplace(std::move(*handle));
        } else {
          FUZZ_CHECK(!handle.error().message().empty());
        }
        --slot.busy;
        --w.waiting;
      },
      asio::detached);
}

void control_request(World& w, World::HandleSlot& slot, int kind) {
  ++slot.busy;
  ++w.waiting;
  asio::co_spawn(
      w.io,
      [&w, &slot, kind]() -> asio::awaitable<void> {
        ExtensionHandle& handle = *slot.handle;
        Result<void> r = ok();
        switch (kind) {
          case 0:
            r = co_await handle.deliver_and_close();
            break;
          case 1:
            r = co_await handle.deliver_acknowledged();
            break;
          case 2:
            r = co_await handle.close_after_peer();
            break;
          default:
            r = co_await handle.abort_connection();
        }
        if (tracing())
          std::fprintf(stderr, "  request %d: %s\n", kind,
                       r.ok() ? "carried out" : r.error().message().c_str());
        if (r.ok()) {
          w.ended_by_answer = true;
        } else {
          FUZZ_CHECK(!r.error().message().empty());
        }
        --slot.busy;
        --w.waiting;
      },
      asio::detached);
}

void handle_send(World& w, World::HandleSlot& slot, Bytes payload) {
  ++slot.busy;
  ++w.waiting;
  asio::co_spawn(
      w.io,
      [&w, &slot,
       payload = std::move(payload)]() mutable -> asio::awaitable<void> {
        Result<void> r = co_await slot.handle->send(std::move(payload));
        if (!r.ok()) FUZZ_CHECK(!r.error().message().empty());
        --slot.busy;
        --w.waiting;
      },
      asio::detached);
}

void oversized_prefix(World& w, int which) {
  Bytes prefix;
  switch (which) {
    case 0:
      append_varint(prefix, kMaxFrameSize + 1);
      break;
    case 1:  // the largest frame, announced and never sent
      append_varint(prefix, kMaxFrameSize);
      break;
    default:  // ten bytes of continuation: no varint at all
      prefix.assign(10, 0xff);
  }
  w.send_bytes(std::move(prefix));
}

void step(World& w, FuzzedDataProvider& in) {
  const int chosen =
      in.ConsumeIntegralInRange<int>(0, static_cast<int>(Step::kLast));
  if (tracing()) std::fprintf(stderr, "step %d\n", chosen);
  switch (static_cast<Step>(chosen)) {
    case Step::kRawBytes: {
      const bool encrypt = in.ConsumeBool();
      w.send_bytes(some_bytes(in, 256), encrypt);
      break;
    }
    case Step::kHandshakeStep:
      w.handshake_step();
      break;
    case Step::kHandshake:
      for (int i = 0; i < 3 && !w.peer_established() && !w.peer_failed; ++i) {
        w.handshake_step();
        w.settle();
      }
      break;
    case Step::kMessage: {
      const std::uint64_t id = channel_id(in);
      w.send_message(ChannelMessage{id, make_message(w, in)});
      break;
    }
    case Step::kGarbageFrame:
      w.send_frame(some_bytes(in, 300));
      break;
    case Step::kOversizedPrefix:
      oversized_prefix(w, in.ConsumeIntegralInRange<int>(0, 2));
      break;
    case Step::kHalfClose:
      if (w.peer_fd >= 0 && !w.write_shut) ::shutdown(w.peer_fd, SHUT_WR);
      w.write_shut = true;
      break;
    case Step::kReset:
      if (w.peer_fd >= 0) reset_close(w.peer_fd);
      w.peer_fd = -1;
      break;
    case Step::kOpenCommand:
      open_command(w, kChannelKeys[in.ConsumeIntegralInRange<int>(0, 2)]);
      break;
    case Step::kRegister: {
      World::ChannelSlot* slot = w.pick_channel(in);
      const int name = in.ConsumeIntegralInRange<int>(0, kNames.size() - 1);
      if (slot) register_extension(w, *slot, kNames[name]);
      break;
    }
    case Step::kControl: {
      World::HandleSlot* slot = w.pick_handle(in);
      const int kind = in.ConsumeIntegralInRange<int>(0, 3);
      if (slot) control_request(w, *slot, kind);
      break;
    }
    case Step::kHandleSend: {
      World::HandleSlot* slot = w.pick_handle(in);
      std::size_t size = in.ConsumeIntegralInRange<std::size_t>(0, 64);
      if (in.ConsumeBool()) size <<= 10;
      Bytes payload(size, in.ConsumeIntegral<std::uint8_t>());
      if (slot) handle_send(w, *slot, std::move(payload));
      break;
    }
    case Step::kReadChannel: {
      World::ChannelSlot* slot = w.pick_channel(in);
      if (slot && !slot->reading) w.start_reader(*slot);
      break;
    }
    case Step::kTakePayloads: {
      World::HandleSlot* slot = w.pick_handle(in);
      const int n = in.ConsumeIntegralInRange<int>(1, 8);
      for (int i = 0; slot && i < n && slot->handle->try_receive(); ++i) {
      }
      break;
    }
    case Step::kDropHandle: {
      World::HandleSlot* slot = w.pick_handle(in);
      if (slot && slot->busy == 0) slot->handle.reset();
      break;
    }
    case Step::kDropChannel: {
      World::ChannelSlot* slot = w.pick_channel(in);
      if (slot && slot->busy == 0) {
        // Moved out: a reader still waiting resumes on the moved-from one.
        ProtocolChannel gone = std::move(*slot->channel);
        slot->dropped = true;
      }
      break;
    }
    case Step::kWait: {
      const auto wait = milliseconds(in.ConsumeIntegralInRange(1, 4));
      if (w.waited + wait > kMaxWaiting) break;
      w.waited += wait;
      w.io.restart();
      w.io.run_for(wait);
      break;
    }
    case Step::kDropEngine:
      w.drop_requested = true;
      break;
  }
  w.settle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Reads the environment before the engine makes its logger.
  (void)tracing();
  FuzzedDataProvider in(data, size);
  const bool engine_is_initiator = in.ConsumeBool();
  ProtocolTiming timing;
  timing.keepalive = kKeepalives[in.ConsumeIntegralInRange<std::size_t>(0, 3)];
  timing.receive_timeout =
      kReceiveTimeouts[in.ConsumeIntegralInRange<std::size_t>(0, 3)];
  std::vector<std::string> features;
  if (in.ConsumeBool()) features.push_back("karvelo-verify");
  const auto payload = static_cast<PeerPayload>(
      in.ConsumeIntegralInRange<int>(0, static_cast<int>(PeerPayload::kLast)));
  World w(engine_is_initiator, timing, std::move(features), payload);
  w.settle();
  for (std::size_t i = 0; i < kMaxSteps && in.remaining_bytes() > 0; ++i)
    step(w, in);
  return 0;
}
