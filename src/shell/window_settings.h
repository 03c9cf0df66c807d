#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/operations.h"

namespace korvel::shell {

struct Rgba {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

// What the entry point hands to a shell. A shell serves the page files, runs
// `on_startup` on a task of its own as soon as it can take page calls, passes the
// page's calls to `bound`, and runs `on_shutdown` when it closes.
struct WindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  Rgba background;
  std::function<void()> on_startup;
  std::function<void()> on_shutdown;
  const app::OperationTable* bound = nullptr;
};

}  // namespace korvel::shell
