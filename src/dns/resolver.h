#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "dns/message.h"

namespace korvel::dns {

// Asks a DNS server one question. Resolvers keep no state per query, so any
// number of queries may run at once. Errors are nested errors (errors.h).
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<Message> Query(const Context& ctx, const Question& q) = 0;
};

using ResolverPtr = std::shared_ptr<Resolver>;
using QueryFunc = std::function<Result<Message>(const Context&, const Question&)>;

// A Resolver made of a function.
class FuncResolver final : public Resolver {
 public:
  explicit FuncResolver(QueryFunc query) : query_(std::move(query)) {}
  Result<Message> Query(const Context& ctx, const Question& q) override { return query_(ctx, q); }

 private:
  QueryFunc query_;
};

}  // namespace korvel::dns
