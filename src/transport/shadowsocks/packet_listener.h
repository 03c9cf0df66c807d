#pragma once

#include <memory>

#include "transport/interfaces.h"
#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/salt.h"

namespace korvel::shadowsocks {

// Opens datagram sockets whose datagrams all travel, sealed and tagged with their
// destination, over one datagram connection to the Shadowsocks server.
class PacketListener final : public transport::PacketListener {
 public:
  PacketListener(transport::PacketEndpointPtr endpoint, EncryptionKeyPtr key);

  void SetSaltGenerator(SaltGeneratorPtr generator) { salt_generator_ = std::move(generator); }

  Result<transport::DatagramSocketPtr> ListenPacket(const Context& ctx) override;

 private:
  transport::PacketEndpointPtr endpoint_;
  EncryptionKeyPtr key_;
  SaltGeneratorPtr salt_generator_;
};

Result<std::shared_ptr<PacketListener>> NewPacketListener(transport::PacketEndpointPtr endpoint,
                                                          EncryptionKeyPtr key);

// The datagram socket of a PacketListener. May be read and written from
// different threads at once; each call borrows its own pool buffer.
class PacketConn final : public transport::DatagramSocket {
 public:
  PacketConn(transport::ConnPtr conn, EncryptionKeyPtr key, SaltGeneratorPtr salt_generator);

  transport::PacketReadResult ReadFrom(Bytes buf) override;
  IoResult WriteTo(ConstBytes payload, const transport::NetAddress& addr) override;
  Error Close() override { return conn_->Close(); }
  transport::NetAddress LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  transport::ConnPtr conn_;
  EncryptionKeyPtr key_;
  SaltGeneratorPtr salt_generator_;
};

}  // namespace korvel::shadowsocks
