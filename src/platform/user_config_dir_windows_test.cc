/*
 * Checks UserConfigDir on Windows with %APPDATA% set and with it removed. ScopedAppData changes
 * the variable for the whole process and puts it back on destruction, so these tests must not run
 * in parallel within one process.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/user_config_dir.h"

namespace korvel::platform {
namespace {

// Sets %APPDATA% for the test's lifetime (or removes it, for nullopt).
class ScopedAppData {
 public:
  explicit ScopedAppData(std::optional<std::wstring> value) {
    // Holds the longest value Windows allows, 32767 characters and the terminator, so `n` is a
    // length and not a required size.
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(L"APPDATA", buf, 32768);
    if (n > 0) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(L"APPDATA", value ? value->c_str() : nullptr);
  }
  ~ScopedAppData() { SetEnvironmentVariableW(L"APPDATA", old_ ? old_->c_str() : nullptr); }

 private:
  std::optional<std::wstring> old_;
};

TEST(UserConfigDirTest, IsAppDataAsTheEnvironmentHasItWhateverTheUserName) {
  // The name mixes a Latin umlaut with Cyrillic letters, which neither the Western nor the
  // Cyrillic ANSI code page can hold together.
  const std::wstring roaming = L"C:\\Users\\J\u00f6rg \u041f\u0451\u0442\u0440\\AppData\\Roaming";
  ScopedAppData app_data(roaming);
  EXPECT_EQ(UserConfigDir().wstring(), roaming);
}

TEST(UserConfigDirTest, FallsBackToTheRoamingFolderWindowsKnows) {
  ScopedAppData app_data(std::nullopt);
  std::filesystem::path dir = UserConfigDir();
  EXPECT_TRUE(dir.is_absolute()) << dir.string();
}

}  // namespace
}  // namespace korvel::platform
