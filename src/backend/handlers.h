#pragma once

#include <httplib.h>

#include "backend/user_store.h"
#include "base/json.h"

namespace korvel::backend {

// Installs POST /register, POST /login and GET /servers. Refusals are answered
// with a short plain-text reason, which the client shows to the user.
void InstallRoutes(httplib::Server& server, UserStore& store, Json server_list);

}  // namespace korvel::backend
