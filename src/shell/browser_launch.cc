/*
 * Builds the text a browser is started with: the URL of a local file and the argument list for an
 * app window. Nothing here starts a process or touches the disk.
 */
#include "shell/browser_launch.h"

#include <fmt/format.h>

namespace korvel::shell {

std::string PathText(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string FileURL(const std::filesystem::path& path) {
  std::u8string generic = path.generic_u8string();
  std::string url = "file://";
  if (!generic.starts_with(u8"/")) url += '/';  // a drive letter: file:///C:/...
  // Goes byte by byte over the UTF-8 text, so ö (C3 B6) becomes %C3%B6. The colon stays plain to
  // keep a drive letter as "C:".
  for (char8_t c8 : generic) {
    auto c = static_cast<unsigned char>(c8);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    url += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return url;
}

platform::Command AppWindowCommand(const std::string& browser, const std::string& url,
                                   const std::filesystem::path& profile_dir, int width,
                                   int height) {
  platform::Command command;
  command.program = browser;
  // Each entry is one whole argument, so a space in the profile path needs no quoting here.
  command.args = {
      "--app=" + url,
      "--user-data-dir=" + PathText(profile_dir),
      fmt::format("--window-size={},{}", width, height),
      "--no-first-run",
      "--no-default-browser-check",
  };
  return command;
}

}  // namespace korvel::shell
