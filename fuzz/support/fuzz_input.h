#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvel::fuzz {

// Takes a fuzzer's input apart front to back. Running out of bytes is not an
// error: numbers read as zero and byte runs come back short, so every input is a
// valid script.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  size_t size() const { return rest_.size(); }

  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }

  std::span<const uint8_t> Take(size_t n) {
    n = std::min(n, rest_.size());
    auto head = rest_.first(n);
    rest_ = rest_.subspan(n);
    return head;
  }
  // A run announced by a two-byte big-endian length.
  std::span<const uint8_t> Prefixed() { return Take(U16()); }
  std::span<const uint8_t> Rest() { return Take(rest_.size()); }

 private:
  std::span<const uint8_t> rest_;
};

inline std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace korvel::fuzz
