/*
 * Feeds request bodies to ParseCredentials, first a table of refused ones with the exact reason
 * for each, then one that must be accepted.
 */
#include "backend/credentials.h"

#include <gtest/gtest.h>

namespace korvel::backend {
namespace {

TEST(ParseCredentials, RefusesBadBodiesWithAReason) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The first failed check gives the reason, so each body passes the checks that come before the
  // one it is meant for. The last password has 1025 bytes, one over the limit.
  const Case cases[] = {
      {"", "invalid JSON: unexpected end of JSON input"},
      {"{\"email\":", "invalid JSON: unexpected end of JSON input"},
      {"[1]", "the body must be a JSON object"},
      {R"({"email":"a@b.co"})", "password is required"},
      {R"({"password":"long enough"})", "email is required"},
      {R"({"email":5,"password":"long enough"})", "email and password must be strings"},
      {R"({"email":"no-at-sign","password":"long enough"})", "email is not a valid address"},
      {R"({"email":"a@b","password":"long enough"})", "email is not a valid address"},
      {R"({"email":"a b@c.de","password":"long enough"})", "email is not a valid address"},
      {R"({"email":"a@b@c.de","password":"long enough"})", "email is not a valid address"},
      {R"({"email":"a@b.co","password":"short"})", "password must be at least 8 characters"},
      {R"({"email":"a@b.co","password":")" + std::string(1025, 'x') + "\"}",
       "password must be at most 1024 bytes"},
  };
  for (const Case& c : cases) {
    auto credentials = ParseCredentials(c.body);
    // Stops the test here, since the next line needs an error to read.
    ASSERT_FALSE(credentials.ok()) << c.body;
    EXPECT_EQ(credentials.error().Message(), c.want) << c.body;
  }
}

TEST(ParseCredentials, AcceptsAPlausibleAddressAndPassword) {
  auto credentials =
      ParseCredentials(R"({"Email":"Mixed.Case@Example.org","password":"p\u00e4sswort"})");
  ASSERT_TRUE(credentials.ok()) << credentials.error().Message();
  // The address keeps its letter case.
  EXPECT_EQ(credentials->email, "Mixed.Case@Example.org");
  // Eight characters is exactly the minimum.
  EXPECT_EQ(credentials->password, "p\xC3\xA4sswort");  // eight characters, nine bytes
}

}  // namespace
}  // namespace korvel::backend
