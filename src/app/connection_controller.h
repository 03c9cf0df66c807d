#pragma once

#include <mutex>
#include <string>

#include "base/error.h"

namespace korvel::app {

// Brings the tunnel for one config URL up and takes it down again. Connect and
// Disconnect never overlap.
//
// The tunnel itself is not built yet: Connect and Disconnect fail with "not
// available yet" and the state stays disconnected.
class ConnectionController {
 public:
  Error Connect(const std::string& config, const std::string& server_id);
  Error Disconnect();
  bool IsConnected() const;

 private:
  mutable std::mutex mu_;  // held for the whole of Connect and Disconnect
  bool is_connected_ = false;
};

}  // namespace korvel::app
