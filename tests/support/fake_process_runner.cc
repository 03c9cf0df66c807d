/*
 * Records each command under the lock, then lets the script produce its outcome.
 */
#include "tests/support/fake_process_runner.h"

namespace korvel::testing {

FakeProcessRunner::FakeProcessRunner(Script script) : script_(std::move(script)) {}

platform::CommandOutcome FakeProcessRunner::Run(const platform::Command& command) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back(command);
  }
  // Called with the lock released, so the script may itself call Commands or Run without a
  // deadlock.
  return script_(command);
}

std::vector<platform::Command> FakeProcessRunner::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<std::string> FakeProcessRunner::CommandLines() const {
  std::vector<std::string> lines;
  for (const platform::Command& c : Commands()) lines.push_back(CommandLine(c));
  return lines;
}

std::string CommandLine(const platform::Command& command) {
  std::string line = command.program;
  // Program "ip" with "link" and "up" gives "ip link up"; one argument "link up" gives the same
  // text.
  for (const std::string& arg : command.args) line += " " + arg;
  return line;
}

}  // namespace korvel::testing
