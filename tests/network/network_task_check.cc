// Linked into every device test: each case must end every task it started
// (relays, UDP answer readers, the stack's timer) before it returns. A task
// left running goes on into the next case, or past the end of main while the
// program's statics are destroyed, where it touches freed errors.
#include <gtest/gtest.h>

#include "base/task.h"
#include "network_device_harness.h"

namespace korvel::network::testing {
namespace {

class EveryTaskEndsWithItsCase final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { before_ = LiveTasks(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    EXPECT_TRUE(WaitForLiveTasks(before_, kTasksEnd))
        << "tasks started by this case still run after it: " << LiveTasks() << " live, " << before_
        << " at its start";
  }

 private:
  size_t before_ = 0;
};

const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EveryTaskEndsWithItsCase);
  return true;
}();

}  // namespace
}  // namespace korvel::network::testing
