/*
 * Runs the configuration, server list and session code against real files in a temporary
 * directory, and checks the exact text written, the permission bits and what is loaded back. The
 * fixture supplies the directory and small helpers to plant, read and stat a file by name. The
 * directory tests at the end set environment variables instead, and have separate POSIX and
 * Windows versions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>

#include "app/config_file.h"
#include "app/data_dir.h"
#include "app/servers_file.h"
#include "app/session_file.h"
#include "base/file.h"
#include "tests/support/temp_dir.h"

namespace korvel::app {
namespace {

constexpr char kPassword[] = "Test1234";
// Change it together with kPassword: the expected server entry below is built from it.
constexpr char kUserInfo[] = "Y2vbN5xoLrMmzAT1Qx3xw4z3SOMjKPoZURN9WZQfUA";  // of kPassword

class DataFilesTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  const std::filesystem::path& dir() const { return temp_.path(); }

  // For files that must exist: the result is dereferenced without a look at its error.
  std::string read(const char* name) const { return *ReadFile(dir() / name); }
  void write(const char* name, const std::string& content) const {
    // Binary mode keeps Windows from turning "\n" into "\r\n". The temporary stream closes at the
    // end of the statement, so the content is on file before the next load.
    std::ofstream(dir() / name, std::ios::binary) << content;
  }
  // Windows has no permission bits: files there take the protection of their
  // folder (see base/file.h), so only the POSIX modes are checked.
  void expectMode(const char* name, unsigned want) const {
#ifdef _WIN32
    EXPECT_TRUE(std::filesystem::exists(dir() / name)) << name << " " << want;
#else
    struct stat st;
    // A failed ASSERT leaves this helper only, not the calling test; it keeps an unfilled `st`
    // from being compared.
    ASSERT_EQ(::stat((dir() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, want) << name;
#endif
  }
};

TEST_F(DataFilesTest, FirstLoadConfigWritesTheDefaultsExactly) {
  auto config = LoadConfig(dir());
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->BackendURL, "http://localhost:8080");
  // The text ends at the brace, without a final newline.
  EXPECT_EQ(read("config.json"), "{\n  \"backend_url\": \"http://localhost:8080\"\n}");
  expectMode("config.json", 0644);
}

TEST_F(DataFilesTest, ConfigIsReadWithoutRegardToKeyCaseAndDamageIsReported) {
  // The key differs from the written "backend_url" in case, and the unknown "extra" must not make
  // the load fail.
  write("config.json", R"({"Backend_URL": "http://a<b>&c", "extra": 1})");
  EXPECT_EQ(LoadConfig(dir())->BackendURL, "http://a<b>&c");

  write("config.json", "not json");
  auto damaged = LoadConfig(dir());
  ASSERT_FALSE(damaged.ok());
  // The 'n' could still begin `null`, so the 'o' after it is the first character reported as
  // invalid.
  EXPECT_EQ(damaged.error().Message(), "invalid character 'o' in JSON input");
  // A damaged file is not replaced by the defaults, which leaves the user's text there to repair.
  EXPECT_EQ(read("config.json"), "not json");

  ASSERT_TRUE(SaveConfig(dir(), Config{"http://a<b>&c"}).ok());
  EXPECT_EQ(read("config.json"), "{\n  \"backend_url\": \"http://a\\u003cb\\u003e\\u0026c\"\n}");
}

TEST_F(DataFilesTest, MissingServersFileGetsTheBuiltInServersAsPrivateFile) {
  auto servers = LoadServers(dir(), kPassword);
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[3].ID, "de-1");

  std::string entry = std::string("  {\n") +
                      "    \"id\": \"us-1\",\n"
                      "    \"country\": \"USA\",\n"
                      "    \"flag\": \"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8\",\n"
                      "    \"city\": \"New York\",\n"
                      "    \"config\": \"ss://" +
                      kUserInfo +
                      "@127.0.0.1:8388#USA-Server\",\n"
                      "    \"isDefault\": true\n"
                      "  },\n";
  std::string file = read("servers.json");
  // The 2 stands for the "[\n" in front of the first entry.
  EXPECT_EQ(file.substr(0, 2 + entry.size()), "[\n" + entry);
  EXPECT_NE(file.find("\"flag\": \"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\""), std::string::npos);  // 🇩🇪
  EXPECT_NE(file.find("@127.0.0.1:8391#DE-Premium\",\n    \"isDefault\": false\n  }\n]"),
            std::string::npos);
  EXPECT_EQ(file.back(), ']');
  expectMode("servers.json", 0600);
}

// A readable array gives its own entries, and an empty array or null gives none. Text that does
// not parse, or holds the wrong types, falls back to the four built-in servers.
TEST_F(DataFilesTest, ServersFileContentDecidesTheList) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> ids;  // expected entries
  };
  const Case cases[] = {
      {"empty array stays empty", "[]", {}},
      {"null gives no list", "null", {}},
      {"upper-case keys",
       R"([{"ID":"x-1","City":"Z)"
       "\xC3\xBC"
       R"(rich"}])",
       {"x-1"}},
      {"not JSON", "{broken", {"us-1", "nl-1", "jp-1", "de-1"}},
      {"wrong type", R"([{"id":"x","isDefault":"yes"}])", {"us-1", "nl-1", "jp-1", "de-1"}},
      {"not an array", R"({"id":"x"})", {"us-1", "nl-1", "jp-1", "de-1"}},
  };
  for (const Case& c : cases) {
    write("servers.json", c.content);
    std::vector<std::string> ids;
    for (const ServerConfig& s : LoadServers(dir(), kPassword)) ids.push_back(s.ID);
    EXPECT_EQ(ids, c.ids) << c.name;
    // The fallback lives in memory only: writing it back would destroy a list the user could still
    // repair.
    EXPECT_EQ(read("servers.json"), c.content) << c.name << ": the file must stay unchanged";
  }
}

TEST_F(DataFilesTest, WithoutServerPasswordNoBuiltInServersAreOfferedOrWritten) {
  EXPECT_TRUE(LoadServers(dir(), std::nullopt).empty());
  EXPECT_FALSE(std::filesystem::exists(dir() / "servers.json"));

  write("servers.json", "{broken");
  // The fallback for a broken file needs the password too, so without one the list is empty.
  EXPECT_TRUE(LoadServers(dir(), std::nullopt).empty());

  // Servers from the user's own file do not depend on the password.
  write("servers.json", R"([{"id":"own"}])");
  EXPECT_EQ(LoadServers(dir(), std::nullopt).at(0).ID, "own");
}

TEST_F(DataFilesTest, SessionFileIsCompactPrivateAndReadBack) {
  ASSERT_TRUE(WriteSession(dir(), Session{"tok<en>", "Me&You@example.com"}).ok());
  // One line without spaces, token before email, with the same escapes as in the configuration
  // file; the load below must undo them.
  EXPECT_EQ(read("session.json"),
            R"({"token":"tok\u003cen\u003e","email":"Me\u0026You@example.com"})");
  expectMode("session.json", 0600);
  auto session = ReadSession(dir());
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->Token, "tok<en>");
  EXPECT_EQ(session->Email, "Me&You@example.com");

  ASSERT_TRUE(RemoveSession(dir()).ok());
  EXPECT_FALSE(ReadSession(dir()).ok());
}

#ifndef _WIN32
TEST_F(DataFilesTest, PrivateFilesAreTightenedWhenTheyExistedWithWiderAccess) {
  write("session.json", "{}");
  // Set outright, because the mode of a newly created file depends on the umask of the test run.
  ASSERT_EQ(::chmod((dir() / "session.json").c_str(), 0644), 0);
  ASSERT_TRUE(WriteSession(dir(), Session{"t", "e"}).ok());
  expectMode("session.json", 0600);
}

// Covers the order of choice: XDG_CONFIG_HOME first, then .config under HOME, and with neither set
// a path relative to the working directory.
TEST(DataDir, FollowsTheUserConfigurationDirectory) {
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/somewhere/config");
    EXPECT_EQ(GetConfigDir(), "/somewhere/config/KorvelVPN");
  }
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(GetConfigDir(), "/home/someone/.config/KorvelVPN");
  }
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(GetConfigDir(), "KorvelVPN");
  }
}

TEST(DataDir, IsCreatedPrivate) {
  testing::TempDir temp;
  // The parent "a" does not exist yet, so missing parents must be created as well.
  auto dir = temp.path() / "a" / "KorvelVPN";
  ASSERT_TRUE(CreateDataDir(dir).ok());
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
#else
TEST(DataDir, IsKorvelVpnInAppDataWhateverTheUserName) {
  testing::TempDir temp;
  // The name mixes ö with Cyrillic letters. Code page 1252 has only the first and 1251 only the
  // second, so a detour through either would damage the path.
  const std::string app_data = PathToUtf8(temp.path()) + "\\Jörg Пётр\\AppData\\Roaming";
  // Set in UTF-16: the C runtime's narrow environment would take the ANSI code page.
  const std::wstring old = _wgetenv(L"APPDATA") ? _wgetenv(L"APPDATA") : L"";
  SetEnvironmentVariableW(L"APPDATA", PathFromUtf8(app_data).c_str());
  const std::filesystem::path dir = GetConfigDir();
  // Restored before the first check, so a failed ASSERT cannot leave the changed value behind. A
  // null pointer deletes the variable.
  SetEnvironmentVariableW(L"APPDATA", old.empty() ? nullptr : old.c_str());
  EXPECT_EQ(PathToUtf8(dir), app_data + "\\KorvelVPN");
  ASSERT_TRUE(CreateDataDir(dir).ok());
  ASSERT_TRUE(SaveConfig(dir, Config{"http://127.0.0.1:8080"}).ok());
  EXPECT_EQ(LoadConfig(dir)->BackendURL, "http://127.0.0.1:8080");
  EXPECT_EQ(LoadServers(dir, kPassword).size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(dir / "servers.json"));
}
#endif

}  // namespace
}  // namespace korvel::app
