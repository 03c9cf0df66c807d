#pragma once

#include <atomic>
#include <memory>

#include "base/context.h"
#include "base/io.h"
#include "network/lwip/stack_handlers.h"
#include "network/lwip/stack_registrations.h"
#include "network/lwip/tcp_conn.h"

struct tcp_pcb;

namespace korvel::network::lwip {

class UdpEndpoint;

// "stack closed": every input after the stack was closed.
extern const Error kStackClosed;

// The thin adapter between lwIP and the IP device. lwIP exists once per process
// (initialised on first use, with one interface of MTU 1500); an adapter opens
// on it one TCP listener and one UDP endpoint that take connections and
// datagrams for every destination address and port, and runs the stack's timers
// every 250 ms until it is closed.
class StackAdapter final : public std::enable_shared_from_this<StackAdapter> {
 public:
  StackAdapter() = default;
  ~StackAdapter();

  // Copies one whole IP packet into the stack and processes it synchronously,
  // or, when another thread holds the stack lock and the packet is small,
  // leaves it for that thread to process before it lets go of the lock.
  // Returns the packet's length; 0 for an empty packet.
  IoResult Write(ConstBytes packet);
  // Stops the timers, resets every TCP connection, drops the datagrams being
  // reassembled, closes every UDP flow and removes the listener and the
  // endpoint. Later calls do nothing.
  Error Close();

  // Process-wide: the latest registration replaces the previous one.
  static void RegisterTCPHandler(StackTCPHandlerPtr handler);
  static void RegisterUDPHandler(StackUDPHandlerPtr handler);
  // With `largeSegments`, the output may be given a TCP packet longer than the
  // MTU: consecutive MTU-sized segments of one flow, joined (SegmentCoalescer).
  static void RegisterOutput(OutputFunction output, bool largeSegments = false);

 private:
  friend std::shared_ptr<StackAdapter> NewStackAdapter();
  bool open();
  void startTimers();
  // The input proper, with the stack lock held.
  IoResult inputHeld(ConstBytes packet, StackTcpConn::Pushes& pushes);

  std::atomic<bool> closed_{false};
  struct tcp_pcb* listener_ = nullptr;  // stack lock
  std::shared_ptr<UdpEndpoint> udp_;    // stack lock
  CancelFunc stopTimers_;
};

// Makes an adapter on the process's stack. A stack that cannot be made stops
// the process.
std::shared_ptr<StackAdapter> NewStackAdapter();

}  // namespace korvel::network::lwip
