// The App's sign-in operations and the saved session.
#include "app/app.h"
#include "app/session_file.h"
#include "base/logger.h"

namespace korvel::app {

void App::signIn(const APIAuthResponse& reply, const std::string& email) {
  {
    std::lock_guard lock(auth_mu_);
    currentUser_ = User{reply.User.ID, reply.User.Email, std::nullopt};
    authToken_ = reply.Token;
  }
  saveSession(reply.Token, email);
}

Result<User> App::Register(const std::string& email, const std::string& password) {
  auto reply = apiClient_->Register(email, password);
  if (!reply.ok()) return reply.error();
  // The local record is a convenience; an address it already holds is no reason
  // to refuse an account the backend accepted.
  (void)accountDB_->Register(email, password);
  signIn(*reply, email);
  Logf("[Auth] User registered via API: {}", email);
  return User{reply->User.ID, reply->User.Email, std::nullopt};
}

Result<User> App::Login(const std::string& email, const std::string& password) {
  auto reply = apiClient_->Login(email, password);
  if (!reply.ok()) return reply.error();
  signIn(*reply, email);
  Logf("[Auth] User logged in via API: {}", email);
  return User{reply->User.ID, reply->User.Email, std::nullopt};
}

void App::Logout() {
  // Signed out first: Connect checks the user under the controller's lock, so
  // one that has not taken the lock yet now fails, and one that holds it is
  // waited for and undone by the Disconnect below.
  {
    std::lock_guard lock(auth_mu_);
    currentUser_.reset();
    // A signed-out app must not keep using the user's token.
    authToken_.clear();
  }
  // Unconditional, so that a Connect still running is waited for and undone.
  (void)connection_.Disconnect();
  deleteSession();
}

std::optional<User> App::GetCurrentUser() const {
  std::lock_guard lock(auth_mu_);
  return currentUser_;
}

void App::saveSession(const std::string& token, const std::string& email) {
  (void)WriteSession(data_dir_, Session{token, email});
}

void App::deleteSession() { (void)RemoveSession(data_dir_); }

void App::loadSession() {
  auto session = ReadSession(data_dir_);
  if (!session.ok()) return;
  auto user = apiClient_->ValidateToken(session->Token);
  if (!user.ok()) {
    Logf("Session expired or invalid: {}", user.error());
    // Only a backend that saw the token and refused it ends the session; one
    // that cannot be reached (or is in trouble) leaves it for the next start.
    if (user.error().Is(kTokenRejected)) deleteSession();
    return;
  }
  {
    std::lock_guard lock(auth_mu_);
    authToken_ = session->Token;
    currentUser_ = User{user->ID, session->Email, std::nullopt};
  }
  Logf("[Auth] Session restored for: {}", session->Email);
}

}  // namespace korvel::app
