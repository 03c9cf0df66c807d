#pragma once

#include <filesystem>

namespace korvel::platform {

// The current user's configuration directory: on Windows the roaming
// application-data folder (%AppData%), elsewhere $XDG_CONFIG_HOME or
// ~/.config. Empty when the system does not say.
std::filesystem::path UserConfigDir();

}  // namespace korvel::platform
