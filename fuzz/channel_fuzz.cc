// Fuzz target for the channel layer a peer reaches right after the
// handshake, which needs no token: a channel table with fixed handshake keys
// is fed a sequence of steps chosen by the input. Steps are received
// messages (any bytes through the message decoder, or built messages of
// every kind on any channel id, among them `Open`s with the right, a wrong
// or no capability), local opens of one of two channel keys, extensions
// registered on the stream level or on an open channel, readers taking
// payloads and messages, handles and channels sending, handles asking to end
// the connection (answered as done or not done), handles and channels
// dropped, local closes, a flood of `Open`s, the peer announcing a handle's
// name and sending it payloads, and the engine going away. As the
// engine does, received messages are dispatched only while the inbound budget
// is not exceeded. Checked beyond "no crash": a channel opens only for a
// discovery key whose remote `Open` carried the right capability, and the table
// then holds it connected; the unread payload bytes never exceed the budget by
// more than the payload just dispatched, and readers that make room wake the
// engine; the table never holds more than its channel limit; once every
// channel, handle and the table are gone, no byte is left counted.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "fuzz_check.h"
#include "wire/channel.h"
#include "wire/channel_keys.h"
#include "wire/channel_table.h"
#include "wire/message.h"

namespace {

using namespace karvelo;
using namespace karvelo::wire;

Key key_of(std::uint8_t byte) {
  Key key;
  key.fill(byte);
  return key;
}

const Key kTx = key_of(0xa1);
const Key kRx = key_of(0xb2);
// The channel keys this end knows; a third one only the peer knows.
const std::array<Key, 3> kChannelKeys = {key_of(0x11), key_of(0x22),
                                         key_of(0x33)};
const std::array<const char*, 5> kNames = {"karvelo", "karvelo-verify", "a", "",
                                           "zz"};
constexpr std::size_t kMaxSteps = 96;

struct World {
  explicit World(std::size_t budget_limit)
      : outbound(std::make_shared<OutboundQueue>(io.get_executor(), 4096)),
        budget(
            std::make_shared<InboundBudget>(io.get_executor(), budget_limit)) {
    table.emplace(ExtensionLinks{io.get_executor(), outbound, budget}, false);
  }

  HandshakeKeys keys() const { return HandshakeKeys{kTx, kRx}; }
  // What the peer puts into its `Open` for `channel_key`.
  Key peer_capability(const Key& channel_key) const {
    return local_capability(HandshakeKeys{kRx, kTx}, channel_key);
  }

  void receive(ChannelMessage message) {
    if (budget->exceeded()) {
      // The engine reads no further until readers make room.
      if (!waiting_for_room) {
        waiting_for_room = true;
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
              co_await budget->wait_for_room();
              waiting_for_room = false;
            },
            asio::detached);
      }
      return;
    }
    std::size_t payload = 0;
    if (auto* ext = std::get_if<Extension>(&message.message))
      payload = ext->message.size();
    if (auto* open = std::get_if<Open>(&message.message)) {
      for (const Key& k : kChannelKeys) {
        Key dk = discovery_key(k);
        if (open->discovery_key == Bytes(dk.begin(), dk.end()) &&
            open->capability) {
          Key cap = peer_capability(k);
          if (*open->capability == Bytes(cap.begin(), cap.end()))
            rightly_opened.insert(dk);
        }
      }
    }
    Result<void> r = table->dispatch(std::move(message), keys(), events);
    if (!r.ok()) FUZZ_CHECK(!r.error().message().empty());
    FUZZ_CHECK(budget->pending() <= budget->limit() + payload);
    settle();
  }

  // Runs what is ready, answers events and empties the outbound queue, as
  // the engine would between two frames.
  void settle() {
    io.poll();
    io.restart();
    // Readers that made room have woken the engine.
    FUZZ_CHECK(!waiting_for_room || budget->exceeded());
    while (!events.empty()) {
      ProtocolEvent event = std::move(events.front());
      events.pop_front();
      if (auto* opened = std::get_if<ChannelOpened>(&event)) {
        FUZZ_CHECK(rightly_opened.count(opened->channel.discovery_key()) == 1);
        const ChannelEntry* entry =
            table->find(opened->channel.discovery_key());
        FUZZ_CHECK(entry && entry->connected() && entry->accepted());
        channel_gone.push_back(false);
        channels.push_back(
            std::make_unique<ProtocolChannel>(std::move(opened->channel)));
      }
    }
    std::deque<ProtocolEvent> closed;
    for (;;) {
      std::optional<OutboundItem> item;
      (void)outbound->try_receive([&](std::error_code ec, OutboundItem value) {
        if (!ec) item = std::move(value);
      });
      if (!item) break;
      if (auto* message = std::get_if<ChannelMessage>(&*item)) {
        table->on_outbound(*message, closed);
      } else {
        // The engine answers an end request, carried out or not.
        ControlRequest& request = std::get<ControlRequest>(*item);
        (void)request.done->try_send(std::error_code{}, answer_done);
        answer_done = !answer_done;
      }
    }
    io.poll();
    io.restart();
  }

  // One of the live channels or handles chosen by the input, or null.
  ProtocolChannel* pick_channel(FuzzedDataProvider& in) {
    if (channels.empty()) return nullptr;
    std::size_t at =
        in.ConsumeIntegralInRange<std::size_t>(0, channels.size() - 1);
    return channel_gone[at] ? nullptr : channels[at].get();
  }
  ExtensionHandle* pick_handle(FuzzedDataProvider& in) {
    if (handles.empty()) return nullptr;
    std::size_t at =
        in.ConsumeIntegralInRange<std::size_t>(0, handles.size() - 1);
    return handle_gone[at] ? nullptr : handles[at].get();
  }

  void register_on(ExtensionRegistry& registry, std::string name) {
    asio::co_spawn(
        io,
        [this, &registry, name]() -> asio::awaitable<void> {
          Result<ExtensionHandle> handle =
              co_await registry.register_extension(name);
          if (handle.ok()) {
            handles.push_back(
                std::make_unique<ExtensionHandle>(std::move(*handle)));
            handle_gone.push_back(false);
          }
        },
        asio::detached);
    settle();
  }

  // A reader that takes every message of the channel as it comes.
  void start_reader(ProtocolChannel& channel) {
    asio::co_spawn(
        io,
        [&channel]() -> asio::awaitable<void> {
          while (co_await channel.next_message()) {
          }
        },
        asio::detached);
    settle();
  }

  // Everything goes; whatever was counted must have been released. The
  // readers still waiting are never resumed: the io_context is not run
  // again and drops them.
  void tear_down() {
    handles.clear();
    channels.clear();
    events.clear();
    table.reset();
    FUZZ_CHECK(budget->pending() == 0);
  }

  asio::io_context io;
  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<InboundBudget> budget;
  std::optional<ChannelTable> table;
  std::deque<ProtocolEvent> events;
  std::set<Key> rightly_opened;
  bool answer_done = true;
  bool flooded = false;
  bool waiting_for_room = false;
  // A channel or handle that went away leaves its moved-from shell, so
  // that a reader still waiting on it resumes on a live object.
  std::vector<std::unique_ptr<ProtocolChannel>> channels;
  std::vector<bool> channel_gone;
  std::vector<std::unique_ptr<ExtensionHandle>> handles;
  std::vector<bool> handle_gone;
};

std::uint64_t channel_id(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return 0;
    case 1:
      return kMaxRemoteChannelId + in.ConsumeIntegralInRange<int>(0, 1);
    case 2:
      return in.ConsumeIntegral<std::uint64_t>();
    default:
      return in.ConsumeIntegralInRange<std::uint64_t>(1, 4);
  }
}

Bytes bytes(FuzzedDataProvider& in, std::size_t most) {
  return in.ConsumeBytes<std::uint8_t>(
      in.ConsumeIntegralInRange<std::size_t>(0, most));
}

// An `Open` for one of the channel keys (or for any bytes), with the right
// capability, a wrong one or none.
Open make_open(World& w, FuzzedDataProvider& in) {
  Open open;
  const int which = in.ConsumeIntegralInRange<int>(0, 3);
  if (which < 3) {
    Key dk = discovery_key(kChannelKeys[which]);
    open.discovery_key.assign(dk.begin(), dk.end());
  } else {
    open.discovery_key = bytes(in, 40);
  }
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      break;
    case 1:
      open.capability = bytes(in, 40);
      break;
    default: {
      Key cap = w.peer_capability(kChannelKeys[which % 3]);
      open.capability.emplace(cap.begin(), cap.end());
      if (in.ConsumeBool())
        (*open.capability)[in.ConsumeIntegral<std::uint8_t>() % 32] ^= 1;
    }
  }
  return open;
}

Message make_message(World& w, FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return make_open(w, in);
    case 1: {
      Options options;
      const int n = in.ConsumeIntegralInRange<int>(0, 4);
      for (int i = 0; i < n; ++i)
        options.extensions.push_back(
            in.ConsumeBool() ? kNames[in.ConsumeIntegralInRange<int>(0, 4)]
                             : in.ConsumeRandomLengthString(12));
      return options;
    }
    case 2: {
      Extension ext;
      ext.id = in.ConsumeIntegralInRange<std::uint64_t>(0, 6);
      if (in.ConsumeBool()) ext.id = in.ConsumeIntegral<std::uint64_t>();
      // Some payloads are long, so that the budget fills within a few steps.
      std::size_t size = in.ConsumeIntegralInRange<std::size_t>(0, 64);
      if (in.ConsumeBool()) size <<= in.ConsumeIntegralInRange<int>(4, 14);
      ext.message.assign(size, in.ConsumeIntegral<std::uint8_t>());
      return ext;
    }
    case 3: {
      Close close;
      if (in.ConsumeBool()) {
        const int which = in.ConsumeIntegralInRange<int>(0, 3);
        Key dk = discovery_key(kChannelKeys[which % 3]);
        close.discovery_key.emplace(dk.begin(), dk.end());
        if (which == 3) close.discovery_key = bytes(in, 33);
      }
      return close;
    }
    default:
      return Request{in.ConsumeIntegral<std::uint8_t>(), std::nullopt,
                     std::nullopt, std::nullopt};
  }
}

void step(World& w, FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 14)) {
    case 0: {  // any bytes as a received message body
      Bytes body = in.ConsumeBytes<std::uint8_t>(
          in.ConsumeIntegralInRange<std::size_t>(0, 300));
      Result<ChannelMessage> m = decode_channel_message(body);
      if (m.ok()) w.receive(std::move(*m));
      break;
    }
    case 1:
    case 2:
      w.receive(ChannelMessage{channel_id(in), make_message(w, in)});
      break;
    case 3: {  // a local open
      const Key& key = kChannelKeys[in.ConsumeIntegralInRange<int>(0, 1)];
      Result<ChannelMessage> open =
          w.table->open_local(OpenChannel{key}, w.keys(), w.events);
      if (open.ok()) w.settle();
      break;
    }
    case 4: {  // an extension on the stream level or an open channel
      std::string name = kNames[in.ConsumeIntegralInRange<int>(0, 4)];
      if (in.ConsumeBool()) {
        if (ProtocolChannel* channel = w.pick_channel(in))
          w.register_on(channel->extensions(), name);
      } else {
        w.register_on(w.table->stream_extensions(), name);
      }
      break;
    }
    case 5: {  // a handle's reader takes what waits
      if (w.handles.empty()) break;
      auto& handle = w.handles[in.ConsumeIntegralInRange<std::size_t>(
          0, w.handles.size() - 1)];
      const int n = in.ConsumeIntegralInRange<int>(1, 8);
      for (int i = 0; i < n && handle->try_receive(); ++i) {
      }
      w.settle();
      break;
    }
    case 6: {  // a handle goes away; its moved-from shell stays, so that a
               // reader still waiting on it resumes on a live object
      if (w.handles.empty()) break;
      const std::size_t at =
          in.ConsumeIntegralInRange<std::size_t>(0, w.handles.size() - 1);
      if (w.handle_gone[at]) break;
      {
        // Moved out, then given the shell: the assignment drops it.
        ExtensionHandle gone = std::move(*w.handles[at]);
        gone = std::move(*w.handles[at]);
      }
      w.handle_gone[at] = true;
      w.settle();
      break;
    }
    case 9: {  // a handle sends, waits for a payload, or asks to end
      ExtensionHandle* picked = w.pick_handle(in);
      if (!picked) break;
      ExtensionHandle& handle = *picked;
      FUZZ_CHECK(!handle.peer_announced(handle.name()) ||
                 handle.peer_has_announced());
      const int what = in.ConsumeIntegralInRange<int>(0, 5);
      Bytes payload = bytes(in, 64);
      asio::co_spawn(
          w.io,
          [&handle, what, payload]() -> asio::awaitable<void> {
            Result<void> r = ok();
            switch (what) {
              case 0:
                r = co_await handle.send(payload);
                break;
              case 1: {
                auto got = co_await handle.receive();
                if (!got.ok()) r = std::move(got).error();
                break;
              }
              case 2:
                r = co_await handle.deliver_and_close();
                break;
              case 3:
                r = co_await handle.deliver_acknowledged();
                break;
              case 4:
                r = co_await handle.close_after_peer();
                break;
              default:
                r = co_await handle.abort_connection();
            }
            if (!r.ok()) FUZZ_CHECK(!r.error().message().empty());
          },
          asio::detached);
      w.settle();
      break;
    }
    case 10: {  // a channel sends
      ProtocolChannel* picked = w.pick_channel(in);
      if (!picked) break;
      ProtocolChannel& channel = *picked;
      asio::co_spawn(
          w.io,
          [&channel, message = make_message(w, in)]() -> asio::awaitable<void> {
            Result<void> r = co_await channel.send(message);
            if (!r.ok()) FUZZ_CHECK(!r.error().message().empty());
          },
          asio::detached);
      w.settle();
      break;
    }
    case 11:  // the engine is gone: nothing more is sent
      w.outbound->close();
      w.settle();
      break;
    case 12: {  // a channel goes away while the table still holds it
      if (w.channels.empty()) break;
      const std::size_t at =
          in.ConsumeIntegralInRange<std::size_t>(0, w.channels.size() - 1);
      if (w.channel_gone[at]) break;
      {
        ProtocolChannel gone = std::move(*w.channels[at]);
        gone = std::move(*w.channels[at]);
      }
      w.channel_gone[at] = true;
      w.settle();
      break;
    }
    case 13: {  // a flood of `Open`s for keys nobody knows, past the limits
                // (once an input: it is slow)
      if (w.flooded) break;
      w.flooded = true;
      const std::size_t n =
          in.ConsumeIntegralInRange<std::size_t>(1, kMaxChannels + 8);
      for (std::size_t i = 0; i < n; ++i) {
        Bytes dk(32, 0xee);
        dk[0] = static_cast<std::uint8_t>(i);
        dk[1] = static_cast<std::uint8_t>(i >> 8);
        Result<void> r = w.table->dispatch(
            ChannelMessage{i + 2, Open{dk, std::nullopt}}, w.keys(), w.events);
        if (!r.ok()) FUZZ_CHECK(!r.error().message().empty());
      }
      FUZZ_CHECK(w.table->size() <= kMaxChannels);
      w.settle();
      break;
    }
    case 14: {  // the peer announces a handle's name and sends it payloads
      ExtensionHandle* handle = w.pick_handle(in);
      if (!handle) break;
      std::uint64_t remote_id = 0;
      if (handle->channel_id() != 0) {
        const ChannelEntry* entry = nullptr;
        for (std::size_t i = 0; i < w.channels.size(); ++i)
          if (!w.channel_gone[i] &&
              w.channels[i]->local_id() == handle->channel_id())
            entry = w.table->find(w.channels[i]->discovery_key());
        if (!entry || !entry->remote) break;
        remote_id = entry->remote->id;
      }
      w.receive(ChannelMessage{remote_id, Options{{handle->name()}, {}}});
      const int n = in.ConsumeIntegralInRange<int>(1, 8);
      for (int i = 0; i < n; ++i) {
        Bytes payload(std::size_t{1} << in.ConsumeIntegralInRange<int>(0, 15),
                      static_cast<std::uint8_t>(i));
        w.receive(ChannelMessage{remote_id, Extension{0, std::move(payload)}});
      }
      break;
    }
    case 7: {  // a channel's reader starts
      if (ProtocolChannel* channel = w.pick_channel(in))
        w.start_reader(*channel);
      break;
    }
    case 8: {  // this end closes a channel by its local id
      std::deque<ProtocolEvent> closed;
      w.table->on_outbound(
          ChannelMessage{in.ConsumeIntegralInRange<std::uint64_t>(0, 4),
                         Close{}},
          closed);
      for (ProtocolEvent& e : closed) w.events.push_back(std::move(e));
      w.settle();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  World w(in.ConsumeIntegralInRange<std::size_t>(0, 1 << 16));
  for (std::size_t i = 0; i < kMaxSteps && in.remaining_bytes() > 0; ++i)
    step(w, in);
  w.tear_down();
  return 0;
}
