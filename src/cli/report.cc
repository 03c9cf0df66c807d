/*
 * Turns an error into a line for the user and a status that commands can return directly.
 */
#include "cli/report.h"

#include <cstdio>

namespace korvel::cli {

int ReportFailure(const Error& err) {
  std::fprintf(stderr, "korvel-cli: %s\n", err.Message().c_str());
  return 1;
}

}  // namespace korvel::cli
