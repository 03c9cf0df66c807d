/*
 * Carries payloads through a SOCKS5 UDP relay by putting a header in front of each outgoing
 * datagram and taking it off each incoming one. WriteTo builds header and payload in a scratch
 * buffer and sends them with a single Write on pc_; ReadFrom receives into such a buffer, checks
 * the header, and copies just the payload to the caller. The scratch buffers come from one pool
 * shared by all connections.
 */
#include "transport/socks5/packet_conn.h"

#include <cstring>
#include <vector>

#include "base/pool.h"
#include "transport/socks5/address.h"

namespace korvel::socks5 {
namespace {

constexpr size_t kDatagramBufferSize = 16384;
constexpr size_t kHeaderPrefixSize = 3;  // two reserved bytes and the fragment number
// The shortest valid datagram: the prefix and an IPv4 address, without payload.
constexpr size_t kMinDatagramSize = kHeaderPrefixSize + 1 + 4 + 2;

Pool& datagramPool() {
  // Held by pointer and not destroyed at exit, so a call still running then does not meet a dead
  // pool.
  static Pool* const pool = new Pool(kDatagramBufferSize);  // shared until exit
  return *pool;
}

}  // namespace

IoResult PacketConn::WriteTo(ConstBytes payload, const transport::NetAddress& addr) {
  EncodedAddress target;
  if (Error err = EncodeNetAddress(addr, target)) {
    return {0, Wrapf(err, "failed to append SOCKS5 address")};
  }
  // For an IPv4 target and 100 bytes of payload this is 3 + 7 + 100 = 110.
  const size_t size = kHeaderPrefixSize + target.Size() + payload.size();
  LazySlice slice = datagramPool().MakeLazySlice();
  Bytes buf = slice.Acquire();
  // A datagram larger than the pooled buffer is still sent; the relay decides.
  std::vector<uint8_t> oversized;
  if (size > buf.size()) {
    // The vector is declared outside this block because buf refers to its storage until Write
    // returns.
    oversized.resize(size);
    buf = oversized;
  }
  std::memset(buf.data(), 0, kHeaderPrefixSize);
  std::memcpy(buf.data() + kHeaderPrefixSize, target.View().data(), target.Size());
  // An empty payload may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) {
    std::memcpy(buf.data() + kHeaderPrefixSize + target.Size(), payload.data(), payload.size());
  }
  IoResult w = pc_->Write(buf.first(size));
  if (w.err) return {0, w.err};
  // The header is left out of the count, so a full send reports the caller's own size.
  return {payload.size(), Error()};
}

transport::PacketReadResult PacketConn::ReadFrom(Bytes buf) {
  LazySlice slice = datagramPool().MakeLazySlice();
  Bytes datagram = slice.Acquire();
  IoResult r = pc_->Read(datagram);
  if (r.err) return {0, {}, r.err};
  datagram = datagram.first(r.n);

  // This check has to precede the indexing below, which reads the first three bytes.
  if (datagram.size() < kMinDatagramSize) {
    return {0, {}, Error::New("invalid SOCKS5 UDP packet: too short")};
  }
  if (datagram[0] != 0 || datagram[1] != 0) {
    return {0,
            {},
            Errorf("invalid reserved bytes: expected 0x0000, got {:#x}{:#x}", datagram[0],
                   datagram[1])};
  }
  if (datagram[2] != 0) return {0, {}, Error::New("fragmentation is not supported")};

  size_t address_size = 0;
  Result<Address> source = ParseAddress(datagram.subspan(kHeaderPrefixSize), &address_size);
  if (!source) return {0, {}, Wrapf(source.error(), "failed to read address")};
  Result<transport::NetAddress> source_addr = source->ToUdpNetAddress();
  if (!source_addr) return {0, {}, Wrapf(source_addr.error(), "failed to convert address")};

  ConstBytes payload = datagram.subspan(kHeaderPrefixSize + address_size);
  // A payload that does not fit is reported instead of being cut short. The datagram has been read
  // by now, so calling again with a larger buffer does not bring it back.
  if (buf.size() < payload.size()) return {0, {}, kShortBuffer};
  if (!payload.empty()) std::memcpy(buf.data(), payload.data(), payload.size());
  return {payload.size(), std::move(*source_addr), Error()};
}

Error PacketConn::Close() {
  Error control_err = sc_->Close();
  Error datagram_err = pc_->Close();
  return Error::Join({control_err, datagram_err});
}

}  // namespace korvel::socks5
