// The walk stack, the blocking file-system jobs it runs, and the file source
// that holds a file's data to the size its header announces.
#include "send/append_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/tar_header.h"
#include "base/blocking.h"
#include "base/byte_stream.h"
#include "base/display.h"
#include "base/file_handle.h"
#include "base/path.h"

namespace karvelo::send {
namespace {

using archive::ArchiveWriter;
using archive::TarHeader;

// An item not yet visited: its source path as built (never resolved), its
// path below the folder, its file type from its own metadata (links not
// followed) and its depth below the folder.
struct WalkItem {
  std::string source;
  std::string relative;
  mode_t type;
  std::size_t depth;
};

// A directory on the path from the folder to the current item.
struct DirectoryId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirectoryId&) const = default;
};

struct ListedItem {
  std::string name;
  mode_t type;
};

struct Listing {
  struct stat self;
  std::vector<ListedItem> items;
};

struct OpenedFile {
  FileHandle fd;
  struct stat st;
};

std::string quoted(std::string_view path) {
  return "`" + display_path(path) + "`";
}

mode_t type_from_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return S_IFDIR;
    case DT_LNK:
      return S_IFLNK;
    case DT_REG:
      return S_IFREG;
    case DT_FIFO:
      return S_IFIFO;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    case DT_SOCK:
      return S_IFSOCK;
    default:
      return 0;
  }
}

// Reads the names of an open directory with the type of each, looking at an
// item's own metadata where the listing does not tell it.
Result<void> read_entries(DIR* dir, Listing& listing) {
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return Error::last_os();
      return ok();
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    mode_t type = type_from_dirent(e->d_type);
    if (type == 0) {
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::last_os();
      }
      type = st.st_mode & S_IFMT;
    }
    listing.items.push_back({std::string(name), type});
  }
}

// Blocking job: lists directory `path` completely, after checking that it is
// not one of `ancestors` (then it was reached again through a link).
Result<Listing> list_directory(const std::string& path,
                               const std::vector<DirectoryId>& ancestors) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    Error os = Error::last_os();  // before any allocation can change errno
    return Error::wrap("could not read directory " + quoted(path),
                       std::move(os));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  Listing listing;
  if (::fstat(::dirfd(dir), &listing.self) != 0) return Error::last_os();
  DirectoryId id{listing.self.st_dev, listing.self.st_ino};
  if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
    return Error::other("symbolic link loop at " + quoted(path));
  }
  if (auto r = read_entries(dir, listing); !r) return std::move(r).error();
  return listing;
}

// Blocking job: the metadata of `path`, links followed.
Result<struct stat> stat_following(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::last_os();
  return st;
}

// Blocking job: opens `path` (`name` in the folder `folder`, or in the
// working directory) for reading, links followed, and reads the metadata of
// what was opened. Non-blocking mode keeps a named pipe that took the place
// of a file from waiting for a writer; a regular file keeps the flag, which
// its reads ignore, rather than paying a call to clear it.
Result<OpenedFile> open_file(const std::string& path, int folder = AT_FDCWD,
                             const char* name = nullptr) {
  int fd = ::openat(folder, name != nullptr ? name : path.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    Error os = Error::last_os();
    return Error::wrap("could not open " + quoted(path), std::move(os));
  }
  OpenedFile file{FileHandle(fd), {}};
  if (::fstat(fd, &file.st) != 0) return Error::last_os();
  return file;
}

// File data read ahead per blocking job; the archive writer still takes it
// in pieces of its own 8192-byte buffer.
constexpr std::size_t kReadAheadBytes = 256 * 1024;

// What one read-ahead job got: bytes, and the error that stopped it after
// them, if any (reported once the bytes before it have been taken).
struct ReadAhead {
  std::vector<std::uint8_t> bytes;
  std::optional<Error> failure;
  bool ended = false;  // the file ended before `want` bytes
};

// Blocking job: up to `want` bytes from `fd`, read until that many, the end
// of the file or an error.
ReadAhead read_ahead(int fd, std::size_t want,
                     std::vector<std::uint8_t> buffer) {
  ReadAhead r;
  r.bytes = std::move(buffer);
  r.bytes.resize(want);
  std::size_t have = 0;
  while (have < want) {
    auto n = read_chunk(fd, std::span(r.bytes).subspan(have));
    if (!n) {
      r.failure = std::move(n).error();
      break;
    }
    if (*n == 0) {
      r.ended = true;
      break;
    }
    have += *n;
  }
  r.bytes.resize(have);
  return r;
}

// The data of an open regular file, held to exactly `size` bytes: what the
// file gained since its size was read is cut off, and what it lost is made
// up with zero bytes, so the data always match the header. Reads ahead in
// blocking jobs of up to kReadAheadBytes; the first may come with the open.
// The next job is started as soon as bytes are served from the last one, so
// that the file is read while the bytes before are encrypted and sent.
class FileSource final : public ByteSource {
 public:
  // Read-ahead jobs report back on `home`, the executor of the walk.
  FileSource(asio::any_io_executor home, FileHandle fd, std::uint64_t size,
             ReadAhead first)
      : home_(std::move(home)),
        fd_(std::make_shared<FileHandle>(std::move(fd))),
        remaining_(size) {
    take(std::move(first));
  }

  asio::awaitable<Result<std::size_t>> read(
      std::span<std::uint8_t> buffer) override {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), remaining_));
    if (want == 0) co_return std::size_t{0};
    if (offset_ == ahead_.size() && !failure_ && !file_ended_) {
      if (!next_) start_next();
      ReadAhead next = co_await next_->result();
      next_.reset();
      spare_ = std::move(ahead_);
      take(std::move(next));
    }
    if (!next_) start_next();
    auto part = buffer.first(want);
    if (offset_ < ahead_.size()) {
      const std::size_t n = std::min(want, ahead_.size() - offset_);
      std::memcpy(part.data(), ahead_.data() + offset_, n);
      offset_ += n;
      remaining_ -= n;
      co_return n;
    }
    if (failure_) {
      Error e = std::move(*failure_);
      failure_.reset();
      co_return e;
    }
    std::fill(part.begin(), part.end(), 0);
    remaining_ -= want;
    co_return want;
  }

  // Waits for a read still under way. Only a source left before its end (the
  // copy failed) can have one; it must end while the executor it reports to
  // is still there.
  asio::awaitable<void> settle() {
    if (!next_) co_return;
    co_await next_->result();
    next_.reset();
  }

 private:
  void take(ReadAhead r) {
    ahead_ = std::move(r.bytes);
    offset_ = 0;
    failure_ = std::move(r.failure);
    file_ended_ = file_ended_ || r.ended;
  }

  // Starts reading the bytes after those held, if the file has more to
  // give. The job shares the descriptor, so that it stays open (and its
  // number is not reused) until the job ends, even if the source goes first.
  void start_next() {
    const std::uint64_t held = ahead_.size() - offset_;
    if (failure_ || file_ended_ || remaining_ <= held) return;
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(remaining_ - held, kReadAheadBytes));
    next_.emplace(home_,
                  [fd = fd_, size, buffer = std::move(spare_)]() mutable {
                    return read_ahead(fd->get(), size, std::move(buffer));
                  });
  }

  asio::any_io_executor home_;
  std::shared_ptr<FileHandle> fd_;
  std::uint64_t remaining_;
  std::vector<std::uint8_t> ahead_;
  std::size_t offset_ = 0;
  std::optional<Error> failure_;
  bool file_ended_ = false;
  // The read under way, and the buffer the one after it will fill.
  std::optional<StartedJob<ReadAhead>> next_;
  std::vector<std::uint8_t> spare_;
};

// At most this many files are opened by one job.
constexpr std::size_t kBatchFiles = 64;

struct Prefetched {
  std::string source;
  Result<OpenedFile> file;
  ReadAhead first;
};

// Blocking job: opens `sources` in order and reads the start of each
// regular file, kReadAheadBytes in all. A file read to its end is closed at
// once; the job stops after an error, after a file it could not read whole
// (which stays open for the rest of its data) and when the budget is spent.
// Files are opened by name in their folder, which is opened once for the
// files of it that follow each other: opening each by its whole path looked
// up every folder above it again, about a twentieth of the sending end's
// CPU time on small files.
std::deque<Prefetched> open_batch(const std::vector<std::string>& sources) {
  std::deque<Prefetched> out;
  std::size_t budget = kReadAheadBytes;
  std::string_view folder_path;
  FileHandle folder;
  for (const std::string& source : sources) {
    if (!out.empty() && budget == 0) break;
    const std::size_t slash = source.rfind('/');
    const bool in_folder = slash != std::string::npos && slash > 0;
    if (in_folder) {
      const std::string_view parent(source.data(), slash);
      if (parent != folder_path) {
        folder = FileHandle(::open(std::string(parent).c_str(),
                                   O_PATH | O_DIRECTORY | O_CLOEXEC));
        folder_path = parent;
      }
    }
    // Where the folder would not open, the whole path is opened, and any
    // failure is reported for it.
    Prefetched p{
        source,
        in_folder && folder.is_open()
            ? open_file(source, folder.get(), source.c_str() + slash + 1)
            : open_file(source),
        {}};
    if (!p.file) {
      out.push_back(std::move(p));
      break;
    }
    bool whole = true;
    if (S_ISREG(p.file->st.st_mode) && p.file->st.st_size > 0) {
      const auto size = static_cast<std::uint64_t>(p.file->st.st_size);
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size, budget));
      p.first = read_ahead(p.file->fd.get(), want, {});
      budget -= p.first.bytes.size();
      whole = p.first.bytes.size() == size || p.first.ended ||
              p.first.failure.has_value();
    }
    if (S_ISREG(p.file->st.st_mode) && whole) p.file->fd = FileHandle();
    out.push_back(std::move(p));
    if (!whole) break;
  }
  return out;
}

class Walk {
 public:
  Walk(ArchiveWriter& writer, std::string name, std::function<void()> on_entry)
      : writer_(writer),
        name_(std::move(name)),
        on_entry_(std::move(on_entry)) {}

  asio::awaitable<Result<void>> run(std::string folder) {
    stack_.push_back({std::move(folder), "", S_IFDIR, 0});
    while (!stack_.empty()) {
      WalkItem item = std::move(stack_.back());
      stack_.pop_back();
      // Plain statements: GCC 12 mishandles co_await inside "?:".
      Result<void> r = ok();
      if (S_ISDIR(item.type)) {
        r = co_await visit_directory(item);
      } else {
        r = co_await visit_other(item);
      }
      if (!r) co_return r;
      if (on_entry_) on_entry_();
    }
    co_return ok();
  }

 private:
  std::string entry_path(const WalkItem& item) const {
    return join(name_, item.relative);
  }

  // Lists the directory, puts its items on the stack in listing order and
  // appends its own entry.
  asio::awaitable<Result<void>> visit_directory(const WalkItem& item) {
    ancestors_.resize(std::min(ancestors_.size(), item.depth));
    auto listing = co_await run_blocking(
        [&] { return list_directory(item.source, ancestors_); });
    if (!listing) co_return std::move(listing).error();
    ancestors_.push_back({listing->self.st_dev, listing->self.st_ino});
    for (ListedItem& child : listing->items) {
      stack_.push_back({join(item.source, child.name),
                        join(item.relative, child.name), child.type,
                        item.depth + 1});
    }
    TarHeader header;
    header.set_metadata(listing->self);
    co_return co_await writer_.append_data(header, entry_path(item));
  }

  // A link to a directory is walked as a directory; special files become
  // entries without data and are never opened; anything else is opened and
  // copied.
  asio::awaitable<Result<void>> visit_other(const WalkItem& item) {
    if (!S_ISREG(item.type)) {
      auto st =
          co_await run_blocking([&] { return stat_following(item.source); });
      if (st && S_ISDIR(st->st_mode)) co_return co_await visit_directory(item);
      // A failure to find out falls through to the open, which reports it.
      if (st && !S_ISREG(st->st_mode))
        co_return co_await append_special(item, *st);
    }
    if (!ready_.empty() && ready_.front().source != item.source) {
      ready_.clear();
    }
    if (ready_.empty()) {
      // This file and the regular files right below it on the stack, which
      // the walk takes next, are opened and read ahead in one job.
      std::vector<std::string> sources{item.source};
      for (std::size_t i = stack_.size(); i-- > 0 &&
                                          sources.size() < kBatchFiles &&
                                          S_ISREG(stack_[i].type);) {
        sources.push_back(stack_[i].source);
      }
      // Captures by reference only: run_blocking moves its job through
      // lambdas that GCC 12 may destroy twice.
      auto job = [&sources] { return open_batch(sources); };
      std::deque<Prefetched> batch = co_await run_blocking(std::move(job));
      ready_ = std::move(batch);
    }
    Prefetched next = std::move(ready_.front());
    ready_.pop_front();
    Result<OpenedFile> file = std::move(next.file);
    ReadAhead first = std::move(next.first);
    if (!file) co_return std::move(file).error();
    if (!S_ISREG(file->st.st_mode))
      co_return co_await append_special(item, file->st);
    TarHeader header;
    header.set_metadata(file->st);
    auto home = co_await asio::this_coro::executor;
    FileSource data(std::move(home), std::move(file->fd),
                    static_cast<std::uint64_t>(file->st.st_size),
                    std::move(first));
    Result<void> r =
        co_await writer_.append_data(header, entry_path(item), data);
    co_await data.settle();
    co_return r;
  }

  asio::awaitable<Result<void>> append_special(const WalkItem& item,
                                               const struct stat& st) {
    TarHeader header;
    header.set_metadata(st);
    co_return co_await writer_.append_data(header, entry_path(item));
  }

  ArchiveWriter& writer_;
  std::string name_;
  std::function<void()> on_entry_;
  std::vector<WalkItem> stack_;
  std::vector<DirectoryId> ancestors_;
  // Opened files for the regular items at the top of the stack, in the
  // order the walk takes them.
  std::deque<Prefetched> ready_;
};

}  // namespace

Result<std::size_t> read_chunk(int fd, std::span<std::uint8_t> buffer) {
  bool blocking = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && !blocking) {
      // Of the status flags F_SETFL can change, only O_NONBLOCK was set by
      // the open: clearing them all clears just that one.
      if (::fcntl(fd, F_SETFL, 0) != 0) return Error::last_os();
      blocking = true;
      continue;
    }
    if (errno != EINTR) return Error::last_os();
  }
}

asio::awaitable<Result<void>> append_tree(ArchiveWriter& writer,
                                          std::string name, std::string folder,
                                          std::function<void()> on_entry) {
  Walk walk(writer, std::move(name), std::move(on_entry));
  co_return co_await walk.run(std::move(folder));
}

}  // namespace karvelo::send
