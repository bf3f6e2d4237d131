#include "recv/dir_modes.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
  char octal[32];
  std::snprintf(octal, sizeof octal, "%llo",
                static_cast<unsigned long long>(shown_mode));
  return Error::wrap("could not set permissions to " + std::string(octal),
                     Error::os(errnum), error_kind_from_errno(errnum));
}

// The sticky bit stays: it only narrows who may remove entries, and with
// nobody else's write access it changes nothing until the end.
mode_t interim_mode(mode_t final_mode) { return (final_mode & 01755) | 0700; }

mode_t default_folder_mode() {
  static const mode_t mode = 0777 & ~read_umask();
  return mode;
}

Result<std::uint32_t> DirModes::store_name(std::string_view name) {
  if (name.size() > 0xff) return Error::os(ENAMETOOLONG);  // no such folder
  if (name_end_ + name.size() > kNameBlock) {
    if (names_.size() >= kNone / kNameBlock) {
      return Error::other("too many folders wait for their permissions");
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
    if (level < last_path_.size() &&
        name_of(nodes_[last_path_[level]]) == name) {
      parent = last_path_[level++];
      continue;
    }
    last_path_.resize(level);
    auto at = store_name(name);
    if (!at) return std::move(at).error();
    Node n;
    n.parent = parent;
    n.name_at = *at;
    n.name_length = static_cast<std::uint8_t>(name.size());
    parent = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(n);
    last_path_.push_back(parent);
    ++level;
  }
  last_path_.resize(level);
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

std::string DirModes::path_of(std::uint32_t index) const {
  std::vector<std::string_view> names;
  for (std::uint32_t i = index; i != kNone; i = nodes_[i].parent) {
    names.push_back(name_of(nodes_[i]));
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += *it;
  }
  return out;
}

Result<void> DirModes::apply(const Target& target) {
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
  for (const std::uint32_t i : order) {
    const Node& n = nodes_[i];
    const std::string below = path_of(i);
    FileHandle dir = open_real_folder(target, below);
    struct stat st;
    if (!dir.is_open() || ::fstat(dir.get(), &st) != 0) continue;  // gone
    const std::uint64_t ino = (std::uint64_t{n.ino_high} << 32) | n.ino_low;
    if (st.st_ino != ino || st.st_dev != devices_[n.device]) continue;
    const auto mode = static_cast<mode_t>(n.mode & 07777);
    if ((st.st_mode & 07777) == mode) continue;
    if (chmod_folder(dir.get(), mode) != 0) {
      const int errnum = errno;
      const std::uint64_t shown =
          (std::uint64_t{n.shown_high} << 9) | (n.mode & 0777);
      return unpack_error(join(target.path(), below),
                          permissions_error(errnum, shown));
    }
  }
  return ok();
}

}  // namespace karvelo::recv
