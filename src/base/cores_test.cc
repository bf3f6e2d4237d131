// The processors a process may use follow its affinity mask, as `taskset`
// sets it, and the pools' sizes follow that.
#include "base/cores.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace karvelo {
namespace {

// Run in a child, since the count is read once per process.
TEST(CoresTest, CountFollowsTheAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
    if (CPU_ISSET(i, &set)) first = i;
  }
  ASSERT_GE(first, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(2);
    ::_exit(usable_cores() == 1 && workers_for(8) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&set)));
  EXPECT_EQ(workers_for(1), 1u);
  EXPECT_LE(workers_for(2), 2u);
}

}  // namespace
}  // namespace karvelo
