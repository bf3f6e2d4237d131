// An open channel as the engine hands it to its user with `ChannelOpened`:
// this end's id of the channel and its discovery key. The channel's message
// sequences and extensions build on this.
#pragma once

#include <cstdint>

#include "wire/queues.h"

namespace karvelo::wire {

class ProtocolChannel {
 public:
  ProtocolChannel(std::uint64_t local_id, Key discovery_key)
      : local_id_(local_id), discovery_key_(discovery_key) {}
  ProtocolChannel(ProtocolChannel&&) = default;
  ProtocolChannel& operator=(ProtocolChannel&&) = default;
  ProtocolChannel(const ProtocolChannel&) = delete;
  ProtocolChannel& operator=(const ProtocolChannel&) = delete;

  std::uint64_t local_id() const { return local_id_; }
  const Key& discovery_key() const { return discovery_key_; }

 private:
  std::uint64_t local_id_;
  Key discovery_key_;
};

}  // namespace karvelo::wire
