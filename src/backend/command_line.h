#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace korvel::backend {

struct BackendOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0 picks a free port
  std::string db_path = "korvel-backend.db";
  std::string servers_path;  // empty: an empty server list
  bool help = false;
};

// Parses the arguments after the program name:
// [--listen HOST:PORT] [--db FILE] [--servers FILE] [--help]
Result<BackendOptions> ParseCommandLine(const std::vector<std::string>& args);

std::string Usage();

}  // namespace korvel::backend
