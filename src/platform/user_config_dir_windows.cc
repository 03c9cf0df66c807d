#include <windows.h>
// After windows.h, which it needs.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/user_config_dir.h"

namespace korvel::platform {
namespace {

// Read in UTF-16, so that a user name outside the ANSI code page survives.
std::wstring environmentVariable(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

}  // namespace

// %AppData% as the user's environment has it (it can be redirected there), else
// the folder Windows knows as RoamingAppData.
std::filesystem::path UserConfigDir() {
  std::wstring app_data = environmentVariable(L"APPDATA");
  if (!app_data.empty()) return app_data;
  PWSTR known = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &known))) {
    out = known;
  }
  CoTaskMemFree(known);
  return out;
}

}  // namespace korvel::platform
