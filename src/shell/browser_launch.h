#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/process_runner.h"

namespace korvel::shell {

// A path as UTF-8 text (on Windows, path::string() would use the ANSI code page).
std::string PathText(const std::filesystem::path& path);

// The file:// URL of an absolute path, with every byte outside the unreserved
// characters and "/" percent-encoded ("C:/x y" becomes "file:///C:/x%20y").
std::string FileURL(const std::filesystem::path& path);

// The command that opens `url` as an app window of a Chromium-family browser
// (Edge, Chromium, Chrome): a window of its own without tabs or address bar. The
// profile directory of its own makes the window a browser process of its own, so
// it neither joins nor waits for a browser the user already runs.
platform::Command AppWindowCommand(const std::string& browser, const std::string& url,
                                   const std::filesystem::path& profile_dir, int width, int height);

// The browser for app windows: on Windows the system's Edge (its App Paths
// registration, then its place under Program Files); elsewhere the first of
// chromium, chromium-browser, google-chrome, microsoft-edge found in PATH. Empty
// when there is none.
std::string FindAppWindowBrowser();

// Starts the command and does not wait for it, with no standard input or output
// of ours, never through a command shell. A thread of its own waits for the
// process and logs how it ended.
Error StartDetached(const platform::Command& command);

// Opens a URL or a file (UTF-8) in the user's default browser (ShellExecuteW on
// Windows, xdg-open elsewhere).
Error OpenInDefaultBrowser(const std::string& target);

}  // namespace korvel::shell
