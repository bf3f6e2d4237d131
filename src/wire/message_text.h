// Short human-readable forms of keys and channel messages for the engine's
// debug log lines. Never used for anything but diagnostics; secrets (channel
// keys, transport keys) must not be passed here.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "wire/message.h"

namespace karvelo::wire {

// Lowercase hex of `bytes`; when longer than 8 digits, the first 6 digits,
// "..", and the last 2.
std::string short_key_text(std::span<const std::uint8_t> bytes);

// The message with its fields, e.g. "Open(discovery_key: 0a1b2c..ff,
// capability <32>)"; byte fields other than keys show only their length.
std::string message_text(const Message& message);

}  // namespace karvelo::wire
