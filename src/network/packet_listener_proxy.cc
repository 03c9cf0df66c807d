#include "network/packet_listener_proxy.h"

#include <mutex>

#include "base/context.h"
#include "base/pool.h"
#include "base/task.h"
#include "base/timer.h"

namespace korvel::network {
namespace {

using transport::DatagramSocketPtr;
using transport::NetAddress;

// One pool of answer buffers for all sessions of the process.
Pool& answerBufferPool() {
  static Pool* pool = new Pool(PacketListenerProxy::kAnswerBufferSize);
  return *pool;
}

// One UDP session: its socket, its idle timer and its answer reader.
class packetListenerRequestSender final
    : public PacketRequestSender,
      public std::enable_shared_from_this<packetListenerRequestSender> {
 public:
  packetListenerRequestSender(DatagramSocketPtr socket, Duration writeIdleTimeout)
      : proxyConn_(std::move(socket)), writeIdleTimeout_(writeIdleTimeout) {}

  // A session that is dropped without Close still gives its socket back.
  ~packetListenerRequestSender() override { Close(); }

  void Start(std::shared_ptr<PacketResponseReceiver> receiver) {
    std::weak_ptr<packetListenerRequestSender> weak = weak_from_this();
    {
      std::lock_guard lock(mu_);
      idleDeadline_ = Clock::now() + writeIdleTimeout_;
      writeIdleTimer_ = AfterFunc(writeIdleTimeout_, [weak] {
        if (auto self = weak.lock()) self->closeIfIdle();
      });
    }
    Go([socket = proxyConn_, receiver = std::move(receiver)] { readAnswers(*socket, *receiver); });
  }

  IoResult WriteTo(ConstBytes payload, const NetAddress& destination) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {0, kDeviceClosed};
      idleDeadline_ = Clock::now() + writeIdleTimeout_;
      writeIdleTimer_.Reset(writeIdleTimeout_);
    }
    if (destination.Network() == "udp") return proxyConn_->WriteTo(payload, destination);
    return proxyConn_->WriteTo(payload,
                               NetAddress::Ip("udp", destination.IpAddr(), destination.Port()));
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return kDeviceClosed;
    closed_ = true;
    writeIdleTimer_.Stop();
    return proxyConn_->Close();
  }

 private:
  // The timer may fire just as a WriteTo re-arms it; only a session that really
  // went without a write for the whole timeout is closed.
  void closeIfIdle() {
    {
      std::lock_guard lock(mu_);
      if (closed_ || Clock::now() < idleDeadline_) return;
    }
    Close();
  }

  // The only reader of the socket, so answers reach the receiver one at a time
  // and in order. It never closes the socket: a failing read (the session was
  // closed) or a refused answer ends it, and it always ends by closing the
  // receiver.
  static void readAnswers(transport::DatagramSocket& socket, PacketResponseReceiver& receiver) {
    LazySlice slice = answerBufferPool().MakeLazySlice();
    Bytes buf = slice.Acquire();
    for (;;) {
      transport::PacketReadResult r = socket.ReadFrom(buf);
      if (r.err) {
        // An answer too large for the buffer is dropped. Every datagram socket
        // reports that case as a short buffer, whatever transport it speaks.
        if (r.err.Is(kShortBuffer)) continue;
        break;
      }
      if (receiver.WriteFrom(buf.first(r.n), r.addr).err) break;
    }
    slice.Release();
    receiver.Close();
  }

  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  DatagramSocketPtr proxyConn_;
  Duration writeIdleTimeout_;
  Timer writeIdleTimer_;    // guarded by mu_
  TimePoint idleDeadline_;  // guarded by mu_
};

}  // namespace

PacketListenerProxy::PacketListenerProxy(transport::PacketListenerPtr listener)
    : listener_(std::move(listener)) {}

Result<std::shared_ptr<PacketRequestSender>> PacketListenerProxy::NewSession(
    std::shared_ptr<PacketResponseReceiver> receiver) {
  if (!receiver) return Error::New("respWriter must not be nil");
  Result<DatagramSocketPtr> socket = listener_->ListenPacket(Context::Background());
  if (!socket) return socket.error();
  auto sender =
      std::make_shared<packetListenerRequestSender>(std::move(*socket), writeIdleTimeout_);
  sender->Start(std::move(receiver));
  return std::shared_ptr<PacketRequestSender>(std::move(sender));
}

PacketListenerProxyOption WithWriteIdleTimeout(Duration timeout) {
  return [timeout](PacketListenerProxy& proxy) {
    if (timeout <= Duration::zero()) return Error::New("write idle timeout must be positive");
    proxy.SetWriteIdleTimeout(timeout);
    return Error();
  };
}

Result<std::shared_ptr<PacketListenerProxy>> NewPacketProxyFromPacketListener(
    transport::PacketListenerPtr listener, const std::vector<PacketListenerProxyOption>& options) {
  if (!listener) return Error::New("pl must not be nil");
  auto proxy = std::make_shared<PacketListenerProxy>(std::move(listener));
  for (const PacketListenerProxyOption& option : options) {
    if (Error err = option(*proxy)) return err;
  }
  return proxy;
}

}  // namespace korvel::network
