// Where extraction puts an entry, and how it gets there without ever
// leaving the target folder. The target is opened once per archive; every
// folder below it is then reached from that handle, one step at a time,
// with no path that the kernel would resolve from `/` or the working
// directory. A folder reached this way was beneath the target at the moment
// it was opened, whatever another local user renames afterwards, and each
// step of an entry acts on the handle it was given. Symbolic links inside
// the target are followed as the entry path leads through them, read and
// resolved here rather than by the kernel, so that an absolute link into
// the target still works and any link that leads outside fails when it is
// met. What is done with a folder once it is open is left to the entry
// steps.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_handle.h"

namespace karvelo::recv {

// The destination of an entry: the target path joined with each normal
// component of the entry's path, kept as one string. Its levels (the
// target, then each appended component) are prefixes of it, so a path of
// very many components costs memory and time in proportion to its length.
struct Destination {
  std::string path;
  std::size_t target_end = 0;  // the target is path[0, target_end)
  std::size_t parent_end = 0;  // the entry's parent is path[0, parent_end)

  std::string parent() const { return path.substr(0, parent_end); }
  // The parent's levels below the target (empty for the target itself).
  std::string_view parent_below() const;
  // The entry's own levels below the target.
  std::string_view below() const;
  // The entry's own name, the last level.
  std::string_view name() const;
};

// The destination of an entry path below `target`, or nothing when the
// entry is skipped: a ".." component, or no normal component at all.
// Empty and "." components and a leading "/" are dropped.
std::optional<Destination> destination_of(const std::string& target,
                                          std::string_view path);

// Tests run every resolution through the user-space walk that kernels
// without openat2 get; the program never calls this.
void force_user_space_resolution(bool on);

// The target folder of one archive, held open.
class Target {
 public:
  // Opens `path` (links followed, as the user typed it) and reads the real
  // path of what was opened; fails with "could not canonicalize `P`" around
  // the system's error.
  static Result<Target> open(const std::string& path);

  int fd() const { return dir_.get(); }
  // As given to extraction, for messages.
  const std::string& path() const { return path_; }
  // Every link resolved: the base of absolute links and hard-link sources.
  const std::string& real() const { return real_; }

 private:
  FileHandle dir_;
  std::string path_;
  std::string real_;
};

// A folder beneath the target, held open as a path-only handle.
struct Folder {
  FileHandle owned;  // closed when the folder is the target itself
  int fd = -1;
  // Its levels below the target through real folders only, every link on
  // the way resolved: the same folder has the same levels, however it was
  // reached.
  std::string below;
  bool via_link = false;  // a symbolic link was followed on the way
  // Nonzero when the last level exists but is not a folder: the entry's
  // own step then fails with this error number, as its creation would.
  int unusable = 0;
};

// How missing folders on an entry's way are made: the permissions to make
// them with, and who is told of each one made (its levels below the target
// and its handle).
struct MakeMissing {
  mode_t mode = 0700;
  std::function<void(std::string_view below, int fd, const struct stat& st)>
      made;
};

// Opens the parent folder of `d` beneath `target`, making missing levels of
// the entry's own path (never of a link's) when `make` is given. Fails with
// "trying to unpack outside of destination path: ..." when the way leads
// out, "could not canonicalize `P`" for a dangling link or a loop, and
// "failed to create `P`" (without `make`: "could not open `P`") around the
// system's error for anything else that stops the way; `P` is the parent.
Result<Folder> open_parent(const Target& target, const Destination& d,
                           const MakeMissing* make);

// A file named by a path below the target, with every link on the way and
// a link in its own place resolved: the folder it is in and its name there.
struct Leaf {
  Folder folder;
  std::string name;  // empty when the path names a folder
};

// Resolves the hard-link source `link_name` (relative to the target; an
// absolute name must lead into the target's real path); `shown` names it
// in errors. Fails like `open_parent`, and with "could not canonicalize
// `S`" when nothing is there.
Result<Leaf> open_leaf(const Target& target, std::string_view link_name,
                       const std::string& shown);

// Opens the folder at `below` (levels below the target) without following
// any link at all; -1 in `errno` terms when that is not possible.
FileHandle open_real_folder(const Target& target, std::string_view below);

// The error for a way that leads outside the target.
Error outside_error(const Target& target);

// A folder on an entry's way that could not be made or reached: "failed to
// create `P`" around the cause.
Error create_error(const std::string& folder, Error cause);

// An entry's failure: "failed to unpack `D`" around the cause, `destination`
// being where the entry was to go. The one layer that names it: the steps
// below say only what failed.
Error unpack_error(const std::string& destination, Error cause);

// The parent folders of the entries of one archive. The last one is held
// open while entries in a row share it, so that an entry costs no walk of
// its own. A held folder reached through real folders only stays the right
// one: an entry changes only its own name inside its parent, never the
// parent or anything above it, and an entry below that name has another
// parent, which is opened afresh. A folder reached through a symbolic link
// serves one entry only, since that entry may replace the link itself (a
// link to its own folder, for one), and the next entry's parent path then
// no longer leads there.
class ParentCache {
 public:
  Result<const Folder*> prepare(const Target& target, const Destination& d,
                                const MakeMissing* make);
  // Counts the folders opened: it changes whenever `prepare` hands out
  // another folder than the last one.
  std::uint64_t opened() const { return opened_; }

 private:
  std::string path_;
  std::optional<Folder> held_;
  std::uint64_t opened_ = 0;
};

}  // namespace karvelo::recv
