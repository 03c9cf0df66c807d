#include "network/lwip/input_buffers.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "lwip/pbuf.h"

namespace korvel::network::lwip {
namespace {

struct InputBuffer {
  struct pbuf_custom custom;  // first: lwIP's pbuf is the buffer's address
  uint8_t bytes[0xFFFF];
};

// Enough for the segments in flight of a few busy connections; more are
// given back to the heap.
constexpr size_t kMaxIdle = 16;

std::mutex poolMu;
std::vector<InputBuffer*>& idleBuffers() {
  static auto* idle = new std::vector<InputBuffer*>;  // lives as long as lwIP's pbufs
  return *idle;
}

void release(struct pbuf* p) {
  auto* buffer = reinterpret_cast<InputBuffer*>(p);
  {
    std::lock_guard lock(poolMu);
    if (idleBuffers().size() < kMaxIdle) {
      idleBuffers().push_back(buffer);
      return;
    }
  }
  delete buffer;
}

}  // namespace

struct pbuf* NewPooledInputPbuf(ConstBytes packet) {
  if (packet.size() > sizeof(InputBuffer::bytes)) return nullptr;
  InputBuffer* buffer = nullptr;
  {
    std::lock_guard lock(poolMu);
    if (!idleBuffers().empty()) {
      buffer = idleBuffers().back();
      idleBuffers().pop_back();
    }
  }
  if (buffer == nullptr) buffer = new (std::nothrow) InputBuffer;
  if (buffer == nullptr) return nullptr;
  std::memcpy(buffer->bytes, packet.data(), packet.size());
  buffer->custom.custom_free_function = release;
  return pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_REF, &buffer->custom,
                             buffer->bytes, sizeof(buffer->bytes));
}

}  // namespace korvel::network::lwip
