/*
 * Puts an address on a network adapter by running two caller-supplied commands in turn until one
 * of them shows that the address is there. Each attempt first reads the current addresses and runs
 * the setting command only when the wanted one is not listed. The loop knows nothing of the
 * platform, and its waiting goes through the passed Pause.
 */
#include "platform/tun/address_retry.h"

#include <cctype>
#include <chrono>
#include <thread>

#include "base/logger.h"

namespace korvel::platform::tun {
namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 20;
constexpr Duration kAttemptDelay = 500ms;
constexpr int kLogEveryNthAttempt = 5;

bool partOfAddress(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.'; }

// Matches the Russian or the English word, case-sensitively. A message in another language counts
// as an ordinary failure and is retried.
bool reportsExists(std::string_view output) {
  return output.find("существует") != std::string_view::npos ||
         output.find("exists") != std::string_view::npos;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Pause SleepingPause() {
  return [](Duration d) { std::this_thread::sleep_for(d); };
}

bool ListsAddress(std::string_view output, std::string_view address) {
  if (address.empty()) return false;
  for (size_t at = output.find(address); at != std::string_view::npos;
       at = output.find(address, at + 1)) {
    bool starts = at == 0 || !partOfAddress(output[at - 1]);
    size_t end = at + address.size();
    bool ends = end == output.size() || !partOfAddress(output[end]);
    if (starts && ends) return true;
  }
  return false;
}

Error ConfigureAddressWithRetry(ProcessRunner& runner, const AddressCommands& commands,
                                std::string_view address, const Pause& pause) {
  Logf("[Wintun] Configuring IP {} via {}... (Looping 10s)", address, commands.tool);
  CommandOutcome last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    CommandOutcome shown = runner.Run(commands.show);
    if (ListsAddress(shown.output, address)) {
      Logf("[Wintun] Success: IP {} already present on attempt {}.", address, attempt);
      return Error();
    }
    CommandOutcome set = runner.Run(commands.set);
    if (!set.err) {
      Logf("[Wintun] Success: IP configured on attempt {}.", attempt);
      return Error();
    }
    if (reportsExists(set.output)) {
      LogLine("[Wintun] 'Object exists' error detected. Assuming success and proceeding.");
      return Error();
    }
    // Attempts 1, 6, 11 and 16 are logged.
    if ((attempt - 1) % kLogEveryNthAttempt == 0) {
      Logf("[Wintun] Attempt {}/{} failed: {} | Out: {}", attempt, kAttempts, set.err,
           trimSpace(set.output));
    }
    last = std::move(set);
    // Also runs after the last attempt, so complete failure pauses for 20 * 500 ms = 10 s.
    pause(kAttemptDelay);
  }
  return Errorf("failed to configure IP after 10s. Last error: {}, Output: {}", last.err,
                last.output);
}

}  // namespace korvel::platform::tun
