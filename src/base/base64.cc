/*
 * Converts bytes to base64 text and back, three bytes to four characters of 6 bits each. One
 * encoder and one decoder serve both public forms, which differ in the alphabet and in whether "="
 * fills the last group. Decoding accepts only what the matching encoder can produce and otherwise
 * reports the offset where the text goes wrong.
 */
#include "base/base64.h"

#include <array>

namespace korvel {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Through uint8_t first: a negative char would otherwise spread its sign bits over the
  // neighbouring bytes of `v`.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61 and 47 and gives "Zm9v".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills 8 of the 12 bits in two characters; the low four stay zero, as decode
    // requires. "f" gives 25 and 32, so "Zg".
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Error corrupt(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

Result<std::string> decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int8_t, 256> value;
  // -1 marks the bytes outside the alphabet, white space included.
  value.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k)
    value[static_cast<uint8_t>(alphabet[k])] = static_cast<int8_t>(k);

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t i = 0;
  while (i < text.size()) {
    uint32_t quad[4];
    size_t got = 0;
    size_t start = i;
    while (got < 4 && i < text.size()) {
      char c = text[i];
      // Not consumed: the padding is judged below, once the group's size is known.
      if (c == '=') break;
      int8_t v = value[static_cast<uint8_t>(c)];
      if (v < 0) return corrupt(i);
      quad[got++] = static_cast<uint32_t>(v);
      ++i;
    }
    if (got == 4) {
      uint32_t v = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8 & 0xff);
      out += static_cast<char>(v & 0xff);
      continue;
    }
    // A final, short group.
    if (got < 2) return corrupt(got == 0 ? start : i);
    if (padded) {
      // Two characters need two "=", three need one. "Zg=" fails at offset 3, where the second is
      // missing.
      size_t need = 4 - got;
      for (size_t k = 0; k < need; ++k) {
        if (i + k >= text.size() || text[i + k] != '=') return corrupt(i + k);
      }
      i += need;
      if (i != text.size()) return corrupt(i);
    } else if (i != text.size()) {
      return corrupt(i);  // padding in the unpadded form
    }
    // "Zg" gives 0x660000 and passes; "Zh" gives 0x661000, whose low 16 bits are not zero, and is
    // refused at its second character.
    uint32_t v = quad[0] << 18 | quad[1] << 12 | (got > 2 ? quad[2] << 6 : 0);
    // The bits beyond the encoded bytes must be zero, so each text has one decoding.
    if ((got == 2 && (v & 0xffff)) || (got == 3 && (v & 0xff))) return corrupt(start + got - 1);
    out += static_cast<char>(v >> 16);
    if (got == 3) out += static_cast<char>(v >> 8 & 0xff);
    break;
  }
  return out;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return encode(data, kStd, true); }
Result<std::string> Base64StdDecode(std::string_view text) { return decode(text, kStd, true); }
std::string Base64RawURLEncode(std::string_view data) { return encode(data, kURL, false); }
Result<std::string> Base64RawURLDecode(std::string_view text) { return decode(text, kURL, false); }

}  // namespace korvel
