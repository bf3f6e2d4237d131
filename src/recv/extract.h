// Extraction of a tar stream below a target folder: entries are read with
// the archive reader and written one after another as directories, files
// and links, never outside the target folder. Owners and extended
// attributes are never applied; permissions are masked with 0o777;
// modification times go to regular files only; directories stay writable
// for their owner while the archive is read and get their own permissions
// once it has ended. Every file-system operation runs as a blocking job on
// the shared pool, except setting a file's times. Printing is left to the
// caller.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "archive/archive_reader.h"
#include "base/byte_stream.h"
#include "base/error.h"

namespace karvelo::recv {

// What `extract_entry` did with an entry; the caller treats both alike.
enum class Extracted { kWritten, kSkipped };

// An open file descriptor with one owner; closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset();
  // Closes the descriptor and reports a failure: for a file just written,
  // some file systems (NFS among them) report a failed write only here.
  // The descriptor is gone either way.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Directory permissions held back until the archive has ended: the folder's
// path to the entry's (unmasked) mode field; a later entry for the same
// folder wins. A folder reached through a symbolic link is kept under its
// path from the target with every link resolved, which later entries cannot
// change.
using DeferredModes = std::map<std::string, std::uint64_t>;

// Extracts the whole archive read from `source` below `target`. Succeeds at
// the archive's end; fails with "failed to iterate over archive" around a
// reader error, or with the first entry's error. Directory permissions are
// applied, deepest first, only after a complete archive. `on_entry`, when
// set, is called after each entry is written or skipped.
asio::awaitable<Result<void>> extract_archive(
    ByteSource& source, std::string target,
    std::function<void()> on_entry = {});

// Writes one entry below `target`, or skips it when its path has a ".."
// component or no normal component. Directory modes go to `deferred`.
asio::awaitable<Result<Extracted>> extract_entry(archive::ArchiveReader& reader,
                                                 const archive::Entry& entry,
                                                 const std::string& target,
                                                 DeferredModes& deferred);

// Resolves `base` and `path` (both must exist) and returns the resolved
// base when the resolved path lies inside it; fails with "trying to unpack
// outside of destination path: ..." or a canonicalize error otherwise.
asio::awaitable<Result<std::string>> check_inside_destination(std::string base,
                                                              std::string path);

// Creates what the entry describes at `destination`; `resolved_target` is
// the base for hard-link sources. Returns the open file for regular files
// (closed handle otherwise).
asio::awaitable<Result<FileHandle>> write_entry(
    archive::ArchiveReader& reader, const archive::Entry& entry,
    const std::string& resolved_target, const std::string& destination,
    DeferredModes& deferred);

// Creates one directory at `path`, or accepts an existing directory there
// (a symbolic link is not accepted).
asio::awaitable<Result<void>> make_directory(std::string path);

// Sets the permissions `mode & 0o777` on `file` when it is open, else on
// `path`; fails with "failed to set permissions to ... for `...`".
asio::awaitable<Result<void>> apply_mode(std::string path,
                                         const FileHandle* file,
                                         std::uint64_t mode);

}  // namespace karvelo::recv
