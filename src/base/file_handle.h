// An open file descriptor with exactly one owner, closed when the owner goes.
// Extraction holds folders and files through these so that every step acts
// on the object it found, never on a path looked up again; the sending walk
// holds the files it reads the same way.
#pragma once

#include <unistd.h>

#include <utility>

#include "base/error.h"

namespace karvelo {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes the descriptor and reports a failure: for a file just written,
  // some file systems (NFS among them) report a failed write only here.
  // The descriptor is gone either way.
  Result<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return Error::last_os();
    return ok();
  }

 private:
  int fd_ = -1;
};

}  // namespace karvelo
