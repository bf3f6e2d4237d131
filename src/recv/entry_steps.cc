#include "recv/entry_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include "base/display.h"
#include "base/path.h"
#include "recv/extract_hook.h"

namespace karvelo::recv {
namespace {

using archive::Entry;

// Pieces of gathered data handed to the kernel in one writev. Each call
// costs the page cache a fixed amount besides the bytes, and with large
// folios a write of many pieces is also placed in fewer, larger pages:
// writing 1 GiB as 128 KiB calls takes well under half the system time of
// 8 KiB calls. Larger calls gain little more and vary more from run to run.
constexpr std::size_t kPiecesPerWrite = 16;

std::string ticked(const std::string& path) {
  return "`" + display_path(path) + "`";
}

// Creates one folder at `place` with `mode`, or accepts a folder already
// there (a link is not one); true when it was made. A failure is the
// system's error alone: the entry's own layer names the folder.
Result<bool> make_directory(const Place& place, mode_t mode) {
  if (place.unusable != 0) return Error::os(place.unusable);
  if (::mkdirat(place.dir, place.name, mode) == 0) return true;
  const int errnum = errno;
  struct stat st;
  if (errnum == EEXIST &&
      ::fstatat(place.dir, place.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return false;
  }
  return Error::os(errnum);
}

// Sets a written file's permissions, the entry's mode field `mode` masked.
Result<void> apply_mode(int fd, std::uint64_t mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
    return permissions_error(errno, mode);
  }
  return ok();
}

// Files are made readable and writable by their owner alone, unless their
// folder is open to nobody else: another user who opened one while its data
// arrive would keep the handle and read everything written later. The
// entry's own permissions come once the file is complete (`finish_file`).
constexpr mode_t kNewFileMode = 0600;

// The permissions a file is made with at `place`.
mode_t creation_mode(const Place& place, const Entry& entry) {
  if (!place.closed) return kNewFileMode;
  auto mode = entry.mode();
  return mode ? static_cast<mode_t>(*mode & 0777) | 0600 : 0666;
}

// Creates the file exclusively at `place` with `mode`, removing one thing
// in the way.
Result<FileHandle> create_file(const Place& place, mode_t mode) {
  if (place.unusable != 0) return Error::os(place.unusable);
  constexpr int kFlags = O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC;
  int fd = ::openat(place.dir, place.name, kFlags, mode);
  if (fd < 0 && errno == EEXIST) {
    if (::unlinkat(place.dir, place.name, 0) != 0 && errno != ENOENT) {
      Error os = Error::last_os();
      return Error::wrap("could not remove what is there", std::move(os));
    }
    fd = ::openat(place.dir, place.name, kFlags, mode);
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

// The modification time and permissions of a complete file. A change of
// permissions to what the file already has (`has_mode`) is left out.
std::optional<Error> finish_file(const Entry& entry, const FileHandle& file,
                                 std::optional<mode_t> has_mode) {
  if (auto mtime = entry.mtime()) {
    const struct timespec times[2] = {{static_cast<time_t>(*mtime), 0},
                                      {static_cast<time_t>(*mtime), 0}};
    if (::futimens(file.get(), times) != 0) {
      Error os = Error::last_os();
      return Error::wrap("could not set the modification time", std::move(os));
    }
  }
  if (auto mode = entry.mode()) {
    const auto perms = static_cast<mode_t>(*mode & 0777);
    if (has_mode == perms) return std::nullopt;
    if (auto set = apply_mode(file.get(), *mode); !set) {
      return std::move(set).error();
    }
  }
  return std::nullopt;
}

// Links the file that `link` names below the target at `place`; a failure
// names that source, the entry's own layer the new name.
Result<void> hard_link(const Target& target, const Place& place,
                       const std::string& link, WalkBudget& budget) {
  const std::string source =
      link.front() == '/'
          ? link
          : target.real() + (target.real() == "/" ? "" : "/") + link;
  auto leaf = open_leaf(target, link, source, budget);
  if (!leaf) return std::move(leaf).error();
  int errnum = place.unusable;
  if (errnum == 0 && leaf->name.empty()) errnum = EPERM;  // a folder
  // The resolved source is linked, never a link in its place: its target
  // would mean another path at the new name.
  if (errnum == 0 && ::linkat(leaf->folder.fd, leaf->name.c_str(), place.dir,
                              place.name, 0) == 0) {
    return ok();
  }
  if (errnum == 0) errnum = errno;
  return Error::wrap("could not create a hard link to " + ticked(source),
                     Error::os(errnum), error_kind_from_errno(errnum));
}

Result<void> write_link(const Target& target, const Place& place,
                        const Entry& entry, WalkBudget& budget) {
  const auto& link = entry.link_name();
  if (!link || link->empty()) {
    return Error(ErrorKind::kInvalidData, "the link entry names no target");
  }
  if (entry.type() == '1') return hard_link(target, place, *link, budget);
  int errnum = place.unusable;
  if (errnum == 0 && ::symlinkat(link->c_str(), place.dir, place.name) == 0) {
    return ok();
  }
  return Error::os(errnum != 0 ? errnum : errno);
}

}  // namespace

Error entry_error(FileProgress progress, const std::string& destination) {
  Error error = std::move(*progress.error);
  if (progress.stage == FileStage::kPrepare) return error;
  return unpack_error(destination, std::move(error));
}

ArchiveFiles::ArchiveFiles(std::shared_ptr<const Target> target)
    : target_(std::move(target)) {
  // Missing folders on an entry's way get what mkdir gives them, but
  // nobody else's write access until the archive has ended.
  const mode_t final_mode = default_folder_mode();
  make_.mode = interim_mode(final_mode);
  make_.made = [this, final_mode](std::string_view below, int,
                                  const struct stat& st) {
    if ((st.st_mode & 07777) == final_mode || make_failure_) return;
    auto held = modes_.hold(below, st, final_mode, final_mode);
    if (!held) {
      make_failure_ =
          create_error(join(target_->path(), below), std::move(held).error());
    }
  };
}

Result<Place> ArchiveFiles::place(const Destination& d) {
  budget_.add_entry();
  auto folder = parents_.prepare(*target_, d, &make_, budget_);
  if (make_failure_) return *make_failure_;
  if (!folder) return std::move(folder).error();
  return place_in(**folder, d);
}

std::optional<Result<Place>> ArchiveFiles::place_plainly(const Destination& d) {
  if (make_failure_) return Result<Place>(*make_failure_);
  auto folder = parents_.prepare_plainly(*target_, d);
  if (!folder) return std::nullopt;
  budget_.add_entry();
  return Result<Place>(place_in(**folder, d));
}

Place ArchiveFiles::place_in(const Folder& folder, const Destination& d) {
  if (parents_.opened() != folder_count_) {
    umask_alone_.reset();
    // Only its owner (or root) can open the folder up again, and this
    // extraction does so only once the archive has ended.
    static const uid_t self = ::geteuid();
    struct stat st;
    parent_closed_ = folder.unusable == 0 && ::fstat(folder.fd, &st) == 0 &&
                     (st.st_mode & 077) == 0 && st.st_uid == self;
  }
  folder_count_ = parents_.opened();
  std::size_t leaf = d.parent_end;
  if (d.path[leaf] == '/') ++leaf;
  return Place{folder.fd, d.path.c_str() + leaf, folder.unusable, folder.below,
               parent_closed_};
}

Result<void> ArchiveFiles::finish(const DirModes::SkippedFn& skipped) {
  return modes_.apply(*target_, skipped);
}

FileProgress directory_steps(ArchiveFiles& files, const Destination& d,
                             const Entry& entry) {
  auto place = files.place(d);
  if (!place) return {std::move(place).error(), FileStage::kPrepare};
  at_extract_step(ExtractStep::kParentReady, d.below());
  return directory_steps_at(files, *place, entry);
}

FileProgress directory_steps_at(ArchiveFiles& files, const Place& at,
                                const Entry& entry) {
  const auto mode = entry.mode();
  // A shared folder such as /tmp needs its sticky bit; set-user-ID and
  // set-group-ID are never taken from an archive.
  const mode_t made_mode =
      mode ? static_cast<mode_t>(*mode & 01777) : default_folder_mode();
  const mode_t interim = interim_mode(made_mode);
  auto made_or_found = make_directory(at, interim);
  if (!made_or_found) return {std::move(made_or_found).error()};
  const bool made = *made_or_found;
  // A folder just made that needs nothing held back: its permissions are
  // set by name, never through a link (one call, as the kernel allows).
  if (made && made_mode == interim) {
    if (chmod_at_no_follow(at.dir, at.name, interim) == 0) return {};
    if (errno != ENOSYS && errno != EINVAL && errno != EPERM &&
        errno != EOPNOTSUPP) {
      return {permissions_error(errno, mode ? *mode : made_mode)};
    }
  }
  // The folder made or found, and nothing else: a link there is refused.
  FileHandle dir(
      ::openat(at.dir, at.name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!dir.is_open() || ::fstat(dir.get(), &st) != 0) {
    return {Error::last_os()};
  }
  // Without a mode in the entry, a folder found keeps its permissions.
  if (!mode && !made) return {};
  const std::uint64_t shown = mode ? *mode : made_mode;
  if ((st.st_mode & 07777) != interim) {
    if (chmod_folder(dir.get(), interim) != 0) {
      return {permissions_error(errno, shown)};
    }
    st.st_mode = (st.st_mode & ~07777) | interim;
  }
  // A folder found may have a mode held from an earlier entry, which this
  // later one must override.
  if (made && made_mode == interim) return {};
  std::string below(at.parent_below);
  if (!below.empty()) below += '/';
  below += at.name;
  auto held = files.modes().hold(below, st, made_mode,
                                 static_cast<std::uint32_t>(shown));
  if (!held) return {std::move(held).error()};
  return {};
}

FileProgress begin_file(ArchiveFiles& files, const Destination& d,
                        const Entry& entry, FileHandle& file, mode_t* asked) {
  auto place = files.place(d);
  if (!place) return {std::move(place).error(), FileStage::kPrepare};
  at_extract_step(ExtractStep::kParentReady, d.below());
  const mode_t mode = creation_mode(*place, entry);
  if (asked != nullptr) *asked = mode;
  auto created = create_file(*place, mode);
  if (!created) return {std::move(created).error()};
  file = std::move(*created);
  return {};
}

FileProgress write_gathered(int fd, const Gathered& g) {
  if (auto written = write_pieces(fd, g.bytes); !written) {
    return {std::move(written).error()};
  }
  return {g.failure};
}

FileProgress finish_and_close(const Entry& entry, FileHandle& file,
                              std::optional<mode_t> has_mode) {
  if (auto finished = finish_file(entry, file, has_mode)) {
    file.reset();
    return {std::move(finished)};
  }
  // Some file systems (NFS among them) report a lost write only here.
  auto closed = file.close();
  if (!closed) return {std::move(closed).error()};
  return {};
}

FileProgress whole_file_steps(ArchiveFiles& files, const Destination& d,
                              const Entry& entry, const Gathered& data) {
  auto place = files.place(d);
  if (!place) return {std::move(place).error(), FileStage::kPrepare};
  at_extract_step(ExtractStep::kParentReady, d.below());
  return file_steps_at(*place, entry, data, files.umask_alone());
}

FileProgress file_steps_at(const Place& place, const Entry& entry,
                           const Gathered& data,
                           std::optional<bool>& umask_alone) {
  const mode_t asked = creation_mode(place, entry);
  auto created = create_file(place, asked);
  if (!created) return {std::move(created).error()};
  FileHandle file = std::move(*created);
  if (FileProgress written = write_gathered(file.get(), data); written.error) {
    return written;
  }
  // Every file made in one folder gets its permissions from the system the
  // same way (umask, default ACL), so the first one shows whether the
  // umask alone decides them for the rest.
  const auto by_umask = static_cast<mode_t>(asked & ~process_umask());
  std::optional<mode_t> has_mode;
  if (!umask_alone) {
    struct stat st;
    if (::fstat(file.get(), &st) == 0) {
      has_mode = static_cast<mode_t>(st.st_mode & 07777);
      umask_alone = *has_mode == by_umask;
    }
  } else if (*umask_alone) {
    has_mode = by_umask;
  }
  return finish_and_close(entry, file, has_mode);
}

FileProgress link_steps(ArchiveFiles& files, const Destination& d,
                        const Entry& entry) {
  auto place = files.place(d);
  if (!place) return {std::move(place).error(), FileStage::kPrepare};
  at_extract_step(ExtractStep::kParentReady, d.below());
  auto linked = write_link(files.target(), *place, entry, files.budget());
  if (!linked) return {std::move(linked).error()};
  return {};
}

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
    if (n == 0) {
      return Error(ErrorKind::kWriteZero,
                   "the file system took none of the bytes written");
    }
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

}  // namespace karvelo::recv
