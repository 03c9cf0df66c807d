#pragma once

#include <cstddef>
#include <vector>

#include "base/io.h"

struct pbuf;

namespace korvel::network::lwip {

// Received segments of one TCP connection that its reader has not consumed
// yet, in order. A ring that grows to the largest backlog it has seen and then
// stays, so steady traffic allocates nothing. The receive window bounds what
// it can hold. Every call must hold the stack lock.
class PbufQueue {
 public:
  PbufQueue() = default;
  PbufQueue(const PbufQueue&) = delete;
  PbufQueue& operator=(const PbufQueue&) = delete;
  // Must be empty by then (Clear frees pbufs, which needs the stack lock).
  ~PbufQueue();

  void Push(struct pbuf* p);
  bool Empty() const { return count_ == 0; }
  size_t Bytes() const { return bytes_; }

  // Copies as much as fits into `dst`, frees what was consumed, returns the count.
  size_t CopyOut(korvel::Bytes dst);
  // Frees everything; returns how many bytes were dropped.
  size_t Clear();

 private:
  void grow();

  std::vector<struct pbuf*> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t offset_ = 0;  // bytes of the front chain already consumed
  size_t bytes_ = 0;   // bytes not yet consumed
};

}  // namespace korvel::network::lwip
