#include "backend/request_log.h"

#include <gtest/gtest.h>

namespace korvel::backend {
namespace {

TEST(RequestLogLine, ControlCharactersCannotForgeALine) {
  struct Case {
    std::string path;
    std::string logged;
  };
  const Case cases[] = {
      {"/servers", "/servers"},
      {"/x\n2099/01/01 00:00:00 [Backend] POST /login 200",
       "/x\\x0a2099/01/01 00:00:00 [Backend] POST /login 200"},
      {"/a\r\n\t\x1b[31m\x7f", "/a\\x0d\\x0a\\x09\\x1b[31m\\x7f"},
      {std::string("/nul\0end", 8), "/nul\\x00end"},
      // A literal backslash is escaped too, so that "\x0a" typed by a client
      // stays apart from a real line end.
      {"/x\\x0a", "/x\\\\x0a"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},  // text beyond ASCII is kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    std::string line = RequestLogLine("GET", c.path, 404);
    EXPECT_EQ(line, "[Backend] GET " + c.logged + " 404");
    EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
  }
}

}  // namespace
}  // namespace korvel::backend
