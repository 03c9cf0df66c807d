/*
 * Starts the proxy servers that tests talk to, ss-server and danted, as real processes. Each
 * starter takes a free port, builds the command line and hands both to startAndWait, which
 * succeeds only once the port shows up in the kernel's socket tables. The RunningPeer it returns
 * owns the process and, through it, the directory with the log and any configuration.
 */
#include "tests/support/peer_servers.h"

#include <unistd.h>

#include <fstream>

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// Generous: these run beside other builds on a loaded machine.
constexpr std::chrono::milliseconds kStartTimeout = 20s;

Result<RunningPeer> startAndWait(const std::vector<std::string>& argv, uint16_t port, bool udp,
                                 std::string dir = "") {
  Result<PeerProcess> process = PeerProcess::Start(argv, std::move(dir));
  if (!process) return process.error();
  Error err = WaitForTcpListener(port, kStartTimeout);
  if (!err && udp) err = WaitForUdpSocket(port, kStartTimeout);
  // The log has to be copied into the error here: on return process is destroyed, which stops the
  // server and deletes the directory holding peer.log.
  if (err) return Errorf("{} did not start: {}\n{}", argv[0], err, process->Log());
  return RunningPeer{std::move(*process), port};
}

// Copies of the user database with the test account added: SHA-512 crypt of
// kDantedPassword with a fixed salt.
Error addAccount(const std::string& dir) {
  constexpr const char* kHash =
      "$6$korvelsalt$BUB0Mzu33M0KrrzkyW2tL7TIdH6VLpAePBpxQsydTmJ0nyfbM7R2G84etKjvDsBAZW0FcRM4ZBss"
      "GuuI9x8Rb0";
  for (const char* name : {"passwd", "shadow"}) {
    std::ifstream in(std::string("/etc/") + name);
    if (!in) return Errorf("cannot read /etc/{}", name);
    std::ofstream out(dir + "/" + name);
    out << in.rdbuf();
    if (std::string(name) == "passwd") {
      // The "x" sends password checks to the shadow file, so both copies need an entry for the
      // account.
      out << kDantedUser << ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
    } else {
      out << kDantedUser << ":" << kHash << ":19000:0:99999:7:::\n";
    }
  }
  return Error();
}

}  // namespace

Result<RunningPeer> StartSsServer(const std::string& cipher, const std::string& password,
                                  const std::vector<std::string>& extra_args) {
  Result<uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error();
  std::vector<std::string> argv = {
      "ss-server", "-s",     "127.0.0.1", "-p",   std::to_string(*port),
      "-k",        password, "-m",        cipher, "-u"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return startAndWait(argv, *port, true);
}

Result<RunningPeer> StartDanted(bool require_password) {
  // Checked here because with a password the program started is unshare, so the check in
  // PeerProcess::Start would not notice a missing danted.
  if (access("/usr/sbin/danted", X_OK) != 0) {
    return Error::New("danted is not installed (scripts/setup installs it)");
  }
  Result<uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error();
  std::string dir = MakeTempDir();
  std::vector<std::string> argv = {"danted", "-f", dir + "/danted.conf", "-N",
                                   "1",      "-p", dir + "/danted.pid"};
  if (require_password) {
    if (Error err = addAccount(dir)) return err;
    std::string command = "mount --bind " + dir + "/passwd /etc/passwd && mount --bind " + dir +
                          "/shadow /etc/shadow && exec /usr/sbin/danted -f " + dir +
                          "/danted.conf -N 1 -p " + dir + "/danted.pid";
    // unshare and the shell's final exec replace the process image without forking, so the PID
    // that PeerProcess holds becomes danted's own. Private propagation keeps the bind mounts over
    // /etc inside this namespace.
    argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", command};
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts.
  std::ofstream(dir + "/danted.conf")
      << "logoutput: stderr\n"
      << "internal: 127.0.0.1 port = " << *port << "\n"
      << "external: 127.0.0.1\n"
      << "clientmethod: none\n"
      << "socksmethod: " << (require_password ? "username" : "none") << "\n"
      << "user.privileged: root\n"
      << "user.unprivileged: nobody\n"
      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 "
         "command: connect udpassociate }\n"
      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
         "command: udpreply }\n";
  return startAndWait(argv, *port, false, dir);
}

}  // namespace korvel::testing
