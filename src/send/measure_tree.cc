/*
 * Walks the folder depth first with an explicit stack, adding up blocks from stat results and
 * directory listings. Each popped item adds its header and padded data, and a directory pushes its
 * children one level deeper. The ancestor list relies on that last-in, first-out order.
 */
#include "send/measure_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/tar_layout.h"
#include "base/path.h"

namespace karvelo::send {
namespace {

using archive::kBlockSize;

std::uint64_t round_up_block(std::uint64_t n) {
  // With 512-byte blocks, 513 gives 1024, while 512 and 0 stay as they are.
  return (n + kBlockSize - 1) / kBlockSize * kBlockSize;
}

}  // namespace

ProgressTotal measure_tree(const std::string& folder,
                           const std::atomic<bool>& cancelled) {
  struct Item {
    std::string source;
    std::size_t name_length;  // of the entry's path in the archive
    std::size_t depth;
  };
  ProgressTotal total;
  total.bytes = 2 * kBlockSize;  // the end-of-archive marker
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  std::vector<Item> stack{{folder, 2, 0}};
  while (!stack.empty() && !cancelled) {
    Item item = std::move(stack.back());
    stack.pop_back();
    struct stat st;
    if (::stat(item.source.c_str(), &st) != 0) continue;
    ++total.entries;
    total.bytes += kBlockSize;
    // A path that does not fit the name field comes in a long-name record.
    if (item.name_length >= archive::kName.length) {
      total.bytes += kBlockSize + round_up_block(item.name_length + 1);
    }
    if (S_ISREG(st.st_mode)) {
      total.bytes += round_up_block(static_cast<std::uint64_t>(st.st_size));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    // Keeps only the directories above this item: after root/a/b, a sibling root/c at depth 1
    // leaves just the root.
    ancestors.resize(std::min(ancestors.size(), item.depth));
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    // Only ancestors are compared, so a directory reached through two separate links counts twice;
    // a looping link still keeps its entry and header.
    if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
      continue;
    }
    ancestors.push_back(id);
    DIR* dir = ::opendir(item.source.c_str());
    if (dir == nullptr) continue;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      stack.push_back({join(item.source, name),
                       item.name_length + 1 + name.size(), item.depth + 1});
    }
    ::closedir(dir);
  }
  return total;
}

}  // namespace karvelo::send
