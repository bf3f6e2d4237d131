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

// Blocking job: opens `path` for reading, links followed, and reads the
// metadata of what was opened. Non-blocking mode keeps a named pipe that
// took the place of a file from waiting for a writer; a regular file keeps
// the flag, which its reads ignore, rather than paying a call to clear it.
Result<OpenedFile> open_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
ReadAhead read_ahead(int fd, std::size_t want, std::vector<std::uint8_t> buffer) {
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
    next_.emplace(home_, [fd = fd_, size, buffer = std::move(spare_)]() mutable {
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

// One job of the walk finds at most this many items, and reads at most
// kReadAheadBytes of file data.
constexpr std::size_t kBatchItems = 64;

// One item of the walk as the blocking side found it: a directory (listed,
// its items already on the walk's stack), a regular file (opened, its first
// bytes read; the descriptor is kept only when bytes are left to read), a
// special file, or the error that ended the walk there.
struct Found {
  enum class Kind { kDirectory, kFile, kSpecial, kFailure };
  Kind kind = Kind::kFailure;
  std::string relative;
  struct stat st {};
  FileHandle fd;
  ReadAhead first;
  std::optional<Error> failure;
};

// The file-system side of the walk: the stack of items not yet visited and
// the directories above the current one. It runs only inside blocking jobs,
// one at a time, each taking the next items in walk order, so that the
// event loop appends one batch while the next is being found and read.
class WalkAhead {
 public:
  explicit WalkAhead(std::string folder) {
    stack_.push_back({std::move(folder), "", S_IFDIR, 0});
  }

  // Blocking: the next items, up to kBatchItems and kReadAheadBytes of data.
  // A failure is the last item of the walk.
  std::vector<Found> next() {
    std::vector<Found> out;
    std::size_t budget = kReadAheadBytes;
    while (!finished() && out.size() < kBatchItems &&
           (out.empty() || budget > 0)) {
      WalkItem item = std::move(stack_.back());
      stack_.pop_back();
      Found found = visit(std::move(item), budget);
      failed_ = found.kind == Found::Kind::kFailure;
      out.push_back(std::move(found));
    }
    return out;
  }

  bool finished() const { return failed_ || stack_.empty(); }

 private:
  static Found failure(std::string relative, Error e) {
    Found f;
    f.relative = std::move(relative);
    f.failure = std::move(e);
    return f;
  }

  // A link to a directory is walked as a directory; special files become
  // entries without data and are never opened; anything else is opened.
  Found visit(WalkItem item, std::size_t& budget) {
    if (S_ISDIR(item.type)) return visit_directory(std::move(item));
    if (!S_ISREG(item.type)) {
      auto st = stat_following(item.source);
      if (st && S_ISDIR(st->st_mode)) return visit_directory(std::move(item));
      // A failure to find out falls through to the open, which reports it.
      if (st && !S_ISREG(st->st_mode)) return special(std::move(item), *st);
    }
    auto file = open_file(item.source);
    if (!file) return failure(std::move(item.relative), std::move(file).error());
    if (!S_ISREG(file->st.st_mode)) return special(std::move(item), file->st);
    Found found;
    found.kind = Found::Kind::kFile;
    found.relative = std::move(item.relative);
    found.st = file->st;
    const auto size = static_cast<std::uint64_t>(file->st.st_size);
    if (size > 0) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size, budget));
      found.first = read_ahead(file->fd.get(), want, {});
      budget -= found.first.bytes.size();
    }
    const bool whole = found.first.bytes.size() == size ||
                       found.first.ended || found.first.failure.has_value();
    if (!whole) found.fd = std::move(file->fd);
    return found;
  }

  Found visit_directory(WalkItem item) {
    ancestors_.resize(std::min(ancestors_.size(), item.depth));
    auto listing = list_directory(item.source, ancestors_);
    if (!listing) {
      return failure(std::move(item.relative), std::move(listing).error());
    }
    ancestors_.push_back({listing->self.st_dev, listing->self.st_ino});
    for (ListedItem& child : listing->items) {
      stack_.push_back({join(item.source, child.name),
                        join(item.relative, child.name), child.type,
                        item.depth + 1});
    }
    Found found;
    found.kind = Found::Kind::kDirectory;
    found.relative = std::move(item.relative);
    found.st = listing->self;
    return found;
  }

  static Found special(WalkItem item, const struct stat& st) {
    Found found;
    found.kind = Found::Kind::kSpecial;
    found.relative = std::move(item.relative);
    found.st = st;
    return found;
  }

  std::vector<WalkItem> stack_;
  std::vector<DirectoryId> ancestors_;
  bool failed_ = false;
};

using Batch = std::vector<Found>;

// The event-loop side of the walk: appends what the blocking side found, in
// its order, while the next batch is found and read.
class Walk {
 public:
  Walk(ArchiveWriter& writer, std::string name, std::function<void()> on_entry)
      : writer_(writer),
        name_(std::move(name)),
        on_entry_(std::move(on_entry)) {}

  asio::awaitable<Result<void>> run(std::string folder) {
    auto ahead = std::make_shared<WalkAhead>(std::move(folder));
    auto home = co_await asio::this_coro::executor;
    std::optional<StartedJob<Batch>> finding;
    finding.emplace(home, [ahead] { return ahead->next(); });
    Result<void> r = ok();
    while (finding && r) {
      Batch batch = co_await finding->result();
      finding.reset();
      // No job runs now, so the walk's state may be looked at here.
      if (!ahead->finished()) {
        finding.emplace(home, [ahead] { return ahead->next(); });
      }
      for (Found& found : batch) {
        r = co_await append(found, home);
        if (!r) break;
        if (on_entry_) on_entry_();
      }
    }
    // A batch still being found reports back here; it is waited for so that
    // it never outlives the executor.
    if (finding) co_await finding->result();
    co_return r;
  }

 private:
  asio::awaitable<Result<void>> append(Found& found,
                                       const asio::any_io_executor& home) {
    if (found.kind == Found::Kind::kFailure) co_return std::move(*found.failure);
    TarHeader header;
    header.set_metadata(found.st);
    const std::string path = join(name_, found.relative);
    if (found.kind != Found::Kind::kFile) {
      co_return co_await writer_.append_data(header, path);
    }
    FileSource data(home, std::move(found.fd),
                    static_cast<std::uint64_t>(found.st.st_size),
                    std::move(found.first));
    Result<void> r = co_await writer_.append_data(header, path, data);
    co_await data.settle();
    co_return r;
  }

  ArchiveWriter& writer_;
  std::string name_;
  std::function<void()> on_entry_;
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
