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
      {"ss://user:secret@host:80x", R"(parse "ss://host:80x": invalid port after host)"},
      {"ss://user:secret@[::1", R"(parse "ss://[::1": missing ']' in host)"},
      {"ss://user:secret@[::1]80", R"(parse "ss://[::1]80": invalid port after host)"},
      {"ss://user:secret@ho^st:1", R"(parse "ss://ho^st:1": invalid character in host name)"},
      {"ss://user:secret@h%zz:1", R"(parse "ss://h%zz:1": invalid URL escape in host)"},
      {"ss://us\"er:secret@host:1", R"(parse "ss://host:1": invalid character in user info)"},
      {"ss://user:sec%zzret@host:1", R"(parse "ss://host:1": invalid URL escape in user info)"},
      {"ss://user%g:secret@host:1", R"(parse "ss://host:1": invalid URL escape in user info)"},
      {"ss://user:secret@host:1#%zz", R"(parse "ss://host:1#%zz": invalid URL escape in fragment)"},
      {"ss://user:secret@host:1/%zz", R"(parse "ss://host:1/%zz": invalid URL escape in path)"},
      {"1ss://user:secret@host:1", R"(parse "1ss://host:1": invalid character in protocol scheme)"},
      {"://user:secret@host:1", R"(parse "://host:1": missing protocol scheme)"},
      {"ss://user:secret@host:1\x01",
       "parse \"ss://host:1\x01\": invalid control character in URL"},
      // An unescaped "/" or "?" in a password splits the authority early; the
      // password's pieces must still stay out of the message.
      {"ss://user:secret/x@host:1", R"(parse "ss://host:1": invalid port after host)"},
      {"ss://user:secret?x@host:1", R"(parse "ss://host:1": invalid port after host)"},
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

TEST(ElementURLTest, RedactedDropsUserInfo) {
  const std::pair<std::string, std::string> cases[] = {
      {"SS://user:secret@host:1?x=1#My%20Server", "ss://host:1?x=1#My%20Server"},
      {"socks5://user@[::1]:1080", "socks5://[::1]:1080"},
      {"socks5://@h:1", "socks5://h:1"},
      {"tls:sni=a", "tls:sni=a"},
      {"split:", "split:"},
      // Parses with "user:12" as the host; the rest of the key is in the path.
      {"ss://user:12/secret@host:1", "ss://host:1"},
  };
  for (const auto& [text, redacted] : cases) {
    SCOPED_TRACE(text);
    auto url = ParseElementURL(text);
    ASSERT_TRUE(url.ok()) << url.error().Message();
    EXPECT_EQ(url->Redacted(), redacted);
  }
}

}  // namespace
}  // namespace korvel::configurl
