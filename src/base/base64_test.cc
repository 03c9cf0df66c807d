/*
 * Checks both base64 forms from three sides: known encodings, round trips over growing data, and
 * malformed texts that have to be refused. The known encodings pin the format itself, which round
 * trips alone could not, as an encoder and a decoder sharing one mistake would still agree.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

TEST(Base64Test, KnownEncodings) {
  struct Case {
    std::string data, std, raw_url;
  };
  // Lengths 0 to 4 cover a full group and both short ones. The last row encodes the values 62, 63,
  // 62, 63, where the two alphabets differ.
  const Case kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"chacha20-ietf-poly1305:pass", "Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNz",
       "Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNz"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Base64StdEncode(c.data), c.std);
    EXPECT_EQ(Base64RawURLEncode(c.data), c.raw_url);
    EXPECT_EQ(*Base64StdDecode(c.std), c.data);
    EXPECT_EQ(*Base64RawURLDecode(c.raw_url), c.data);
  }
}

TEST(Base64Test, RoundTripsEveryByteAndLength) {
  std::string data;
  // `data` holds i bytes in each round, so lengths 0 to 299 are tried, with every remainder modulo
  // 3.
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(*Base64StdDecode(Base64StdEncode(data)), data);
    EXPECT_EQ(*Base64RawURLDecode(Base64RawURLEncode(data)), data);
    // 131 is odd, so i * 131 + 7 takes all 256 byte values within the first 256 rounds.
    data += static_cast<char>(i * 131 + 7);
  }
}

TEST(Base64Test, StdDecodeIsStrict) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The offset is that of the first byte that breaks the rules, or the text's length when
  // something is missing at the end, such as 2 for "Zg".
  const Case kCases[] = {
      {"Zg", "illegal base64 data at input byte 2"},   // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},  // padding cut short
      {"Zm8", "illegal base64 data at input byte 3"},
      {"Zg===", "illegal base64 data at input byte 4"},  // too much padding
      {"Zm9v=", "illegal base64 data at input byte 4"},
      {"Zh==", "illegal base64 data at input byte 1"},  // unused bits set
      {"Zm9=", "illegal base64 data at input byte 2"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zm9v\n", "illegal base64 data at input byte 4"},  // white space
      {" Zm9v", "illegal base64 data at input byte 0"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"-_-_", "illegal base64 data at input byte 0"},  // URL-safe alphabet
      {"Zm9v!", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : kCases) {
    auto r = Base64StdDecode(c.text);
    // ASSERT ends the test here, because error() below is meant for a failed result.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
}

TEST(Base64Test, RawURLDecodeIsStrict) {
  const char* kBad[] = {
      "Zg==",  // padding is not part of this form
      "Zm8=",
      "Z",     // a single leftover character holds no whole byte
      "Zh",    // unused bits set
      "+/+/",  // standard alphabet
      "Zm9v\r\n", "Zm 9v",
  };
  for (const char* text : kBad) EXPECT_FALSE(Base64RawURLDecode(text).ok()) << text;
}

}  // namespace
}  // namespace korvel
