/*
 * Keeps pbuf chains in a ring where only the front one can be partly read, up to offset_. Push
 * takes over the caller's reference, which CopyOut or Clear later frees.
 */
#include "network/lwip/pbuf_queue.h"

#include <algorithm>

#include "base/error.h"
#include "lwip/pbuf.h"

namespace korvel::network::lwip {

PbufQueue::~PbufQueue() {
  if (count_ != 0) Panic("PbufQueue destroyed while holding data");
}

void PbufQueue::Push(struct pbuf* p) {
  // Growing first also covers a new queue, whose ring size of 0 would make the modulo below divide
  // by zero.
  if (count_ == ring_.size()) grow();
  ring_[(head_ + count_) % ring_.size()] = p;
  ++count_;
  bytes_ += p->tot_len;
}

void PbufQueue::grow() {
  std::vector<struct pbuf*> bigger(std::max<size_t>(16, ring_.size() * 2));
  for (size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
  ring_ = std::move(bigger);
  head_ = 0;
}

size_t PbufQueue::CopyOut(korvel::Bytes dst) {
  size_t copied = 0;
  while (count_ > 0 && copied < dst.size()) {
    struct pbuf* front = ring_[head_];
    // With 1000 bytes in front, offset_ 600 and room for 500, this takes 400, frees the chain,
    // then takes 100 from the next.
    size_t want = std::min<size_t>(dst.size() - copied, front->tot_len - offset_);
    size_t got = pbuf_copy_partial(front, dst.data() + copied, static_cast<u16_t>(want),
                                   static_cast<u16_t>(offset_));
    copied += got;
    offset_ += got;
    if (offset_ == front->tot_len) {
      pbuf_free(front);
      head_ = (head_ + 1) % ring_.size();
      --count_;
      offset_ = 0;
    }
  }
  bytes_ -= copied;
  return copied;
}

size_t PbufQueue::Clear() {
  // bytes_ already leaves out what CopyOut consumed of the front chain.
  size_t dropped = bytes_;
  while (count_ > 0) {
    pbuf_free(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  offset_ = 0;
  bytes_ = 0;
  return dropped;
}

}  // namespace korvel::network::lwip
