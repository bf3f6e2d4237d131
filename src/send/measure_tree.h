// The size of the archive the sending walk will make of a folder, found
// from metadata alone, for the status line's percentage and time left. It
// walks as the sending walk does (links followed, loops not walked again)
// and counts as the archive writer writes (header blocks, long-name
// records, data padded to whole blocks, the end marker).
#pragma once

#include <atomic>
#include <string>

#include "base/progress.h"

namespace karvelo::send {

// Blocking: the total of the archive the sender's walk makes of `folder`,
// as far as metadata tell, giving up early when `cancelled` becomes true.
// Items that cannot be read are left out; they end the transfer anyway.
ProgressTotal measure_tree(const std::string& folder,
                           const std::atomic<bool>& cancelled);

}  // namespace karvelo::send
