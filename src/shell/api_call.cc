/*
 * Runs one named operation for an HTTP call and maps the outcome to a status and a JSON body. The
 * name is checked before the body is parsed, so an unknown operation gets 404 even when its body
 * is malformed.
 */
#include "shell/api_call.h"

#include <algorithm>

#include "base/json.h"

namespace korvel::shell {

std::string ErrorBody(std::string_view message) {
  // Building a Json value, not pasting text, gets quotes and line breaks in the message escaped.
  Json body = Json::object();
  body["error"] = std::string(message);
  return JsonMarshal(body);
}

ApiAnswer AnswerApiCall(const app::OperationTable& table, std::string_view name,
                        std::string_view body) {
  std::vector<std::string> names = table.Names();
  // Looked up separately because every failure of Call below becomes 400, which would hide an
  // unknown name.
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    return {404, ErrorBody(fmt::format("unknown operation: {}", name))};
  }
  Json args = Json::array();
  // A body of nothing but blanks skips the parser, which would reject it, and leaves the empty
  // array.
  if (body.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto parsed = JsonParse(body);
    if (!parsed.ok()) return {400, ErrorBody(fmt::format("request body: {}", parsed.error()))};
    args = std::move(*parsed);
  }
  Result<Json> result = table.Call(name, args);
  if (!result.ok()) return {400, ErrorBody(result.error().Message())};
  return {200, JsonMarshal(*result)};
}

}  // namespace korvel::shell
