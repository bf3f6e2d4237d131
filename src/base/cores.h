// How many processors this process may run on: the cores in its affinity
// mask (what `taskset` or a container's cpuset allows), not the machine's.
// Every pool of workers is sized by it, so that `taskset -c 0,1` means two
// cores in every stage, and a process on one core pays no hand-overs
// between threads that cannot run at once.
#pragma once

#include <cstddef>

namespace karvelo {

// At least 1; read once, at the first call.
std::size_t usable_cores();

// `usable_cores()`, at most `cap`, at least 1.
std::size_t workers_for(std::size_t cap);

}  // namespace karvelo
