/*
 * Checks the header view against literal bytes: which headers pass validation, which error wins
 * when several fields are wrong, and what a length change does to the buffer. The views point into
 * local vectors, so the tests compare those vectors to see the effect of a call.
 */
#include "transport/tlsfrag/record_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::tlsfrag {
namespace {

TEST(RecordHeader, ValidatesTypeThenVersionThenLength) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;  // empty: valid
  };
  // Rows with several wrong fields pin the order of the checks: 0x17 with version 0x0300 and
  // length 0 must report the type, and version 0x0201 with length 0 must report the version.
  const Case cases[] = {
      {{0x16, 0x03, 0x01, 0x02, 0x00}, ""},
      {{0x16, 0x03, 0x02, 0x00, 0x01}, ""},
      {{0x16, 0x03, 0x03, 0x40, 0x00}, ""},  // 16384, the largest
      {{0x16, 0x03, 0x04, 0x00, 0x10}, ""},
      {{0x17, 0x03, 0x03, 0x00, 0x10}, "record type must be handshake"},
      {{0x17, 0x03, 0x00, 0x00, 0x00}, "record type must be handshake"},
      {{'G', 'E', 'T', ' ', '/'}, "record type must be handshake"},
      {{0x16, 0x03, 0x00, 0x00, 0x10}, "invalid TLS version"},
      {{0x16, 0x03, 0x05, 0x00, 0x10}, "invalid TLS version"},
      {{0x16, 0x02, 0x01, 0x00, 0x00}, "invalid TLS version"},
      {{0x16, 0x03, 0x01, 0x00, 0x00}, "record length out of range"},
      {{0x16, 0x03, 0x01, 0x40, 0x01}, "record length out of range"},
      {{0x16, 0x03, 0x01, 0xff, 0xff}, "record length out of range"},
  };
  // Copied by value because the view needs writable bytes, which the const table cannot give.
  for (Case c : cases) {
    SCOPED_TRACE(c.want);
    auto hdr = newTLSHandshakeRecordHeader(c.bytes);
    ASSERT_TRUE(hdr);
    EXPECT_EQ(hdr->Validate().Message(), c.want);
  }
}

TEST(RecordHeader, NeedsFiveBytes) {
  std::vector<uint8_t> four = {0x16, 0x03, 0x01, 0x02};
  EXPECT_EQ(newTLSHandshakeRecordHeader(four).error().Message(),
            "HandshakeRecordHeader requires at least 5 bytes");
}

TEST(RecordHeader, SetsOnlyLengthsTheRecordLayerAllowsInPlace) {
  // The sixth byte lies past the header and must survive each length change.
  std::vector<uint8_t> bytes = {0x16, 0x03, 0x01, 0x02, 0x00, 0xaa};
  auto hdr = newTLSHandshakeRecordHeader(bytes);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->PayloadLen(), 512);
  // 16385 is one above the limit; the loop compares the bytes after each refusal to show that
  // nothing was half written.
  for (uint16_t bad : {uint16_t{0}, uint16_t{16385}, uint16_t{65535}}) {
    EXPECT_EQ(hdr->SetPayloadLen(bad).Message(), "record length out of range");
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x16, 0x03, 0x01, 0x02, 0x00, 0xaa}));
  }
  EXPECT_TRUE(hdr->SetPayloadLen(300).ok());
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x16, 0x03, 0x01, 0x01, 0x2c, 0xaa}));
  EXPECT_TRUE(hdr->SetPayloadLen(16384).ok());
  EXPECT_EQ(hdr->PayloadLen(), 16384);
}

}  // namespace
}  // namespace korvel::tlsfrag
