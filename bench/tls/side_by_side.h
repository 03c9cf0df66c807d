#pragma once

#include <time.h>

#include <chrono>

namespace korvel::bench {

// Times two ways of doing the same work, side by side in every iteration, by
// the wall clock and by the calling thread's CPU clock. On a machine shared with
// other work the wall clock mostly measures the others; the thread's own CPU per
// byte is what a layer of ours changes.
class SideBySide {
 public:
  // Runs `work` as side 0 or 1 and adds up its times; returns what `work` returns.
  template <class Work>
  bool Time(int side, Work&& work) {
    auto wall0 = std::chrono::steady_clock::now();
    double cpu0 = threadCpuSeconds();
    bool ok = work();
    cpu_[side] += threadCpuSeconds() - cpu0;
    wall_[side] += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return ok;
  }
  double Wall(int side) const { return wall_[side]; }
  // Side 0's rate as a share of side 1's, by each clock.
  double WallRatio() const { return wall_[1] / wall_[0]; }
  double CpuRatio() const { return cpu_[1] / cpu_[0]; }

 private:
  static double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  double wall_[2] = {0, 0};
  double cpu_[2] = {0, 0};
};

}  // namespace korvel::bench
