#include "base/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace karvelo {

std::size_t usable_cores() {
  static const std::size_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      const int count = CPU_COUNT(&set);
      if (count > 0) return static_cast<std::size_t>(count);
    }
    // A mask larger than cpu_set_t, or no answer: what the library sees.
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
  }();
  return cores;
}

std::size_t workers_for(std::size_t cap) {
  return std::clamp<std::size_t>(usable_cores(), 1,
                                 std::max<std::size_t>(cap, 1));
}

}  // namespace karvelo
