// The folder walk of the sending side: every directory, file and special file
// below a folder, symbolic links followed, appended to an archive in the walk's
// order with the metadata of the file system. It owns how items are found,
// opened and read (the next files opened and read ahead in batches on
// several threads, and the next folders listed ahead with their first files,
// taken in the walk's order, within a bounded window; with one reader,
// listings on the blocking pool), which items it passes over because it cannot
// read them (the walk goes on and tells its caller), and how a file that
// changes while it is read is kept consistent with its header and reported. The
// archive encoding belongs to the archive writer, whose failures (the stream it
// writes into) end the walk.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "archive/archive_writer.h"
#include "base/error.h"

namespace karvelo::send {

// An entry the walk could not send as it found it.
enum class PassedOverKind : std::uint8_t {
  kLeftOut = 1,  // could not be read at all: not in the archive
  kCut = 2,      // shrank or failed part-way: its archived data end in zeros
                 // that are not the file's
  kGrew = 3,     // grew while it was read: the archive holds only its first
                 // header-size bytes
};

struct PassedOver {
  PassedOverKind kind;
  std::string source;  // the source path as built, e.g. "photos/a/b.jpg"
  std::string entry;   // its path in the archive, e.g. "./a/b.jpg"
  Error cause;         // the whole reason, naming the source path
};
using PassedOverFn = std::function<void(PassedOver)>;

// Appends the tree below `folder` to `writer`, each entry named `name` joined
// with its path relative to the folder ("./" for the folder itself when
// `name` is "."). Items of a directory come in reverse listing order, each
// subdirectory's whole subtree before the next item. Regular files are copied
// with exactly the size recorded in their header; named pipes, sockets and
// devices become entries without data.
//
// An item that cannot be read is left out and the walk goes on: a file that
// will not open ("could not open `PATH`"), a directory that cannot be listed
// ("could not read directory `PATH`", none of its items either), a directory
// that is its own ancestor through a link ("symbolic link loop at `PATH`"),
// metadata that cannot be read ("could not read the metadata of `PATH`") and
// a path the writer will not take as an entry name. A file that shrinks or
// fails part-way keeps its header's size with zeros at the end (kCut); one
// that grows is cut to it (kGrew). `on_passed_over`, when set, hears of each
// at once; `on_entry`, when set, is called after each entry written.
//
// Only the writer's own failures end the walk: that error is returned,
// entries already written stay written and the archive is not finished.
asio::awaitable<Result<void>> append_tree(archive::ArchiveWriter& writer,
                                          std::string name, std::string folder,
                                          std::function<void()> on_entry = {},
                                          PassedOverFn on_passed_over = {});

// Checks, before anything is connected, that `folder` can be opened and
// listed as a directory: fails with "could not read directory `PATH`"
// around the system's error (a missing path, a path that cannot be read,
// a regular file).
Result<void> check_folder(const std::string& folder);

// Blocking: one read of at most `buffer.size()` bytes from a file the walk
// opened. Files are opened non-blocking, so that a pipe put in a file's
// place cannot hold up the open, and regular files keep the flag, which
// their reads ignore; should a file system honour it after all, the flag is
// cleared and the read made again, waiting for data.
Result<std::size_t> read_chunk(int fd, std::span<std::uint8_t> buffer);

// A seam for tests: runs on the thread reading, just before each read-ahead of
// a regular file's data, with the file's source path, its descriptor and the
// offset the read starts at, so that a test can shrink, grow or break the
// file at an exact point. Only the test program defines it; in the program
// the weak reference stays null and each read-ahead pays one comparison.
[[gnu::weak]] void file_read_test_hook(std::string_view source, int fd,
                                       std::uint64_t offset);

}  // namespace karvelo::send
