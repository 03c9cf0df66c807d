#pragma once

#include <condition_variable>
#include <mutex>

#include "base/io.h"

namespace korvel::network::lwip {

// Hands the stack's outgoing packets to the device's reader without buffering
// and without copying: Offer returns only once a reader has taken the packet,
// so the stack never runs more than one packet ahead of the reader and may
// reuse the packet's memory as soon as Offer returns.
//
// A literal rendezvous (wake the reader, wait for its count) costs two thread
// hand-offs per packet. So while a WriteTo is waiting, Offer calls that
// WriteTo's writer itself, on the stack's thread, and adds the count to the
// WriteTo's total: one packet in flight, no copy, and for WriteTo's caller the
// same totals, errors and close behaviour. A Read waiting with its buffer gets
// the packet copied in by Offer and is woken once.
class PacketHandover {
 public:
  // Called by the stack's output function. Waits for a reader; after Close it
  // fails with kDeviceClosed.
  IoResult Offer(ConstBytes packet);

  // Takes one packet; a packet longer than `buf` is cut to fit. The end of the
  // stream after Close.
  IoResult Read(Bytes buf);

  // Writes every packet to `dst` with one Write each until Close (the total
  // and no error) or until a Write fails (the total and that error). `dst` is
  // called from the stack's thread and never after WriteTo has returned.
  IoResult WriteTo(Writer& dst);

  // Releases every waiting Offer, Read and WriteTo.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable offers_;   // an Offer waiting for a reader
  std::condition_variable readers_;  // Read and WriteTo waiting for packets or their turn
  bool closed_ = false;

  struct WriteSession {
    Writer* dst;
    size_t total = 0;
    Error err;
    bool failed = false;
  };
  struct ReadSession {
    Bytes buf;
    size_t n = 0;
    bool done = false;
  };
  WriteSession* writer_ = nullptr;  // the WriteTo being served
  bool writing_ = false;            // a packet is in its writer right now
  ReadSession* reader_ = nullptr;   // the Read being served
};

}  // namespace korvel::network::lwip
