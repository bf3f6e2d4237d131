// The walk stack, the blocking file-system jobs it runs, the file source that
// holds a file's data to the size its header announces, and the reports of
// what the walk passed over.
#include "send/append_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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
#include "send/read_ahead.h"

// GCC 12 reports Asio's coroutine frame allocator (aligned_alloc paired with
// its own matching free) as mismatched once it inlines both; a false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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

// An item of a listing whose type could not be found out.
struct UnreadableItem {
  std::string name;
  Error cause;
};

struct Listing {
  struct stat self;
  std::vector<ListedItem> items;
  std::vector<UnreadableItem> unreadable;
};

struct OpenedFile {
  FileHandle fd;
  struct stat st;
};

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

std::string quoted(std::string_view path) {
  return "`" + display_path(path) + "`";
}

// The errors for `path` from errno, read before anything else can change it.
Error directory_error(std::string_view path) {
  Error os = Error::last_os();
  return Error::wrap("could not read directory " + quoted(path), std::move(os));
}

Error metadata_error(std::string_view path) {
  Error os = Error::last_os();
  return Error::wrap("could not read the metadata of " + quoted(path),
                     std::move(os));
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

Result<DirHandle> open_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return directory_error(path);
  return DirHandle(dir, ::closedir);
}

// Reads the names of open directory `path` with the type of each, looking at
// an item's own metadata where the listing does not tell it. An item whose
// metadata cannot be read goes with its error into `unreadable`. Returns
// false, with the listing cut short, once it holds more than `most` items.
Result<bool> read_entries(DIR* dir, const std::string& path, Listing& listing,
                          std::size_t most) {
  for (;;) {
    if (listing.items.size() + listing.unreadable.size() > most) return false;
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return directory_error(path);
      return true;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    mode_t type = type_from_dirent(e->d_type);
    if (type == 0) {
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Error cause = metadata_error(join(path, name));
        listing.unreadable.push_back({std::string(name), std::move(cause)});
        continue;
      }
      type = st.st_mode & S_IFMT;
    }
    listing.items.push_back({std::string(name), type});
  }
}

// Blocking job: lists directory `path` completely, after checking that it is
// not one of `ancestors` (then it was reached again through a link). With
// `most`, a directory of more items than that gives no listing (nullopt).
Result<std::optional<Listing>> list_directory(
    const std::string& path, const std::vector<DirectoryId>& ancestors,
    std::size_t most = SIZE_MAX) {
  auto dir = open_directory(path);
  if (!dir) return std::move(dir).error();
  Listing listing;
  if (::fstat(::dirfd(dir->get()), &listing.self) != 0) {
    return metadata_error(path);
  }
  DirectoryId id{listing.self.st_dev, listing.self.st_ino};
  if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
    return Error::other("symbolic link loop at " + quoted(path));
  }
  auto complete = read_entries(dir->get(), path, listing, most);
  if (!complete) return std::move(complete).error();
  if (!*complete) return std::optional<Listing>();
  return std::optional<Listing>(std::move(listing));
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
  if (::fstat(fd, &file.st) != 0) return metadata_error(path);
  return file;
}

// File data read ahead per blocking job; the archive writer still takes it
// in pieces of its own 8192-byte buffer.
constexpr std::size_t kReadAheadBytes = 256 * 1024;

// What one read-ahead job got: bytes, and the error that stopped it after
// them, if any.
struct ReadAhead {
  std::vector<std::uint8_t> bytes;
  std::optional<Error> failure;
  bool ended = false;  // the file ended before `need` bytes
  bool grew = false;   // the file had more than the `need` bytes of its last
                       // read-ahead
};

// Runs the test seam, if there is one, before a read-ahead at `offset`.
void before_read_ahead(std::string_view source, int fd, std::uint64_t offset) {
  if (file_read_test_hook != nullptr) file_read_test_hook(source, fd, offset);
}

// Blocking job: `need` bytes from `fd`, read until that many, the end of the
// file or an error. With `last` (the bytes reach the size in the file's
// header) the reads ask for one byte more: a file that grew shows it in the
// read that ends its data, and for one that did not, that read comes up one
// byte short and ends the job, so finding out costs no call.
ReadAhead read_ahead(int fd, std::size_t need, bool last,
                     std::vector<std::uint8_t> buffer) {
  ReadAhead r;
  r.bytes = std::move(buffer);
  r.bytes.resize(last ? need + 1 : need);
  std::size_t have = 0;
  while (have < need) {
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
  r.grew = have > need;
  r.bytes.resize(std::min(have, need));
  return r;
}

// What a file did that its archived data do not show.
struct FileChange {
  PassedOverKind kind;
  Error cause;
};

// The data of an open regular file, held to exactly `size` bytes: what the
// file gained since its size was read is cut off, and what it lost, or could
// not give because a read failed, is made up with zero bytes, so the data
// always match the header and reading them never fails. Reads ahead in
// blocking jobs of up to kReadAheadBytes; the first may come with the open.
// The next job is started as soon as bytes are served from the last one, so
// that the file is read while the bytes before are encrypted and sent.
class FileSource final : public ByteSource {
 public:
  // Read-ahead jobs report back on `home`, the executor of the walk.
  // `source`, the file's path for messages, must outlive the source.
  FileSource(asio::any_io_executor home, FileHandle fd, std::string_view source,
             std::uint64_t size, ReadAhead first)
      : home_(std::move(home)),
        fd_(std::make_shared<FileHandle>(std::move(fd))),
        source_(source),
        size_(size),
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

  // Once all the data have been served: how the file differed from its
  // header, if it did. A failed read counts before the shortfall it leaves.
  std::optional<FileChange> change() const {
    if (failure_) {
      return FileChange{
          PassedOverKind::kCut,
          Error::wrap("could not read " + quoted(source_) + " whole",
                      *failure_)};
    }
    if (read_ < size_) {
      return FileChange{
          PassedOverKind::kCut,
          Error::other(changed() + "it shrank from " + std::to_string(size_) +
                       " to " + std::to_string(read_) + " bytes")};
    }
    if (grew_) {
      return FileChange{PassedOverKind::kGrew,
                        Error::other(changed() + "it grew past its " +
                                     std::to_string(size_) + " bytes")};
    }
    return std::nullopt;
  }

 private:
  std::string changed() const {
    return quoted(source_) + " changed while it was read: ";
  }

  void take(ReadAhead r) {
    ahead_ = std::move(r.bytes);
    offset_ = 0;
    read_ += ahead_.size();
    if (!failure_) failure_ = std::move(r.failure);
    file_ended_ = file_ended_ || r.ended;
    grew_ = grew_ || r.grew;
  }

  // Starts reading the bytes after those held, if the file has more to
  // give. The job shares the descriptor, so that it stays open (and its
  // number is not reused) until the job ends, even if the source goes first.
  void start_next() {
    const std::uint64_t held = ahead_.size() - offset_;
    if (failure_ || file_ended_ || remaining_ <= held) return;
    const bool last = remaining_ - held <= kReadAheadBytes;
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(remaining_ - held, kReadAheadBytes));
    next_.emplace(
        home_, [fd = fd_, source = std::string(source_), offset = read_, size,
                last, buffer = std::move(spare_)]() mutable {
          before_read_ahead(source, fd->get(), offset);
          return read_ahead(fd->get(), size, last, std::move(buffer));
        });
  }

  asio::any_io_executor home_;
  std::shared_ptr<FileHandle> fd_;
  std::string_view source_;
  std::uint64_t size_;
  std::uint64_t remaining_;
  std::uint64_t read_ = 0;  // bytes the file has given so far
  std::vector<std::uint8_t> ahead_;
  std::size_t offset_ = 0;
  std::optional<Error> failure_;
  bool file_ended_ = false;
  bool grew_ = false;
  // The read under way, and the buffer the one after it will fill.
  std::optional<StartedJob<ReadAhead>> next_;
  std::vector<std::uint8_t> spare_;
};

// At most this many files are opened by one job, and at least this many
// when the walk has them: fewer would pay more hand-overs than they save.
constexpr std::size_t kBatchFiles = 64;
constexpr std::size_t kMinBatchFiles = 8;

struct Prefetched {
  std::string source;
  Result<OpenedFile> file;
  ReadAhead first;
};

// Reads the start of regular file `p`, at most `budget` bytes, closing it
// when it was read to its end. Returns whether it was.
bool read_start(Prefetched& p, std::size_t& budget) {
  OpenedFile& file = *p.file;
  if (!S_ISREG(file.st.st_mode)) return true;
  bool whole = true;
  if (file.st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(file.st.st_size);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, budget));
    before_read_ahead(p.source, file.fd.get(), 0);
    p.first = read_ahead(file.fd.get(), want, want == size, {});
    budget -= p.first.bytes.size();
    whole = p.first.bytes.size() == size || p.first.ended ||
            p.first.failure.has_value();
  }
  if (whole) file.fd = FileHandle();
  return whole;
}

// Blocking job: opens `sources` in order and reads the start of each
// regular file, kBatchBytes in all. A file read to its end is closed at
// once; a file that will not open is left for the walk to report; the job
// stops after a file it could not read whole (which stays open for the rest
// of its data) and when the budget is spent. Files are opened by name in
// their folder, which is opened once for the files of it that follow each
// other: opening each by its whole path looked up every folder above it
// again, about a twentieth of the sending end's CPU time on small files.
std::deque<Prefetched> open_batch(const std::vector<std::string>& sources) {
  std::deque<Prefetched> out;
  std::size_t budget = kBatchBytes;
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
    const bool whole = !p.file || read_start(p, budget);
    out.push_back(std::move(p));
    if (!whole) break;
  }
  return out;
}

// A directory listed ahead holds at most this many items: a larger one is
// listed again when the walk reaches it, so that what is held ahead stays
// small beside the walk's own stack.
constexpr std::size_t kListAheadItems = 4096;
// Items of the stack looked through, below those read ahead, for
// directories to list ahead.
constexpr std::size_t kListAheadScan = 64;

// A directory of the stack listed before the walk reaches it, with the start
// of the files the walk takes first after it: its last regular items, in
// the walk's order. No listing (nullopt) when it has too many items.
struct ListedAhead {
  Result<std::optional<Listing>> listing;
  std::deque<Prefetched> first;
};

// Blocking job: lists `path` (whose ancestors are `ancestors`) and opens
// and reads the start of its first files, as one read-ahead job does.
ListedAhead list_ahead(const std::string& path,
                       const std::vector<DirectoryId>& ancestors) {
  ListedAhead out{list_directory(path, ancestors, kListAheadItems), {}};
  if (!out.listing || !*out.listing) return out;
  const std::vector<ListedItem>& items = (**out.listing).items;
  std::vector<std::string> sources;
  for (auto it = items.rbegin();
       it != items.rend() && S_ISREG(it->type) && sources.size() < kBatchFiles;
       ++it) {
    sources.push_back(join(path, it->name));
  }
  if (!sources.empty()) out.first = open_batch(sources);
  return out;
}

// Whether a visit wrote its item's entry.
enum class Visited { kWritten, kLeftOut };

// A job under way opening and reading the start of the files at `sources`,
// the next regular items of the walk, in its order.
struct Batch {
  std::vector<std::string> sources;
  StartedJob<std::deque<Prefetched>> job;
};

// A job under way listing the directory at `source` ahead of the walk.
struct Lookahead {
  std::string source;
  StartedJob<ListedAhead> job;
};

class Walk {
 public:
  Walk(ArchiveWriter& writer, std::string name, std::function<void()> on_entry,
       PassedOverFn on_passed_over)
      : writer_(writer),
        name_(std::move(name)),
        on_entry_(std::move(on_entry)),
        on_passed_over_(std::move(on_passed_over)) {}

  // Walks the tree; whatever ends the walk, no job read ahead is left
  // running.
  asio::awaitable<Result<void>> run(std::string folder) {
    home_ = co_await asio::this_coro::executor;
    Result<void> r = co_await walk(std::move(folder));
    co_await settle();
    for (Lookahead& l : listings_) co_await l.job.result();
    listings_.clear();
    co_return r;
  }

 private:
  asio::awaitable<Result<void>> walk(std::string folder) {
    stack_.push_back({std::move(folder), "", S_IFDIR, 0});
    while (!stack_.empty()) {
      WalkItem item = std::move(stack_.back());
      stack_.pop_back();
      // Plain statements: GCC 12 mishandles co_await inside "?:".
      Result<Visited> r = Visited::kLeftOut;
      if (S_ISDIR(item.type)) {
        r = co_await visit_directory(item);
      } else {
        r = co_await visit_other(item);
      }
      if (!r) co_return std::move(r).error();
      if (*r == Visited::kWritten && on_entry_) on_entry_();
    }
    co_return ok();
  }

  using NamedHeader = ArchiveWriter::NamedHeader;

  std::string entry_path(const WalkItem& item) const {
    return join(name_, item.relative);
  }

  void report(PassedOverKind kind, const WalkItem& item, Error cause) {
    if (!on_passed_over_) return;
    on_passed_over_({kind, item.source, entry_path(item), std::move(cause)});
  }

  Visited leave_out(const WalkItem& item, Error cause) {
    report(PassedOverKind::kLeftOut, item, std::move(cause));
    return Visited::kLeftOut;
  }

  // The header of `item` with the metadata `st`, named for the archive; a
  // path the writer will not take leaves the item out.
  Result<NamedHeader> name_header(const WalkItem& item, const struct stat& st) {
    TarHeader header;
    header.set_metadata(st);
    return ArchiveWriter::name_entry(header, entry_path(item));
  }

  // Lists the directory, puts its items on the stack in listing order and
  // appends its own entry. A directory left out leaves out all below it.
  asio::awaitable<Result<Visited>> visit_directory(const WalkItem& item) {
    ancestors_.resize(std::min(ancestors_.size(), item.depth));
    std::optional<ListedAhead> ahead = co_await take_listed_ahead(item.source);
    std::deque<Prefetched> first;
    Result<std::optional<Listing>> listed = std::optional<Listing>();
    if (ahead) {
      listed = std::move(ahead->listing);
      first = std::move(ahead->first);
    }
    if (listed && !*listed) {
      listed = co_await run_blocking(
          [&] { return list_directory(item.source, ancestors_); });
    }
    if (!listed) co_return leave_out(item, std::move(listed).error());
    Listing& listing = **listed;
    auto entry = name_header(item, listing.self);
    if (!entry) co_return leave_out(item, std::move(entry).error());
    ancestors_.push_back({listing.self.st_dev, listing.self.st_ino});
    for (ListedItem& child : listing.items) {
      stack_.push_back({join(item.source, child.name),
                        join(item.relative, child.name), child.type,
                        item.depth + 1});
    }
    for (UnreadableItem& child : listing.unreadable) {
      leave_out({join(item.source, child.name), join(item.relative, child.name),
                 0, item.depth + 1},
                std::move(child.cause));
    }
    // The walk takes the listed items from the top of the stack: the files
    // read with the listing are the first of them.
    if (ready_.empty() && window_.empty()) ready_ = std::move(first);
    read_further_ahead();
    co_return co_await append(*entry);
  }

  // The listing of the directory at `source`, if a job was listing it ahead.
  asio::awaitable<std::optional<ListedAhead>> take_listed_ahead(
      const std::string& source) {
    auto it = listing_ahead(source);
    if (it == listings_.end()) co_return std::nullopt;
    Lookahead taken = std::move(*it);
    listings_.erase(it);
    ListedAhead listed = co_await taken.job.result();
    co_return std::optional<ListedAhead>(std::move(listed));
  }

  // A link to a directory is walked as a directory; special files become
  // entries without data and are never opened; anything else is opened and
  // copied.
  asio::awaitable<Result<Visited>> visit_other(const WalkItem& item) {
    if (!S_ISREG(item.type)) {
      auto st =
          co_await run_blocking([&] { return stat_following(item.source); });
      if (st && S_ISDIR(st->st_mode)) co_return co_await visit_directory(item);
      // A failure to find out falls through to the open, which reports it.
      if (st && !S_ISREG(st->st_mode))
        co_return co_await append_special(item, *st);
    }
    Prefetched next = co_await take_opened(item);
    if (!next.file) co_return leave_out(item, std::move(next.file).error());
    if (!S_ISREG(next.file->st.st_mode))
      co_return co_await append_special(item, next.file->st);
    co_return co_await append_file(item, std::move(*next.file),
                                   std::move(next.first));
  }

  // The opened file for `item`, the next regular item of the walk, from the
  // batches read ahead; then reads further ahead into the room it left.
  asio::awaitable<Prefetched> take_opened(const WalkItem& item) {
    if (ready_.empty() || ready_.front().source != item.source) {
      co_await take_batch(item);
    }
    Prefetched next = std::move(ready_.front());
    ready_.pop_front();
    read_further_ahead();
    co_return next;
  }

  // Makes the next batch read ahead the ready one; it starts with `item`.
  // A batch whose job stopped early (its budget spent, or a file left open
  // for the rest of its data) has the files it did not reach read in a job
  // of their own, started at once and taken next.
  asio::awaitable<void> take_batch(const WalkItem& item) {
    ready_.clear();
    if (batches_ahead_ == 0) {
      // One reader: the walk reads each batch when it needs it, waiting.
      std::vector<std::string> sources{item.source};
      plan_from(stack_.size(), sources);
      // Captures by reference only: run_blocking moves its job through
      // lambdas that GCC 12 may destroy twice.
      auto job = [&sources] { return open_batch(sources); };
      ready_ = co_await run_blocking(std::move(job));
      co_return;
    }
    if (!window_.empty() && window_.front().sources.front() != item.source) {
      // Not the walk's order: nothing read ahead is of use.
      co_await settle();
    }
    if (window_.empty()) {
      std::vector<std::string> sources{item.source};
      plan_from(stack_.size(), sources);
      start_batch(std::move(sources), /*in_front=*/false);
      // The other readers start on the files after, too: `item` is in the
      // window but no longer on the stack.
      read_further_ahead(1);
    }
    Batch batch = std::move(window_.front());
    window_.pop_front();
    ready_ = co_await batch.job.result();
    const bool short_batch = ready_.size() < batch.sources.size();
    fit_ = short_batch ? ready_.size() : std::min(kBatchFiles, 2 * fit_);
    if (short_batch) {
      batch.sources.erase(
          batch.sources.begin(),
          batch.sources.begin() + static_cast<std::ptrdiff_t>(ready_.size()));
      start_batch(std::move(batch.sources), /*in_front=*/true);
    }
  }

  // Starts jobs for the regular items on the stack after those already read
  // ahead, while the window has room. Only a run of regular items at the
  // top of the stack is read ahead: the walk takes them in that order and
  // visiting them puts nothing on the stack. `off_stack` of the items read
  // ahead were already taken off the stack.
  void read_further_ahead(std::size_t off_stack = 0) {
    std::size_t covered = ready_.size();
    for (const Batch& b : window_) covered += b.sources.size();
    covered -= off_stack;
    while (window_.size() < batches_ahead_ && covered < stack_.size()) {
      std::vector<std::string> sources;
      plan_from(stack_.size() - covered, sources);
      if (sources.empty()) break;
      covered += sources.size();
      start_batch(std::move(sources), /*in_front=*/false);
    }
    list_further_ahead(stack_.size() - covered);
  }

  // Starts listing, ahead of the walk, the next directories on the stack
  // below position `end` (exclusive), once the regular items above them are
  // all read ahead: the walk would otherwise wait for each listing, and
  // then for the first files in it, at every directory. At most one
  // directory per reader is listed ahead at once.
  void list_further_ahead(std::size_t end) {
    if (batches_ahead_ == 0 || end == 0 || S_ISREG(stack_[end - 1].type)) {
      return;
    }
    for (std::size_t i = end, seen = 0;
         i-- > 0 && seen < kListAheadScan && listings_.size() < readers();
         ++seen) {
      const WalkItem& next = stack_[i];
      if (!S_ISDIR(next.type) ||
          listing_ahead(next.source) != listings_.end()) {
        continue;
      }
      // Every item on the stack is a child of a directory on the walk's
      // current path, so its ancestors are the first of the walk's own.
      std::vector<DirectoryId> ancestors(
          ancestors_.begin(),
          ancestors_.begin() + static_cast<std::ptrdiff_t>(
                                   std::min(ancestors_.size(), next.depth)));
      StartedJob<ListedAhead> job(
          home_, read_ahead_executor(),
          [path = next.source, ancestors = std::move(ancestors)] {
            return list_ahead(path, ancestors);
          });
      listings_.push_back({next.source, std::move(job)});
    }
  }

  // The job listing the directory at `source` ahead, or the end.
  std::vector<Lookahead>::iterator listing_ahead(const std::string& source) {
    return std::find_if(listings_.begin(), listings_.end(),
                        [&](const Lookahead& l) { return l.source == source; });
  }

  // Adds to `sources` the regular items of the stack below position `end`
  // (exclusive, the top being the last), in the walk's order, as many as one
  // batch takes: the run ahead shared among the readers, so that they work
  // at once, but never fewer than kMinBatchFiles, nor more than kBatchFiles,
  // nor more than the last batches showed to fit in one job's budget.
  void plan_from(std::size_t end, std::vector<std::string>& sources) const {
    std::size_t run = sources.size();
    for (std::size_t i = end;
         i-- > 0 && run < kBatchFiles * readers() && S_ISREG(stack_[i].type);) {
      ++run;
    }
    const std::size_t shared = (run + readers() - 1) / readers();
    const std::size_t take = std::min(
        {run, fit_,
         std::clamp(shared, std::min(kMinBatchFiles, run), kBatchFiles)});
    for (std::size_t i = end; i-- > 0 && sources.size() < take;) {
      sources.push_back(stack_[i].source);
    }
  }

  // Starts the job that opens and reads the start of `sources`, last in the
  // window or, for the rest of a batch just taken, first.
  void start_batch(std::vector<std::string> sources, bool in_front) {
    // The job owns a copy of the paths: the window may be dropped while it
    // still runs, when the process ends on an error.
    StartedJob<std::deque<Prefetched>> job(
        home_, read_ahead_executor(),
        [paths = sources] { return open_batch(paths); });
    Batch batch{std::move(sources), std::move(job)};
    if (in_front) {
      window_.push_front(std::move(batch));
    } else {
      window_.push_back(std::move(batch));
    }
  }

  // Waits for every job read ahead and drops what they read, closing the
  // files they left open.
  asio::awaitable<void> settle() {
    while (!window_.empty()) {
      co_await window_.front().job.result();
      window_.pop_front();
    }
    ready_.clear();
  }

  // Copies an opened regular file. Its source cannot fail, so an error of
  // the append is the writer's own; a change of the file is reported once
  // its data are written.
  asio::awaitable<Result<Visited>> append_file(const WalkItem& item,
                                               OpenedFile file,
                                               ReadAhead first) {
    auto entry = name_header(item, file.st);
    if (!entry) co_return leave_out(item, std::move(entry).error());
    auto home = co_await asio::this_coro::executor;
    FileSource data(std::move(home), std::move(file.fd), item.source,
                    static_cast<std::uint64_t>(file.st.st_size),
                    std::move(first));
    Result<void> r = co_await writer_.append_named(*entry, data);
    co_await data.settle();
    if (!r) co_return std::move(r).error();
    if (std::optional<FileChange> change = data.change()) {
      report(change->kind, item, std::move(change->cause));
    }
    co_return Visited::kWritten;
  }

  asio::awaitable<Result<Visited>> append_special(const WalkItem& item,
                                                  const struct stat& st) {
    auto entry = name_header(item, st);
    if (!entry) co_return leave_out(item, std::move(entry).error());
    co_return co_await append(*entry);
  }

  // Appends an entry without data; any failure is the writer's.
  asio::awaitable<Result<Visited>> append(const NamedHeader& entry) {
    if (auto r = co_await writer_.append_named(entry); !r) {
      co_return std::move(r).error();
    }
    co_return Visited::kWritten;
  }

  ArchiveWriter& writer_;
  std::string name_;
  std::function<void()> on_entry_;
  PassedOverFn on_passed_over_;
  std::vector<WalkItem> stack_;
  std::vector<DirectoryId> ancestors_;
  // Where read-ahead jobs report back: the walk's own executor.
  asio::any_io_executor home_;
  // Jobs read ahead while the walk appends: none with one reader, which
  // would only take turns with the walk's own thread on the one core, and
  // pay a hand-over for each; the walk then opens and reads each batch as
  // it needs it, as many files as the budget allows.
  std::size_t batches_ahead_ =
      readers() == 1 ? 0 : std::min(kMaxBatchesAhead, 2 * readers());
  // How many files a job got through within its budget, as the last batch
  // taken showed (when it ran out; else twice as many as before).
  std::size_t fit_ = kBatchFiles;
  // Opened files for the regular items at the top of the stack, in the
  // order the walk takes them: those of the batch taken last, then those
  // of the jobs under way, each job's paths in the same order.
  std::deque<Prefetched> ready_;
  std::deque<Batch> window_;
  // Directories of the stack being listed ahead, in no particular order.
  std::vector<Lookahead> listings_;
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
                                          std::function<void()> on_entry,
                                          PassedOverFn on_passed_over) {
  Walk walk(writer, std::move(name), std::move(on_entry),
            std::move(on_passed_over));
  co_return co_await walk.run(std::move(folder));
}

Result<void> check_folder(const std::string& folder) {
  auto dir = open_directory(folder);
  if (!dir) return std::move(dir).error();
  errno = 0;
  if (::readdir(dir->get()) == nullptr && errno != 0) {
    return directory_error(folder);
  }
  return ok();
}

}  // namespace karvelo::send
