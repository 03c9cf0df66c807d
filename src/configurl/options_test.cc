/*
 * Checks the option reader against a small table of accepted options, and the pair splitter on its
 * own. The reader's cases are rows of input and expected result, and each row is traced by its
 * text so that a failure names the input.
 */
#include "configurl/options.h"

#include <gtest/gtest.h>

namespace korvel::configurl {
namespace {

// The second label differs from its name in letter case, so an error message shows which of the
// two it was built from.
constexpr OptionSpec kTLSOptions[] = {{"sni", "sni"}, {"certname", "certName"}};

TEST(ReadOptionsTest, ReadsValuesByLowerCaseName) {
  struct Case {
    std::string text;
    OptionValues values;
  };
  // The last two rows pin the order of steps: only the first = splits a pair, and a key is decoded
  // before lookup, so s%6Ei finds sni.
  const Case cases[] = {
      {"", {}},
      {"&&", {}},
      {"sni=example.com", {{"sni", "example.com"}}},
      {"SNI=Example.com&CertName=x", {{"sni", "Example.com"}, {"certname", "x"}}},
      {"&sni=a&&certname=b&", {{"sni", "a"}, {"certname", "b"}}},
      {"sni", {{"sni", ""}}},
      {"sni=a+b%20c%2B", {{"sni", "a b c+"}}},
      {"sni=a=b", {{"sni", "a=b"}}},
      {"s%6Ei=x", {{"sni", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto values = ReadOptions(c.text, kTLSOptions);
    ASSERT_TRUE(values.ok()) << values.error().Message();
    EXPECT_EQ(*values, c.values);
  }
}

TEST(ReadOptionsTest, RejectsUnknownRepeatedAndMalformedOptions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An escape error quotes at most three characters, and fewer when the text ends early, as with
  // %2.
  const Case cases[] = {
      {"Fo%6F=1", "unsupported option Foo"},
      {"sni=a&Extra+Key=1", "unsupported option Extra Key"},
      // A garbled "|" can run the next element's key into an option name.
      {"sni=a.example&Xss://Y2hhY2hhMjA6SHVudGVyMjI@1.2.3.4:5", "unsupported option REDACTED"},
      {"sni=a&sni=b", "sni option must has one value, found 2"},
      {"certname=a&CERTNAME=b&certName=c", "certName option must has one value, found 3"},
      {"sni=a;b", "invalid semicolon separator in query"},
      {"sni=a&x;", "invalid semicolon separator in query"},
      {"sni=%zz", R"(invalid URL escape "%zz")"},
      {"s%ni=a", R"(invalid URL escape "%ni")"},
      {"sni=a%2", R"(invalid URL escape "%2")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto values = ReadOptions(c.text, kTLSOptions);
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(values.error().Message(), c.message);
  }
}

// The splitter knows no option table, so b and B stay separate pairs and keep the case they were
// written in.
TEST(ParseOptionPairsTest, KeepsEveryPairInOrder) {
  auto pairs = ParseOptionPairs("b=2&a=1&&B=3");
  ASSERT_TRUE(pairs.ok()) << pairs.error().Message();
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[0].Key, "b");
  EXPECT_EQ((*pairs)[0].Value, "2");
  EXPECT_EQ((*pairs)[1].Key, "a");
  EXPECT_EQ((*pairs)[2].Key, "B");
  EXPECT_EQ((*pairs)[2].Value, "3");
}

}  // namespace
}  // namespace korvel::configurl
