#include "recv/dir_modes.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/path.h"
#include "recv/extract_hook.h"

namespace karvelo::recv {
namespace {

// The system call that changes a handle's permissions with AT_EMPTY_PATH;
// older C libraries do not name it yet.
#ifdef SYS_fchmodat2
constexpr long kFchmodat2 = SYS_fchmodat2;
#else
constexpr long kFchmodat2 = 452;
#endif

std::atomic<bool> forced_fallback{false};

// Read without changing it: setting the umask to read it back would race
// with files made on other threads.
mode_t read_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

std::string octal(std::uint64_t mode) {
  char text[32];
  std::snprintf(text, sizeof text, "%llo",
                static_cast<unsigned long long>(mode));
  return text;
}

// An unlinked file in `dir` that only this user can open: made nameless
// where the file system allows it, else named at random and unlinked at
// once. -1 with errno on failure.
int open_unnamed_file(const std::string& dir) {
  const int fd =
      ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    return fd;
  }
  std::string name = dir + "/karvelo-names-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (named < 0) return -1;
  if (::unlink(name.c_str()) != 0) {
    const int errnum = errno;
    ::close(named);
    errno = errnum;
    return -1;
  }
  return named;
}

// The temporary file for names of folders: in $TMPDIR when it is set,
// else in /tmp.
Result<FileHandle> open_spill_file() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string dir =
      tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  FileHandle file(open_unnamed_file(dir));
  if (file.is_open()) return file;
  const int errnum = errno;
  return Error::wrap(
      "could not make a temporary file in `" + dir +
          "` for the names of folders waiting for their permissions",
      Error::os(errnum), error_kind_from_errno(errnum));
}

// Writes all of `bytes` at `offset`.
Result<void> write_all_at(int fd, const char* bytes, std::size_t length,
                          off_t offset) {
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, bytes, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::last_os();
    if (n == 0) {
      return Error(ErrorKind::kWriteZero,
                   "the file system took none of the bytes written");
    }
    bytes += n;
    length -= static_cast<std::size_t>(n);
    offset += n;
  }
  return ok();
}

// Reads all of `length` bytes at `offset`; a file that ends first is an
// error.
Result<void> read_all_at(int fd, char* bytes, std::size_t length,
                         off_t offset) {
  while (length > 0) {
    const ssize_t n = ::pread(fd, bytes, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::last_os();
    if (n == 0) {
      return Error(ErrorKind::kUnexpectedEof,
                   "the temporary file of folder names ended early");
    }
    bytes += n;
    length -= static_cast<std::size_t>(n);
    offset += n;
  }
  return ok();
}

}  // namespace

// Through the handle itself where the kernel allows it (fchmodat2, Linux
// 6.6), else through the process's own view of the handle, which names the
// very inode, or, where that view is missing, through the folder opened
// again from the handle.
int chmod_folder(int fd, mode_t mode) {
  if (!forced_fallback.load(std::memory_order_relaxed)) {
    const long rc = ::syscall(kFchmodat2, fd, "", mode, AT_EMPTY_PATH);
    if (rc == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL && errno != EPERM) return -1;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (::chmod(path, mode) == 0) return 0;
  if (errno != ENOENT) return -1;
  FileHandle dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.is_open()) return -1;
  return ::fchmod(dir.get(), mode);
}

void force_chmod_fallback(bool on) {
  forced_fallback.store(on, std::memory_order_relaxed);
}

int chmod_at_no_follow(int dir, const char* name, mode_t mode) {
  return static_cast<int>(
      ::syscall(kFchmodat2, dir, name, mode, AT_SYMLINK_NOFOLLOW));
}

Error permissions_error(int errnum, std::uint64_t shown_mode) {
  return Error::wrap("could not set permissions to " + octal(shown_mode),
                     Error::os(errnum), error_kind_from_errno(errnum));
}

// The sticky bit stays: it only narrows who may remove entries, and with
// nobody else's write access it changes nothing until the end.
mode_t interim_mode(mode_t final_mode) { return (final_mode & 01000) | 0700; }

mode_t process_umask() {
  static const mode_t mask = read_umask();
  return mask;
}

mode_t default_folder_mode() {
  static const mode_t mode = 0777 & ~process_umask();
  return mode;
}

DirModes::DirModes(std::size_t names_in_memory)
    : blocks_in_memory_(names_in_memory / kNameBlock) {}

Result<void> DirModes::spill_last_block() {
  if (!spill_.is_open()) {
    auto opened = open_spill_file();
    if (!opened) return std::move(opened).error();
    spill_ = std::move(*opened);
  }
  const std::size_t block = names_.size() - 1;
  const auto offset =
      static_cast<off_t>((block - blocks_in_memory_) * kNameBlock);
  auto written =
      write_all_at(spill_.get(), names_.back().get(), kNameBlock, offset);
  if (!written) {
    const ErrorKind kind = written.error().kind();
    return Error::wrap(
        "could not write the names of folders waiting for their permissions "
        "to a temporary file",
        std::move(written).error(), kind);
  }
  names_.back().reset();
  return ok();
}

Result<std::uint32_t> DirModes::store_name(std::string_view name) {
  if (name.size() > 0xff) return Error::os(ENAMETOOLONG);  // no such folder
  if (name_end_ + name.size() > kNameBlock) {
    if (names_.size() >= kNone / kNameBlock) {
      return Error::other("too many folders wait for their permissions");
    }
    // The full block goes to the temporary file once memory holds enough.
    if (!names_.empty() && names_.size() > blocks_in_memory_) {
      auto spilled = spill_last_block();
      if (!spilled) return std::move(spilled).error();
    }
    names_.push_back(std::make_unique<char[]>(kNameBlock));
    name_end_ = 0;
  }
  const std::size_t at = (names_.size() - 1) * kNameBlock + name_end_;
  std::copy(name.begin(), name.end(), names_.back().get() + name_end_);
  name_end_ += name.size();
  return static_cast<std::uint32_t>(at);
}

Result<std::uint16_t> DirModes::device_index(dev_t device) {
  for (std::size_t i = devices_.size(); i-- > 0;) {
    if (devices_[i] == device) return static_cast<std::uint16_t>(i);
  }
  if (devices_.size() > 0xffff) {
    return Error::other("too many file systems below the target");
  }
  devices_.push_back(device);
  return static_cast<std::uint16_t>(devices_.size() - 1);
}

Result<void> DirModes::hold(std::string_view below, const struct stat& st,
                            mode_t final_mode, std::uint32_t shown_mode) {
  auto device = device_index(st.st_dev);
  if (!device) return std::move(device).error();
  // The path's levels, matched against the last path held.
  std::size_t level = 0;
  std::uint32_t parent = kNone;
  while (!below.empty()) {
    const std::size_t slash = below.find('/');
    const std::string_view name = below.substr(0, slash);
    below = slash == std::string_view::npos ? std::string_view()
                                            : below.substr(slash + 1);
    if (level < last_path_.size() && last_names_[level] == name) {
      parent = last_path_[level++];
      continue;
    }
    last_path_.resize(level);
    last_names_.resize(level);
    auto at = store_name(name);
    if (!at) return std::move(at).error();
    Node n;
    n.parent = parent;
    n.name_at = *at;
    n.name_length = static_cast<std::uint8_t>(name.size());
    parent = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(n);
    last_path_.push_back(parent);
    last_names_.emplace_back(name);
    ++level;
  }
  last_path_.resize(level);
  last_names_.resize(level);
  if (parent == kNone) return ok();  // the target itself is never changed
  Node& n = nodes_[parent];
  if ((n.mode & kHeld) == 0) ++held_;
  n.ino_low = static_cast<std::uint32_t>(st.st_ino);
  n.ino_high = static_cast<std::uint32_t>(std::uint64_t{st.st_ino} >> 32);
  n.device = *device;
  n.mode = static_cast<std::uint16_t>(kHeld | (final_mode & 07777));
  n.shown_high = static_cast<std::uint16_t>(shown_mode >> 9);
  return ok();
}

Result<std::string_view> DirModes::name_of(const Node& n,
                                           PathCache& cache) const {
  const std::uint32_t block = n.name_at / kNameBlock;
  const std::size_t at = n.name_at % kNameBlock;
  if (names_[block]) {
    return std::string_view(names_[block].get() + at, n.name_length);
  }
  if (cache.block != block) {
    if (!cache.bytes) cache.bytes = std::make_unique<char[]>(kNameBlock);
    cache.block = kNone;
    const auto offset =
        static_cast<off_t>((block - blocks_in_memory_) * kNameBlock);
    auto read =
        read_all_at(spill_.get(), cache.bytes.get(), kNameBlock, offset);
    if (!read) {
      const ErrorKind kind = read.error().kind();
      return Error::wrap(
          "could not read back the names of folders waiting for their "
          "permissions",
          std::move(read).error(), kind);
    }
    cache.block = block;
  }
  return std::string_view(cache.bytes.get() + at, n.name_length);
}

Result<std::string> DirModes::path_of(std::uint32_t index,
                                      PathCache& cache) const {
  std::vector<std::uint32_t>& levels = cache.levels;
  levels.clear();
  for (std::uint32_t i = index; i != kNone; i = nodes_[i].parent) {
    levels.push_back(i);
  }
  std::reverse(levels.begin(), levels.end());
  // The levels shared with the last path keep their names.
  std::size_t shared = 0;
  while (shared < levels.size() && shared < cache.nodes.size() &&
         cache.nodes[shared] == levels[shared]) {
    ++shared;
  }
  cache.nodes.resize(shared);
  cache.names.resize(shared);
  for (std::size_t level = shared; level < levels.size(); ++level) {
    auto name = name_of(nodes_[levels[level]], cache);
    if (!name) return std::move(name).error();
    cache.nodes.push_back(levels[level]);
    cache.names.emplace_back(*name);
  }
  std::string out;
  for (const std::string& name : cache.names) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

// A folder that cannot be reached, or is no longer the one recorded, keeps
// what it has and is handed to `skipped`; a refused change is the error.
Result<void> DirModes::apply_to(const Target& target, const Node& n,
                                const std::string& below,
                                const SkippedFn& skipped) const {
  const std::uint64_t shown =
      (std::uint64_t{n.shown_high} << 9) | (n.mode & 0777);
  FileHandle dir = open_real_folder(target, below);
  struct stat st;
  int errnum = 0;
  bool replaced = false;
  if (!dir.is_open() || ::fstat(dir.get(), &st) != 0) {
    errnum = errno;
  } else {
    const std::uint64_t ino = (std::uint64_t{n.ino_high} << 32) | n.ino_low;
    replaced = st.st_ino != ino || st.st_dev != devices_[n.device];
  }
  // Nothing there, something else than a folder, or a link on the way.
  const bool moved = replaced || errnum == ENOENT || errnum == ENOTDIR ||
                     errnum == ELOOP || errnum == EXDEV;
  if (moved || errnum != 0) {
    if (!skipped) return ok();
    Error why = moved ? Error(ErrorKind::kNotFound,
                              "the folder was moved or replaced before its "
                              "permissions could be set to " +
                                  octal(shown))
                      : Error::wrap(
                            "could not reach the folder to set its "
                            "permissions to " +
                                octal(shown),
                            Error::os(errnum), error_kind_from_errno(errnum));
    skipped(below, unpack_error(join(target.path(), below), std::move(why)));
    return ok();
  }
  const auto mode = static_cast<mode_t>(n.mode & 07777);
  if ((st.st_mode & 07777) == mode) return ok();
  if (chmod_folder(dir.get(), mode) != 0) {
    return unpack_error(join(target.path(), below),
                        permissions_error(errno, shown));
  }
  return ok();
}

Result<void> DirModes::apply(const Target& target, const SkippedFn& skipped) {
  at_extract_step(ExtractStep::kBeforeFolderModes, {});
  // Parents come before their children in `nodes_`, so one pass gives
  // every depth; the deepest go first, so that a folder's own permissions
  // never stand in the way of those inside it.
  std::vector<std::uint16_t> depth(nodes_.size());
  std::vector<std::uint32_t> order;
  order.reserve(held_);
  for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    depth[i] =
        n.parent == kNone ? 0 : static_cast<std::uint16_t>(depth[n.parent] + 1);
    if ((n.mode & kHeld) != 0) order.push_back(i);
  }
  std::stable_sort(
      order.begin(), order.end(),
      [&](std::uint32_t a, std::uint32_t b) { return depth[a] > depth[b]; });
  PathCache cache;
  for (const std::uint32_t i : order) {
    auto below = path_of(i, cache);
    if (!below) return std::move(below).error();
    auto applied = apply_to(target, nodes_[i], *below, skipped);
    if (!applied) return applied;
  }
  return ok();
}

}  // namespace karvelo::recv
