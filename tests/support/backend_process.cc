#include "tests/support/backend_process.h"

#include <memory>
#include <vector>

#include "tests/support/backend_child.h"

namespace korvel::testing {
namespace {

// How long the program may take to print its port under a loaded sanitizer build
// (or under Wine).
constexpr std::chrono::milliseconds kStartTimeout{60'000};

}  // namespace

BackendProcess::BackendProcess(std::unique_ptr<Child> child, int port)
    : child_(std::move(child)), port_(port) {}

Result<std::unique_ptr<BackendProcess>> BackendProcess::Start(const Options& options) {
  std::vector<std::string> args = {options.binary, "--listen", "127.0.0.1:0", "--db",
                                   options.db_path};
  if (!options.servers_path.empty()) {
    args.push_back("--servers");
    args.push_back(options.servers_path);
  }
  auto child = Child::Spawn(args);
  if (!child.ok()) return child.error();
  // From here on the process is ours: it is stopped on every path.
  auto process = std::unique_ptr<BackendProcess>(new BackendProcess(std::move(*child), 0));
  auto line = process->child_->ReadFirstLine(kStartTimeout);
  if (!line.ok()) return line.error();
  size_t colon = line->rfind(':');
  if (line->rfind("listening on ", 0) != 0 || colon == std::string::npos) {
    return Errorf("unexpected first line from korvel-backend: \"{}\"", *line);
  }
  process->port_ = std::stoi(line->substr(colon + 1));
  return process;
}

BackendProcess::~BackendProcess() = default;

int BackendProcess::Stop() { return child_->Stop(); }

bool BackendProcess::StopWasRequested() const { return child_->StopWasRequested(); }

std::string BackendProcess::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace korvel::testing
