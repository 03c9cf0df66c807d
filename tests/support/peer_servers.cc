#include "tests/support/peer_servers.h"

#include <fstream>

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// Generous: these run beside other builds on a loaded machine.
constexpr std::chrono::milliseconds kStartTimeout = 20s;

Result<RunningPeer> startAndWait(const std::vector<std::string>& argv, uint16_t port, bool udp) {
  Result<PeerProcess> process = PeerProcess::Start(argv);
  if (!process) return process.error();
  Error err = WaitForTcpListener(port, kStartTimeout);
  if (!err && udp) err = WaitForUdpSocket(port, kStartTimeout);
  if (err) return Errorf("{} did not start: {}\n{}", argv[0], err, process->Log());
  return RunningPeer{std::move(*process), port};
}

}  // namespace

Result<RunningPeer> StartSsServer(const std::string& cipher, const std::string& password) {
  Result<uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error();
  return startAndWait({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(*port), "-k", password,
                       "-m", cipher, "-u"},
                      *port, true);
}

Result<RunningPeer> StartMicrosocks(
    const std::optional<std::pair<std::string, std::string>>& auth) {
  Result<uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(*port)};
  if (auth) argv.insert(argv.end(), {"-u", auth->first, "-P", auth->second});
  return startAndWait(argv, *port, false);
}

Result<RunningPeer> StartDanted() {
  Result<uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error();
  std::string dir = MakeTempDir();
  std::ofstream(dir + "/danted.conf") << "logoutput: stderr\n"
                                      << "internal: 127.0.0.1 port = " << *port << "\n"
                                      << "external: 127.0.0.1\n"
                                      << "clientmethod: none\n"
                                      << "socksmethod: none\n"
                                      << "user.privileged: root\n"
                                      << "user.unprivileged: nobody\n"
                                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                      << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 "
                                         "command: connect udpassociate }\n"
                                      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                                         "command: udpreply }\n";
  return startAndWait({"danted", "-f", dir + "/danted.conf", "-N", "1", "-p", dir + "/danted.pid"},
                      *port, false);
}

}  // namespace korvel::testing
