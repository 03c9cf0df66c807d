#pragma once

#include <string>
#include <string_view>

#include "app/operations.h"

namespace korvel::shell {

struct ApiAnswer {
  int status = 200;
  std::string body;  // JSON
};

// One page call over HTTP: `body` holds the arguments as a JSON array (empty
// means none). 200 with the result as JSON (null for none), 400 with
// {"error": MESSAGE} when the operation fails or the arguments are not usable,
// 404 for a name that is no operation.
ApiAnswer AnswerApiCall(const app::OperationTable& table, std::string_view name,
                        std::string_view body);

// {"error": MESSAGE}
std::string ErrorBody(std::string_view message);

}  // namespace korvel::shell
