#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace korvel::testing {

// A ProcessRunner that starts nothing: the test's script answers each command,
// and every command is remembered in order.
class FakeProcessRunner : public platform::ProcessRunner {
 public:
  using Script = std::function<platform::CommandOutcome(const platform::Command&)>;
  explicit FakeProcessRunner(Script script);

  platform::CommandOutcome Run(const platform::Command& command) override;

  std::vector<platform::Command> Commands() const;
  // Each command as "program arg arg ...", for comparing whole sequences.
  std::vector<std::string> CommandLines() const;

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<platform::Command> commands_;
};

// "program arg arg ..." with the arguments as they are, unquoted.
std::string CommandLine(const platform::Command& command);

}  // namespace korvel::testing
