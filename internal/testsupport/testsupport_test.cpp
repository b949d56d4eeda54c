#include "testsupport/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmar::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, SeesAStateAnotherThreadSetsAndNamesAStateThatNeverCame) {
  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }, 20s, "the flag"));
  setter.join();

  // The bound here is what is tested (the give-up), not a speed.
  ::testing::AssertionResult never = WaitUntil([] { return false; }, 1s, "the answer");
  EXPECT_FALSE(never);
  EXPECT_STREQ(never.message(), "waited 1 s for the answer, which never came");
}

}  // namespace
}  // namespace velmar::testsupport
