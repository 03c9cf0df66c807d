// The query bytes, the answer checks and the address extraction, without a network.
#include "dns/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/check_response.h"
#include "dns/ensure_port.h"
#include "dns/errors.h"
#include "dns/resolve_ip.h"
#include "dns/stream_dialer.h"
#include "transport/direct.h"

namespace korvel::dns {
namespace {

// Covers the three shapes of input: a missing final dot is added, an existing one is not doubled,
// and the empty name becomes the root ".".
TEST(NewQuestion, MakesTheNameFullyQualified) {
  struct Case {
    std::string domain, want;
  } cases[] = {{"example.com", "example.com."}, {"example.com.", "example.com."}, {"", "."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    Result<Question> q = NewQuestion(c.domain, kTypeAAAA);
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_EQ(q->Name, c.want);
    EXPECT_EQ(q->Type, kTypeAAAA);
    EXPECT_EQ(q->Class, kClassINET);
  }
  // The 255-byte limit counts the added dot: 254 letters plus the dot just fit, while one more
  // letter gives 256 and fails.
  std::string longest(254, 'a');  // 255 with the dot
  EXPECT_TRUE(NewQuestion(longest, kTypeA));
  Result<Question> too_long = NewQuestion(longest + "a", kTypeA);
  ASSERT_FALSE(too_long);
  // rfind with start position 0 can match only at the beginning, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(too_long.error().Message().rfind("cannot parse domain name: ", 0), 0u)
      << too_long.error().Message();
}

// Pins the exact wire form of a query, then parses it back, so that writer and parser are also
// checked against each other.
TEST(AppendRequest, WritesHeaderQuestionAndOptRecord) {
  Result<Question> q = NewQuestion("Example.com", kTypeA);
  ASSERT_TRUE(q);
  std::vector<uint8_t> buf = {0xAA, 0xBB};  // appended after what is there
  ASSERT_FALSE(appendRequest(0x1234, buf, *q));
  // Each label follows its length byte and a zero byte ends the name. The OPT record reuses the
  // class field for the payload size: 0x04D0 is 4 * 256 + 208 = 1232.
  const std::vector<uint8_t> want = {
      0xAA, 0xBB,                                      // kept
      0x12, 0x34,                                      // ID
      0x01, 0x00,                                      // RD only
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // 1 question, 1 additional
      7,    'E',  'x',  'a',  'm',  'p',  'l',  'e',  3,
      'c',  'o',  'm',  0,    0x00, 0x01, 0x00, 0x01,  // A, IN
      0x00, 0x00, 0x29, 0x04, 0xD0,                    // OPT at the root, class 1232
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // TTL 0 (no DO), no options
  };
  EXPECT_EQ(buf, want);

  // The message starts at its ID, so the two bytes that were in the buffer beforehand must be
  // skipped.
  Result<Message> parsed = UnpackMessage(ConstBytes(buf).subspan(2));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // The OPT record shows up here as the payload size, not as an entry of Additionals.
  EXPECT_EQ(parsed->EDNSPayloadSize, 1232);
  ASSERT_EQ(parsed->Questions.size(), 1u);
  EXPECT_EQ(parsed->Questions[0].Name, "Example.com.");
}

// A bad label must fail without leaving a half-written query behind, because the caller's buffer
// may already hold other data.
TEST(AppendRequest, RejectsBadLabelsAndLeavesTheBufferAlone) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {std::string(64, 'a') + ".com", "add question failed: label longer than 63 bytes: 64"},
      {"a..b", "add question failed: empty label"},
      {".a", "add question failed: empty label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Question> q = NewQuestion(c.name, kTypeA);
    // NewQuestion accepts these names since it checks only the total length; the labels are first
    // looked at by appendRequest.
    ASSERT_TRUE(q);
    std::vector<uint8_t> buf = {1, 2};
    Error err = appendRequest(7, buf, *q);
    EXPECT_EQ(err.Message(), c.want);
    // The header comes before the question on the wire, so an unchanged size shows that nothing of
    // the failed query stayed in the buffer.
    EXPECT_EQ(buf.size(), 2u);
  }
  std::vector<uint8_t> buf;
  // A label of 63 bytes is the longest allowed. An Error converts to true when it holds a failure,
  // so false means success.
  EXPECT_FALSE(appendRequest(7, buf, Question{std::string(63, 'a') + ".b.", kTypeA}));
}

TEST(UnpackMessage, FailsOnGarbage) {
  // The inputs are an empty message, a cut-off header, and a full 12-byte header that promises one
  // question, whose name then announces a 5-byte label with no bytes after it.
  const std::vector<uint8_t> cases[] = {{}, {1, 2, 3}, {0, 1, 0x81, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5}};
  for (const auto& wire : cases) EXPECT_FALSE(UnpackMessage(wire));
}

// Each rejected case expects one exact message, so the table also fixes which check reports when
// more than one could.
TEST(CheckResponse, ChecksInOrder) {
  const Question request{"example.com.", kTypeA, kClassINET};
  Header ok;
  ok.Response = true;
  ok.ID = 10;
  // The case built from this header has no questions either, yet expects the response bit error:
  // that check comes before the one for questions.
  Header not_response = ok;
  not_response.Response = false;
  Header other_id = ok;
  other_id.ID = 11;
  struct Case {
    std::string name;
    Header header;
    std::vector<Question> questions;
    std::string want;  // empty: accepted
  } cases[] = {
      {"accepted", ok, {request}, ""},
      {"letter case", ok, {{"EXAMPLE.Com.", kTypeA, kClassINET}}, ""},
      {"first question decides", ok, {request, {"other.", kTypeA, kClassINET}}, ""},
      {"QR clear, wrong ID", not_response, {}, "response bit not set"},
      {"wrong ID", other_id, {request}, "message id does not match. Expected 10, got 11"},
      {"no questions", ok, {}, "response had no questions"},
      {"type",
       ok,
       {{"example.com.", kTypeAAAA, kClassINET}},
       "response question doesn't match request"},
      {"class", ok, {{"example.com.", kTypeA, 3}}, "response question doesn't match request"},
      {"name",
       ok,
       {{"example.org.", kTypeA, kClassINET}},
       "response question doesn't match request"},
      {"no final dot",
       ok,
       {{"example.com", kTypeA, kClassINET}},
       "response question doesn't match request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An Error without a failure has an empty message, so one comparison serves accepted and
    // rejected cases alike.
    EXPECT_EQ(checkResponse(10, request, c.header, c.questions).Message(), c.want);
  }
}

// A colon with nothing after it counts as a missing port. A bare IPv6 address is recognised by its
// several colons, so its last group is not taken for a port, and it gains the brackets that a port
// requires.
TEST(EnsurePort, AddsTheDefaultPortOnlyWhenMissing) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1:53"},          {"2001:db8::1", "[2001:db8::1]:53"},
      {"dns.example:", "dns.example:53"},     {"dns.example:5353", "dns.example:5353"},
      {"[2001:db8::1]:", "[2001:db8::1]:53"}, {"[2001:db8::1]:853", "[2001:db8::1]:853"},
      {"dns.example", "dns.example:53"},
  };
  for (const Case& c : cases) EXPECT_EQ(ensurePort(c.in, "53"), c.want) << c.in;
}

// Builds an answer record of class IN. An empty `ip` leaves the address at its default, as for a
// CNAME; otherwise `ip` must be a valid literal, since the parse result is used directly.
Resource record(std::string name, uint16_t type, std::string_view ip) {
  Resource r;
  r.Name = std::move(name);
  r.Type = type;
  r.Class = kClassINET;
  if (!ip.empty()) r.Address = *IpAddress::Parse(ip);
  return r;
}

// A resolver that answers every question with `answer`, its ID and question
// filled in, and records what it was asked.
struct CannedResolver {
  // Read afresh at every query, so a test can change it between calls and keep the same resolver.
  Message answer;
  std::vector<Question> asked;
  std::shared_ptr<FuncResolver> Make() {
    // The function holds a pointer to this object, which must therefore outlive every query made
    // through the returned resolver.
    return std::make_shared<FuncResolver>([this](const Context&, const Question& q) {
      asked.push_back(q);
      // Works on a copy, so filling in one reply leaves the canned answer as the test set it.
      Message m = answer;
      m.header.Response = true;
      m.Questions = {q};
      return Result<Message>(m);
    });
  }
};

TEST(ResolveIP, KeepsAddressesOfTheAskedTypeInAnswerOrder) {
  CannedResolver canned;
  canned.answer.Answers = {
      record("www.example.", kTypeCNAME, ""),
      record("example.", kTypeA, "192.0.2.2"),
      record("example.", kTypeAAAA, "2001:db8::1"),
      record("example.", kTypeA, "192.0.2.1"),
  };
  auto resolver = canned.Make();
  auto v4 = resolveIP(Context::Background(), *resolver, kTypeA, "www.example");
  ASSERT_TRUE(v4) << v4.error().Message();
  ASSERT_EQ(v4->size(), 2u);
  // The higher address was listed first and stays first, so the result is not sorted.
  EXPECT_EQ((*v4)[0].String(), "192.0.2.2");
  EXPECT_EQ((*v4)[1].String(), "192.0.2.1");
  EXPECT_EQ(canned.asked.at(0).Name, "www.example.");
  auto v6 = resolveIP(Context::Background(), *resolver, kTypeAAAA, "www.example");
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].String(), "2001:db8::1");

  canned.answer.Answers = {record("www.example.", kTypeCNAME, "")};
  // A name that exists without addresses of the asked type is a success with an empty list, not an
  // error.
  auto only_cname = resolveIP(Context::Background(), *resolver, kTypeA, "www.example");
  ASSERT_TRUE(only_cname);
  EXPECT_TRUE(only_cname->empty());
}

// Codes 1 to 5 have names; 9 lies past the table and appears as digits in both places.
TEST(ResolveIP, NamesResponseCodes) {
  struct Case {
    uint8_t rcode;
    std::string want;
  } cases[] = {{1, "got RCodeFormatError (1)"}, {2, "got RCodeServerFailure (2)"},
               {3, "got RCodeNameError (3)"},   {4, "got RCodeNotImplemented (4)"},
               {5, "got RCodeRefused (5)"},     {9, "got 9 (9)"}};
  for (const Case& c : cases) {
    CannedResolver canned;
    canned.answer.header.RCode = c.rcode;
    // The reply carries a usable address as well, so the failure shows that the response code is
    // checked before the answers are read.
    canned.answer.Answers = {record("example.", kTypeA, "192.0.2.2")};
    auto resolver = canned.Make();
    auto ips = resolveIP(Context::Background(), *resolver, kTypeA, "example");
    ASSERT_FALSE(ips);
    EXPECT_EQ(ips.error().Message(), c.want);
  }
  // Code 0 does not lead to an error in resolveIP, so its name has to be checked directly.
  EXPECT_EQ(rcodeName(0), "RCodeSuccess");
}

// Errors from both steps must arrive unchanged: a caller can still recognise kErrDial because
// resolveIP adds no wrapping of its own.
TEST(ResolveIP, PassesQuestionAndQueryErrorsOn) {
  const Error failure = Error::WrapAs(kErrDial, Error::New("connection refused"));
  auto resolver = std::make_shared<FuncResolver>(
      [&](const Context&, const Question&) { return Result<Message>(failure); });
  auto ips = resolveIP(Context::Background(), *resolver, kTypeA, "example");
  ASSERT_FALSE(ips);
  EXPECT_EQ(ips.error(), failure);
  EXPECT_EQ(ips.error().Message(), "dial DNS resolver failed: connection refused");
  // With 300 letters NewQuestion fails before the resolver is asked; otherwise the dial error from
  // above would come back here.
  ips = resolveIP(Context::Background(), *resolver, kTypeA, std::string(300, 'a'));
  ASSERT_FALSE(ips);
  EXPECT_EQ(ips.error().Message().rfind("cannot parse domain name", 0), 0u);
}

// With both arguments missing the resolver is reported first. Construction alone neither queries
// nor dials, so the resolver's error and the real TCP dialer stay unused.
TEST(NewStreamDialer, RefusesMissingArguments) {
  auto resolver = std::make_shared<FuncResolver>(
      [](const Context&, const Question&) { return Result<Message>(Error::New("unused")); });
  auto tcp = std::make_shared<transport::TCPDialer>();
  EXPECT_EQ(NewStreamDialer(nullptr, nullptr).error().Message(), "resolver must not be nil");
  EXPECT_EQ(NewStreamDialer(resolver, nullptr).error().Message(), "dialer must not be nil");
  EXPECT_TRUE(NewStreamDialer(resolver, tcp));
}

}  // namespace
}  // namespace korvel::dns
