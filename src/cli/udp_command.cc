/*
 * Sends lines of standard input as datagrams to one destination while a second task prints the
 * answers from the same socket. The main flow reads and sends until input ends or an error occurs,
 * then sets a read deadline on the socket, which is what ends the printing task. It waits for that
 * task before it closes the socket and looks at the task's error.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/task.h"
#include "cli/commands.h"
#include "cli/fd_io.h"
#include "cli/report.h"
#include "configurl/default_providers.h"
#include "transport/make_net_addr.h"

namespace korvel::cli {
namespace {

// The largest value the 16-bit length field of UDP can hold, so a datagram always fits the buffer.
constexpr size_t kMaxDatagramSize = 65535;

// Prints every answer as "<source> <payload>" on its own line until the socket
// fails; a read deadline that passes is the normal end.
Error printAnswers(transport::DatagramSocket& socket) {
  std::vector<uint8_t> buf(kMaxDatagramSize);
  FdWriter output(STDOUT_FILENO);
  for (;;) {
    transport::PacketReadResult r = socket.ReadFrom(buf);
    if (r.err) return r.err.Is(kTimeout) ? Error() : r.err;
    std::string line = r.addr.String() + " ";
    line.append(buf.begin(), buf.begin() + r.n);
    // The line has at least the space after the source, so back() is valid even for an empty
    // payload. A payload that ends in a newline gets no second one.
    if (line.back() != '\n') line += '\n';
    if (IoResult w = output.Write(AsBytes(line)); w.err) return w.err;
  }
}

}  // namespace

int RunUdp(const CommandArguments& args) {
  Context ctx = Context::Background();
  auto providers = configurl::NewDefaultProviders();
  Result<transport::PacketListenerPtr> listener = providers->NewPacketListener(ctx, args.transport);
  if (!listener) return ReportFailure(Wrapf(listener.error(), "failed to create packet listener"));
  Result<transport::NetAddress> destination = transport::MakeNetAddr("udp", args.address);
  if (!destination) return ReportFailure(destination.error());
  Result<transport::DatagramSocketPtr> socket = (*listener)->ListenPacket(ctx);
  if (!socket) return ReportFailure(socket.error());
  transport::DatagramSocketPtr sock = std::move(*socket);

  WaitGroup answers_done;
  // Needs no lock: the task writes it before Done, and it is read only after Wait.
  auto answers_error = std::make_shared<Error>();
  // Counted before the task starts; otherwise Wait could return before the task had registered
  // itself.
  answers_done.Add();
  Go([sock, answers_error, &answers_done] {
    *answers_error = printAnswers(*sock);
    answers_done.Done();
  });

  Error send_error;
  FdReader input(STDIN_FILENO);
  // Holds the bytes after the last newline until a later read completes the line: "ab\ncd" sends
  // "ab" and keeps "cd", then "e\n" sends "cde".
  std::string pending;
  std::vector<uint8_t> chunk(4096);
  auto sendLine = [&](std::string_view line) {
    if (IoResult w = sock->WriteTo(AsBytes(line), *destination); w.err) send_error = w.err;
  };
  for (bool done = false; !done && !send_error;) {
    IoResult r = input.Read(chunk);
    // Appended before r.err is examined, so bytes delivered together with an error are kept.
    pending.append(chunk.begin(), chunk.begin() + r.n);
    size_t newline;
    while (!send_error && (newline = pending.find('\n')) != std::string::npos) {
      sendLine(std::string_view(pending).substr(0, newline));
      pending.erase(0, newline + 1);
    }
    if (r.err) {
      if (!r.err.Is(kEndOfStream)) send_error = r.err;
      // A last line without a newline is sent as well, but not after a failed read.
      if (!pending.empty() && !send_error) sendLine(pending);
      done = true;
    }
  }

  // Answers may still be on their way: give them the wait, then stop reading.
  auto wait =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(args.wait_seconds));
  sock->SetReadDeadline(Clock::now() + wait);
  answers_done.Wait();
  sock->Close();
  if (send_error) return ReportFailure(send_error);
  if (*answers_error) return ReportFailure(*answers_error);
  return 0;
}

}  // namespace korvel::cli
