/*
 * Brings backend entries and local entries into the one shape the page lists, then turns that
 * shape into a JSON object.
 */
#include "app/server_catalogue.h"

namespace korvel::app {
namespace {

constexpr int kBaseLatency = 50;

}  // namespace

Server ServerFromAPI(const APIServer& s) {
  return {s.ID, s.Country, s.City, s.Flag, s.Config, kBaseLatency};
}

Server ServerFromLocal(const ServerConfig& s) {
  // size() counts bytes, so "Tokyo" gives 50 + 5 = 55.
  return {s.ID,   s.Country, s.City,
          s.Flag, s.Config,  kBaseLatency + static_cast<int>(s.City.size())};
}

Json ServerToJson(const Server& server) {
  Json json = Json::object();
  json["id"] = server.ID;
  json["country"] = server.Country;
  json["city"] = server.City;
  json["flag"] = server.Flag;
  json["config"] = server.Config;
  json["latency"] = server.Latency;
  return json;
}

}  // namespace korvel::app
