/*
 * Manages network namespaces through the ip command and runs programs inside them. The constructor
 * ends each name with the PID of the test, and RemoveStaleNamespaces reads it back to find
 * leftovers. Exec only builds a command line, while Must also runs it and records a failure
 * without stopping the test.
 */
#include "netns_namespace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace korvel::network::testing {

NetNamespace::NetNamespace(const std::string& role)
    : name_("kvnet-" + role + "-" + std::to_string(getpid())) {
  RunResult r = RunCommand({"ip", "netns", "add", name_});
  created_ = r.status == 0;
  EXPECT_TRUE(created_) << "ip netns add " << name_ << ": " << r.output;
}

NetNamespace::~NetNamespace() {
  if (!created_) return;
  RunResult r = RunCommand({"ip", "netns", "del", name_});
  EXPECT_EQ(r.status, 0) << "ip netns del " << name_ << ": " << r.output;
}

std::vector<std::string> NetNamespace::Exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

RunResult NetNamespace::Must(const std::vector<std::string>& argv) const {
  RunResult r = RunCommand(Exec(argv));
  std::string joined;
  for (const std::string& a : argv) joined += a + " ";
  EXPECT_EQ(r.status, 0) << "in " << name_ << ": " << joined << "\n" << r.output;
  return r;
}

void RemoveStaleNamespaces() {
  RunResult list = RunCommand({"ip", "netns", "list"});
  std::istringstream lines(list.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind("kvnet-", 0) != 0) continue;
    // The role may contain dashes too, so the PID starts after the last one: kvnet-c-4242 gives
    // 4242.
    size_t dash = name.rfind('-');
    pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + dash + 1));
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 only tests whether the PID exists. Any error but ESRCH, such as EPERM, leaves the
    // namespace alone.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    RunCommand({"ip", "netns", "del", name});
  }
}

}  // namespace korvel::network::testing
