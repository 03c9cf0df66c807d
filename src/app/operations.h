#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "base/result.h"

namespace korvel::app {

// The App's operations by the names the page calls them, for every window
// shell. An operation takes the page's arguments as a JSON array and produces a
// JSON result, or an error whose text the page shows.
class OperationTable {
 public:
  using Operation = std::function<Result<Json>(const Json& args)>;

  explicit OperationTable(App& app);

  // Waits until the App's startup has returned, then runs the operation.
  Result<Json> Call(std::string_view name, const Json& args) const;

  // The operation names, sorted.
  std::vector<std::string> Names() const;

 private:
  App& app_;
  std::map<std::string, Operation, std::less<>> operations_;
};

}  // namespace korvel::app
