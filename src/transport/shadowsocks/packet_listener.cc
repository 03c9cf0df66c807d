/*
 * Carries datagrams for many destinations over one datagram connection to a Shadowsocks server. On
 * the way out the destination address goes in front of the payload and both are sealed together
 * behind a salt. On the way in the datagram is opened, and the address at its front becomes the
 * sender reported to the caller. Nothing from one datagram is kept for the next, so a bad one
 * fails just the call that met it.
 */
#include "transport/shadowsocks/packet_listener.h"

#include <cstring>

#include "transport/shadowsocks/buffer_pools.h"
#include "transport/shadowsocks/packet.h"
#include "transport/socks5/address.h"

namespace korvel::shadowsocks {
namespace {

const Error kParseTargetAddress = Error::New("failed to parse target address");
const Error kReadSourceAddress = Error::New("failed to read source address");

}  // namespace

PacketListener::PacketListener(transport::PacketEndpointPtr endpoint, EncryptionKeyPtr key)
    : endpoint_(std::move(endpoint)),
      key_(std::move(key)),
      salt_generator_(RandomSaltGenerator()) {}

Result<std::shared_ptr<PacketListener>> NewPacketListener(transport::PacketEndpointPtr endpoint,
                                                          EncryptionKeyPtr key) {
  if (!endpoint) return Error::New("argument endpoint must not be nil");
  if (!key) return Error::New("argument key must not be nil");
  return std::make_shared<PacketListener>(std::move(endpoint), std::move(key));
}

// Each socket takes the salt generator set at this moment; a later SetSaltGenerator affects only
// sockets opened after it.
Result<transport::DatagramSocketPtr> PacketListener::ListenPacket(const Context& ctx) {
  Result<transport::ConnPtr> conn = endpoint_->ConnectPacket(ctx);
  if (!conn) return Wrapf(conn.error(), "could not connect to endpoint");
  return transport::DatagramSocketPtr(
      std::make_shared<PacketConn>(std::move(*conn), key_, salt_generator_));
}

PacketConn::PacketConn(transport::ConnPtr conn, EncryptionKeyPtr key,
                       SaltGeneratorPtr salt_generator)
    : conn_(std::move(conn)), key_(std::move(key)), salt_generator_(std::move(salt_generator)) {}

IoResult PacketConn::WriteTo(ConstBytes payload, const transport::NetAddress& addr) {
  socks5::EncodedAddress target;
  if (socks5::EncodeNetAddress(addr, target)) return {0, kParseTargetAddress};

  LazySlice slice = DatagramPool().MakeLazySlice();
  Bytes buf = slice.Acquire();
  const size_t salt_size = key_->SaltSize();
  const size_t plaintext_size = target.Size() + payload.size();
  // Checked before anything is copied. With a 32-byte salt, a 7-byte IPv4 address and a 16-byte
  // tag, a 16384-byte buffer leaves 16329 bytes for the payload.
  if (salt_size + plaintext_size + key_->TagSize() > buf.size()) return {0, kShortBuffer};
  // Leaves room in front for the salt and behind for the tag, so the same buffer can hold the
  // sealed packet.
  Bytes plaintext = buf.subspan(salt_size, plaintext_size);
  std::memcpy(plaintext.data(), target.View().data(), target.Size());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty())
    std::memcpy(plaintext.data() + target.Size(), payload.data(), payload.size());

  Result<Bytes> packet = PackSalt(buf, plaintext, *key_, *salt_generator_);
  if (!packet) return {0, packet.error()};
  IoResult w = conn_->Write(*packet);
  if (w.err) return {0, w.err};
  // Counts the caller's bytes only: 5 for "query", though salt, address and tag are sent as well.
  return {payload.size(), Error()};
}

transport::PacketReadResult PacketConn::ReadFrom(Bytes buf) {
  LazySlice slice = DatagramPool().MakeLazySlice();
  Bytes datagram = slice.Acquire();
  IoResult r = conn_->Read(datagram);
  if (r.err) return {0, {}, r.err};

  Result<Bytes> plaintext = Unpack(Bytes(), datagram.first(r.n), *key_);
  if (!plaintext) return {0, {}, plaintext.error()};
  size_t address_size = 0;
  Result<socks5::Address> source = socks5::ParseAddress(*plaintext, &address_size);
  if (!source) return {0, {}, kReadSourceAddress};
  Result<transport::NetAddress> source_addr = source->ToUdpNetAddress();
  if (!source_addr) {
    return {0, {}, Wrapf(source_addr.error(), "failed to convert incoming address")};
  }

  // The address has no fixed length, so the parser reports where it ends. In {1, 10, 0, 0, 1, 0,
  // 7, 'a', 'b', 'c', 'd'} it takes 7 bytes and leaves 4.
  ConstBytes payload = plaintext->subspan(address_size);
  const size_t n = std::min(payload.size(), buf.size());
  if (n > 0) std::memcpy(buf.data(), payload.data(), n);
  // The datagram is already consumed, so what did not fit is lost; the sender is still reported.
  if (n < payload.size()) return {n, std::move(*source_addr), kShortBuffer};
  return {n, std::move(*source_addr), Error()};
}

}  // namespace korvel::shadowsocks
