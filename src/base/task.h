#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "base/clock.h"

namespace korvel {

// Runs fn as a task of its own: on a cached idle thread when one is free, else on
// a new thread with a bounded stack. Idle threads exit after a while. A task is
// never joined; callers that must wait for one use a WaitGroup or a channel.
void Go(std::function<void()> fn);

// The number of tasks started by Go that have not returned yet.
size_t LiveTasks();

// Test helper: waits until LiveTasks() <= n or the timeout passes; returns
// whether the count got there.
bool WaitForLiveTasks(size_t n, Duration timeout);

// Counts outstanding work and lets one thread wait for all of it to finish.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace korvel
