#pragma once

#include <string>

#include "app/api_client.h"
#include "app/servers_file.h"
#include "base/json.h"

namespace korvel::app {

// One selectable server as the page sees it.
struct Server {
  std::string ID;       // "id"
  std::string Country;  // "country"
  std::string City;     // "city"
  std::string Flag;     // "flag"
  std::string Config;   // "config"
  int Latency = 0;      // "latency": a display figure in milliseconds, not measured
};

// A backend entry; its latency is 50.
Server ServerFromAPI(const APIServer& server);
// A local entry; its latency is 50 plus the length of the city name in UTF-8 bytes.
Server ServerFromLocal(const ServerConfig& server);

Json ServerToJson(const Server& server);

}  // namespace korvel::app
