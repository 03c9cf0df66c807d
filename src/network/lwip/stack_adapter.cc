#include "network/lwip/stack_adapter.h"

#include <chrono>
#include <mutex>

#include "base/logger.h"
#include "base/task.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "network/lwip/input_buffers.h"
#include "network/lwip/input_inbox.h"
#include "network/lwip/segment_coalescer.h"
#include "network/lwip/stack_lock.h"
#include "network/lwip/tcp_conn.h"
#include "network/lwip/udp_endpoint.h"

namespace korvel::network::lwip {

const Error kStackClosed = Error::New("stack closed");

namespace {

const Error kUnknownIpVersion = Error::New("unknown IP version");
const Error kShortIpv4Packet = Error::New("short IPv4 packet");
const Error kShortIpv6Packet = Error::New("short IPv6 packet");
const Error kPacketNotHandled = Error::New("packet not handled");

constexpr uint16_t kMtu = 1500;
constexpr auto kTimerInterval = std::chrono::milliseconds(250);
constexpr u8_t kListenBacklog = 255;

struct netif g_netif;
// Adapters open on the stack; the inbox's packets are dropped while none is.
// Stack lock.
int g_openAdapters = 0;

InputInbox& inbox() {
  static auto* i = new InputInbox;  // lives as long as lwIP's global state
  return *i;
}

void sendPacket(ConstBytes packet) {
  const OutputFunction& output = CurrentRegistrations().output;
  if (output) output(packet);
}

// Hands one IP packet to lwIP. Stack lock held.
IoResult inputPacket(ConstBytes packet) {
  struct pbuf* p;
  if (packet.size() > kMtu) {
    // A large TCP segment from the adapter: into a buffer that is reused.
    p = NewPooledInputPbuf(packet);
  } else {
    p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (p != nullptr) pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  }
  if (p == nullptr) return {0, Error::New("out of memory")};
  if (g_netif.input(p, &g_netif) != ERR_OK) {
    pbuf_free(p);
    return {0, kPacketNotHandled};
  }
  return {packet.size(), Error()};
}

// What threads left for the holder of the stack lock: the adapter's packets
// first, since acknowledgements among them make room for the staged writes.
void runPostedWork() {
  std::array<uint8_t, InputInbox::kSlotBytes> packet;
  while (size_t n = inbox().Take(packet)) {
    if (g_openAdapters > 0) inputPacket(ConstBytes(packet.data(), n));
  }
  StackTcpConn::QueueStagedWrites();
}

// Stack lock held.
SegmentCoalescer& coalescer() {
  static SegmentCoalescer* c = new SegmentCoalescer(kMtu);
  return *c;
}

// Whatever a stack call held back goes out when it lets go of the stack lock.
void flushOutput() {
  if (coalescer().Pending()) coalescer().Flush(sendPacket);
}

void outputPacket(ConstBytes packet) {
  if (CurrentRegistrations().largeSegments) {
    coalescer().Add(packet, sendPacket);
  } else {
    sendPacket(packet);
  }
}

// Hands one outgoing packet to the registered output, in one piece.
err_t emit(struct pbuf* p) {
  if (!CurrentRegistrations().output) return ERR_OK;
  if (p->next == nullptr) {
    outputPacket(ConstBytes(static_cast<const uint8_t*>(p->payload), p->len));
    return ERR_OK;
  }
  // Only fragments and the rare chained segment get here; the stack lock makes
  // one buffer enough.
  static uint8_t flat[0xffff];
  u16_t n = pbuf_copy_partial(p, flat, p->tot_len, 0);
  outputPacket(ConstBytes(flat, n));
  return ERR_OK;
}

err_t outputIp4(struct netif*, struct pbuf* p, const ip4_addr_t*) { return emit(p); }
err_t outputIp6(struct netif*, struct pbuf* p, const ip6_addr_t*) { return emit(p); }

err_t initNetif(struct netif* n) {
  n->name[0] = 'k';
  n->name[1] = 'v';
  n->mtu = kMtu;
  n->output = outputIp4;
  n->output_ip6 = outputIp6;
  n->flags = 0;  // point to point: no ARP, no broadcast
  return ERR_OK;
}

// lwIP and its one interface, once per process. Our patch makes the interface
// accept every destination; its own addresses only have to be set for lwIP to
// route through it and to have a source for its ICMP errors: the IPv4 dummy
// address that nothing talks to, and the peer of the adapter's unique local
// IPv6 address (fd9e:a603:e72a::2/64).
void initStackOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    StackGuard guard;
    StackGuard::SetOnRelease(flushOutput);
    StackGuard::SetPostedWork(runPostedWork);
    sys_init();
    lwip_init();
    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, 192, 0, 0, 8);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    if (netif_add(&g_netif, &addr, &mask, &gw, nullptr, initNetif, ip_input) == nullptr) {
      FatalLine("lwIP: cannot add the network interface");
    }
    ip6_addr_t addr6;
    s8_t index = 0;
    if (!ip6addr_aton("fd9e:a603:e72a::1", &addr6) ||
        netif_add_ip6_address(&g_netif, &addr6, &index) != ERR_OK) {
      FatalLine("lwIP: cannot give the network interface its IPv6 address");
    }
    netif_ip6_addr_set_state(&g_netif, index, IP6_ADDR_PREFERRED);
    netif_set_default(&g_netif);
    netif_set_link_up(&g_netif);
    netif_set_up(&g_netif);
  });
}

err_t onAccept(void*, struct tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  StackTCPHandlerPtr handler = CurrentRegistrations().tcp;
  if (!handler) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  // Moved into the task, so that no reference stays here: releasing the last
  // one takes the stack lock, which this thread holds.
  Go([handler = std::move(handler), conn = StackTcpConn::Accept(pcb)] {
    if (handler->Handle(conn, conn->RemoteAddr())) conn->Abort();
  });
  return ERR_OK;
}

// Connections that we handed back to lwIP to finish closing (and half-open
// ones) would otherwise go on sending through the next device.
void abortEveryPcb() {
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
}

}  // namespace

StackRegistrations& CurrentRegistrations() {
  static StackRegistrations* registrations = new StackRegistrations;
  return *registrations;
}

std::shared_ptr<StackAdapter> NewStackAdapter() {
  initStackOnce();
  auto adapter = std::make_shared<StackAdapter>();
  if (!adapter->open()) FatalLine("lwIP: cannot create the TCP listener and the UDP endpoint");
  adapter->startTimers();
  return adapter;
}

StackAdapter::~StackAdapter() { Close(); }

bool StackAdapter::open() {
  StackGuard guard;
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return false;
  // Not bound: tcp_bind would turn port 0 into an ephemeral port, while a
  // listener with local port 0 is what our patched tcp_input matches against
  // every destination port (and the any-type address against every address).
  listener_ = tcp_listen_with_backlog(pcb, kListenBacklog);
  if (listener_ == nullptr) {
    tcp_abort(pcb);
    return false;
  }
  tcp_accept(listener_, onAccept);
  udp_ = UdpEndpoint::Open(&g_netif);
  if (!udp_) {
    tcp_close(listener_);
    listener_ = nullptr;
    return false;
  }
  ++g_openAdapters;
  return true;
}

void StackAdapter::startTimers() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stopTimers_ = cancel;
  std::weak_ptr<StackAdapter> weak = weak_from_this();
  Go([weak, ctx = ctx] {
    TimePoint next = Clock::now() + kTimerInterval;
    while (!ctx.WaitUntil(next)) {
      std::shared_ptr<StackAdapter> self = weak.lock();
      if (!self) return;
      {
        StackGuard guard;
        if (self->closed_.load()) return;
        sys_check_timeouts();
      }
      next = std::max(next + kTimerInterval, Clock::now());
    }
  });
}

IoResult StackAdapter::Write(ConstBytes packet) {
  if (packet.empty()) return {0, Error()};
  if (closed_.load()) return {0, kStackClosed};
  switch (packet[0] >> 4) {
    case 4:
      if (packet.size() < 10) return {0, kShortIpv4Packet};
      break;
    case 6:
      if (packet.size() < 7) return {0, kShortIpv6Packet};
      break;
    default:
      return {0, kUnknownIpVersion};
  }
  if (packet.size() > 0xffff) return {0, kPacketNotHandled};
  // Destroyed last: the pushes run once the lock is let go of.
  StackTcpConn::Pushes pushes;
  {
    StackGuard guard(std::try_to_lock);
    if (guard.owns()) return inputHeld(packet, pushes);
  }
  // A relay holds the lock: a small packet is left for it to take in, so the
  // reader goes back to the adapter instead of sleeping until it lets go.
  if (inbox().Put(packet)) {
    StackGuard::Posted();
    return {packet.size(), Error()};
  }
  StackGuard guard;
  return inputHeld(packet, pushes);
}

IoResult StackAdapter::inputHeld(ConstBytes packet, StackTcpConn::Pushes& pushes) {
  if (closed_.load()) return {0, kStackClosed};
  StackTcpConn::Pushes::Collect collect(pushes);
  return inputPacket(packet);
}

Error StackAdapter::Close() {
  stopTimers_();
  StackGuard guard;
  if (closed_.exchange(true)) return Error();
  if (listener_ != nullptr) --g_openAdapters;
  StackTcpConn::AbortAll();
  abortEveryPcb();
  // Fragments of this device's traffic: a later device must neither complete
  // them nor find them still in memory (the reassembly timers stop with us).
  ip_reass_free_all();
  ip6_reass_free_all();
  if (udp_) udp_->Close();
  if (listener_ != nullptr) {
    tcp_accept(listener_, nullptr);
    tcp_close(listener_);
    listener_ = nullptr;
  }
  return Error();
}

void StackAdapter::RegisterTCPHandler(StackTCPHandlerPtr handler) {
  StackGuard guard;
  CurrentRegistrations().tcp = std::move(handler);
}

void StackAdapter::RegisterUDPHandler(StackUDPHandlerPtr handler) {
  StackGuard guard;
  CurrentRegistrations().udp = std::move(handler);
}

void StackAdapter::RegisterOutput(OutputFunction output, bool largeSegments) {
  StackGuard guard;
  flushOutput();  // to the output that was current when it was held back
  CurrentRegistrations().output = std::move(output);
  CurrentRegistrations().largeSegments = largeSegments;
}

}  // namespace korvel::network::lwip
