#pragma once

#include "base/error.h"

namespace korvel::cli {

// Prints "korvel-cli: <error>" on standard error and returns exit status 1.
int ReportFailure(const Error& err);

}  // namespace korvel::cli
