/*
 * Runs tcpdump into a file in a temporary directory and parses that file into TCP segments while
 * it is still growing. Start() returns only once tcpdump says it is listening, so traffic should
 * begin after it. WaitFor() then parses the whole file again on each poll and hands the list to
 * the caller's condition, and DataTo() narrows such a list to one direction of a connection.
 */
#include "tests/strategies/packet_capture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "netns_process.h"
#include "tests/support/peer_process.h"

namespace korvel::testing {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The link type in the pcap file header. parseFrame depends on it, since it takes the first 14
// bytes as an Ethernet header.
constexpr uint32_t kLinkEthernet = 1;

// One Ethernet frame; false when it holds no TCP segment.
bool parseFrame(const uint8_t* f, size_t len, CapturedSegment& seg) {
  if (len < 14) return false;
  const uint16_t ethertype = be16(f + 12);
  const uint8_t* ip = f + 14;
  size_t ip_len = len - 14;
  const uint8_t* tcp = nullptr;
  size_t tcp_len = 0;
  if (ethertype == 0x0800 && ip_len >= 20) {
    // The header length is counted in 4-byte words, so a low nibble of 5 means 20 bytes.
    const size_t ihl = (ip[0] & 0x0f) * 4u;
    // The length comes from the IP header and not from the frame, because a short Ethernet frame
    // may carry padding that would otherwise look like payload.
    const size_t total = be16(ip + 2);
    // Protocol 6 is TCP. Checking ihl against total keeps the subtraction below from wrapping
    // around.
    if (ip[9] != 6 || total > ip_len || ihl > total) return false;
    seg.ip_version = 4;
    seg.hop_limit = ip[8];
    tcp = ip + ihl;
    tcp_len = total - ihl;
  } else if (ethertype == 0x86dd && ip_len >= 40) {
    // Unlike the IPv4 total, this length leaves out the fixed 40-byte header.
    const size_t payload = be16(ip + 4);
    if (ip[6] != 6 || 40 + payload > ip_len) return false;  // no extension headers here
    seg.ip_version = 6;
    seg.hop_limit = ip[7];
    tcp = ip + 40;
    tcp_len = payload;
  } else {
    return false;
  }
  if (tcp_len < 20) return false;
  // The upper four bits count 4-byte words: 0x80 gives 8 * 4 = 32, so 12 bytes of options are
  // skipped before the payload.
  const size_t offset = (tcp[12] >> 4) * 4u;
  if (offset > tcp_len) return false;
  seg.src_port = be16(tcp);
  seg.dst_port = be16(tcp + 2);
  seg.seq = be32(tcp + 4);
  seg.flags = tcp[13];
  seg.payload.assign(reinterpret_cast<const char*>(tcp + offset), tcp_len - offset);
  return true;
}

}  // namespace

Result<std::vector<CapturedSegment>> ReadPcap(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot open {}", path);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  std::vector<CapturedSegment> segments;
  if (data.size() < 24) return segments;  // tcpdump has not written its header yet
  const uint32_t magic =
      uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  bool swapped;
  // The second value of each pair marks nanosecond timestamps. The record layout is the same, and
  // the timestamps are not read.
  if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) {
    swapped = false;  // written in little-endian order, as on this machine
  } else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) {
    swapped = true;
  } else {
    return Errorf("{} is not a pcap file", path);
  }
  auto u32 = [&](const uint8_t* q) {
    return swapped
               ? be32(q)
               : uint32_t{q[0]} | uint32_t{q[1]} << 8 | uint32_t{q[2]} << 16 | uint32_t{q[3]} << 24;
  };
  if (u32(p + 20) != kLinkEthernet) return Errorf("{}: not Ethernet frames", path);
  // Each record is a 16-byte header, with the captured length at offset 8, and then the frame. A
  // first frame of 66 bytes puts the next record at 24 + 16 + 66 = 106.
  for (size_t pos = 24; pos + 16 <= data.size();) {
    const size_t caplen = u32(p + pos + 8);
    if (pos + 16 + caplen > data.size()) break;
    CapturedSegment seg;
    if (parseFrame(p + pos + 16, caplen, seg)) segments.push_back(std::move(seg));
    pos += 16 + caplen;
  }
  return segments;
}

std::vector<CapturedSegment> DataTo(const std::vector<CapturedSegment>& all, uint16_t port) {
  std::vector<CapturedSegment> data;
  for (const CapturedSegment& s : all) {
    if (s.dst_port == port && !s.payload.empty()) data.push_back(s);
  }
  return data;
}

PacketCapture::PacketCapture(std::unique_ptr<network::testing::ChildProcess> tcpdump,
                             std::string dir)
    : tcpdump_(std::move(tcpdump)), dir_(std::move(dir)) {}

PacketCapture::~PacketCapture() {
  tcpdump_->Stop();
  std::filesystem::remove_all(dir_);
}

Result<std::unique_ptr<PacketCapture>> PacketCapture::Start(const std::string& iface,
                                                            const std::string& filter,
                                                            const std::string& netns) {
  std::string dir = MakeTempDir();
  // Written by root into a directory of ours: no privilege drop, packets written
  // one by one, and no snapshot cut.
  std::vector<std::string> argv = {"tcpdump", "-i",   iface, "-n", "-U", "--immediate-mode",
                                   "-Z",      "root", "-s",  "0",  "-w", dir + "/capture.pcap",
                                   filter};
  if (!netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
  auto tcpdump = network::testing::ChildProcess::Start(argv);
  if (!tcpdump) {
    std::filesystem::remove_all(dir);
    return tcpdump.error();
  }
  // From here the object owns the process and the directory, so the early return below cleans up
  // both through the destructor.
  std::unique_ptr<PacketCapture> capture(new PacketCapture(std::move(*tcpdump), dir));
  if (!capture->tcpdump_->WaitForOutput("listening on", std::chrono::seconds(10))) {
    return Errorf("tcpdump did not start: {}", capture->tcpdump_->Output());
  }
  return capture;
}

std::vector<CapturedSegment> PacketCapture::WaitFor(
    const std::function<bool(const std::vector<CapturedSegment>&)>& done, Duration timeout) {
  const TimePoint deadline = Clock::now() + timeout;
  for (;;) {
    Result<std::vector<CapturedSegment>> got = ReadPcap(dir_ + "/capture.pcap");
    // A file that does not exist yet or cannot be parsed counts as an empty list, so polling goes
    // on until the deadline.
    std::vector<CapturedSegment> segments = got ? std::move(*got) : std::vector<CapturedSegment>{};
    if (done(segments) || Clock::now() >= deadline) return segments;
    // tcpdump appends as packets arrive; poll the file rather than stop it early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace korvel::testing
