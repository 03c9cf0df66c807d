#include <cstdlib>

#include "platform/user_config_dir.h"

namespace korvel::platform {

// As the XDG base directory rules give it: $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config.
std::filesystem::path UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".config";
  return {};
}

}  // namespace korvel::platform
