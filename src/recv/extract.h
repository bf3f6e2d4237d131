// Extraction of a tar stream below a target folder: entries are read with
// the archive reader and written in archive order as folders, files and
// links, never outside the target folder, even while another local user
// rearranges folders inside it. Owners and extended attributes are never
// applied; permissions are masked with 0o777 (0o1777 for folders, which
// keep their sticky bit); modification times go to regular files only;
// folders get their own permissions once the archive has ended. File-system
// work runs as blocking jobs on the shared pool. Printing is left to the
// caller.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"

namespace karvelo::recv {

// Extracts the whole archive read from `source` below `target`. Succeeds at
// the archive's end; fails with "failed to iterate over archive" around a
// reader error, or with the first entry's error. Folder permissions are
// applied, deepest first, only after a complete archive. `on_entry`, when
// set, is called after each entry is written or skipped. `on_refused`, when
// set, is given each folder whose permissions were not set because it was
// moved or replaced (or could not be reached) by then, and extraction goes
// on; it is called from the blocking job that sets them, while this
// coroutine waits for that job.
asio::awaitable<Result<void>> extract_archive(
    ByteSource& source, std::string target, std::function<void()> on_entry = {},
    std::function<void(Error)> on_refused = {});

// Blocking: removes what entry `name` of an archive left below `target`
// when it is a regular file (the sender reported that its data were not
// the file's), reached beneath the target as extraction reaches it.
// Returns whether a file was removed (nothing is there, or something other
// than a regular file: false); fails with "could not remove `P`" around
// the reason.
Result<bool> discard_entry_file(const std::string& target,
                                std::string_view name);

}  // namespace karvelo::recv
