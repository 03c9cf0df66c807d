#include "app/connection_controller.h"

namespace korvel::app {
namespace {

const Error kNotAvailable = Error::New("not available yet");

}  // namespace

Error ConnectionController::Connect(const std::string& config, const std::string& server_id) {
  std::lock_guard lock(mu_);
  if (is_connected_) return Error::New("already connected");
  return kNotAvailable;
}

Error ConnectionController::Disconnect() {
  std::lock_guard lock(mu_);
  return kNotAvailable;
}

bool ConnectionController::IsConnected() const {
  std::lock_guard lock(mu_);
  return is_connected_;
}

}  // namespace korvel::app
