#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/account_db.h"
#include "app/api_client.h"
#include "app/config_file.h"
#include "app/connection_controller.h"
#include "app/server_catalogue.h"
#include "app/user.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"

namespace korvel::app {

// The name of the setting that holds the password of the built-in servers.
inline constexpr char kServerPasswordVariable[] = "KORVEL_SERVER_PASSWORD";

// The one application object: the operations the page calls, and the start-up
// and shut-down that the window shell runs. Page calls go through the
// OperationTable, which holds them back until startup has returned.
class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Run by the window shell on a task of its own once the window exists: data
  // directory, settings, backend client, account store (a failure ends the
  // process), session restore. Runs once; later calls do nothing.
  void startup();
  // Run by the window shell when the window closes.
  void shutdown();
  // Blocks until startup has returned.
  void WaitForStartup() const;

  // Sign-in and session.
  Result<User> Register(const std::string& email, const std::string& password);
  Result<User> Login(const std::string& email, const std::string& password);
  void Logout();
  std::optional<User> GetCurrentUser() const;

  // The servers to choose from: the backend's list when signed in and the
  // backend answers, else the local one. Empty stands for none.
  std::vector<Server> GetServers();

  // The tunnel.
  Error Connect(const std::string& config, const std::string& server_id);
  Error Disconnect();
  bool IsConnected() const;

  const std::filesystem::path& DataDir() const { return data_dir_; }

 private:
  void loadSession();
  void saveSession(const std::string& token, const std::string& email);
  void deleteSession();
  void signIn(const APIAuthResponse& reply, const std::string& email);

  ConnectionController connection_;  // tunDevice, lwipDevice, isConnected
  std::unique_ptr<AccountDB> accountDB_;
  std::optional<User> currentUser_;  // guarded by auth_mu_
  Config config_;
  std::unique_ptr<APIClient> apiClient_;
  std::string authToken_;  // guarded by auth_mu_

  mutable std::mutex auth_mu_;
  std::filesystem::path data_dir_;
  std::optional<std::string> server_password_;
  std::once_flag startup_once_;
  mutable Event startup_done_;
};

}  // namespace korvel::app
