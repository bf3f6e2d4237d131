// Extraction of a tar stream below a target folder: entries are read with
// the archive reader and written in archive order as folders, files and
// links, never outside the target folder, even while another local user
// rearranges folders inside it. Owners and extended attributes are never
// applied; permissions are masked with 0o777 (0o1777 for folders, which
// keep their sticky bit); modification times go to regular files only;
// folders get their own permissions once the archive has ended. File-system
// work runs as blocking jobs on the shared pool, small files side by side
// on its helper threads. Printing is left to the caller.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"
#include "recv/destination.h"

namespace karvelo::recv {

// What extraction would not or could not write, as the archive asked: it
// goes on past it, and the transfer is told as incomplete.
enum class RefusalKind : std::uint8_t {
  kNameLeadsUp = 1,  // a name with "..", which is never followed
  kModeNotSet = 2,   // a folder moved or replaced before its permissions
};

struct Refusal {
  RefusalKind kind;
  std::string name;  // the entry's name in the archive
  Error why;         // what the person is told: names the path
};

// Extracts the whole archive read from `source` beneath `target`, which the
// receiver holds open for its life. Succeeds at the archive's end; fails
// with "failed to iterate over archive" around a reader error, or with the
// first entry's error. Folder permissions are applied, deepest first, only
// after a complete archive. `on_entry`, when set, is called after each
// entry is written or skipped; `on_refused` for each refusal, at once.
asio::awaitable<Result<void>> extract_archive(
    ByteSource& source, std::shared_ptr<const Target> target,
    std::function<void()> on_entry = {},
    std::function<void(Refusal)> on_refused = {});

// Opens the folder `target` and extracts into it, refusals unreported: for
// tests and tools that name a fresh folder.
asio::awaitable<Result<void>> extract_archive(
    ByteSource& source, const std::string& target,
    std::function<void()> on_entry = {});

// Blocking: removes what entry `name` of an archive left beneath `target`
// when it is a regular file (the sender reported that its data were not
// the file's), reached as extraction reaches it. Returns whether a file was
// removed (nothing is there, or something other than a regular file:
// false); fails with "could not remove `P`" around the reason.
Result<bool> discard_entry_file(const Target& target, std::string_view name);

}  // namespace karvelo::recv
