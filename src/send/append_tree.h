// The folder walk of the sending side: every directory, file and special file
// below a folder, symbolic links followed, appended to an archive in the walk's
// order with the metadata of the file system. It owns how items are found,
// opened and read (all on the blocking pool, one job at a time) and how a file
// that changes while it is read is kept consistent with its header; the
// archive encoding itself belongs to the archive writer.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "archive/archive_writer.h"
#include "base/error.h"

namespace karvelo::send {

// Appends the tree below `folder` to `writer`, each entry named `name` joined
// with its path relative to the folder ("./" for the folder itself when
// `name` is "."). Items of a directory come in reverse listing order, each
// subdirectory's whole subtree before the next item. Regular files are copied
// with exactly the size recorded in their header; named pipes, sockets and
// devices become entries without data; a directory that is its own ancestor
// through a link fails with "symbolic link loop at `PATH`". Returns the first
// error; entries already written stay written and the archive is not
// finished. `on_entry`, when set, is called after each entry is written.
asio::awaitable<Result<void>> append_tree(archive::ArchiveWriter& writer,
                                          std::string name, std::string folder,
                                          std::function<void()> on_entry = {});

// Blocking: one read of at most `buffer.size()` bytes from a file the walk
// opened. Files are opened non-blocking, so that a pipe put in a file's
// place cannot hold up the open, and regular files keep the flag, which
// their reads ignore; should a file system honour it after all, the flag is
// cleared and the read made again, waiting for data.
Result<std::size_t> read_chunk(int fd, std::span<std::uint8_t> buffer);

}  // namespace karvelo::send
