#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/ip_address.h"
#include "base/result.h"

namespace korvel::dns {

// Record types and the one class this client asks for.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kClassINET = 1;

// The UDP payload size announced in the OPT record of every query (the size the
// DNS flag day of 2020 settled on, small enough to avoid IP fragmentation).
inline constexpr uint16_t kMaxUDPPayload = 1232;

// The longest name in presentation form, final dot included.
inline constexpr size_t kMaxNameLength = 255;

struct Question {
  std::string Name;  // fully qualified, ending in "."
  uint16_t Type = 0;
  uint16_t Class = kClassINET;
};

struct Header {
  uint16_t ID = 0;
  bool Response = false;
  uint8_t OpCode = 0;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool AuthenticData = false;
  bool CheckingDisabled = false;
  uint8_t RCode = 0;  // the 4 bits of the header
};

// One resource record with the bodies this client reads already typed.
struct Resource {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
  uint32_t TTL = 0;
  IpAddress Address;   // A and AAAA records
  std::string Target;  // CNAME records
};

// A parsed DNS message. The OPT record of a response is not among the
// Additionals; its payload size is in EDNSPayloadSize (0 without one).
struct Message {
  Header header;
  std::vector<Question> Questions;
  std::vector<Resource> Answers;
  std::vector<Resource> Authorities;
  std::vector<Resource> Additionals;
  uint16_t EDNSPayloadSize = 0;
};

// The question for `domain`, made fully qualified by a final "."; a name
// longer than 255 bytes fails with "cannot parse domain name: ...". Labels are
// checked when the question is put into a message. The name is taken
// literally: there are no escapes in host names.
Result<Question> NewQuestion(std::string_view domain, uint16_t type);

// Appends a query for `question` to `buf`: the given ID, RD set, one question,
// and an OPT record announcing kMaxUDPPayload. On failure `buf` is unchanged.
Error appendRequest(uint16_t id, std::vector<uint8_t>& buf, const Question& question);

// Parses a whole message.
Result<Message> UnpackMessage(ConstBytes wire);

// The low 16 bits of a fresh 32-bit number from the system's secure random source.
Result<uint16_t> NewQueryID();

}  // namespace korvel::dns
