// The App's server list: the backend's when signed in, else the local file's.
#include "app/app.h"
#include "app/servers_file.h"
#include "base/logger.h"

namespace korvel::app {

std::vector<Server> App::GetServers() {
  bool signed_in;
  {
    // Held only for this check, so sign-in and sign-out need not wait for the request below.
    std::lock_guard lock(auth_mu_);
    signed_in = !authToken_.empty();
  }
  std::vector<Server> servers;
  if (apiClient_ && signed_in) {
    auto remote = apiClient_->GetServers();
    if (remote.ok()) {
      for (const APIServer& s : *remote) servers.push_back(ServerFromAPI(s));
      Logf("[Servers] Loaded {} servers from API", servers.size());
      // A successful answer is final even when its list is empty; the local file is used only when
      // signed out or after a failed request.
      return servers;
    }
    Logf("[Servers] API failed, falling back to local: {}", remote.error());
  }
  for (const ServerConfig& s : LoadServers(data_dir_, server_password_)) {
    servers.push_back(ServerFromLocal(s));
  }
  return servers;
}

}  // namespace korvel::app
