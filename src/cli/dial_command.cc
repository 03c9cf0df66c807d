#include <unistd.h>

#include <mutex>
#include <optional>

#include "base/channel.h"
#include "base/task.h"
#include "cli/commands.h"
#include "cli/fd_io.h"
#include "cli/report.h"
#include "configurl/default_providers.h"

namespace korvel::cli {

int RunDial(const CommandArguments& args) {
  Context ctx = Context::Background();
  auto providers = configurl::NewDefaultProviders();
  Result<transport::StreamDialerPtr> dialer = providers->NewStreamDialer(ctx, args.transport);
  if (!dialer) return ReportFailure(Wrapf(dialer.error(), "failed to create stream dialer"));
  Result<transport::StreamConnPtr> conn = (*dialer)->DialStream(ctx, args.address);
  if (!conn) return ReportFailure(Wrapf(conn.error(), "failed to dial {}", args.address));
  transport::StreamConnPtr stream = std::move(*conn);

  // Standard input goes up on a task of its own; the answer comes down here.
  // When the answer ends the command ends, even if standard input is still open.
  auto upload_error = std::make_shared<std::optional<Error>>();
  auto upload_mu = std::make_shared<std::mutex>();
  const bool half_close = args.half_close;
  Go([stream, upload_error, upload_mu, half_close] {
    FdReader input(STDIN_FILENO);
    IoResult sent = Copy(*stream, input);
    Error err = sent.err;
    if (!err && half_close) err = stream->CloseWrite();
    std::lock_guard lock(*upload_mu);
    *upload_error = err;
  });

  FdWriter output(STDOUT_FILENO);
  IoResult received = Copy(output, *stream);
  stream->Close();
  if (received.err) return ReportFailure(received.err);
  std::lock_guard lock(*upload_mu);
  if (*upload_error && **upload_error) return ReportFailure(**upload_error);
  return 0;
}

}  // namespace korvel::cli
