#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// An IPv4 or IPv6 address as a plain value (no allocation).
class IpAddress {
 public:
  enum class Family : uint8_t { kNone, kV4, kV6 };

  IpAddress() = default;
  static IpAddress V4(const uint8_t bytes[4]);
  static IpAddress V6(const uint8_t bytes[16]);
  // Parses a literal ("192.0.2.1", "2001:db8::1"); no brackets, no zone.
  static std::optional<IpAddress> Parse(std::string_view text);

  Family family() const { return family_; }
  bool IsV4() const { return family_ == Family::kV4; }
  bool IsV6() const { return family_ == Family::kV6; }
  bool empty() const { return family_ == Family::kNone; }
  // 4 bytes for IPv4, 16 for IPv6.
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t size() const { return IsV4() ? 4 : IsV6() ? 16 : 0; }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as IPv4; others unchanged.
  IpAddress Unmap() const;

  // "192.0.2.1" or "2001:db8::1".
  std::string String() const;

  friend bool operator==(const IpAddress& a, const IpAddress& b) {
    return a.family_ == b.family_ && a.bytes_ == b.bytes_;
  }

 private:
  Family family_ = Family::kNone;
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace korvel
