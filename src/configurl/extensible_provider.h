#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "configurl/masking.h"
#include "configurl/transport_config.h"

namespace korvel::configurl {

// Builds objects of one kind (StreamDialer, PacketDialer or PacketListener) from
// config elements, choosing the build function by the element's type name. The
// map is filled before the first lookup and only read afterwards, so concurrent
// NewInstance calls need no lock.
template <class T>
class ExtensibleProvider {
 public:
  using BuildFunc =
      std::function<Result<std::shared_ptr<T>>(const Context&, const TransportConfig*)>;

  ExtensibleProvider() = default;
  explicit ExtensibleProvider(std::shared_ptr<T> base_instance)
      : base_instance_(std::move(base_instance)) {}

  // Stores `build` under `type_name`, replacing any earlier build function.
  void RegisterType(std::string type_name, BuildFunc build) {
    builders_.insert_or_assign(std::move(type_name), std::move(build));
  }

  // The base instance for a null config; otherwise the result of the build
  // function of the element's type, returned unchanged.
  Result<std::shared_ptr<T>> NewInstance(const Context& ctx, const TransportConfig* config) const {
    if (config == nullptr) {
      if (!base_instance_) return Error::New("base instance is not configured");
      return base_instance_;
    }
    auto builder = builders_.find(config->URL.Scheme);
    if (builder == builders_.end()) {
      return Errorf("config type '{}' is not registered",
                    MaskTypeName(config->URL.Scheme, config->URL.Text));
    }
    return builder->second(ctx, config);
  }

  const std::shared_ptr<T>& BaseInstance() const { return base_instance_; }

  // The registered type names, in order.
  std::vector<std::string> TypeNames() const {
    std::vector<std::string> names;
    for (const auto& entry : builders_) names.push_back(entry.first);
    return names;
  }

 private:
  std::shared_ptr<T> base_instance_;
  std::map<std::string, BuildFunc, std::less<>> builders_;
};

template <class T>
ExtensibleProvider<T> NewExtensibleProvider(std::shared_ptr<T> base_instance) {
  return ExtensibleProvider<T>(std::move(base_instance));
}

}  // namespace korvel::configurl
