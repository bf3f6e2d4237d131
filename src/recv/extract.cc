// The extractor: path handling and containment checks per entry, the
// actions per entry type, content copying and the held-back directory
// permissions.
#include "recv/extract.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/display.h"

namespace karvelo::recv {
namespace {

using archive::ArchiveReader;
using archive::Entry;
using archive::Segment;

constexpr std::size_t kCopyBufferSize = 8192;
// Pieces of gathered data handed to the kernel in one writev. Each call
// costs the page cache a fixed amount besides the bytes, and with large
// folios a write of many pieces is also placed in fewer, larger pages:
// writing 1 GiB as 128 KiB calls takes well under half the system time of
// 8 KiB calls. Larger calls gain little more and vary more from run to run.
constexpr std::size_t kPiecesPerWrite = 16;
constexpr mode_t kOwnerAll = 0700;

std::string ticked(const std::string& path) {
  return "`" + display_path(path) + "`";
}

std::string join(const std::string& base, std::string_view component) {
  std::string out = base;
  if (!out.empty() && out.back() != '/') out += '/';
  out += component;
  return out;
}

// `path` without a leading '/'.
std::string_view without_leading_slash(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

std::string octal(std::uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llo",
                static_cast<unsigned long long>(value));
  return buf;
}

bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    const int errnum = errno;
    const std::string shown = display_path(path);
    return Error(
        error_kind_from_errno(errnum),
        "could not canonicalize `" + shown + "` while canonicalizing " + shown);
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool starts_with_components(const std::string& path, const std::string& base) {
  if (base == "/") return true;
  return path.size() >= base.size() &&
         path.compare(0, base.size(), base) == 0 &&
         (path.size() == base.size() || path[base.size()] == '/');
}

struct Resolved {
  std::string base;
  std::string path;
};

// Blocking: resolves both and checks containment.
Result<Resolved> resolve_inside(const std::string& base,
                                const std::string& path) {
  auto resolved_path = canonicalize(path);
  if (!resolved_path) return std::move(resolved_path).error();
  auto resolved_base = canonicalize(base);
  if (!resolved_base) return std::move(resolved_base).error();
  if (!starts_with_components(*resolved_path, *resolved_base)) {
    return Error::wrap("trying to unpack outside of destination path: " +
                           display_path(*resolved_base),
                       Error(ErrorKind::kInvalidInput, "Invalid argument"));
  }
  return Resolved{std::move(*resolved_base), std::move(*resolved_path)};
}

// The destination of an entry: the target joined with each normal component
// of its path, kept as one string. Its levels (the target, then each
// appended component) are prefixes of it, so a path of very many
// components costs memory and time in proportion to its length.
struct Destination {
  std::string path;
  std::size_t target_end = 0;  // the target is path[0, target_end)
  std::size_t parent_end = 0;  // the entry's parent is path[0, parent_end)

  std::string parent() const { return path.substr(0, parent_end); }
  // The parent's levels below the target (empty for the target itself).
  std::string_view parent_below_target() const {
    return without_leading_slash(
        std::string_view(path).substr(target_end, parent_end - target_end));
  }
  // The level just above the one `end` closes, or the target's own end.
  std::size_t level_above(std::size_t end) const {
    if (end <= target_end) return target_end;
    const std::size_t slash = path.rfind('/', end - 1);
    return slash == std::string::npos || slash <= target_end ? target_end
                                                             : slash;
  }
};

std::optional<Destination> destination_of(const std::string& target,
                                          std::string_view path) {
  Destination d{target, target.size(), target.size()};
  bool any = false;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view()
                                           : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    d.parent_end = d.path.size();
    if (!d.path.empty() && d.path.back() != '/') d.path += '/';
    d.path += part;
    any = true;
  }
  if (!any) return std::nullopt;
  return d;
}

// Blocking: the nearest existing ancestor of the destination's parent, or
// nothing when the parent itself exists. Levels of PATH_MAX bytes or more
// cannot be looked up and so count as missing without a call.
std::optional<std::string> missing_parent_anchor(const Destination& d) {
  auto exists = [&d](std::size_t end) {
    return end < PATH_MAX && exists_no_follow(d.path.substr(0, end));
  };
  if (exists(d.parent_end)) return std::nullopt;
  for (std::size_t end = d.parent_end; end > d.target_end;) {
    end = d.level_above(end);
    if (end > d.target_end && exists(end)) return d.path.substr(0, end);
  }
  return d.path.substr(0, d.target_end);
}

Result<void> create_parents(const std::string& parent) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return Error::wrap(
        "failed to create " + ticked(parent),
        Error::wrap("could not create directory path " + ticked(parent),
                    Error::from(ec)));
  }
  return ok();
}

// The failure of a permission change that just set errno.
Error permissions_error(const std::string& path, std::uint64_t shown_mode) {
  Error os = Error::last_os();  // before any allocation can change errno
  return Error::wrap(
      "failed to set permissions to " + octal(shown_mode) + " for " +
          ticked(path),
      std::move(os));
}

Result<void> set_permissions(const std::string& path, int fd, mode_t perms,
                             std::uint64_t shown_mode) {
  const int rc = fd >= 0 ? ::fchmod(fd, perms) : ::chmod(path.c_str(), perms);
  if (rc != 0) return permissions_error(path, shown_mode);
  return ok();
}

std::string header_text(const Entry& entry) {
  const auto& h = entry.header();
  return display_path(
      std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

asio::awaitable<Result<FileHandle>> write_directory(
    const Entry& entry, const std::string& destination,
    DeferredModes& deferred) {
  auto made = co_await make_directory(destination);
  if (!made) co_return std::move(made).error();
  auto mode = entry.mode();
  if (mode) {
    // Usable by its owner while the archive is read; the entry's own
    // permissions come once the archive has ended.
    const auto perms = static_cast<mode_t>((*mode & 0777) | kOwnerAll);
    auto set = co_await run_blocking(
        [&] { return set_permissions(destination, -1, perms, *mode); });
    if (!set) co_return std::move(set).error();
    deferred[destination] = *mode;
  }
  co_return FileHandle();
}

asio::awaitable<Result<FileHandle>> write_link(
    const Entry& entry, const std::string& resolved_target,
    const std::string& destination) {
  const auto& link = entry.link_name();
  if (!link) {
    co_return Error::other("hard link listed for " + header_text(entry) +
                           " but no link name found");
  }
  if (link->empty()) {
    co_return Error::other("symlink destination for " + header_text(entry) +
                           " is empty");
  }
  if (entry.type() == '1') {
    const std::string source =
        link->front() == '/' ? *link : join(resolved_target, *link);
    auto inside = co_await run_blocking(
        [&] { return resolve_inside(resolved_target, source); });
    if (!inside) co_return std::move(inside).error();
    // Linking the resolved source means a symbolic link is never itself
    // hard-linked to a new place, where its target would mean another path.
    auto linked = co_await run_blocking([&]() -> Result<void> {
      if (::link(inside->path.c_str(), destination.c_str()) == 0) return ok();
      const int errnum = errno;
      return Error(error_kind_from_errno(errnum),
                   "could not create a hard link from " + ticked(source) +
                       " to " + ticked(destination) + " when hard linking " +
                       display_path(source) + " to " +
                       display_path(destination));
    });
    if (!linked) co_return std::move(linked).error();
    co_return FileHandle();
  }
  auto made = co_await run_blocking([&]() -> Result<void> {
    if (::symlink(link->c_str(), destination.c_str()) == 0) return ok();
    const Error os = Error::last_os();
    return Error(os.kind(), os.message() + " when symlinking " +
                                display_path(*link) + " to " +
                                display_path(destination));
  });
  if (!made) co_return std::move(made).error();
  co_return FileHandle();
}

// Blocking: creates the file `name` below the folder `dir` (or AT_FDCWD)
// exclusively, removing one thing in the way; `path` names it in errors.
Result<FileHandle> create_file(int dir, const char* name,
                               const std::string& path) {
  constexpr int kFlags = O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC;
  int fd = ::openat(dir, name, kFlags, 0666);
  if (fd < 0 && errno == EEXIST) {
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
      Error os = Error::last_os();
      return Error::wrap("could not remove file " + ticked(path),
                         std::move(os));
    }
    fd = ::openat(dir, name, kFlags, 0666);
  }
  if (fd < 0) return Error::last_os();
  return FileHandle(fd);
}

#ifdef KARVELO_BENCH_THROTTLE
// Benchmark builds only: a pause per written chunk that stands for a disk
// slower than the network, in microseconds from KARVELO_BENCH_THROTTLE_US.
void throttle_for_bench() {
  static const long micros = [] {
    const char* text = std::getenv("KARVELO_BENCH_THROTTLE_US");
    return text != nullptr ? std::atol(text) : 0L;
  }();
  if (micros > 0) ::usleep(static_cast<useconds_t>(micros));
}
#else
void throttle_for_bench() {}
#endif

// Blocking: writes `bytes` in pieces of at most kCopyBufferSize, up to
// kPiecesPerWrite of them per call. A short write goes on from where it
// stopped, so the file gets the same bytes and the same error as with one
// write per piece.
Result<void> write_pieces(int fd, std::span<const std::uint8_t> bytes) {
  std::array<iovec, kPiecesPerWrite> pieces;
  while (!bytes.empty()) {
    std::size_t count = 0;
    std::size_t offered = 0;
    while (count < pieces.size() && offered < bytes.size()) {
      const auto length = std::min(bytes.size() - offered, kCopyBufferSize);
      // writev never writes through iov_base; the cast only fits its type.
      pieces[count++] = {const_cast<std::uint8_t*>(bytes.data() + offered),
                         length};
      offered += length;
    }
    for (std::size_t i = 0; i < count; ++i) throttle_for_bench();
    const ssize_t n = ::writev(fd, pieces.data(), static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::last_os();
    if (n == 0)
      return Error(ErrorKind::kWriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> make_hole(int fd, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return Error::os(EOVERFLOW);
  }
  const off_t end = ::lseek(fd, static_cast<off_t>(length), SEEK_CUR);
  if (end < 0) return Error::last_os();
  if (::ftruncate(fd, end) != 0) return Error::last_os();
  return ok();
}

asio::awaitable<Result<void>> copy_run(ArchiveReader& reader, int fd,
                                       std::uint64_t length) {
  std::array<std::uint8_t, kCopyBufferSize> buffer;
  while (length > 0) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(length, buffer.size()));
    auto got = co_await reader.read_content(std::span(buffer).first(want));
    if (!got) co_return Error::wrap("io::copy failed", std::move(got).error());
    if (*got == 0) co_return Error::other("failed to write entire file");
    auto written = co_await run_blocking(
        [&] { return write_pieces(fd, std::span(buffer).first(*got)); });
    if (!written) {
      co_return Error::wrap("io::copy failed", std::move(written).error());
    }
    length -= *got;
  }
  co_return ok();
}

asio::awaitable<Result<FileHandle>> create_and_fill(
    ArchiveReader& reader, const Entry& entry, const std::string& destination) {
  auto file = co_await run_blocking(
      [&] { return create_file(AT_FDCWD, destination.c_str(), destination); });
  if (!file) co_return std::move(file).error();
  for (const Segment& segment : entry.segments()) {
    Result<void> done = ok();
    if (segment.kind == Segment::Kind::kData) {
      done = co_await copy_run(reader, file->get(), segment.length);
    } else {
      done = co_await run_blocking(
          [&] { return make_hole(file->get(), segment.length); });
    }
    if (!done) co_return std::move(done).error();
  }
  co_return std::move(*file);
}

// Blocking: the modification time and permissions of a complete file.
// `has_mode`, when known, is what the file's permissions already are; a
// change to the same is left out.
std::optional<Error> finish_file(const Entry& entry, const FileHandle& file,
                                 const std::string& destination,
                                 std::optional<mode_t> has_mode) {
  if (auto mtime = entry.mtime()) {
    const struct timespec times[2] = {{static_cast<time_t>(*mtime), 0},
                                      {static_cast<time_t>(*mtime), 0}};
    if (::futimens(file.get(), times) != 0) {
      Error os = Error::last_os();
      return Error::wrap("failed to set mtime for " + ticked(destination),
                         std::move(os));
    }
  }
  if (auto mode = entry.mode()) {
    const auto perms = static_cast<mode_t>(*mode & 0777);
    if (has_mode == perms) return std::nullopt;
    auto set = set_permissions(destination, file.get(), perms, *mode);
    if (!set) return std::move(set).error();
  }
  return std::nullopt;
}

asio::awaitable<Result<FileHandle>> write_file(ArchiveReader& reader,
                                               const Entry& entry,
                                               const std::string& destination) {
  auto file = co_await create_and_fill(reader, entry, destination);
  if (!file) {
    co_return Error::wrap("failed to unpack " + ticked(entry.header_name()) +
                              " into " + ticked(destination),
                          std::move(file).error());
  }
  auto finish = [&] {
    return finish_file(entry, *file, destination, std::nullopt);
  };
  auto finished = co_await run_blocking(finish);
  if (finished) co_return std::move(*finished);
  co_return std::move(*file);
}

bool is_old_style_directory(const Entry& entry) {
  return !entry.is_ustar() && !entry.path().empty() &&
         entry.path().back() == '/';
}

std::size_t depth(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

asio::awaitable<Result<void>> apply_deferred_modes(
    const DeferredModes& deferred) {
  std::vector<std::pair<std::string, std::uint64_t>> order(deferred.begin(),
                                                           deferred.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) {
                     return depth(a.first) > depth(b.first);
                   });
  for (const auto& [path, mode] : order) {
    auto applied = co_await apply_mode(path, nullptr, mode);
    if (!applied) {
      co_return Error::wrap("failed to unpack " + ticked(path),
                            std::move(applied).error());
    }
  }
  co_return ok();
}

// Blocking: one directory `name` below `dir` (a folder handle or
// AT_FDCWD), or an existing directory accepted; `path` is the whole path,
// for the error.
Result<void> make_directory_at(int dir, const char* name,
                               const std::string& path) {
  if (::mkdirat(dir, name, 0777) == 0) return ok();
  const int errnum = errno;
  struct stat st;
  if (errnum == EEXIST &&
      ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return ok();
  }
  return Error(error_kind_from_errno(errnum),
               "could not create directory " + ticked(path) +
                   " when creating dir " + display_path(path));
}

// Opens `path` below `dir` as a path-only directory handle when no step of
// it is a symbolic link; -1 otherwise, or on any failure. Sets `unsupported`
// when the kernel has no openat2 or a filter refuses it.
int open_without_links(int dir, const std::string& path, std::uint64_t resolve,
                       std::atomic<bool>& unsupported) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    unsupported.store(true, std::memory_order_relaxed);
  }
  return static_cast<int>(fd);
}

// Blocking: the common case of the containment check in one or two path
// walks. Opens the destination's parent when it exists and is reached from
// the target through real directories only: no symbolic link below the
// target and no "..", so it lies inside the target wherever the target
// itself resolves to. Without any link on the whole path one walk shows it;
// a target that is or passes through a link is opened first and the walk
// below it made from there. A closed handle decides nothing; the caller then
// makes the full check, which accepts or refuses and words any error.
FileHandle open_parent_plainly_inside(const std::string& target,
                                      const Destination& d) {
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed)) return FileHandle();
  const std::string parent = d.parent();
  // The components after the target never include "..": a walk that meets
  // no link ends below whatever the target names.
  FileHandle fd(open_without_links(AT_FDCWD, parent, 0, unsupported));
  if (fd.is_open() || unsupported.load(std::memory_order_relaxed)) return fd;
  FileHandle base(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base.is_open()) return base;
  const std::string_view below = d.parent_below_target();
  if (below.empty()) return base;
  return FileHandle(open_without_links(base.get(), std::string(below),
                                       RESOLVE_BENEATH, unsupported));
}

// Blocking: the parent folders of the entries one job writes. Each parent
// is made sure to exist inside the target, creating missing levels after
// checking their nearest existing ancestor, and is then held open while
// entries in a row share it: their files are created relative to the very
// folder that was checked, with no further walk of the whole path. A held
// folder reached through real directories only stays valid: an entry
// changes only its own name inside its parent, never the parent itself or
// anything above it, and an entry below that name has another parent,
// which is checked afresh. A folder reached through a symbolic link serves
// one entry only, since that entry may replace the link itself (a link to
// its own folder, for one), and the next entry's parent path then no longer
// leads there.
class ParentDirs {
 public:
  // Where an entry's own name is created: a folder handle (or AT_FDCWD)
  // and the name relative to it.
  struct Place {
    int dir;
    const char* name;
  };

  Result<Place> prepare(const std::string& target, const Destination& d) {
    const std::string_view parent(d.path.data(), d.parent_end);
    const std::string& destination = d.path;
    if (!held_.is_open() || !held_real_.empty() || parent != held_path_) {
      held_.reset();
      auto opened = open_checked(target, d);
      if (!opened) return std::move(opened).error();
      held_ = std::move(opened->dir);
      held_real_ = std::move(opened->real);
      held_path_ = parent;
      held_new_file_mode_.reset();
    }
    // An unopenable parent leaves each step to fail on the whole path, with
    // the error it has always had.
    if (!held_.is_open()) return Place{AT_FDCWD, destination.c_str()};
    return Place{held_.get(), destination.c_str() + leaf_of(d)};
  }

  // Where the entry `prepare` placed last now is: its own path, or, when
  // its parent was reached through a symbolic link, the name inside the
  // folder the link led to. Later entries may replace the link, not that
  // folder.
  std::string located(const Destination& d) const {
    if (!held_.is_open() || held_real_.empty()) return d.path;
    return join(held_real_, std::string_view(d.path).substr(leaf_of(d)));
  }

  // The permissions that `file`, just made by `create_file` in the held
  // folder, was given. Every file made there gets the same (umask, default
  // ACL and file system rules all belong to the folder), so the first one
  // shows them for the rest; nothing when that cannot be told.
  std::optional<mode_t> new_file_mode(const Place& place,
                                      const FileHandle& file) {
    if (place.dir != held_.get()) return std::nullopt;  // not the held folder
    if (!held_new_file_mode_) {
      struct stat st;
      if (::fstat(file.get(), &st) != 0) return std::nullopt;
      held_new_file_mode_ = static_cast<mode_t>(st.st_mode & 07777);
    }
    return held_new_file_mode_;
  }

 private:
  // The start of the entry's own name in its path.
  static std::size_t leaf_of(const Destination& d) {
    std::size_t leaf = d.parent_end;
    if (d.path[leaf] == '/') ++leaf;
    return leaf;
  }

  // A parent folder and, when a symbolic link below the target led there,
  // its path from the target with every link resolved (empty when only
  // real directories did). That path has the form of the entries' own, so
  // that the same folder has the same path, however it was reached.
  struct Opened {
    FileHandle dir;
    std::string real;
  };

  static Result<Opened> open_checked(const std::string& target,
                                     const Destination& d) {
    FileHandle plain = open_parent_plainly_inside(target, d);
    if (plain.is_open()) return Opened{std::move(plain), {}};
    const std::string parent = d.parent();
    if (auto anchor = missing_parent_anchor(d)) {
      auto inside = resolve_inside(target, *anchor);
      if (!inside) return std::move(inside).error();
      auto created = create_parents(parent);
      if (!created) return std::move(created).error();
    }
    auto resolved = resolve_inside(target, parent);
    if (!resolved) return std::move(resolved).error();
    FileHandle dir(
        ::open(resolved->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Without a link below the target, the resolved parent has the same
    // levels below the resolved target as the parent below the target.
    const std::string_view inside = without_leading_slash(
        std::string_view(resolved->path).substr(resolved->base.size()));
    if (inside == d.parent_below_target()) return Opened{std::move(dir), {}};
    return Opened{std::move(dir), join(d.path.substr(0, d.target_end), inside)};
  }

  std::string held_path_;
  std::string held_real_;  // set when a symbolic link led to the held folder
  FileHandle held_;
  std::optional<mode_t> held_new_file_mode_;
};

// Bytes of a file's data read ahead of the file-system work, at most this
// many at a time; they are still written in pieces of kCopyBufferSize. A
// long file's first part is kGatherBytes, so that writing starts soon, and
// each later part up to kGatherRunBytes, so that it costs few jobs.
constexpr std::size_t kGatherBytes = 256 * 1024;
constexpr std::size_t kGatherRunBytes = 1024 * 1024;

// Part of a data run taken from the stream, and how reading it ended: a
// failure is already in the form the copy reports it.
struct Gathered {
  std::vector<std::uint8_t> bytes;
  std::optional<Error> failure;
};

asio::awaitable<Gathered> gather(ArchiveReader& reader, std::size_t length,
                                 std::vector<std::uint8_t> buffer) {
  Gathered g;
  g.bytes = std::move(buffer);
  g.bytes.resize(length);
  std::size_t have = 0;
  while (have < length) {
    auto room = std::span(g.bytes).subspan(have);
    auto got = co_await reader.read_content(room);
    if (!got) {
      g.failure = Error::wrap("io::copy failed", std::move(got).error());
      break;
    }
    if (*got == 0) {
      g.failure = Error::other("failed to write entire file");
      break;
    }
    have += *got;
  }
  g.bytes.resize(have);
  co_return g;
}

// Where a step of a file entry failed decides how its error is wrapped.
enum class FileStage {
  kPrepare,  // parent checks: returned unchanged
  kContent,  // creation and copy: "failed to unpack `N` into `D`" first
  kFinish,   // times and permissions: the entry's own error as it is
};

struct FileProgress {
  std::optional<Error> error;
  FileStage stage = FileStage::kContent;
};

Error entry_error(FileProgress progress, const Entry& entry,
                  const std::string& destination);

// Blocking: a written file's time and permissions, then its close. The file
// is closed either way; a failed close is a content failure, since some
// file systems (NFS among them) report a lost write only there.
FileProgress finish_and_close(const Entry& entry, FileHandle& file,
                              const std::string& destination,
                              std::optional<mode_t> has_mode) {
  if (auto finished = finish_file(entry, file, destination, has_mode)) {
    file.reset();
    return {std::move(finished), FileStage::kFinish};
  }
  auto closed = file.close();
  if (!closed) return {std::move(closed).error(), FileStage::kContent};
  return {};
}

// Blocking: writes gathered bytes, then reports the failure that ended the
// gathering, if any, as a content step's.
FileProgress write_gathered(int fd, const Gathered& g) {
  if (auto written = write_pieces(fd, g.bytes); !written) {
    return {Error::wrap("io::copy failed", std::move(written).error()),
            FileStage::kContent};
  }
  return {g.failure, FileStage::kContent};
}

// What writing one middle part of a long file hands back: how it went, the
// file, and the part's buffer for gathering a later part into.
struct PartWritten {
  FileProgress progress;
  FileHandle file;
  std::vector<std::uint8_t> buffer;
};

// A regular file with one data run (or none): its parent checks, creation,
// the first gathered part of its data, and, when that is all, its time and
// permissions run as one blocking job; further parts of a long file as one
// job each, the next part gathered from the stream while the last is
// written. The file-system steps keep their order.
asio::awaitable<Result<Extracted>> extract_plain_file(
    ArchiveReader& reader, const Entry& entry, const std::string& target,
    const Destination& dest) {
  const std::string& destination = dest.path;
  std::uint64_t left =
      entry.segments().empty() ? 0 : entry.segments().front().length;
  auto take = static_cast<std::size_t>(
      std::min<std::uint64_t>(left, kGatherBytes));
  std::vector<std::uint8_t> fresh;
  Gathered part = co_await gather(reader, take, std::move(fresh));
  FileHandle file;
  // Blocking: writes the part just gathered and, when it was the last,
  // finishes and closes the file.
  auto write_part = [&]() -> FileProgress {
    FileProgress written = write_gathered(file.get(), part);
    if (written.error) return written;
    if (left == part.bytes.size()) {
      return finish_and_close(entry, file, destination, std::nullopt);
    }
    return {};
  };
  FileProgress progress = co_await run_blocking([&]() -> FileProgress {
    ParentDirs parents;
    auto place = parents.prepare(target, dest);
    if (!place) return {std::move(place).error(), FileStage::kPrepare};
    auto created = create_file(place->dir, place->name, destination);
    if (!created) return {std::move(created).error(), FileStage::kContent};
    file = std::move(*created);
    return write_part();
  });
  if (!progress.error) left -= part.bytes.size();
  // A middle part is written by a job that owns the file and the bytes
  // while it runs; the last part, which also finishes the file, is written
  // once that job is back.
  auto home = co_await asio::this_coro::executor;
  std::optional<StartedJob<PartWritten>> writing;
  std::uint64_t unwritten = 0;  // bytes gathered for `writing`
  std::vector<std::uint8_t> spare;
  while (!progress.error && (file.is_open() || writing)) {
    take = static_cast<std::size_t>(
        std::min<std::uint64_t>(left - unwritten, kGatherRunBytes));
    Gathered next = co_await gather(reader, take, std::move(spare));
    if (writing) {
      PartWritten done = co_await writing->result();
      writing.reset();
      progress = std::move(done.progress);
      file = std::move(done.file);
      spare = std::move(done.buffer);
      if (progress.error) break;
      left -= unwritten;
      unwritten = 0;
    }
    part = std::move(next);
    if (left == part.bytes.size() || part.failure) {
      progress = co_await run_blocking(write_part);
      if (!progress.error) left -= part.bytes.size();
      continue;
    }
    unwritten = part.bytes.size();
    writing.emplace(home, [file = std::move(file),
                           part = std::move(part)]() mutable -> PartWritten {
      FileProgress written = write_gathered(file.get(), part);
      return {std::move(written), std::move(file), std::move(part.bytes)};
    });
  }
  if (file.is_open()) {
    auto close_job = [&file] {
      file.reset();
      return true;
    };
    co_await run_blocking(std::move(close_job));
  }
  if (!progress.error) co_return Extracted::kWritten;
  co_return entry_error(std::move(progress), entry, destination);
}

// Blocking: a directory entry's parent checks, creation and its
// owner-usable permissions (the entry's own come once the archive has ended,
// at `located`: where the folder made or found now is).
FileProgress directory_steps(ParentDirs& parents, const std::string& target,
                             const Destination& dest, const Entry& entry,
                             std::string& located) {
  const std::string& destination = dest.path;
  const auto mode = entry.mode();
  auto place = parents.prepare(target, dest);
  if (!place) return {std::move(place).error(), FileStage::kPrepare};
  auto made = make_directory_at(place->dir, place->name, destination);
  if (!made) return {std::move(made).error(), FileStage::kFinish};
  located = parents.located(dest);
  if (mode) {
    const auto perms = static_cast<mode_t>((*mode & 0777) | kOwnerAll);
    if (::fchmodat(place->dir, place->name, perms, 0) != 0) {
      return {permissions_error(destination, *mode), FileStage::kFinish};
    }
  }
  return {};
}

// Blocking: every step of a plain file whose data are all in `data`.
FileProgress whole_file_steps(ParentDirs& parents, const std::string& target,
                              const Destination& dest, const Entry& entry,
                              const Gathered& data) {
  const std::string& destination = dest.path;
  auto place = parents.prepare(target, dest);
  if (!place) return {std::move(place).error(), FileStage::kPrepare};
  auto created = create_file(place->dir, place->name, destination);
  if (!created) return {std::move(created).error(), FileStage::kContent};
  if (FileProgress written = write_gathered(created->get(), data);
      written.error) {
    return written;
  }
  const auto has_mode = parents.new_file_mode(*place, *created);
  return finish_and_close(entry, *created, destination, has_mode);
}

// The error of a failed entry step, wrapped as the entry's failure.
Error entry_error(FileProgress progress, const Entry& entry,
                  const std::string& destination) {
  Error error = std::move(*progress.error);
  if (progress.stage == FileStage::kPrepare) return error;
  if (progress.stage == FileStage::kContent) {
    error = Error::wrap("failed to unpack " + ticked(entry.header_name()) +
                            " into " + ticked(destination),
                        std::move(error));
  }
  return Error::wrap("failed to unpack " + ticked(destination),
                     std::move(error));
}

asio::awaitable<Result<Extracted>> extract_directory(
    const Entry& entry, const std::string& target, const Destination& dest,
    DeferredModes& deferred) {
  const auto mode = entry.mode();
  std::string located;
  FileProgress progress = co_await run_blocking([&] {
    ParentDirs parents;
    return directory_steps(parents, target, dest, entry, located);
  });
  if (progress.error) {
    co_return entry_error(std::move(progress), entry, dest.path);
  }
  if (mode) deferred[located] = *mode;
  co_return Extracted::kWritten;
}

// How an entry is extracted: as a directory, as a regular file with one
// data run (or none), or by the general path (links, sparse files, records).
enum class EntryAction { kDirectory, kPlainFile, kOther };

EntryAction action_of(const Entry& entry) {
  switch (entry.type()) {
    case '5':
      return EntryAction::kDirectory;
    case '1':
    case '2':
    case 'g':
    case 'x':
    case 'L':
    case 'K':
      return EntryAction::kOther;
    default:
      break;
  }
  if (is_old_style_directory(entry)) return EntryAction::kDirectory;
  const auto& segments = entry.segments();
  if (segments.empty() ||
      (segments.size() == 1 && segments.front().kind == Segment::Kind::kData)) {
    return EntryAction::kPlainFile;
  }
  return EntryAction::kOther;
}

// Small entries in a row are read ahead, data and all, and their file-system
// steps run in one blocking job, in archive order: at most this many
// entries, and files of at most kGatherBytes each with this much data and
// names in all. Fewer, larger jobs cost fewer thread hand-overs.
constexpr std::size_t kBatchEntries = 64;
constexpr std::size_t kBatchBytes = 1024 * 1024;

struct Pending {
  Entry entry;
  Destination dest;
  Gathered data;
  bool directory = false;
  std::string located;  // a directory's, once made
};

// Runs the steps of every pending entry in one job, stopping at the first
// failure; the directories done have their modes held back.
asio::awaitable<Result<void>> run_pending(std::vector<Pending>& batch,
                                          const std::string& target,
                                          DeferredModes& deferred) {
  if (batch.empty()) co_return ok();
  std::size_t done = 0;
  FileProgress failure;
  auto job = [&] {
    ParentDirs parents;
    for (; done < batch.size(); ++done) {
      Pending& p = batch[done];
      FileProgress progress =
          p.directory
              ? directory_steps(parents, target, p.dest, p.entry, p.located)
              : whole_file_steps(parents, target, p.dest, p.entry, p.data);
      if (progress.error) {
        failure = std::move(progress);
        break;
      }
    }
    return true;
  };
  co_await run_blocking(std::move(job));
  for (std::size_t i = 0; i < done; ++i) {
    if (!batch[i].directory) continue;
    if (auto mode = batch[i].entry.mode()) {
      deferred[std::move(batch[i].located)] = *mode;
    }
  }
  Result<void> result = ok();
  if (failure.error) {
    Pending& p = batch[done];
    result = entry_error(std::move(failure), p.entry, p.dest.path);
  }
  batch.clear();
  co_return result;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> FileHandle::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Error::last_os();
  return ok();
}

asio::awaitable<Result<std::string>> check_inside_destination(
    std::string base, std::string path) {
  auto resolved =
      co_await run_blocking([&] { return resolve_inside(base, path); });
  if (!resolved) co_return std::move(resolved).error();
  co_return std::move(resolved->base);
}

asio::awaitable<Result<void>> make_directory(std::string path) {
  co_return co_await run_blocking(
      [&] { return make_directory_at(AT_FDCWD, path.c_str(), path); });
}

asio::awaitable<Result<void>> apply_mode(std::string path,
                                         const FileHandle* file,
                                         std::uint64_t mode) {
  const int fd = file != nullptr ? file->get() : -1;
  const auto perms = static_cast<mode_t>(mode & 0777);
  co_return co_await run_blocking(
      [&] { return set_permissions(path, fd, perms, mode); });
}

asio::awaitable<Result<FileHandle>> write_entry(
    ArchiveReader& reader, const Entry& entry,
    const std::string& resolved_target, const std::string& destination,
    DeferredModes& deferred) {
  switch (entry.type()) {
    case '5':
      co_return co_await write_directory(entry, destination, deferred);
    case '1':
    case '2':
      co_return co_await write_link(entry, resolved_target, destination);
    case 'g':
    case 'x':
    case 'L':
    case 'K':
      co_return FileHandle();
    default:
      break;
  }
  if (is_old_style_directory(entry)) {
    co_return co_await write_directory(entry, destination, deferred);
  }
  co_return co_await write_file(reader, entry, destination);
}

asio::awaitable<Result<Extracted>> extract_entry(ArchiveReader& reader,
                                                 const Entry& entry,
                                                 const std::string& target,
                                                 DeferredModes& deferred) {
  auto dest = destination_of(target, entry.path());
  if (!dest) co_return Extracted::kSkipped;
  switch (action_of(entry)) {
    case EntryAction::kDirectory:
      co_return co_await extract_directory(entry, target, *dest, deferred);
    case EntryAction::kPlainFile:
      co_return co_await extract_plain_file(reader, entry, target, *dest);
    case EntryAction::kOther:
      break;
  }
  const std::string& destination = dest->path;
  const std::string parent = dest->parent();
  auto anchor =
      co_await run_blocking([&] { return missing_parent_anchor(*dest); });
  if (anchor) {
    auto inside = co_await check_inside_destination(target, *anchor);
    if (!inside) co_return std::move(inside).error();
    auto created =
        co_await run_blocking([&] { return create_parents(parent); });
    if (!created) co_return std::move(created).error();
  }
  auto resolved_target = co_await check_inside_destination(target, parent);
  if (!resolved_target) co_return std::move(resolved_target).error();
  auto written = co_await write_entry(reader, entry, *resolved_target,
                                      destination, deferred);
  if (!written) {
    co_return Error::wrap("failed to unpack " + ticked(destination),
                          std::move(written).error());
  }
  if (written->is_open()) {
    auto closed = co_await run_blocking(
        [file = std::move(*written)]() mutable { return file.close(); });
    if (!closed) {
      co_return entry_error({std::move(closed).error(), FileStage::kContent},
                            entry, destination);
    }
  }
  co_return Extracted::kWritten;
}

namespace {

// Tells the caller's observer, if any, that `count` more entries are done.
void report_entries(const std::function<void()>& on_entry, std::size_t count) {
  if (!on_entry) return;
  for (std::size_t i = 0; i < count; ++i) on_entry();
}

}  // namespace

asio::awaitable<Result<void>> extract_archive(ByteSource& source,
                                              std::string target,
                                              std::function<void()> on_entry) {
  ArchiveReader reader(source);
  DeferredModes deferred;
  std::vector<Pending> batch;
  std::size_t batch_bytes = 0;
  std::size_t batch_limit = 1;
  while (true) {
    auto entry = co_await reader.next_entry();
    if (!entry) {
      auto flushed = co_await run_pending(batch, target, deferred);
      if (!flushed) co_return std::move(flushed).error();
      co_return Error::wrap("failed to iterate over archive",
                            std::move(entry).error());
    }
    if (!*entry) break;
    Entry& current = **entry;
    auto dest = destination_of(target, current.path());
    const EntryAction action = action_of(current);
    const std::uint64_t length = current.segments().empty()
                                     ? 0
                                     : current.segments().front().length;
    const bool batchable =
        dest && (action == EntryAction::kDirectory ||
                 (action == EntryAction::kPlainFile && length <= kGatherBytes));
    // Names count as well as data, so that entries with very long paths
    // are not held many at a time.
    const std::size_t data_bytes =
        action == EntryAction::kPlainFile ? static_cast<std::size_t>(length)
                                          : 0;
    const std::size_t cost =
        batchable ? data_bytes + current.path().size() + dest->path.size()
                  : 0;
    if (!batchable || batch_bytes + cost > kBatchBytes) {
      const std::size_t entries = batch.size();
      auto flushed = co_await run_pending(batch, target, deferred);
      if (!flushed) co_return std::move(flushed).error();
      report_entries(on_entry, entries);
      batch_bytes = 0;
    }
    if (!batchable) {
      auto done = co_await extract_entry(reader, current, target, deferred);
      if (!done) co_return std::move(done).error();
      report_entries(on_entry, 1);
      continue;
    }
    Gathered data;
    if (action == EntryAction::kPlainFile) {
      std::vector<std::uint8_t> fresh;
      Gathered gathered = co_await gather(
          reader, static_cast<std::size_t>(length), std::move(fresh));
      data = std::move(gathered);
    }
    const bool broken = data.failure.has_value();
    batch_bytes += cost;
    batch.push_back({std::move(current), std::move(*dest), std::move(data),
                     action == EntryAction::kDirectory, {}});
    if (broken || batch.size() >= batch_limit) {
      // The first entries go out alone, so that writing starts at once.
      batch_limit = std::min(batch_limit * 2, kBatchEntries);
      const std::size_t entries = batch.size();
      auto flushed = co_await run_pending(batch, target, deferred);
      if (!flushed) co_return std::move(flushed).error();
      report_entries(on_entry, entries);
      batch_bytes = 0;
    }
  }
  const std::size_t entries = batch.size();
  auto flushed = co_await run_pending(batch, target, deferred);
  if (!flushed) co_return std::move(flushed).error();
  report_entries(on_entry, entries);
  co_return co_await apply_deferred_modes(deferred);
}

}  // namespace karvelo::recv
