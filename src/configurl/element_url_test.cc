#include "configurl/element_url.h"

#include <gtest/gtest.h>

namespace korvel::configurl {
namespace {

struct Parsed {
  std::string text;
  std::string scheme, opaque, host, path, raw_query, fragment;
};

TEST(ElementURLTest, SplitsTheParts) {
  const Parsed cases[] = {
      {"SS://host:8388", "ss", "", "host:8388", "", "", ""},
      {"tls:sni=a.example&certname=b?q=%zz#frag%20ment", "tls", "sni=a.example&certname=b", "", "",
       "q=%zz", "frag ment"},
      {"split:", "split", "", "", "", "", ""},
      {"ws:tcp_path=/t#a+b", "ws", "tcp_path=/t", "", "", "", "a+b"},
      {"socks5://[::1]:1080", "socks5", "", "[::1]:1080", "", "", ""},
      {"socks5://[fe80::1]", "socks5", "", "[fe80::1]", "", "", ""},
      // Extra colons stay in the host; only what follows the last one is a port.
      {"ss://a:b:80", "ss", "", "a:b:80", "", "", ""},
      {"ss://host:", "ss", "", "host:", "", "", ""},
      {"ss://h:1/p%20q?x=1", "ss", "", "h:1", "/p%20q", "x=1", ""},
      // A tag is a label: one that does not decode is kept as written.
      {"ss://h:1#50%", "ss", "", "h:1", "", "", "50%"},
      {"ss://h:1#%zz%41", "ss", "", "h:1", "", "", "%zz%41"},
      {"ss://h:1#50%25\x01", "ss", "", "h:1", "", "", "50%\x01"},
      {"x+y.z-1:/only/path", "x+y.z-1", "", "", "/only/path", "", ""},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseElementURL(c.text);
    ASSERT_TRUE(url.ok()) << url.error().Message();
    EXPECT_EQ(url->Scheme, c.scheme);
    EXPECT_EQ(url->Opaque, c.opaque);
    EXPECT_EQ(url->Host, c.host);
    EXPECT_EQ(url->Path, c.path);
    EXPECT_EQ(url->RawQuery, c.raw_query);
    EXPECT_EQ(url->Fragment, c.fragment);
    EXPECT_FALSE(url->User.has_value());
  }
}

TEST(ElementURLTest, DecodesUserInfo) {
  struct Case {
    std::string text;
    std::string username, password;
    bool password_set;
    std::string host;
  };
  const Case cases[] = {
      {"ss://user:secret@host:1", "user", "secret", true, "host:1"},
      {"socks5://us%40er:p%3Ass+@[::1]:1080", "us@er", "p:ss+", true, "[::1]:1080"},
      {"socks5://a:b@c@host:1", "a", "b@c", true, "host:1"},  // the last "@" ends it
      {"socks5://user@host:1", "user", "", false, "host:1"},
      {"socks5://user:@host:1", "user", "", true, "host:1"},
      {"socks5://@host:1", "", "", false, "host:1"},
      // A password may hold "/", "?" and "@" unescaped: the user-info runs to the
      // last "@" before the tag, and none of it becomes the host.
      {"socks5://user:PWMARK:/@proxy.example:1080", "user", "PWMARK:/", true, "proxy.example:1080"},
      {"ss://user:sec/ret?x@y@host:1/?q=1#t@g", "user", "sec/ret?x@y", true, "host:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseElementURL(c.text);
    ASSERT_TRUE(url.ok()) << url.error().Message();
    ASSERT_TRUE(url->User.has_value());
    EXPECT_EQ(url->User->Username, c.username);
    EXPECT_EQ(url->User->Password, c.password);
    EXPECT_EQ(url->User->PasswordSet, c.password_set);
    EXPECT_EQ(url->Host, c.host);
  }
}

// Every malformed element carries "user:secret@"; no message may repeat it.
TEST(ElementURLTest, RejectsMalformedElementsWithoutShowingUserInfo) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"ss://user:secret@host:80x", R"(parse "ss://REDACTED": invalid port after host)"},
      {"ss://user:secret@[::1", R"(parse "ss://REDACTED": missing ']' in host)"},
      {"ss://user:secret@[::1]80", R"(parse "ss://REDACTED": invalid port after host)"},
      {"ss://user:secret@h.example:1/%zz",
       R"(parse "ss://h.example:1/REDACTED": invalid URL escape in path)"},
      {"ss://user:secret@ho^st:1", R"(parse "ss://REDACTED": invalid character in host name)"},
      {"ss://user:secret@h%zz:1", R"(parse "ss://REDACTED": invalid URL escape in host)"},
      {"ss://us\"er:secret@host:1", R"(parse "ss://REDACTED": invalid character in user info)"},
      {"ss://user:sec%zzret@1.2.3.4:1",
       R"(parse "ss://1.2.3.4:1": invalid URL escape in user info)"},
      {"ss://user%g:secret@host:1", R"(parse "ss://REDACTED": invalid URL escape in user info)"},
      {"1ss://user:secret@host:1", R"(parse "REDACTED": invalid character in protocol scheme)"},
      {"://user:secret@host:1", R"(parse "REDACTED": missing protocol scheme)"},
      {"ss://user:secret@host:1\x01", R"(parse "ss://REDACTED": invalid control character in URL)"},
      // A "#" starts the tag, so a password holding one unescaped splits there;
      // neither piece may surface.
      {"ss://user:secret#x@host:1", R"(parse "ss://REDACTED#REDACTED": invalid port after host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseElementURL(c.text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().Message(), c.message);
    EXPECT_EQ(url.error().Message().find("secret"), std::string::npos);
    EXPECT_EQ(url.error().Message().find("user:"), std::string::npos);
  }
}

TEST(ElementURLTest, RedactedIsTheMaskedText) {
  auto url = ParseElementURL("SS://user:secret@host.example:1?x=1#My%20Server");
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_EQ(url->Redacted(), "ss://host.example:1?REDACTED#REDACTED");
}

}  // namespace
}  // namespace korvel::configurl
