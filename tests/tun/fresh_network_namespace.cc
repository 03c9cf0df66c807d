/*
 * Puts the calling process into a new network namespace by way of the ip tool and setns. It
 * refuses unless there is exactly one thread, then creates the name, enters it, and only then
 * brings loopback up and turns IPv6 off, so those settings land inside.
 */
#include "tests/tun/fresh_network_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/process_runner.h"

namespace korvel::testing {
namespace {

int threadCount() {
  DIR* dir = ::opendir("/proc/self/task");
  // -1 is not 1 either, so an unreadable /proc also stops the caller.
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

Error runIp(std::vector<std::string> args) {
  platform::CommandOutcome r = platform::SystemProcessRunner()->Run(
      platform::Command{.program = "ip", .args = std::move(args), .env = {}});
  if (r.err) return Errorf("ip: {}: {}", r.err, r.output);
  return Error();
}

Error writeSysctl(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  f << value;
  // The buffered value reaches the kernel only here, so a refused write shows only after this.
  f.close();
  if (!f) return Errorf("cannot write {}", path);
  return Error();
}

// Deletes the namespace's name on every way out of EnterFreshNetworkNamespace.
class NamespaceName {
 public:
  explicit NamespaceName(std::string name) : name_(std::move(name)) {}
  ~NamespaceName() { (void)runIp({"netns", "delete", name_}); }
  NamespaceName(const NamespaceName&) = delete;
  NamespaceName& operator=(const NamespaceName&) = delete;

 private:
  std::string name_;
};

}  // namespace

Error EnterFreshNetworkNamespace(const std::string& name) {
  if (int threads = threadCount(); threads != 1) {
    return Errorf("the process must have one thread to change namespace, it has {}", threads);
  }
  if (Error err = runIp({"netns", "add", name})) return err;
  // Built only after the add succeeded, so a name that already existed is not deleted.
  NamespaceName added(name);

  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open /run/netns/" + name, errno);
  int rc = ::setns(fd, CLONE_NEWNET);
  // Saved because close may overwrite errno.
  int setns_errno = errno;
  ::close(fd);
  if (rc != 0) return Error::FromErrno("setns", setns_errno);

  if (Error err = runIp({"link", "set", "lo", "up"})) return err;
  // "default" is what links created later start with.
  for (const char* conf : {"all", "default"}) {
    std::string path = std::string("/proc/sys/net/ipv6/conf/") + conf + "/disable_ipv6";
    if (Error err = writeSysctl(path, "1")) return err;
  }
  return Error();
}

}  // namespace korvel::testing
