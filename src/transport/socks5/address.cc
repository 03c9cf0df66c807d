/*
 * Converts between "host:port" text, IP addresses and the SOCKS5 wire form: a type byte, the IP or
 * a length-prefixed name, and a big-endian port. The encoders fill a caller's fixed buffer. The
 * two decoders take their input from memory or from a stream, but share the same steps: check the
 * type, work out the body length, make sure the whole body is there, then decode it.
 */
#include "transport/socks5/address.h"

#include <fmt/format.h>

#include <cstring>

#include "base/hostport.h"
#include "transport/make_net_addr.h"

namespace korvel::socks5 {
namespace {

const Error kUnrecognizedAddressType = Error::New("unrecognized address type");

void putPort(uint8_t* at, uint16_t port) {
  at[0] = static_cast<uint8_t>(port >> 8);
  at[1] = static_cast<uint8_t>(port);
}

uint16_t getPort(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// The length of the part after the type byte, given the type and, for a name,
// its length byte.
size_t bodyLength(uint8_t type, uint8_t name_length) {
  // The default case stands for a name, so callers check knownType first. "example.com" gives 1 +
  // 11 + 2 = 14.
  switch (type) {
    case kAddressIPv4:
      return 4 + 2;
    case kAddressIPv6:
      return 16 + 2;
    default:
      return 1 + name_length + 2;
  }
}

// Trusts that the whole body is present, as bodyLength counts it; for a name, body[0] is the
// length and the text follows.
Address decodeBody(uint8_t type, const uint8_t* body) {
  Address addr;
  if (type == kAddressIPv4) {
    addr.IP = IpAddress::V4(body);
    addr.Port = getPort(body + 4);
  } else if (type == kAddressIPv6) {
    addr.IP = IpAddress::V6(body);
    addr.Port = getPort(body + 16);
  } else {
    addr.Name.assign(reinterpret_cast<const char*>(body + 1), body[0]);
    addr.Port = getPort(body + 1 + body[0]);
  }
  return addr;
}

bool knownType(uint8_t type) {
  return type == kAddressIPv4 || type == kAddressDomainName || type == kAddressIPv6;
}

}  // namespace

Result<uint16_t> ParsePort(std::string_view text) {
  uint32_t value = 0;
  if (text.empty()) return Errorf("invalid port \"{}\"", text);
  for (char c : text) {
    if (c < '0' || c > '9') return Errorf("invalid port \"{}\"", text);
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so the value before the next step is at most 65535 and the 32-bit
    // sum cannot overflow, however long the text. Leading zeros are accepted: "0080" is 80.
    if (value > 65535) return Errorf("invalid port \"{}\": out of range", text);
  }
  return static_cast<uint16_t>(value);
}

void EncodeIpAddress(const IpAddress& ip, uint16_t port, EncodedAddress& out) {
  IpAddress plain = ip.Unmap();
  uint8_t* p = out.bytes_.data();
  *p++ = plain.IsV4() ? kAddressIPv4 : kAddressIPv6;
  std::memcpy(p, plain.bytes(), plain.size());
  p += plain.size();
  putPort(p, port);
  out.len_ = 1 + plain.size() + 2;
}

// Each failure returns before `out` is touched, so its earlier content survives an error.
Error EncodeAddress(std::string_view host_port, EncodedAddress& out) {
  Result<HostPort> split = SplitHostPort(host_port);
  if (!split) return split.error();
  Result<uint16_t> port = ParsePort(split->port);
  if (!port) return port.error();
  if (std::optional<IpAddress> ip = IpAddress::Parse(split->host)) {
    EncodeIpAddress(*ip, *port, out);
    return Error();
  }
  const std::string& name = split->host;
  // The length has to fit in one byte, and the buffer is sized for 255 bytes of name.
  if (name.size() > kMaxDomainNameLength) {
    return Errorf("domain name length = {} is over 255", name.size());
  }
  uint8_t* p = out.bytes_.data();
  *p++ = kAddressDomainName;
  *p++ = static_cast<uint8_t>(name.size());
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  putPort(p, *port);
  out.len_ = 2 + name.size() + 2;
  return Error();
}

Error EncodeNetAddress(const transport::NetAddress& addr, EncodedAddress& out) {
  if (addr.IsIp()) {
    EncodeIpAddress(addr.IpAddr(), addr.Port(), out);
    return Error();
  }
  return EncodeAddress(addr.String(), out);
}

std::string Address::String() const {
  return JoinHostPort(Name.empty() ? IP.String() : Name, fmt::format("{}", Port));
}

Result<transport::NetAddress> Address::ToUdpNetAddress() const {
  if (Name.empty()) return transport::NetAddress::Ip("udp", IP, Port);
  return transport::MakeNetAddr("udp", String());
}

Result<Address> ParseAddress(ConstBytes in, size_t* consumed) {
  if (in.empty()) return kEndOfStream;
  uint8_t type = in[0];
  if (!knownType(type)) return kUnrecognizedAddressType;
  // A name's length byte is needed before the body length can be known. *consumed is written on
  // success alone.
  if (type == kAddressDomainName && in.size() < 2) return kUnexpectedEOF;
  size_t body = bodyLength(type, type == kAddressDomainName ? in[1] : 0);
  if (in.size() < 1 + body) return kUnexpectedEOF;
  *consumed = 1 + body;
  return decodeBody(type, in.data() + 1);
}

// Reads exactly the address and leaves the bytes behind it in the stream. For an 11-byte name the
// body is 14 bytes; the length byte is already read, so `have` is 1 and the last read takes 13.
Result<Address> ReadAddress(Reader& r) {
  uint8_t buf[kMaxEncodedAddressSize];
  IoResult got = ReadFull(r, Bytes(buf, 1));
  if (got.err) return got.err;
  uint8_t type = buf[0];
  if (!knownType(type)) return kUnrecognizedAddressType;
  size_t have = 0;
  if (type == kAddressDomainName) {
    got = ReadFull(r, Bytes(buf + 1, 1));
    if (got.err) return got.err;
    have = 1;
  }
  size_t body = bodyLength(type, buf[1]);
  got = ReadFull(r, Bytes(buf + 1 + have, body - have));
  if (got.err) return got.err;
  return decodeBody(type, buf + 1);
}

}  // namespace korvel::socks5
