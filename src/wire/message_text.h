// Short human-readable forms of channel messages for the engine's debug log
// lines, keys in the engine's short form. Diagnostics only; secrets (channel
// keys, transport keys) must never be passed here.
#pragma once

#include <string>

#include "wire/message.h"

namespace karvelo::wire {

// The message with its fields, e.g. "Open(discovery_key: 0a1b2c..ff,
// capability <32>)"; byte fields other than keys show only their length.
std::string message_text(const Message& message);

}  // namespace karvelo::wire
