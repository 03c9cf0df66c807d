#pragma once

#include <optional>
#include <utility>

#include "base/error.h"

namespace korvel {

// A value or an error. Constructed implicitly from either, so a function can
// `return value;` or `return err;`. Reading the value of a failed result aborts.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {     // NOLINT(google-explicit-constructor)
    if (!err_) Panic("Result built from an empty error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void check() const {
    if (!value_) Panic("value of a failed Result: " + err_.Message());
  }
  std::optional<T> value_;
  Error err_;
};

}  // namespace korvel
