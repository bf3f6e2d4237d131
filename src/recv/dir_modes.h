// Folder permissions held back until an archive has ended. While entries
// are written, no folder that extraction made or named is open to group or
// others at all (so no other local user can rename anything inside it, or
// open what is being written there), and each keeps its owner's full access
// (so its own entries can still be written). A folder whose own permissions
// differ from that is recorded here, by its real levels below the target and
// its identity (device and inode), and gets them at the end: through a handle
// reached beneath the target without following any link, and only if it is
// still the very folder that was recorded. A folder that is gone or was
// replaced is left alone, and the caller is told of it. The record is compact:
// a node per level, names shared along a path, and folders that need no change
// cost nothing. Names are held in memory up to a bound (8 MiB); beyond it they
// go to an unlinked temporary file readable by this user alone and are read
// back at the end, so that memory grows with the number of folders (24
// bytes each), not with the length of their names.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_handle.h"
#include "recv/destination.h"

namespace karvelo::recv {

// The permissions a folder has while the archive is read, for one that
// must end with `final_mode`: everything for its owner, nothing for group
// and others (the sticky bit kept). Nobody else can then look inside, so a
// file made there may have its own permissions from the start.
mode_t interim_mode(mode_t final_mode);

// Sets the permissions of the folder behind the path-only handle `fd`;
// -1 with errno on failure.
int chmod_folder(int fd, mode_t mode);

// Tests and the extraction fuzz target send every `chmod_folder` through
// the path kernels without fchmodat2 take; the program never calls this.
void force_chmod_fallback(bool on);

// Sets the permissions of `name` in the folder `dir` without following a
// link there, in one call where the kernel has fchmodat2; -1 with errno
// ENOSYS (or what a filter answers) where it has not, and with EOPNOTSUPP
// when a link is there.
int chmod_at_no_follow(int dir, const char* name, mode_t mode);

// The error of a change of permissions that the system refused with
// `errnum`: "could not set permissions to M" (`shown_mode`, the entry's mode
// field, in octal) around the system's error. The path is left to the
// entry's own layer.
Error permissions_error(int errnum, std::uint64_t shown_mode);

// What a folder made without permissions from the archive ends with: what
// `mkdir` would give it under this process's umask.
mode_t default_folder_mode();

// This process's umask, read once.
mode_t process_umask();

class DirModes {
 public:
  // Told of a folder left as it was: its real levels below the target, and
  // why.
  using SkippedFn = std::function<void(std::string_view below, Error why)>;

  // How many bytes of names are kept in memory before further ones go to
  // the temporary file.
  static constexpr std::size_t kNamesInMemory = 8 * 1024 * 1024;

  // `names_in_memory` is the bound above; tests make it small to reach the
  // temporary file with a few folders.
  explicit DirModes(std::size_t names_in_memory = kNamesInMemory);

  // Records that the folder at `below` (real levels below the target),
  // identified by `st`, must end with `final_mode`; `shown_mode` is the
  // entry's mode field for messages. A later record for the same folder
  // wins. The caller holds only folders whose permissions must change.
  // Fails when the names held would pass four gigabytes, the folders lie on
  // more than 65,535 file systems, or the temporary file for names cannot
  // be made or written (in $TMPDIR, else /tmp).
  Result<void> hold(std::string_view below, const struct stat& st,
                    mode_t final_mode, std::uint32_t shown_mode);

  // Applies every record, deepest folders first and, among equals, in the
  // order held; fails with "failed to unpack `D`" around "could not set
  // permissions to M" when a change is refused, or when the names cannot be
  // read back. A folder that is gone or is no longer the one recorded is
  // left alone and handed to `skipped` (when set) as "failed to unpack `D`"
  // around "the folder was moved or replaced before its permissions could
  // be set to M", of kind not found; one that cannot be reached for another
  // reason likewise, around the system's error. Blocking; `skipped` is
  // called on the calling thread.
  Result<void> apply(const Target& target, const SkippedFn& skipped);

  // Records held, for tests and the memory bound.
  std::size_t held() const { return held_; }

 private:
  static constexpr std::uint32_t kNone = 0xffffffff;
  // Names are kept in blocks of this size, none across two blocks, so that
  // growing the store never copies what it holds.
  static constexpr std::size_t kNameBlock = 64 * 1024;
  static constexpr std::uint16_t kHeld = 0x8000;  // in `Node::mode`
  // One level of a recorded path: its name, its parent node (kNone at the
  // target), and, for a held folder, its identity and mode. 24 bytes.
  struct Node {
    std::uint32_t ino_low = 0;
    std::uint32_t ino_high = 0;
    std::uint32_t parent = kNone;
    std::uint32_t name_at = 0;     // block * kNameBlock + offset
    std::uint16_t device = 0;      // in `devices_`
    std::uint16_t mode = 0;        // kHeld and the permissions to end with
    std::uint16_t shown_high = 0;  // the mode field's bits above 0777
    std::uint8_t name_length = 0;
  };
  static_assert(sizeof(Node) == 24);

  // What `apply` keeps while it rebuilds paths: the levels of the last
  // path and their names, which the next one mostly shares, and the last
  // block of names read back from the temporary file.
  struct PathCache {
    std::vector<std::uint32_t> levels;  // the path being rebuilt
    std::vector<std::uint32_t> nodes;
    std::vector<std::string> names;
    std::uint32_t block = kNone;
    std::unique_ptr<char[]> bytes;
  };

  Result<std::uint32_t> store_name(std::string_view name);
  Result<void> spill_last_block();
  Result<std::string_view> name_of(const Node& n, PathCache& cache) const;
  Result<std::uint16_t> device_index(dev_t device);
  Result<std::string> path_of(std::uint32_t index, PathCache& cache) const;
  Result<void> apply_to(const Target& target, const Node& n,
                        const std::string& below,
                        const SkippedFn& skipped) const;

  std::deque<Node> nodes_;
  // Blocks of names; those past `blocks_in_memory_` are in `spill_` once
  // full, and null here. Block b lies at (b - blocks_in_memory_) *
  // kNameBlock there.
  std::vector<std::unique_ptr<char[]>> names_;
  std::size_t name_end_ = kNameBlock;  // used bytes of the last block
  std::size_t blocks_in_memory_;
  FileHandle spill_;  // opened with the first block that goes there
  std::vector<dev_t> devices_;
  // The nodes of the last path held, from the top, and their names: the
  // next path shares what it can of them (an archive lists a folder's
  // contents together).
  std::vector<std::uint32_t> last_path_;
  std::vector<std::string> last_names_;
  std::size_t held_ = 0;
};

}  // namespace karvelo::recv
