/*
 * Starts the Python WebSocket peer on a free loopback port and waits until it listens, so a caller
 * can dial as soon as it holds the result.
 */
#include "tests/websocket/ws_peer.h"

namespace korvel::testing {

using namespace std::chrono_literals;

Result<RunningPeer> StartWebSocketPeer(uint16_t relay_port, const std::string& cert,
                                       const std::string& key) {
  Result<uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error();
  std::vector<std::string> argv = {"/usr/bin/python3", KORVEL_WS_PEER_SCRIPT,
                                   "--port",           std::to_string(*port),
                                   "--relay-port",     std::to_string(relay_port)};
  if (!cert.empty()) {
    argv.insert(argv.end(), {"--cert", cert, "--key", key});
  }
  Result<PeerProcess> process = PeerProcess::Start(argv);
  if (!process) return process.error();
  // A started process may not be listening yet. If it isn't within 20 seconds, its log goes into
  // the error.
  if (Error err = WaitForTcpListener(*port, 20s)) {
    return Errorf("ws_peer.py did not start: {}\n{}", err, process->Log());
  }
  return RunningPeer{std::move(*process), *port};
}

}  // namespace korvel::testing
