/*
 * Exercises the TCP socket and listener over real loopback connections. Most tests start from
 * connectPair, which gives both ends of one connection, and then check results, error kinds and
 * exact message texts. Tests of blocking run the blocking call in a task started with Go, fire an
 * Event when it returns, and wait on that Event under a context with a time limit, so a missed
 * wake-up fails instead of hanging. Results written by a task are read only after its Event or
 * WaitGroup has signalled.
 */
#include "platform/tcp_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/task.h"
#include "platform/socket_errors.h"
#include "platform/socket_headers.h"
#include "platform/tcp_listener.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;

// A connected pair on loopback: `client` dialed, `server` accepted.
struct TcpPair {
  std::unique_ptr<TcpSocket> client;
  std::unique_ptr<TcpSocket> server;
};

// Dialing before accepting works on one thread because the system completes the handshake for a
// listening socket by itself; Accept then picks up the queued connection. The listener is gone
// when this returns, but the accepted connection does not depend on it.
TcpPair connectPair(std::string_view listen_address = "127.0.0.1:0") {
  auto listener = TcpListener::Listen(listen_address);
  EXPECT_TRUE(listener.ok()) << listener.error().Message();
  auto client = TcpSocket::Dial(Context::Background(), (*listener)->LocalEndpoint().String());
  EXPECT_TRUE(client.ok()) << client.error().Message();
  auto server = (*listener)->Accept();
  EXPECT_TRUE(server.ok()) << server.error().Message();
  return {std::move(*client), std::move(*server)};
}

// Returns only when a read fails, so the peer must have closed its writing half or this blocks. An
// error other than the end of the stream fails the test, yet the bytes received so far are still
// returned.
std::string readAll(TcpSocket& sock) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    IoResult r = sock.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      EXPECT_TRUE(r.err.Is(kEndOfStream)) << r.err.Message();
      return out;
    }
  }
}

// CPU time of the whole process so far, in milliseconds. (std::clock counts
// wall time on Windows.)
double processCpuMs() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {
    // The system splits the 64-bit count into two 32-bit halves. The high half is widened before
    // the shift, which would otherwise overflow 32 bits.
    return static_cast<double>(uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime);
  };
  // 10,000 ticks of 100 ns make one millisecond, so 1,500,000 ticks come out as 150.
  return (ticks(kernel) + ticks(user)) / 10'000.0;  // 100 ns ticks
#else
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
#endif
}

// A port on loopback where nothing listens.
uint16_t closedPort() {
  // Binding to port 0 lets the system choose an unused port. After the close, a dial to it finds
  // no listener and is refused.
  auto listener = TcpListener::Listen("127.0.0.1:0");
  uint16_t port = (*listener)->LocalEndpoint().port;
  (void)(*listener)->Close();
  return port;
}

TEST(TcpSocketTest, ConnectsWithNagleOffAndReportsBothEnds) {
  TcpPair pair = connectPair();
  EXPECT_EQ(pair.client->RemoteEndpoint(), pair.server->LocalEndpoint());
  EXPECT_EQ(pair.client->LocalEndpoint(), pair.server->RemoteEndpoint());
  EXPECT_EQ(pair.client->RemoteEndpoint().ip.String(), "127.0.0.1");
  // The two ends are set up by different code: the client in Connect, the server in the
  // constructor that adopts an accepted socket.
  for (TcpSocket* sock : {pair.client.get(), pair.server.get()}) {
    auto nodelay = sock->GetIntOption(IPPROTO_TCP, TCP_NODELAY);
    ASSERT_TRUE(nodelay.ok());
    // Only nonzero is required, since systems may report an enabled flag with a value other than
    // 1.
    EXPECT_NE(*nodelay, 0);
  }
}

TEST(TcpSocketTest, DialsAHostNameThroughTheSystemResolver) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  // The listener is on IPv4 only. Where localhost resolves to ::1 first, that attempt fails and
  // Dial has to go on to 127.0.0.1.
  std::string address = "localhost:" + std::to_string((*listener)->LocalEndpoint().port);
  auto client = TcpSocket::Dial(Context::Background(), address);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ((*client)->RemoteEndpoint(), (*listener)->LocalEndpoint());
}

// The wording after "connect: " is the system's own (Windows words it its way);
// the errno number is the same everywhere.
TEST(TcpSocketTest, RefusedDialNamesTheAddressAndKeepsTheErrno) {
  uint16_t port = closedPort();
  auto client = TcpSocket::Dial(Context::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(client.ok());
  EXPECT_THAT(client.error().Message(),
              testing::StartsWith("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: "));
  EXPECT_EQ(client.error().Errno(), ECONNREFUSED) << client.error().Message();
#ifndef _WIN32
  EXPECT_EQ(client.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
#endif
}

TEST(TcpSocketTest, BadAddressFailsBeforeConnecting) {
  auto client = TcpSocket::Dial(Context::Background(), "127.0.0.1");
  ASSERT_FALSE(client.ok());
  // The failure comes from resolving, before any target exists, so the message has no endpoint
  // after "dial tcp".
  EXPECT_EQ(client.error().Message(), "dial tcp: address 127.0.0.1: missing port in address");
}

// A listener with a backlog of 0 takes one connection that nobody accepts; the
// handshakes after it get no answer, so their connects stay blocked.
TEST(TcpSocketTest, ContextEndWakesABlockedConnect) {
  auto listener = TcpListener::Listen("127.0.0.1:0", 0);
  ASSERT_TRUE(listener.ok());
  const IpEndpoint target = (*listener)->LocalEndpoint();
  // Keeps the successful connections open, so that they go on filling the backlog.
  std::vector<std::unique_ptr<TcpSocket>> queued;
  Error timed_out;
  // Connects until one times out. If the first two succeed and the third gets no answer, the loop
  // ends after three rounds; eight rounds bound the test if the backlog never fills.
  for (int i = 0; i < 8 && !timed_out; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    auto sock = TcpSocket::Connect(ctx, target);
    if (sock) {
      queued.push_back(std::move(*sock));
    } else {
      timed_out = sock.error();
    }
  }
  ASSERT_TRUE(timed_out) << "the backlog never filled";
  EXPECT_TRUE(timed_out.Is(kDeadlineExceeded)) << timed_out.Message();
  EXPECT_EQ(timed_out.Message(), "dial tcp " + target.String() + ": context deadline exceeded");

  auto [ctx, cancel] = WithCancel(Context::Background());
  Event dialed;
  Error err;
  // The init capture gives the task its own ctx instead of a reference to the structured binding.
  Go([&, ctx = ctx] {
    auto sock = TcpSocket::Connect(ctx, target);
    err = sock ? Error() : sock.error();
    dialed.Fire();
  });
  EXPECT_FALSE(dialed.Fired());
  cancel();
  auto [wait_ctx, wait_cancel] = WithTimeout(Context::Background(), 10s);
  // Wait returns an error when the context ends before the event fires, so false here means the
  // dial did return. Other tests assert true on a short wait to show that a call is still blocked.
  ASSERT_FALSE(dialed.Wait(wait_ctx)) << "connect did not return after the cancel";
  EXPECT_TRUE(err.Is(kContextCanceled)) << err.Message();
}

TEST(TcpSocketTest, HalfClosesEachDirectionOnItsOwn) {
  TcpPair pair = connectPair();
  // CloseWrite: the peer reads the data and then the end, and can still answer.
  ASSERT_FALSE(pair.client->Write(AsBytes("request")).err);
  // Without the half-close, readAll on the server would wait forever for the end of the stream.
  ASSERT_FALSE(pair.client->CloseWrite());
  EXPECT_EQ(readAll(*pair.server), "request");
  ASSERT_FALSE(pair.server->Write(AsBytes("answer")).err);
  ASSERT_FALSE(pair.server->CloseWrite());
  EXPECT_EQ(readAll(*pair.client), "answer");

  // CloseRead: reading stops at once while writing goes on.
  TcpPair other = connectPair();
  ASSERT_FALSE(other.client->CloseRead());
  uint8_t buf[16];
  EXPECT_TRUE(other.client->Read(buf).err.Is(kEndOfStream));
  ASSERT_FALSE(other.client->Write(AsBytes("still writing")).err);
  ASSERT_FALSE(other.client->CloseWrite());
  EXPECT_EQ(readAll(*other.server), "still writing");
}

TEST(TcpSocketTest, LargeWritesAndGatherWritesArriveWholeAndInOrder) {
  TcpPair pair = connectPair();
  // Far more than the socket buffers hold, so writes wait for the reader.
  std::string first(3 << 20, 'a'), second(2 << 20, 'b'), third(1 << 20, 'c');
  // Stamps the start of each 4096-byte block with a letter that cycles through the alphabet:
  // offset 0 gets A, 4096 gets B, and block 26 gets A again. Blocks that are lost or swapped then
  // show up in the comparison.
  for (size_t i = 0; i < first.size(); i += 4096) first[i] = static_cast<char>('A' + i / 4096 % 26);
  std::string received;
  WaitGroup reader;
  reader.Add();
  // The reader has to run in its own task, because the writes below block this thread until
  // someone drains the socket.
  Go([&] {
    received = readAll(*pair.server);
    reader.Done();
  });
  IoResult two = pair.client->WriteTwo(AsBytes(first), AsBytes(second));
  EXPECT_FALSE(two.err);
  EXPECT_EQ(two.n, first.size() + second.size());
  IoResult one = pair.client->Write(AsBytes(third));
  EXPECT_FALSE(one.err);
  EXPECT_EQ(one.n, third.size());
  ASSERT_FALSE(pair.client->CloseWrite());
  reader.Wait();
  // Compared with EXPECT_TRUE so that a failure does not print two strings of 6 MiB each.
  EXPECT_TRUE(received == first + second + third);
}

// How a blocked Read is ended from another task, and the error it must give.
struct WakeCase {
  const char* name;
  void (*wake)(TcpSocket&);
  // The error value that the read's result must match through Is.
  const Error* want;
  // The end of the expected message, after the operation and the two endpoints.
  const char* text;
};

// The cases differ in how the wake-up comes about: from a close, from a deadline that expires 50
// ms after being set on a read already blocked, and from one already past, which must end the wait
// at once. The last goes through SetDeadline and so covers the call that sets both halves.
const WakeCase kWakeCases[] = {
    {"close", [](TcpSocket& s) { (void)s.Close(); }, &kNetClosed,
     "use of closed network connection"},
    {"deadline_set_while_blocked",
     [](TcpSocket& s) { (void)s.SetReadDeadline(Clock::now() + 50ms); }, &kTimeout, "i/o timeout"},
    {"deadline_in_the_past", [](TcpSocket& s) { (void)s.SetDeadline(Clock::now() - 1s); },
     &kTimeout, "i/o timeout"},
};

class TcpBlockedReadTest : public testing::TestWithParam<WakeCase> {};

TEST_P(TcpBlockedReadTest, WakesWithTheRightError) {
  TcpPair pair = connectPair();
  Event returned;
  IoResult result;
  Go([&] {
    uint8_t buf[16];
    result = pair.client->Read(buf);
    returned.Fire();
  });
  // Nothing arrives, so the read can only end through the wake-up below.
  auto [early, early_cancel] = WithTimeout(Context::Background(), 100ms);
  ASSERT_TRUE(returned.Wait(early)) << "read returned before it was woken";
  GetParam().wake(*pair.client);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  ASSERT_FALSE(returned.Wait(ctx)) << "blocked read was not woken";
  EXPECT_EQ(result.n, 0u);
  EXPECT_TRUE(result.err.Is(*GetParam().want)) << result.err.Message();
  // The endpoints are stored in the socket object, so they can still be read after the case that
  // closes it.
  const std::string ends =
      pair.client->LocalEndpoint().String() + "->" + pair.client->RemoteEndpoint().String();
  EXPECT_EQ(result.err.Message(), "read tcp " + ends + ": " + GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Wakes, TcpBlockedReadTest, testing::ValuesIn(kWakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A wake-up must be used up by the wait it ended: one left behind would keep
// every later wait of the same thread returning at once, a busy loop.
TEST(TcpSocketTest, ThreadWokenOnceSleepsInItsNextWait) {
  TcpPair pair = connectPair();
  Event woken, done;
  IoResult first, second;
  double cpu_before = 0;
  Go([&] {
    uint8_t buf[16];
    first = pair.client->Read(buf);
    (void)pair.client->SetReadDeadline(kNoDeadline);
    // Taken after the first read has returned, so that only the second wait is measured.
    cpu_before = processCpuMs();
    woken.Fire();
    second = pair.client->Read(buf);
    done.Fire();
  });
  std::this_thread::sleep_for(50ms);  // let the read block before it is woken
  // A deadline in the past ends the first read; the task then clears it, or the second read would
  // time out as well.
  ASSERT_FALSE(pair.client->SetReadDeadline(Clock::now() - 1s));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  ASSERT_FALSE(woken.Wait(ctx));
  EXPECT_TRUE(first.err.Is(kTimeout)) << first.err.Message();
  std::this_thread::sleep_for(300ms);  // the second read waits for data meanwhile
  ASSERT_FALSE(pair.server->Write(AsBytes("x")).err);
  ASSERT_FALSE(done.Wait(ctx));
  const double cpu_ms = processCpuMs() - cpu_before;
  EXPECT_FALSE(second.err) << second.err.Message();
  EXPECT_EQ(second.n, 1u);
  // The second read waits for about 300 ms. A spinning thread would use about that much CPU time,
  // while a sleeping one uses almost none, so 150 separates the two.
  EXPECT_LT(cpu_ms, 150.0) << "the waiting thread spun";
}

TEST(TcpSocketTest, ClearedDeadlineLetsReadsWorkAgain) {
  TcpPair pair = connectPair();
  ASSERT_FALSE(pair.server->Write(AsBytes("x")).err);
  ASSERT_FALSE(pair.client->SetReadDeadline(Clock::now() - 1s));
  uint8_t buf[4];
  // A passed deadline fails the read even with data waiting.
  EXPECT_TRUE(pair.client->Read(buf).err.Is(kTimeout));
  ASSERT_FALSE(pair.client->SetReadDeadline(kNoDeadline));
  // The read that timed out took nothing from the socket, so the byte written earlier is still
  // there.
  IoResult r = pair.client->Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 1u);
}

TEST(TcpSocketTest, ReadDeadlineWakesOnlyTheReaderAndCloseWakesTheWriter) {
  TcpPair pair = connectPair();
  Event reader_done, writer_done;
  IoResult read_result, write_result;
  Go([&] {
    uint8_t buf[16];
    read_result = pair.client->Read(buf);
    reader_done.Fire();
  });
  // 64 MiB, meant to be far more than the socket buffers take, so that the write is still blocked
  // when the read deadline passes.
  const std::string big(64 << 20, 'x');
  Go([&] {
    // The peer reads one byte only, so this blocks once the socket buffers are full.
    write_result = pair.client->Write(AsBytes(big));
    writer_done.Fire();
  });
  uint8_t first[1];
  ASSERT_EQ(pair.server->Read(first).n, 1u);  // the writer is under way
  ASSERT_FALSE(pair.client->SetReadDeadline(Clock::now() + 50ms));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  ASSERT_FALSE(reader_done.Wait(ctx));
  EXPECT_TRUE(read_result.err.Is(kTimeout));
  // The deadline was set on the read half only, so the blocked write must not have noticed it.
  EXPECT_FALSE(writer_done.Fired());

  ASSERT_FALSE(pair.client->Close());
  ASSERT_FALSE(writer_done.Wait(ctx));
  EXPECT_TRUE(write_result.err.Is(kNetClosed)) << write_result.err.Message();
  // A write that is cut short reports the bytes already sent together with the error.
  EXPECT_GT(write_result.n, 0u);
}

TEST(TcpSocketTest, ReadAfterCloseReadIsTheEndOfTheStream) {
  TcpPair pair = connectPair();
  ASSERT_FALSE(pair.client->CloseRead());
  uint8_t buf[4];
  IoResult r = pair.client->Read(buf);
  EXPECT_TRUE(r.err.Is(kEndOfStream)) << r.err.Message();
  // Writing still works.
  ASSERT_FALSE(pair.client->Write(AsBytes("up")).err);
  ASSERT_FALSE(pair.client->CloseWrite());
  EXPECT_EQ(readAll(*pair.server), "up");
}

TEST(TcpListenerTest, CloseWakesABlockedAccept) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  Event returned;
  Error err;
  Go([&] {
    auto sock = (*listener)->Accept();
    err = sock ? Error() : sock.error();
    returned.Fire();
  });
  // A wait of 100 ms that runs out shows that Accept is really blocked, so the close below is what
  // ends it.
  auto [early, early_cancel] = WithTimeout(Context::Background(), 100ms);
  ASSERT_TRUE(returned.Wait(early)) << "accept returned before the close";
  ASSERT_FALSE((*listener)->Close());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  ASSERT_FALSE(returned.Wait(ctx)) << "blocked accept was not woken";
  EXPECT_TRUE(err.Is(kNetClosed)) << err.Message();
  // The listener keeps its local endpoint after Close, which lets the error still name it.
  EXPECT_EQ(err.Message(), "accept tcp " + (*listener)->LocalEndpoint().String() +
                               ": use of closed network connection");
}

TEST(TcpSocketTest, UseAfterCloseFailsAsClosed) {
  TcpPair pair = connectPair();
  ASSERT_FALSE(pair.client->Close());
  // A second Close is an error, not a silent success.
  Error second = pair.client->Close();
  EXPECT_TRUE(second.Is(kNetClosed));
  uint8_t buf[4];
  EXPECT_TRUE(pair.client->Read(buf).err.Is(kNetClosed));
  EXPECT_TRUE(pair.client->Write(AsBytes("x")).err.Is(kNetClosed));
  EXPECT_TRUE(pair.client->CloseWrite().Is(kNetClosed));
  // Even clearing a deadline fails once the socket is closed.
  EXPECT_TRUE(pair.client->SetDeadline(kNoDeadline).Is(kNetClosed));
  EXPECT_TRUE(pair.client->HopLimit().error().Is(kNetClosed));
  // The peer sees the close as the end of the stream.
  EXPECT_TRUE(pair.server->Read(buf).err.Is(kEndOfStream));
}

// The parameter is the address to listen on, which decides the address family of the whole pair.
class TcpHopLimitTest : public testing::TestWithParam<const char*> {};

TEST_P(TcpHopLimitTest, SetsAndReadsBackTheFamilysHopLimit) {
  TcpPair pair = connectPair(GetParam());
  auto before = pair.client->HopLimit();
  ASSERT_TRUE(before.ok()) << before.error().Message();
  // The limit must start above 1, or setting it to 1 below would prove nothing.
  EXPECT_GT(*before, 1);
  ASSERT_FALSE(pair.client->SetHopLimit(1));
  EXPECT_EQ(*pair.client->HopLimit(), 1);
  const bool v4 = pair.client->LocalEndpoint().ip.IsV4();
  // Reads the family's own option directly, going round HopLimitOptionFor, to show that
  // SetHopLimit changed the right one.
  auto raw =
      pair.client->GetIntOption(v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_TTL : IPV6_UNICAST_HOPS);
  EXPECT_EQ(*raw, 1);
  ASSERT_FALSE(pair.client->SetHopLimit(*before));
  EXPECT_EQ(*pair.client->HopLimit(), *before);
  // Data still flows with the hop limit restored.
  ASSERT_FALSE(pair.client->Write(AsBytes("hop")).err);
  ASSERT_FALSE(pair.client->CloseWrite());
  EXPECT_EQ(readAll(*pair.server), "hop");
}

INSTANTIATE_TEST_SUITE_P(Families, TcpHopLimitTest, testing::Values("127.0.0.1:0", "[::1]:0"),
                         [](const auto& info) {
                           // Named by position in the list above, because test names may not
                           // contain the dots, colons and brackets of an address.
                           return std::string(info.index == 0 ? "ipv4" : "ipv6");
                         });

}  // namespace
}  // namespace korvel::platform
