#pragma once

#include <string>
#include <vector>

#include "netns_process.h"

namespace korvel::network::testing {

// A network namespace made for one test and deleted by name when destroyed,
// with everything created inside it. Names carry the test's PID, so the
// leftovers of a test that was killed can be recognised and removed later
// (RemoveStaleNamespaces).
class NetNamespace {
 public:
  // "kvnet-<role>-<pid>"
  explicit NetNamespace(const std::string& role);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return created_; }
  const std::string& name() const { return name_; }

  // `argv` run inside the namespace, as `ip netns exec NAME argv...`.
  std::vector<std::string> Exec(const std::vector<std::string>& argv) const;
  // Runs `argv` inside the namespace; adds a failure to the test when it fails.
  RunResult Must(const std::vector<std::string>& argv) const;

 private:
  std::string name_;
  bool created_ = false;
};

// Deletes namespaces named kvnet-*-PID whose PID is no longer running.
void RemoveStaleNamespaces();

}  // namespace korvel::network::testing
