#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/ip_address.h"
#include "base/result.h"
#include "transport/net_address.h"

namespace korvel::socks5 {

// The address form of RFC 1928 section 5, which Shadowsocks uses as well.
enum AddressType : uint8_t {
  kAddressIPv4 = 1,
  kAddressDomainName = 3,
  kAddressIPv6 = 4,
};

inline constexpr size_t kMaxDomainNameLength = 255;
inline constexpr size_t kMaxEncodedAddressSize = 1 + 1 + kMaxDomainNameLength + 2;

// An encoded address in a fixed buffer, so encoding never allocates.
class EncodedAddress {
 public:
  ConstBytes View() const { return ConstBytes(bytes_.data(), len_); }
  size_t Size() const { return len_; }

 private:
  friend Error EncodeAddress(std::string_view host_port, EncodedAddress& out);
  friend void EncodeIpAddress(const IpAddress& ip, uint16_t port, EncodedAddress& out);
  std::array<uint8_t, kMaxEncodedAddressSize> bytes_{};
  size_t len_ = 0;
};

// Reads a port written as a decimal number from 0 to 65535.
Result<uint16_t> ParsePort(std::string_view text);

// Encodes "host:port": an IPv4 address (also in its IPv4-mapped IPv6 form) as
// type 1, another IP address as type 4, anything else as a name of type 3.
// Fails with the split error, the port error, or
// "domain name length = %v is over 255".
Error EncodeAddress(std::string_view host_port, EncodedAddress& out);
void EncodeIpAddress(const IpAddress& ip, uint16_t port, EncodedAddress& out);
// Encodes a NetAddress; an IP address is encoded without going through text.
Error EncodeNetAddress(const transport::NetAddress& addr, EncodedAddress& out);

// An address read from the wire: a name or an IP address, and a port.
struct Address {
  std::string Name;  // empty when the address is an IP
  IpAddress IP;      // empty when a name
  uint16_t Port = 0;

  // The name or the IP (in brackets when it holds a ":"), ":" and the port.
  std::string String() const;
  // The UDP NetAddress of this address; an IP address needs no text round trip.
  Result<transport::NetAddress> ToUdpNetAddress() const;
};

// Decodes an address at the start of `in` and stores its encoded length in
// *consumed. Input that ends early gives kEndOfStream (nothing to read) or
// kUnexpectedEOF; an unknown type gives "unrecognized address type".
Result<Address> ParseAddress(ConstBytes in, size_t* consumed);

// Decodes an address from a stream. Read failures are returned unchanged.
Result<Address> ReadAddress(Reader& r);

}  // namespace korvel::socks5
