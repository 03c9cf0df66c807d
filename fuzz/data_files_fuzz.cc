// The data files as a user or another program may have left them: the same
// bytes as config.json, servers.json and session.json, each read, written back
// and read again (what we write must read back the same), and the JSON helpers
// under them: parsing, the first value of a stream, and HTML-safe writing,
// whose output must parse back to a value that writes the same.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/config_file.h"
#include "app/servers_file.h"
#include "app/session_file.h"
#include "base/json.h"
#include "support/fuzz_input.h"

namespace korvel::fuzz {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const std::filesystem::path& dataDir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary directory");
    std::filesystem::path made(pattern);
    // Removed at exit; the fuzzer ends the process without unwinding.
    std::atexit([] { std::filesystem::remove_all(dataDir()); });
    return made;
  }();
  return dir;
}

void put(const char* name, std::string_view content) {
  std::ofstream out(dataDir() / name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool sameServers(const std::vector<app::ServerConfig>& a, const std::vector<app::ServerConfig>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID || a[i].Country != b[i].Country || a[i].Flag != b[i].Flag ||
        a[i].City != b[i].City || a[i].Config != b[i].Config || a[i].IsDefault != b[i].IsDefault) {
      return false;
    }
  }
  return true;
}

void fuzzJson(std::string_view text) {
  auto value = JsonParse(text);
  if (value.ok()) {
    std::string once = JsonMarshal(*value);
    auto again = JsonParse(once);
    if (!again.ok()) fail("written JSON does not parse");
    if (JsonMarshal(*again) != once) fail("written JSON does not write the same");
    auto indented = JsonParse(JsonMarshalIndent(*value));
    if (!indented.ok() || JsonMarshal(*indented) != once) fail("indented JSON differs");
  }
  (void)JsonDecodeFirst(text);
}

void fuzzFiles(std::string_view text) {
  const std::filesystem::path& dir = dataDir();
  put("config.json", text);
  put("servers.json", text);
  put("session.json", text);

  auto config = app::LoadConfig(dir);
  if (config.ok()) {
    if (app::SaveConfig(dir, *config)) fail("cannot write config.json");
    auto again = app::LoadConfig(dir);
    if (!again.ok() || again->BackendURL != config->BackendURL) fail("config.json changed");
  }

  auto servers = app::LoadServers(dir, std::string("fuzz-password"));
  if (app::SaveServers(dir, servers)) fail("cannot write servers.json");
  if (!sameServers(app::LoadServers(dir, std::string("fuzz-password")), servers)) {
    fail("servers.json changed");
  }

  auto session = app::ReadSession(dir);
  if (session.ok()) {
    if (app::WriteSession(dir, *session)) fail("cannot write session.json");
    auto again = app::ReadSession(dir);
    if (!again.ok() || again->Token != session->Token || again->Email != session->Email) {
      fail("session.json changed");
    }
  }
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = korvel::fuzz::AsText({data, size});
  korvel::fuzz::fuzzJson(text);
  korvel::fuzz::fuzzFiles(text);
  return 0;
}
