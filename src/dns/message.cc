/*
 * Translates between this namespace's question and message types and the DNS wire format, with
 * ldns doing the packet encoding and decoding. A question goes from NewQuestion, which ensures the
 * final dot, to appendRequest, which builds a packet and appends its bytes to the caller's buffer.
 * UnpackMessage goes the other way, turning a parsed packet into a Message section by section. In
 * both directions names bypass ldns's text form, through wireName and nameText, so that they stay
 * comparable byte for byte.
 */
#include "dns/message.h"

// clang-format off
// ldns's headers use the socket types without including where they come from.
#include "platform/socket_headers.h"
#include <ldns/ldns.h>
// clang-format on

#include <cstdlib>
#include <memory>

#include "base/secure_random.h"

namespace korvel::dns {
namespace {

struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PacketPtr = std::unique_ptr<ldns_pkt, PacketFree>;

// The deep free releases the data along with the record field; ldns_rdf_new_frm_data allocates
// both.
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

Error statusError(ldns_status status) { return Error::New(ldns_get_errorstr_by_id(status)); }

// The wire form of a fully qualified name, label by label as written. ldns's
// own text reader would interpret backslash escapes, which a host name never
// means to contain; the answer's name is compared byte for byte against this.
Result<RdfPtr> wireName(std::string_view name) {
  // "a.bc." becomes the bytes 1 'a' 2 'b' 'c' 0, and "." just the 0. The name must end in a dot:
  // its last byte is dropped without being looked at.
  std::vector<uint8_t> wire;
  if (name != ".") {
    std::string_view rest = name.substr(0, name.size() - 1);  // without the final "."
    for (;;) {
      size_t dot = rest.find('.');
      std::string_view label = rest.substr(0, dot);
      // An empty label, as in "a..b.", would be written as a zero length, which ends a name on the
      // wire.
      if (label.empty()) return Error::New("empty label");
      // A length has only six bits; the top two bits of that byte mark compression pointers.
      if (label.size() > 63) return Errorf("label longer than 63 bytes: {}", label.size());
      wire.push_back(static_cast<uint8_t>(label.size()));
      wire.insert(wire.end(), label.begin(), label.end());
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
  }
  wire.push_back(0);
  // The limit counts length bytes and the closing zero, so the wire form is one byte longer than
  // the dotted text: "a.bc." has 5 characters and takes 6 bytes.
  if (wire.size() > LDNS_MAX_DOMAINLEN) return Errorf("name longer than {} bytes", 255);
  ldns_rdf* rdf = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire.size(), wire.data());
  if (rdf == nullptr) return Error::New("out of memory");
  return RdfPtr(rdf);
}

// A name from the wire as text: its labels as they are, each followed by ".".
std::string nameText(const ldns_rdf* rdf) {
  // A missing name gives empty text, distinct from the root, which gives ".".
  if (rdf == nullptr) return "";
  const uint8_t* data = ldns_rdf_data(rdf);
  size_t size = ldns_rdf_size(rdf);
  std::string text;
  // Each step reads a length byte and jumps over its label. ldns has already expanded compression
  // pointers while parsing, so the lengths are plain. A label that would run past the data ends
  // the loop, keeping the labels before it.
  for (size_t i = 0; i < size && data[i] != 0;) {
    size_t len = data[i];
    if (i + 1 + len > size) break;
    text.append(reinterpret_cast<const char*>(data + i + 1), len);
    text += '.';
    i += 1 + len;
  }
  return text.empty() ? "." : text;
}

// Only A, AAAA and CNAME data is decoded, from the record's first field. Other types, and
// addresses of the wrong size, keep name, type, class and TTL but leave Address and Target at
// their defaults.
Resource resource(const ldns_rr* rr) {
  Resource r;
  r.Name = nameText(ldns_rr_owner(rr));
  r.Type = static_cast<uint16_t>(ldns_rr_get_type(rr));
  r.Class = static_cast<uint16_t>(ldns_rr_get_class(rr));
  r.TTL = ldns_rr_ttl(rr);
  const ldns_rdf* body = ldns_rr_rd_count(rr) > 0 ? ldns_rr_rdf(rr, 0) : nullptr;
  if (body == nullptr) return r;
  // The size is checked first because V4 gets a bare pointer and cannot tell how many bytes are
  // behind it.
  if (r.Type == kTypeA && ldns_rdf_size(body) == 4) {
    r.Address = IpAddress::V4(ldns_rdf_data(body));
  } else if (r.Type == kTypeAAAA && ldns_rdf_size(body) == 16) {
    r.Address = IpAddress::V6(ldns_rdf_data(body));
  } else if (r.Type == kTypeCNAME) {
    r.Target = nameText(body);
  }
  return r;
}

std::vector<Resource> resources(const ldns_rr_list* list) {
  std::vector<Resource> out;
  size_t count = list ? ldns_rr_list_rr_count(list) : 0;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(resource(ldns_rr_list_rr(list, i)));
  return out;
}

}  // namespace

Result<Question> NewQuestion(std::string_view domain, uint16_t type) {
  std::string name(domain);
  // An empty domain becomes ".", the root. The length check below counts the added dot.
  if (name.empty() || name.back() != '.') name += '.';
  if (name.size() > kMaxNameLength) {
    return Wrapf(Errorf("name is {} bytes long, more than {}", name.size(), kMaxNameLength),
                 "cannot parse domain name");
  }
  return Question{std::move(name), type, kClassINET};
}

// Appends to whatever buf already holds, and only after serialization has succeeded, so on any
// error buf is unchanged.
Error appendRequest(uint16_t id, std::vector<uint8_t>& buf, const Question& question) {
  PacketPtr packet(ldns_pkt_new());
  if (!packet) return Wrapf(Error::New("out of memory"), "start questions failed");
  ldns_pkt_set_id(packet.get(), id);
  ldns_pkt_set_rd(packet.get(), true);

  Result<RdfPtr> owner = wireName(question.Name);
  if (!owner) return Wrapf(owner.error(), "add question failed");
  ldns_rr* rr = ldns_rr_new();
  if (rr == nullptr) return Wrapf(Error::New("out of memory"), "add question failed");
  ldns_rr_set_question(rr, true);
  // The record takes over the owner name, hence the release; freeing the record frees the name
  // too.
  ldns_rr_set_owner(rr, owner->release());
  ldns_rr_set_type(rr, static_cast<ldns_rr_type>(question.Type));
  ldns_rr_set_class(rr, static_cast<ldns_rr_class>(question.Class));
  // The packet owns the record from here on.
  if (!ldns_pkt_push_rr(packet.get(), LDNS_SECTION_QUESTION, rr)) {
    // The push failed, so the record still belongs to this function and no smart pointer holds it.
    ldns_rr_free(rr);
    return Wrapf(Error::New("out of memory"), "add question failed");
  }

  // ldns writes the OPT record itself when the packet has EDNS data: root owner,
  // the payload size as class, extended RCODE, version and DO in the TTL, all 0.
  ldns_pkt_set_edns_udp_size(packet.get(), kMaxUDPPayload);
  ldns_pkt_set_edns_extended_rcode(packet.get(), 0);
  ldns_pkt_set_edns_version(packet.get(), 0);
  ldns_pkt_set_edns_do(packet.get(), false);
  // With the other EDNS fields zero, it is the nonzero payload size that makes ldns treat the
  // packet as having EDNS. This catches a request that would go out without its OPT record.
  if (!ldns_pkt_edns(packet.get())) {
    return Wrapf(Error::New("EDNS not enabled"), "add OPT RR failed");
  }

  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status status = ldns_pkt2wire(&wire, packet.get(), &size);
  if (status != LDNS_STATUS_OK) {
    // ldns allocates the buffer with malloc, so it is freed by hand on both paths; freeing null is
    // harmless.
    std::free(wire);
    return Wrapf(statusError(status), "message serialization failed");
  }
  buf.insert(buf.end(), wire, wire + size);
  std::free(wire);
  return Error();
}

Result<Message> UnpackMessage(ConstBytes wire) {
  ldns_pkt* raw = nullptr;
  ldns_status status = ldns_wire2pkt(&raw, wire.data(), wire.size());
  // Takes ownership before the status is checked, so the early return cannot leak a packet. A null
  // pointer is simply not freed.
  PacketPtr packet(raw);
  if (status != LDNS_STATUS_OK) return statusError(status);
  Message m;
  const ldns_pkt* p = packet.get();
  m.header.ID = ldns_pkt_id(p);
  m.header.Response = ldns_pkt_qr(p);
  m.header.OpCode = static_cast<uint8_t>(ldns_pkt_get_opcode(p));
  m.header.Authoritative = ldns_pkt_aa(p);
  m.header.Truncated = ldns_pkt_tc(p);
  m.header.RecursionDesired = ldns_pkt_rd(p);
  m.header.RecursionAvailable = ldns_pkt_ra(p);
  m.header.AuthenticData = ldns_pkt_ad(p);
  m.header.CheckingDisabled = ldns_pkt_cd(p);
  // Keeps the header's four bits; the upper bits of an extended RCODE, carried in the OPT record,
  // are not merged in.
  m.header.RCode = static_cast<uint8_t>(ldns_pkt_get_rcode(p) & 0x0F);
  const ldns_rr_list* questions = ldns_pkt_question(p);
  for (size_t i = 0, n = questions ? ldns_rr_list_rr_count(questions) : 0; i < n; ++i) {
    const ldns_rr* q = ldns_rr_list_rr(questions, i);
    m.Questions.push_back(Question{nameText(ldns_rr_owner(q)),
                                   static_cast<uint16_t>(ldns_rr_get_type(q)),
                                   static_cast<uint16_t>(ldns_rr_get_class(q))});
  }
  m.Answers = resources(ldns_pkt_answer(p));
  m.Authorities = resources(ldns_pkt_authority(p));
  m.Additionals = resources(ldns_pkt_additional(p));
  // ldns moves the OPT record out of the additional section into packet fields, so the size is
  // read from there. Without EDNS the field keeps its default.
  if (ldns_pkt_edns(p)) m.EDNSPayloadSize = ldns_pkt_edns_udp_size(p);
  return m;
}

Result<uint16_t> NewQueryID() {
  uint32_t random = 0;
  if (Error err = SecureRandom(&random, sizeof random)) return err;
  // Every 16-bit value can come up, including 0, so callers cannot use 0 to mean that no ID was
  // drawn.
  return static_cast<uint16_t>(random & 0xFFFF);
}

}  // namespace korvel::dns
