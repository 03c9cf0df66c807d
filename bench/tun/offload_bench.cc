/*
 * Measures the cost of cutting one large offloaded TCP frame into wire-sized packets, and of the
 * ones' complement sum over 64 KiB. The frame is built once, outside the timed loop; each
 * iteration then resets the splitter to it and drains every packet into one reused output buffer.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/tun/virtio_net_header.h"

namespace korvel::platform::tun {
namespace {

// A 64 KiB TCP/IPv4 segment as the kernel hands it over with offloads on.
std::vector<uint8_t> largeSegmentFrame(uint16_t mss) {
  constexpr size_t kHeaders = 20 + 32;
  // Leaves 65483 - 52 = 65431 payload bytes: at an mss of 1448 that is 45 full segments and one of
  // 271 bytes.
  const size_t packet_len = 65483;
  std::vector<uint8_t> frame(VirtioNetHeader::kSize + packet_len);
  VirtioNetHeader h;
  h.flags = VirtioNetHeader::kNeedsChecksum;
  h.gso_type = VirtioNetHeader::kGsoTcpV4;
  h.hdr_len = kHeaders;
  h.gso_size = mss;
  // The checksum starts at the TCP header, right after the 20-byte IPv4 header, and is stored 16
  // bytes into it.
  h.csum_start = 20;
  h.csum_offset = 16;
  h.WriteTo(frame);
  uint8_t* p = frame.data() + VirtioNetHeader::kSize;
  p[0] = 0x45;
  // The total length is big-endian: 65483 is 0xFFCB, so the bytes are 0xFF and 0xCB.
  p[2] = static_cast<uint8_t>(packet_len >> 8);
  p[3] = static_cast<uint8_t>(packet_len);
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  // The data offset counts 32-bit words: 8 words are the 32 TCP header bytes in kHeaders.
  p[20 + 12] = 8 << 4;
  p[20 + 13] = 0x18;
  for (size_t i = kHeaders; i < packet_len; ++i) p[i] = static_cast<uint8_t>(i * 7);
  return frame;
}

void BM_SplitLargeTcpSegment(benchmark::State& state) {
  std::vector<uint8_t> frame = largeSegmentFrame(static_cast<uint16_t>(state.range(0)));
  std::vector<uint8_t> out(GsoSplitter::kMaxSegment);
  GsoSplitter splitter;
  size_t packets = 0;
  for (auto _ : state) {
    if (splitter.Reset(frame)) state.SkipWithError("frame refused");
    while (splitter.HasNext()) {
      benchmark::DoNotOptimize(splitter.Next(out).data());
      ++packets;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SplitLargeTcpSegment)->Arg(1448)->Arg(1360);

void BM_ChecksumOf64KiB(benchmark::State& state) {
  std::vector<uint8_t> bytes(65536, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(OnesComplementSum(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ChecksumOf64KiB);

}  // namespace
}  // namespace korvel::platform::tun
