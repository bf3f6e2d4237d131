// Named extensions on a channel (or on the stream level, channel id 0): the
// `ExtensionRegistry` that keeps the sorted local names, the remote's latest
// announced names and the inbound payload queue of each registered name, and
// the `ExtensionHandle` through which one extension sends and receives
// payloads. The registry routes received `Extension` messages by the remote's
// names; the handle talks to the engine only through the shared outbound
// queue. Ending the connection (`deliver_and_close`, `deliver_acknowledged`,
// `close_after_peer`, `abort_connection`) is carried out by the engine; the
// handle only queues the request and waits.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "wire/inbound_budget.h"
#include "wire/message.h"
#include "wire/queues.h"

namespace karvelo::wire {

// The names of one registry, shared with its handles: every handle's id
// stays the index of its name in the local list last announced, even after
// a later name sorted before it, and a handle can tell what the peer
// announced.
struct ExtensionNames {
  std::uint64_t channel_id = 0;
  // Sorted in ascending byte order, no duplicates.
  std::vector<std::string> local;
  // The names of the peer's latest `Options`, and whether one has come.
  std::vector<std::string> remote;
  bool remote_announced = false;
  // Set by a registry that requires every payload to name an extension the
  // peer announced and this end registered, once one did not: the peer's
  // announcements were changed on the way, and every handle has ended.
  bool unannounced_payload = false;
};

// The error every handle reports once a payload named no announced
// extension on a registry that requires them (kind invalid data).
Error unannounced_payload_error();

// Why the connection under an engine ended, once it has: what a handle
// reports after its last payload instead of a bare "Channel closed".
struct ConnectionEnd {
  std::optional<Error> error;
};

// The queues and counters every extension of one engine shares.
struct ExtensionLinks {
  asio::any_io_executor executor;
  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<InboundBudget> budget;
  std::shared_ptr<const ConnectionEnd> end = {};
};

// The error of a send after the engine has gone (kind interrupted).
Error closed_outbound_error();

// Queues `item` on the shared outbound queue, waiting for room; a message
// above kSmallMessage first waits until everything queued before it has
// left the queue. False when the queue is closed or cancelled. Callers pass
// a named object (the co_await rule in CONTRIBUTING.md).
asio::awaitable<bool> push_outbound(const ExtensionLinks& links,
                                    OutboundItem& item);

class ExtensionHandle {
 public:
  ExtensionHandle(std::string name, std::shared_ptr<const ExtensionNames> names,
                  std::shared_ptr<PayloadQueue> inbound, ExtensionLinks links);
  ExtensionHandle(ExtensionHandle&&) noexcept = default;
  ExtensionHandle& operator=(ExtensionHandle&& other) noexcept;
  ExtensionHandle(const ExtensionHandle&) = delete;
  ExtensionHandle& operator=(const ExtensionHandle&) = delete;
  // Closes the inbound payload queue (payloads arriving later are lost) and
  // releases the bytes still waiting in it. Sends nothing.
  ~ExtensionHandle();

  const std::string& name() const { return name_; }
  std::uint64_t channel_id() const { return names_->channel_id; }
  // The index of the name in the registry's sorted local names.
  std::uint64_t id() const;

  // Queues one `Extension` message carrying `payload`, waiting for room in
  // the outbound queue. Fails when the engine is gone: with why the
  // connection ended, when it is known, or else (kind interrupted) with
  // "Channel error: sending into a closed channel".
  asio::awaitable<Result<void>> send(std::vector<std::uint8_t> payload);
  // The next received payload. Once the queue has ended, and on every later
  // call, fails with why the connection ended (the peer closed it, it was
  // reset, the peer fell silent), with `unannounced_payload_error()` when
  // the registry ended it for that, or else (kind interrupted) with
  // "Channel closed".
  asio::awaitable<Result<std::vector<std::uint8_t>>> receive();
  // A payload already received, without waiting; nothing when none is
  // queued or the queue has ended.
  std::optional<std::vector<std::uint8_t>> try_receive();
  // Whether the inbound queue has ended (seen by `receive` or
  // `try_receive`).
  bool ended() const { return ended_ || !inbound_; }

  // Whether the peer has announced any `Options` on this channel yet, and
  // whether its latest names hold `name`.
  bool peer_has_announced() const { return names_->remote_announced; }
  bool peer_announced(std::string_view name) const;

  // Completes once every message queued before it is written, the write
  // direction is half-closed and the peer has closed (or all bytes are
  // acknowledged); the engine then ends. Used by the sender after its last
  // write.
  asio::awaitable<Result<void>> deliver_and_close();
  // Completes once every message queued before it is written and the
  // peer's TCP stack has acknowledged every byte; the engine then ends with
  // an orderly close. Used by the sender towards a peer that never closes.
  asio::awaitable<Result<void>> deliver_acknowledged();
  // Completes once every message queued before it is written and the peer
  // has closed, all that arrives meanwhile discarded, or one receive timeout
  // later at the latest; the engine then ends. The write direction stays
  // open until then, so a peer still writing is never cut short. Used by
  // the receiver after a complete archive.
  asio::awaitable<Result<void>> close_after_peer();
  // The engine drops the connection at once with a reset and ends. Used by
  // the receiver when it cannot take the archive, so that the sender does
  // not count the end of the connection as delivery.
  asio::awaitable<Result<void>> abort_connection();
  // The same without waiting for the engine's answer, for an owner that
  // goes away: queued when the outbound queue has room, else nothing (the
  // engine is gone or about to be).
  void abort_connection_soon();

 private:
  asio::awaitable<Result<void>> request(ControlRequest::Kind kind);
  void release_inbound();
  Error ended_error() const;

  std::string name_;
  std::shared_ptr<const ExtensionNames> names_;
  std::shared_ptr<PayloadQueue> inbound_;
  ExtensionLinks links_;
  bool ended_ = false;
};

class ExtensionRegistry {
 public:
  ExtensionRegistry(std::uint64_t channel_id, ExtensionLinks links);
  ExtensionRegistry(ExtensionRegistry&& other) noexcept;
  ExtensionRegistry& operator=(ExtensionRegistry&& other) noexcept;
  ExtensionRegistry(const ExtensionRegistry&) = delete;
  ExtensionRegistry& operator=(const ExtensionRegistry&) = delete;
  // Ends every handle's inbound queue after the payloads already in it.
  ~ExtensionRegistry();

  std::uint64_t channel_id() const { return names_->channel_id; }
  const std::vector<std::string>& local_names() const { return names_->local; }
  const std::vector<std::string>& remote_names() const {
    return names_->remote;
  }

  // Adds `name`, creates its handle and, with `announce`, queues an
  // `Options` announcing every local name, waiting for room. An end that
  // will never send on a name registers it without a word: the peer needs
  // the names only to route what this end sends, and a peer that ends its
  // connection at once after its last write loses what it has not sent yet
  // when bytes it never read are waiting at its close. Fails with
  // "Extension already registered" (kind invalid input) for a name already
  // on file, or with the closed outbound queue's error.
  asio::awaitable<Result<ExtensionHandle>> register_extension(
      std::string name, bool announce = true);

  // Replaces the remote names with those of the remote's latest `Options`.
  void set_remote_names(std::vector<std::string> names);

  // From now on a payload whose id names no remote name, or a name with no
  // handler here, is not dropped quietly: it ends every handle with
  // `unannounced_payload_error()`. For a peer known, from authenticated
  // data, to announce every name it sends on, such a payload means that its
  // `Options` were changed or lost on the way.
  void require_announced() { strict_ = true; }

  // Hands the payload of a received `Extension` to the handler of the remote
  // name its id points at. The payload's bytes must already be counted in
  // the budget; a payload that finds no live handler is dropped without a
  // word and its bytes released. Returns whether it was delivered.
  bool route(Extension extension);

 private:
  void end_handlers();

  std::shared_ptr<ExtensionNames> names_;
  std::map<std::string, std::shared_ptr<PayloadQueue>, std::less<>> handlers_;
  ExtensionLinks links_;
  bool strict_ = false;
};

}  // namespace karvelo::wire
