#include <gtest/gtest.h>
#include <sys/resource.h>

#include <utility>

#include "engine/platform_time.h"
#include "engine/posix_platform_time.h"

namespace zandrel::testing {
namespace {

TEST(ProcessPriority, RaisesOnlyAsFarAsTheNiceLimitAllows) {
  // RLIMIT_NICE counts down from 20: the usual 0 allows no raise; 40 allows -20.
  const std::pair<unsigned long, int> cases[] = {
      {0, 20}, {1, 19}, {20, 0}, {25, -5}, {40, -20}, {99, -20}, {static_cast<unsigned long>(RLIM_INFINITY), -20}};
  for (auto [limit, lowest] : cases) EXPECT_EQ(LowestNiceAllowed(limit), lowest) << limit;

  const int before = getpriority(PRIO_PROCESS, 0);
  RaiseProcessPriority();
  EXPECT_LE(getpriority(PRIO_PROCESS, 0), before) << "never lowers the priority";
}

}  // namespace
}  // namespace zandrel::testing
