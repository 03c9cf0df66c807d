#pragma once

#include <chrono>

namespace korvel {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The zero time point means "no deadline" wherever a deadline is taken.
inline constexpr TimePoint kNoDeadline{};

}  // namespace korvel
