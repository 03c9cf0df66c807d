// What korvel-backend reads from its clients and its operator with code of its
// own: the JSON body of a sign-in or registration, the servers file, and the
// escaping of a request's method and path for its log.
//
// Input: a mode byte (0 credentials, 1 server list, 2 log escaping), then the text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/credentials.h"
#include "backend/request_log.h"
#include "backend/server_list.h"
#include "support/fuzz_input.h"

namespace korvel::fuzz {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void checkCredentials(std::string_view body) {
  auto credentials = backend::ParseCredentials(body);
  if (!credentials.ok()) return;
  const std::string& email = credentials->email;
  size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= email.size()) {
    fail("an email without text on both sides of the @ was accepted");
  }
  for (char c : email) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      fail("an email with a blank was accepted");
  }
  if (credentials->password.size() < backend::kMinPasswordLength ||
      credentials->password.size() > backend::kMaxPasswordBytes) {
    fail("a password of the wrong length was accepted");
  }
}

void checkServerList(std::string_view text) {
  auto list = backend::ParseServerList(text);
  if (!list.ok()) return;
  if (!list->is_array()) fail("the server list is not an array");
  for (const Json& server : *list) {
    if (!server.is_object() || server.size() != 5) fail("a server entry has other members");
    for (const auto& [key, value] : server.items()) {
      if (!value.is_string()) fail("a server member is not a string");
    }
    if (server["id"].get_ref<const std::string&>().empty()) fail("a server without an id");
  }
}

// The escaped text has no control character and reads back to the raw one.
void checkLogEscape(std::string_view raw) {
  std::string escaped = backend::EscapeForLog(raw);
  std::string back;
  for (size_t i = 0; i < escaped.size(); ++i) {
    auto byte = static_cast<unsigned char>(escaped[i]);
    if (byte < 0x20 || byte == 0x7f) fail("a control character reached the log");
    if (escaped[i] != '\\') {
      back += escaped[i];
    } else if (i + 1 < escaped.size() && escaped[i + 1] == '\\') {
      back += '\\';
      i += 1;
    } else if (i + 3 < escaped.size() && escaped[i + 1] == 'x') {
      back += static_cast<char>(std::stoi(escaped.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      fail("a lone backslash in the log");
    }
  }
  if (back != raw) fail("the escaped text does not read back");
  std::string line = backend::RequestLogLine(raw, raw, 200);
  if (line.find('\n') != std::string::npos) fail("a request started a new log line");
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string_view text = korvel::fuzz::AsText(in.Rest());
  switch (mode % 3) {
    case 0:
      korvel::fuzz::checkCredentials(text);
      break;
    case 1:
      korvel::fuzz::checkServerList(text);
      break;
    case 2:
      korvel::fuzz::checkLogEscape(text);
      break;
  }
  return 0;
}
