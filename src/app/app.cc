/*
 * Brings the application up, guards the tunnel with a sign-in check and takes everything down
 * again. Startup builds its parts in order of need: the data directory, the settings read from it,
 * the backend client, the account store and finally the session. Tunnel calls are handed to
 * connection_.
 */
#include "app/app.h"

#include <cstdlib>

#include "app/data_dir.h"
#include "base/file.h"
#include "base/logger.h"

namespace korvel::app {
namespace {

std::optional<std::string> serverPasswordFromEnvironment() {
  const char* value = std::getenv(kServerPasswordVariable);
  // A variable that is set but empty counts as not set.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

void App::startup() {
  // A second caller arriving during startup blocks here until the first has finished, so the event
  // below never fires early.
  std::call_once(startup_once_, [this] {
    data_dir_ = GetConfigDir();
    (void)CreateDataDir(data_dir_);

    auto config = LoadConfig(data_dir_);
    if (config.ok()) {
      config_ = *config;
    } else {
      Logf("Failed to load config: {} (using defaults)", config.error());
      config_ = Config{kDefaultBackendURL};
    }

    // A settings file can load correctly and still name no backend.
    std::string backend_url = config_.BackendURL.empty() ? kDefaultBackendURL : config_.BackendURL;
    apiClient_ = std::make_unique<APIClient>(backend_url);
    Logf("API Client initialized: {}", backend_url);

    std::filesystem::path db_path = data_dir_ / "korvel.db";
    auto db = AccountDB::NewAccountDB(PathToUtf8(db_path));
    if (!db.ok()) Fatalf("Failed to initialize database: {}", db.error());
    accountDB_ = std::move(*db);
    Logf("Database initialized at {}", PathToUtf8(db_path));

    server_password_ = serverPasswordFromEnvironment();
    if (!server_password_) {
      Logf("{} is not set: the built-in servers cannot be used", kServerPasswordVariable);
    }

    // Comes last because it reads from data_dir_ and validates the token through apiClient_.
    loadSession();
  });
  startup_done_.Fire();
}

void App::WaitForStartup() const { (void)startup_done_.Wait(Context::Background()); }

void App::shutdown() {
  // Unconditional, so that a Connect still running is waited for and undone.
  (void)connection_.Disconnect();
  // Null when the window closes before startup has opened the store.
  if (accountDB_) accountDB_->Close();
}

Error App::Connect(const std::string& config, const std::string& server_id) {
  return connection_.Connect(config, server_id, [this] {
    return GetCurrentUser() ? Error() : Error::New("please login first");
  });
}

Error App::Disconnect() { return connection_.Disconnect(); }

bool App::IsConnected() const { return connection_.IsConnected(); }

}  // namespace korvel::app
