// Extension registration, routing of received payloads, and the handle's
// send, receive and control requests.
#include "wire/extension.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace karvelo::wire {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Bytes a queued message holds beyond its fixed fields.
std::size_t payload_size(const OutboundItem& item) {
  // Only extension and data messages are measured. A control request counts as 0, so it never
  // takes the waiting path in push_outbound.
  const auto* queued = std::get_if<ChannelMessage>(&item);
  if (queued == nullptr) return 0;
  if (const auto* e = std::get_if<Extension>(&queued->message)) {
    return e->message.size();
  }
  if (const auto* d = std::get_if<Data>(&queued->message)) {
    // A data message without a value counts as 0.
    return d->value ? d->value->size() : 0;
  }
  return 0;
}

}  // namespace

// Moves `item` into the outbound queue and returns false if it could not be queued. A payload
// above kSmallMessage first sends a kReached marker and waits for its answer, which keeps large
// payloads from piling up in the queue. `item` is a reference, so the caller must keep it alive
// until the await ends.
asio::awaitable<bool> push_outbound(const ExtensionLinks& links,
                                    OutboundItem& item) {
  std::error_code no_error;
  if (payload_size(item) > kSmallMessage) {
    // Waits until everything queued before has left the queue. An engine
    // that has gone answers nothing; the send below then fails.
    auto done = std::make_shared<ControlRequest::Done>(links.executor, 1);
    OutboundItem reached = ControlRequest{ControlRequest::Kind::kReached, done};
    // A refused try_send has to leave `reached` intact, because the waiting send below hands over
    // the same object.
    bool queued = links.outbound->try_send(no_error, std::move(reached));
    if (!queued) {
      auto [ec] = co_await links.outbound->async_send(
          no_error, std::move(reached), kAsTuple);
      queued = !ec;
    }
    // The outcome of the wait is dropped on purpose: whether the item gets through is decided by
    // the send that follows.
    if (queued) (void)co_await done->async_receive(kAsTuple);
  }
  // Room in the queue takes the item at once; a full queue is waited on.
  if (links.outbound->try_send(no_error, std::move(item))) co_return true;
  auto [ec] =
      co_await links.outbound->async_send(no_error, std::move(item), kAsTuple);
  co_return !ec;
}

Error unannounced_payload_error() {
  return Error(ErrorKind::kInvalidData,
               "the connection was changed on the way: the peer sent on an "
               "extension its announcements did not name");
}

Error closed_outbound_error() {
  return Error(ErrorKind::kInterrupted,
               "Channel error: sending into a closed channel");
}

// ExtensionHandle

ExtensionHandle::ExtensionHandle(std::string name,
                                 std::shared_ptr<const ExtensionNames> names,
                                 std::shared_ptr<PayloadQueue> inbound,
                                 ExtensionLinks links)
    : name_(std::move(name)),
      names_(std::move(names)),
      inbound_(std::move(inbound)),
      links_(std::move(links)) {}

// The old queue is released first, while links_ still holds the budget its bytes were counted in.
// After the assignments they would be given back to the other handle's budget.
ExtensionHandle& ExtensionHandle::operator=(ExtensionHandle&& other) noexcept {
  if (this != &other) {
    release_inbound();
    name_ = std::move(other.name_);
    names_ = std::move(other.names_);
    inbound_ = std::move(other.inbound_);
    links_ = std::move(other.links_);
    ended_ = other.ended_;
  }
  return *this;
}

ExtensionHandle::~ExtensionHandle() { release_inbound(); }

// Gives the bytes nobody read back to the budget, then closes the queue. With payloads of 10 and 5
// bytes waiting, 15 are released. A second call finds no queue and does nothing, as does a call on
// a moved-from handle.
void ExtensionHandle::release_inbound() {
  if (!inbound_) return;
  // One thread: nothing arrives between the drain and the close.
  std::size_t unread = 0;
  // The error code is ignored because an end marker carries an empty payload and adds 0.
  while (inbound_->try_receive(
      [&](std::error_code, std::vector<std::uint8_t> payload) {
        unread += payload.size();
      })) {
  }
  // Once closed, the queue refuses what the registry routes to it, and route() gives those bytes
  // back itself.
  inbound_->close();
  if (links_.budget) links_.budget->release(unread);
  inbound_.reset();
}

// The id is the name's position in the sorted local list, so it can change: with "b" and "d"
// registered, "d" is 1, and registering "a" makes it 2. Don't store it across registrations.
std::uint64_t ExtensionHandle::id() const {
  const std::vector<std::string>& local = names_->local;
  return static_cast<std::uint64_t>(
      std::lower_bound(local.begin(), local.end(), name_) - local.begin());
}

asio::awaitable<Result<void>> ExtensionHandle::send(
    std::vector<std::uint8_t> payload) {
  // The id is read when the message is queued, so that it matches the
  // `Options` the peer will have seen before it.
  OutboundItem message =
      ChannelMessage{channel_id(), Extension{id(), std::move(payload)}};
  bool queued = co_await push_outbound(links_, message);
  if (!queued) co_return ended_error();
  co_return ok();
}

// Prefers the error recorded for the connection, so the caller learns why it ended; the general
// error is the fallback.
Error ExtensionHandle::ended_error() const {
  if (links_.end && links_.end->error) return *links_.end->error;
  return closed_outbound_error();
}

asio::awaitable<Result<std::vector<std::uint8_t>>> ExtensionHandle::receive() {
  if (!ended_ && inbound_) {
    auto [ec, payload] =
        co_await take_next<std::vector<std::uint8_t>>(*inbound_);
    if (!ec) {
      // The bytes stay counted while queued and are given back when the reader takes them.
      if (links_.budget) links_.budget->release(payload.size());
      co_return std::move(payload);
    }
    // The end marker is taken from the queue only once. Without this flag a later call would wait
    // for another one.
    ended_ = true;
  }
  // A handle moved from while it waited keeps no names and no links.
  if (names_ && names_->unannounced_payload) {
    co_return unannounced_payload_error();
  }
  if (links_.end && links_.end->error) co_return *links_.end->error;
  co_return Error(ErrorKind::kInterrupted, "Channel closed");
}

// Never waits. An empty optional means either nothing queued or the end; receive() tells the two
// apart. A payload of zero bytes still gives a filled optional.
std::optional<std::vector<std::uint8_t>> ExtensionHandle::try_receive() {
  std::optional<std::vector<std::uint8_t>> taken;
  if (ended_ || !inbound_) return taken;
  (void)inbound_->try_receive(
      [&](std::error_code ec, std::vector<std::uint8_t> payload) {
        if (ec) {
          // This took the end marker, so the flag lets the next receive() report the reason at
          // once.
          ended_ = true;
          return;
        }
        if (links_.budget) links_.budget->release(payload.size());
        taken = std::move(payload);
      });
  return taken;
}

bool ExtensionHandle::peer_announced(std::string_view name) const {
  // The peer's list keeps the peer's order, since route() indexes it by id, so it is scanned
  // rather than binary searched.
  const std::vector<std::string>& remote = names_->remote;
  return std::find(remote.begin(), remote.end(), name) != remote.end();
}

asio::awaitable<Result<void>> ExtensionHandle::deliver_and_close() {
  return request(ControlRequest::Kind::kDeliverAndClose);
}

asio::awaitable<Result<void>> ExtensionHandle::deliver_acknowledged() {
  return request(ControlRequest::Kind::kDeliverAcknowledged);
}

asio::awaitable<Result<void>> ExtensionHandle::close_after_peer() {
  return request(ControlRequest::Kind::kCloseAfterPeer);
}

asio::awaitable<Result<void>> ExtensionHandle::abort_connection() {
  return request(ControlRequest::Kind::kAbort);
}

// Needs no coroutine: the null answer channel means nobody waits for the outcome, and a request
// the queue refuses is let go.
void ExtensionHandle::abort_connection_soon() {
  if (!links_.outbound) return;  // moved from
  OutboundItem item = ControlRequest{ControlRequest::Kind::kAbort, nullptr};
  (void)links_.outbound->try_send(std::error_code{}, std::move(item));
}

asio::awaitable<Result<void>> ExtensionHandle::request(
    ControlRequest::Kind kind) {
  // Room for the engine's answer, so that it never waits for us.
  auto done = std::make_shared<ControlRequest::Done>(links_.executor, 1);
  OutboundItem item = ControlRequest{kind, done};
  bool queued = co_await push_outbound(links_, item);
  if (!queued) co_return closed_outbound_error();
  // Two failures are kept apart: an error here means no answer came, while a false answer means
  // the connection ended first.
  auto [ec, carried_out] = co_await done->async_receive(kAsTuple);
  if (ec) co_return closed_outbound_error();
  if (!carried_out) {
    co_return Error(ErrorKind::kInterrupted,
                    "Connection ended before the request was carried out");
  }
  co_return ok();
}

// ExtensionRegistry

ExtensionRegistry::ExtensionRegistry(std::uint64_t channel_id,
                                     ExtensionLinks links)
    : names_(std::make_shared<ExtensionNames>()), links_(std::move(links)) {
  names_->channel_id = channel_id;
}

// The exchange leaves the source with an empty map, so its destructor sends no end markers to
// readers that now belong to this registry.
ExtensionRegistry::ExtensionRegistry(ExtensionRegistry&& other) noexcept
    : names_(std::move(other.names_)),
      handlers_(std::exchange(other.handlers_, {})),
      links_(std::move(other.links_)),
      strict_(other.strict_) {}

ExtensionRegistry& ExtensionRegistry::operator=(
    ExtensionRegistry&& other) noexcept {
  if (this != &other) {
    // Readers of the replaced registry must get their end markers before the map is overwritten.
    end_handlers();
    names_ = std::move(other.names_);
    handlers_ = std::exchange(other.handlers_, {});
    links_ = std::move(other.links_);
    strict_ = other.strict_;
  }
  return *this;
}

ExtensionRegistry::~ExtensionRegistry() { end_handlers(); }

void ExtensionRegistry::end_handlers() {
  // An end marker behind the queued payloads: the reader gets them first.
  for (auto& [name, queue] : handlers_) {
    (void)queue->try_send(asio::experimental::error::channel_closed,
                          std::vector<std::uint8_t>{});
  }
  // Handles share ownership of their queues, so they can still read what is left. The empty map
  // also makes a repeated call harmless.
  handlers_.clear();
}

asio::awaitable<Result<ExtensionHandle>> ExtensionRegistry::register_extension(
    std::string name, bool announce) {
  std::vector<std::string>& local = names_->local;
  // One search serves both the duplicate check and the insertion point, which keeps the list
  // sorted as id() requires.
  auto at = std::lower_bound(local.begin(), local.end(), name);
  if (at != local.end() && *at == name) {
    co_return Error(ErrorKind::kInvalidInput,
                    "Extension already registered: " + name);
  }
  local.insert(at, name);
  auto queue = std::make_shared<PayloadQueue>(links_.executor, kUnbounded);
  handlers_.emplace(name, queue);
  ExtensionHandle handle(std::move(name), names_, std::move(queue), links_);
  // Nothing is sent here; the name goes out with the next registration that announces.
  if (!announce) co_return std::move(handle);
  // The whole list is sent, not just the new name, because an insertion shifts the ids behind it:
  // adding "a" before "b" moves "b" from 0 to 1.
  OutboundItem options =
      ChannelMessage{names_->channel_id, Options{local, std::nullopt}};
  bool queued = co_await push_outbound(links_, options);
  if (!queued) co_return closed_outbound_error();
  co_return std::move(handle);
}

void ExtensionRegistry::set_remote_names(std::vector<std::string> names) {
  names_->remote = std::move(names);
  names_->remote_announced = true;
}

// Returns true only if the payload reached a reader's queue. The id indexes the peer's list, and
// the name found there selects the local handler: with {"a", "c"}, id 1 goes to "c" and id 2 is
// out of range.
bool ExtensionRegistry::route(Extension extension) {
  // Taken now because the message may be moved away below.
  std::size_t size = extension.message.size();
  const std::vector<std::string>& remote = names_->remote;
  bool announced = false;
  if (extension.id < remote.size()) {
    auto handler = handlers_.find(remote[extension.id]);
    announced = handler != handlers_.end();
    // A refusal here leaves `announced` true, so a reader that closed its queue doesn't trigger
    // the strict ending.
    if (announced && handler->second->try_send(std::error_code{},
                                               std::move(extension.message))) {
      return true;
    }
  }
  if (links_.budget) links_.budget->release(size);
  if (strict_ && !announced && !names_->unannounced_payload) {
    // Set before the end markers go out, so that a reader woken by one finds the reason in
    // receive().
    names_->unannounced_payload = true;
    end_handlers();
  }
  return false;
}

}  // namespace karvelo::wire
