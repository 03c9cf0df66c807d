// The UDP and TCP resolvers against small scripted servers on loopback that
// send exactly the datagrams and streams a test needs: wrong IDs, garbage,
// oversized datagrams, silence, answers in pieces.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/task.h"
#include "dns/errors.h"
#include "dns/query_limits.h"
#include "dns/tcp_resolver.h"
#include "dns/udp_resolver.h"
#include "tests/dns/dns_peers.h"
#include "tests/support/peer_local_servers.h"
#include "transport/direct.h"
#include "transport/func_dialer.h"

namespace korvel::dns {
namespace {

using namespace std::chrono_literals;
using testing::AnswerBytes;
using testing::AnswerBytesWithID;
using testing::RawQuery;
using testing::ScriptedUdpDns;

// Each test starts a loopback server whose script decides the exact bytes sent back, runs a Query
// against its address and checks the answer, or the error's kind and the order in which its
// message is wrapped. A UDP script returns the datagrams for one query, with an index counting the
// queries; a TCP script gets the connection's descriptor, reads the query with readFramedQuery and
// usually replies through writeFramed. Queries() tells what the UDP server saw, which gives tests
// the message ID and the number of sends.
const auto kUdp = std::make_shared<transport::UDPDialer>();
const auto kTcp = std::make_shared<transport::TCPDialer>();

// The result is dereferenced unchecked, so the name must be one that NewQuestion accepts.
// "bad..name" is among them: its empty label is reported only once Query builds the request.
Question question(std::string_view name = "www.korvel.test") { return *NewQuestion(name, kTypeA); }

bool contains(const Error& err, std::string_view text) {
  return err.Message().find(text) != std::string::npos;
}

TEST(UdpResolver, SkipsWrongIdsGarbageAndOversizedDatagrams) {
  ScriptedUdpDns server([](const RawQuery& q, int) {
    // The good answer comes last and holds two records where the wrong-ID one holds one, so a
    // count of 2 shows which was accepted. Flipping the lowest bit always gives a different ID.
    return std::vector<testing::Bytes>{
        AnswerBytesWithID(q, static_cast<uint16_t>(q.id ^ 1), 1),  // someone else's answer
        {1, 2, 3},                                                 // not a DNS message
        testing::Bytes(2000, 0),                                   // more than 1232 bytes
        AnswerBytes(q, 2),
    };
  });
  Result<Message> answer =
      NewUDPResolver(kUdp, server.Address())->Query(Context::Background(), question());
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Answers.size(), 2u);
  // Skipped datagrams must not cause another send. The check also guards the index below.
  ASSERT_EQ(server.Queries().size(), 1u);
  EXPECT_EQ(answer->header.ID, server.Queries()[0].id);
}

TEST(UdpResolver, WrongIdThenSilenceFailsAtTheDeadlineWithBothErrors) {
  ScriptedUdpDns server([](const RawQuery& q, int) {
    return std::vector<testing::Bytes>{AnswerBytesWithID(q, static_cast<uint16_t>(q.id ^ 1), 1)};
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 400ms);
  Result<Message> answer = NewUDPResolver(kUdp, server.Address())->Query(ctx, question());
  ASSERT_FALSE(answer);
  const Error& err = answer.error();
  ASSERT_EQ(server.Queries().size(), 1u);  // no second send before a deadline this close
  // The test does not choose the ID, so it takes it from the query the server received.
  uint16_t id = server.Queries()[0].id;
  EXPECT_TRUE(err.Is(kErrReceive)) << err.Message();
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(err.Message().rfind("receive DNS message failed: ", 0), 0u) << err.Message();
  // The mismatch seen earlier has to survive in the final error beside the timeout: for ID 6 the
  // text reads "Expected 6, got 7".
  EXPECT_TRUE(contains(err, fmt::format("message id does not match. Expected {}, got {}", id,
                                        static_cast<uint16_t>(id ^ 1))))
      << err.Message();
  EXPECT_TRUE(contains(err, "read message failed: ")) << err.Message();
  EXPECT_TRUE(err.Is(kTimeout)) << err.Message();
}

TEST(UdpResolver, SendsOnceMoreAndThenGivesUpAtItsOwnLimit) {
  ScriptedUdpDns answers_second([](const RawQuery& q, int index) {
    if (index == 0) return std::vector<testing::Bytes>{};  // the first query is "lost"
    return std::vector<testing::Bytes>{AnswerBytes(q, 1)};
  });
  Result<Message> answer =
      NewUDPResolver(kUdp, answers_second.Address())->Query(Context::Background(), question());
  ASSERT_TRUE(answer) << answer.error().Message();
  auto queries = answers_second.Queries();
  ASSERT_EQ(queries.size(), 2u);
  // With the ID unchanged, an answer to either send would match.
  EXPECT_EQ(queries[0].wire, queries[1].wire);  // the same message, ID included

  ScriptedUdpDns silent([](const RawQuery&, int) { return std::vector<testing::Bytes>{}; });
  auto start = Clock::now();
  // The context has no deadline, so the timeout below comes from the resolver's own limit.
  answer = NewUDPResolver(kUdp, silent.Address())->Query(Context::Background(), question());
  auto took = Clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kErrReceive)) << answer.error().Message();
  EXPECT_TRUE(answer.error().Is(kTimeout)) << answer.error().Message();
  EXPECT_EQ(silent.Queries().size(), 2u);
  // The lower bound shows that the second send does not cut the wait short; the wide upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, kUDPQueryTimeout - 100ms);
  EXPECT_LT(took, kUDPQueryTimeout + 5s);
}

TEST(UdpResolver, CancellationEndsAWaitingQuery) {
  ScriptedUdpDns silent([](const RawQuery&, int) { return std::vector<testing::Bytes>{}; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Query blocks this thread, so the cancel comes from another, late enough for the query to be
  // waiting by then.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  Result<Message> answer = NewUDPResolver(kUdp, silent.Address())->Query(ctx, question());
  // Join before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(),
            "receive DNS message failed: read message failed: "
            "context canceled");
  EXPECT_TRUE(answer.error().Is(kContextCanceled));
}

TEST(UdpResolver, ReportsDialAndRequestFailuresByKind) {
  auto failing = std::make_shared<transport::FuncPacketDialer>(
      [](const Context&, std::string_view) -> Result<transport::ConnPtr> {
        return Error::New("no route");
      });
  Result<Message> answer =
      NewUDPResolver(failing, "192.0.2.1")->Query(Context::Background(), question());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kErrDial));
  EXPECT_EQ(answer.error().Message(), "dial DNS resolver failed: no route");

  ScriptedUdpDns server(
      [](const RawQuery& q, int) { return std::vector<testing::Bytes>{AnswerBytes(q, 1)}; });
  // This server would answer any query it got, so its empty record below shows that the name was
  // rejected before sending.
  answer =
      NewUDPResolver(kUdp, server.Address())->Query(Context::Background(), question("bad..name"));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kErrBadRequest));
  EXPECT_EQ(answer.error().Message(),
            "request input is invalid: append request failed: add question failed: empty label");
  EXPECT_TRUE(server.Queries().empty());
}

// Reads one framed query from `fd`.
Result<RawQuery> readFramedQuery(int fd) {
  uint8_t field[2];
  // MSG_WAITALL waits for both bytes even if they arrive apart; a closed connection gives fewer
  // and becomes an error.
  if (recv(fd, field, 2, MSG_WAITALL) != 2) return Error::New("no length");
  // The length is big-endian: bytes 1 and 44 make 1 * 256 + 44 = 300.
  testing::Bytes wire(field[0] << 8 | field[1]);
  if (recv(fd, wire.data(), wire.size(), MSG_WAITALL) != static_cast<ssize_t>(wire.size())) {
    return Error::New("short query");
  }
  return testing::ParseRawQuery(wire);
}

// Puts the two-byte big-endian length before the message, which must therefore stay below 65536
// bytes. With in_pieces the message needs at least 299 bytes, or the size of the last piece would
// wrap around. A 609-byte message makes 611 framed bytes, sent as 1, 300 and 310.
void writeFramed(int fd, const testing::Bytes& message, bool in_pieces) {
  testing::Bytes framed = {static_cast<uint8_t>(message.size() >> 8),
                           static_cast<uint8_t>(message.size())};
  framed.insert(framed.end(), message.begin(), message.end());
  if (!in_pieces) {
    testing::WriteAllFd(fd, framed.data(), framed.size());
    return;
  }
  // The length field split, then the message in two pieces with pauses between.
  testing::WriteAllFd(fd, framed.data(), 1);
  // Without the pauses the kernel could hand the pieces over in one read, and the reassembly would
  // go untested.
  std::this_thread::sleep_for(20ms);
  testing::WriteAllFd(fd, framed.data() + 1, 300);
  std::this_thread::sleep_for(20ms);
  testing::WriteAllFd(fd, framed.data() + 301, framed.size() - 301);
}

TEST(TcpResolver, ReadsALongAnswerArrivingInPieces) {
  testing::LoopbackTcpServer server([](int fd) {
    Result<RawQuery> q = readFramedQuery(fd);
    if (q) writeFramed(fd, AnswerBytes(*q, 36), true);  // 12 + 21 + 36 * 16 = 609 bytes
  });
  Result<Message> answer =
      NewTCPResolver(kTcp, server.Address())->Query(Context::Background(), question());
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_EQ(answer->Answers.size(), 36u);
  // The last record lies in the last piece, so its address shows that the tail arrived intact.
  EXPECT_EQ(answer->Answers[35].Address.String(), "198.18.0.36");
}

TEST(TcpResolver, ReportsEachStageByKind) {
  struct Case {
    std::string name;
    std::function<void(int fd, const RawQuery& q)> reply;
    Error kind;
    std::string want;  // the start of the message
  } cases[] = {
      {"closed at once", [](int, const RawQuery&) {}, kErrReceive,
       "receive DNS message failed: read message length failed: EOF"},
      {"cut short",
       [](int fd, const RawQuery& q) {
         testing::Bytes a = AnswerBytes(q, 1);
         // The header announces the full 49 bytes (12 + 21 + 16) but only one follows, so the
         // stream ends inside the message, not before its length.
         uint8_t head[] = {0, static_cast<uint8_t>(a.size()), a[0]};
         testing::WriteAllFd(fd, head, sizeof head);
       },
       kErrReceive, "receive DNS message failed: read message failed: unexpected EOF"},
      {"wrong id",
       [](int fd, const RawQuery& q) {
         // Over TCP a wrong ID ends the query at once, where UDP goes on waiting.
         writeFramed(fd, AnswerBytesWithID(q, static_cast<uint16_t>(q.id + 1), 1), false);
       },
       kErrBadResponse, "response message is invalid: message id does not match. Expected "},
      {"garbage",
       [](int fd, const RawQuery&) {
         // The frame itself is whole, so reading succeeds and only unpacking fails.
         writeFramed(fd, {1, 2, 3, 4}, false);
       },
       kErrBadResponse, "response message is invalid: response failed to unpack: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackTcpServer server([&](int fd) {
      Result<RawQuery> q = readFramedQuery(fd);
      if (q) c.reply(fd, *q);
      // Ends the stream right after the reply; the first two cases rely on the client seeing that
      // end.
      shutdown(fd, SHUT_WR);
    });
    Result<Message> answer =
        NewTCPResolver(kTcp, server.Address())->Query(Context::Background(), question());
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().Is(c.kind)) << answer.error().Message();
    // Only the start is compared, as the IDs and the unpacking details that follow vary.
    EXPECT_EQ(answer.error().Message().rfind(c.want, 0), 0u) << answer.error().Message();
  }

  // Nothing listens on a port that was just found free, so the connection is refused and the
  // failure belongs to the dial stage.
  Result<uint16_t> closed_port = testing::FreeLoopbackPort();
  ASSERT_TRUE(closed_port);
  Result<Message> refused = NewTCPResolver(kTcp, "127.0.0.1:" + std::to_string(*closed_port))
                                ->Query(Context::Background(), question());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrDial)) << refused.error().Message();
}

TEST(TcpResolver, SilentServerEndsAtTheContextDeadline) {
  testing::LoopbackTcpServer server([](int fd) {
    (void)readFramedQuery(fd);
    testing::ReadToEndFd(fd);  // until the client gives up and closes
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  Result<Message> answer = NewTCPResolver(kTcp, server.Address())->Query(ctx, question());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kErrReceive)) << answer.error().Message();
  EXPECT_TRUE(answer.error().Is(kTimeout)) << answer.error().Message();
  // Not even a length byte was sent, so the deadline strikes while the length is being read.
  EXPECT_EQ(
      answer.error().Message().rfind("receive DNS message failed: read message length failed: ", 0),
      0u);
}

}  // namespace
}  // namespace korvel::dns
