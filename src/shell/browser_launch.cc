#include "shell/browser_launch.h"

#include <fmt/format.h>

namespace korvel::shell {

platform::Command AppWindowCommand(const std::string& browser, const std::string& url,
                                   const std::filesystem::path& profile_dir, int width,
                                   int height) {
  platform::Command command;
  command.program = browser;
  command.args = {
      "--app=" + url,
      "--user-data-dir=" + profile_dir.string(),
      fmt::format("--window-size={},{}", width, height),
      "--no-first-run",
      "--no-default-browser-check",
  };
  return command;
}

}  // namespace korvel::shell
