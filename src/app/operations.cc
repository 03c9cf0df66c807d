/*
 * Makes the methods of App callable by name, with JSON arguments in and a JSON value or an error
 * out. The constructor fills a table of wrapped lambdas; each wrapper checks the arguments before
 * its lambda touches App. Call finds the entry, waits for startup and runs it. The lambdas hold
 * `this`, so the table must stay where it was built.
 */
#include "app/operations.h"

namespace korvel::app {
namespace {

// Checks the argument list of `name`: exactly `count` strings.
Result<std::vector<std::string>> stringArguments(std::string_view name, const Json& args,
                                                 size_t count) {
  if (!args.is_array() && !args.is_null()) {
    return Errorf("{}: arguments must be a JSON array", name);
  }
  // Null counts as an empty list: it suits "Logout", while "Login" answers "expected 2 arguments,
  // got 0". Past the count check, indexing below `count` stays in range.
  size_t given = args.is_array() ? args.size() : 0;
  if (given != count) {
    return Errorf("{}: expected {} arguments, got {}", name, count, given);
  }
  std::vector<std::string> values;
  for (size_t i = 0; i < count; ++i) {
    // Messages count from 1, so a bad args[0] is reported as argument 1.
    if (!args[i].is_string()) return Errorf("{}: argument {} must be a string", name, i + 1);
    values.push_back(args[i].get<std::string>());
  }
  return values;
}

Result<Json> userResult(const Result<User>& user) {
  if (!user.ok()) return user.error();
  return UserToJson(*user);
}

// Success without a value becomes JSON null, which keeps it apart from an error.
Result<Json> nothingOrError(const Error& err) {
  if (err) return err;
  return Json(nullptr);
}

}  // namespace

OperationTable::OperationTable(App& app) : app_(app) {
  // The wrapper captures by copy because it outlives the constructor. Since `count` strings are
  // ensured first, the lambdas can use v[0] and v[1] unchecked.
  auto withStrings = [](std::string name, size_t count, auto fn) -> Operation {
    return [name, count, fn](const Json& args) -> Result<Json> {
      auto values = stringArguments(name, args, count);
      if (!values.ok()) return values.error();
      return fn(*values);
    };
  };
  operations_["Register"] = withStrings(
      "Register", 2, [this](const auto& v) { return userResult(app_.Register(v[0], v[1])); });
  operations_["Login"] =
      withStrings("Login", 2, [this](const auto& v) { return userResult(app_.Login(v[0], v[1])); });
  operations_["Logout"] = withStrings("Logout", 0, [this](const auto&) -> Result<Json> {
    app_.Logout();
    return Json(nullptr);
  });
  operations_["GetCurrentUser"] = withStrings("GetCurrentUser", 0, [this](const auto&) {
    std::optional<User> user = app_.GetCurrentUser();
    // Null tells the caller that there is no current user; it is not an error.
    return Result<Json>(user ? UserToJson(*user) : Json(nullptr));
  });
  operations_["GetServers"] = withStrings("GetServers", 0, [this](const auto&) {
    std::vector<Server> servers = app_.GetServers();
    // No servers is answered with null, not with [], so callers must accept both null and an
    // array.
    if (servers.empty()) return Result<Json>(Json(nullptr));
    Json list = Json::array();
    for (const Server& server : servers) list.push_back(ServerToJson(server));
    return Result<Json>(std::move(list));
  });
  operations_["Connect"] = withStrings(
      "Connect", 2, [this](const auto& v) { return nothingOrError(app_.Connect(v[0], v[1])); });
  operations_["Disconnect"] = withStrings(
      "Disconnect", 0, [this](const auto&) { return nothingOrError(app_.Disconnect()); });
  operations_["IsConnected"] = withStrings(
      "IsConnected", 0, [this](const auto&) { return Result<Json>(Json(app_.IsConnected())); });
}

Result<Json> OperationTable::Call(std::string_view name, const Json& args) const {
  auto it = operations_.find(name);
  if (it == operations_.end()) return Errorf("unknown operation: {}", name);
  // Unknown names fail before this wait, but wrong arguments are reported only after it, by the
  // wrapper.
  app_.WaitForStartup();
  return it->second(args);
}

std::vector<std::string> OperationTable::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, op] : operations_) names.push_back(name);
  return names;
}

}  // namespace korvel::app
