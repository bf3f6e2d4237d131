// Where extraction puts an entry, and how it gets there without ever leaving
// the target folder. The target is opened once, for the receiver's life; every
// folder below it is then reached from that handle, one step at a time, with no
// path that the kernel would resolve from `/` or the working directory. A
// folder reached this way was beneath the target at the moment it was opened,
// whatever another local user renames afterwards, and each step of an entry
// acts on the handle it was given. Symbolic links inside the target are
// followed as the entry path leads through them, read and resolved here rather
// than by the kernel, so that an absolute link into the target still works and
// any link that leads outside fails when it is met. What is done with a folder
// once it is open is left to the entry steps.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The lookups that symbolic links may ask of the walk over one archive:
// each component of a link's text, and each level walked again after a
// "..", costs one. A real tree asks for none (its entries' own components
// are paid for by their bytes), so the allowance is there only to bound a
// hostile archive's links: a base, for the links an extraction into an
// existing folder may meet (a few lookups for each parent reached through
// one), and kStepsPerEntry for each entry seen. An entry takes at least one
// 512-byte block of the archive, so the links of an archive of B bytes ask
// for at most kBaseSteps + B / 8 lookups, whatever they are: each one
// syscall or two, about a second's work for a megabyte.
class WalkBudget {
 public:
  static constexpr std::uint64_t kBaseSteps = 1 << 17;
  static constexpr std::uint64_t kStepsPerEntry = 64;

  // One more entry of the archive: its allowance is added.
  void add_entry() { limit_ += kStepsPerEntry; }
  // Takes one lookup; false once the allowance is spent.
  bool spend() {
    if (spent_ >= limit_) return false;
    ++spent_;
    return true;
  }
  std::uint64_t spent() const { return spent_; }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t spent_ = 0;
  std::uint64_t limit_ = kBaseSteps;
};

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
  // The folder's identity, as the walk tells folders apart.
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }

 private:
  FileHandle dir_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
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
  // Reached through a link: the names the walk looked up inside this very
  // folder (sorted, each once), the only ones an entry in it could change
  // on the way, and whether they are all of them (false when the walk
  // looked up too many names to keep).
  std::vector<std::string> names_on_way;
  bool way_known = false;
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
// the entry's own path (never of a link's) when `make` is given; the
// lookups links ask for are taken from `budget`. Fails with "trying to
// unpack outside of destination path: ..." when the way leads out, "could
// not canonicalize `P`" for a dangling link, a loop or a spent budget, and
// "failed to create `P`" (without `make`: "could not open `P`") around the
// system's error for anything else that stops the way; `P` is the parent.
Result<Folder> open_parent(const Target& target, const Destination& d,
                           const MakeMissing* make, WalkBudget& budget);

// A file named by a path below the target, with every link on the way and
// a link in its own place resolved: the folder it is in and its name there.
struct Leaf {
  Folder folder;
  std::string name;  // empty when the path names a folder
};

// Resolves the hard-link source `link_name` (relative to the target; an
// absolute name must lead into the target's real path); `shown` names it
// in errors; links' lookups come from `budget`. Fails like `open_parent`,
// and with "could not canonicalize `S`" when nothing is there.
Result<Leaf> open_leaf(const Target& target, std::string_view link_name,
                       const std::string& shown, WalkBudget& budget);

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
// stays the right one too while no entry changes a name the walk looked up
// on the way; as each entry changes only its own name in that folder, only
// the names looked up inside the folder itself matter. An entry whose name
// is one of them (a link to its own folder, replaced by the entry) still
// gets the folder, but the next entry's parent is resolved afresh, as its
// path may no longer lead there.
class ParentCache {
 public:
  // The parent folder of `d`, held or opened (see `open_parent`).
  Result<const Folder*> prepare(const Target& target, const Destination& d,
                                const MakeMissing* make, WalkBudget& budget);
  // The parent folder of `d` when it is reached through real folders only,
  // all there already: the held one, or one the kernel opens in one call
  // with no link on the way. Nothing when that does not decide it (the
  // kernel lacks the call, or a level is missing or a link): nothing is
  // then made, walked or changed.
  std::optional<const Folder*> prepare_plainly(const Target& target,
                                               const Destination& d);
  // Counts the folders opened: it changes whenever `prepare` hands out
  // another folder than the last one.
  std::uint64_t opened() const { return opened_; }

 private:
  // Whether the held folder can serve the entry `d` without a walk.
  bool holds_for(const Destination& d) const;

  std::string path_;
  std::optional<Folder> held_;
  bool drop_after_use_ = false;  // the last entry may have changed its way
  std::uint64_t opened_ = 0;
};

}  // namespace karvelo::recv
