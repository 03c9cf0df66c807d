/*
 * Writes value trees as JSON text and reads text back through nlohmann's event parser. Writing
 * walks the tree recursively and appends to one string; strings and layout are handled here, other
 * scalars by dump(). For reading, parseWith feeds a DomBuilder, and the two parse functions return
 * its tree or turn the position where it stopped into an error. Typed access goes through
 * JsonMember, which JsonObjectReader uses to fill fields while it keeps the first error for the
 * caller to check at the end.
 */
#include "base/json.h"

#include <cstdint>
#include <vector>

namespace korvel {
namespace {

// --- writing ---

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not
// valid (overlong forms, surrogates and code points past U+10FFFF included).
size_t validUtf8Length(std::string_view s, uint32_t& code_point) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty.
  uint8_t b0 = byte(0);
  size_t length;
  uint32_t min;
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this many bytes; the check after the loop uses
    // it to catch overlong forms.
    length = 2, min = 0x80, code_point = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code_point = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code_point = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 BC starts with 3 and becomes 3 * 64 + 0x3C = 0xFC.
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // C0 AF decodes to 0x2F, which is below the two-byte minimum of 0x80, so it is refused.
  if (code_point < min || code_point > 0x10FFFF) return 0;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t code_point = 0;
    size_t length = validUtf8Length(s.substr(i), code_point);
    if (length == 0) {
      out += "\\ufffd";
      // Skips one byte only, so that each bad byte gets its own replacement and a valid sequence
      // right behind it is still found.
      ++i;
    } else if (code_point == 0x2028 || code_point == 0x2029) {
      // Valid JSON, but they end a line inside JavaScript source.
      out += code_point == 0x2028 ? "\\u2028" : "\\u2029";
      i += length;
    } else {
      out.append(s.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

void newline(std::string& out, const std::string* indent, int depth) {
  // A null `indent` selects the one-line form, in which no line breaks are written at all.
  if (indent == nullptr) return;
  out += '\n';
  for (int i = 0; i < depth; ++i) out += *indent;
}

// `depth` is the level of the line on which the value's closing bracket stands; its members go one
// level deeper.
void writeValue(std::string& out, const Json& v, const std::string* indent, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Returns before any line break is written, which keeps the two brackets together in the
      // indented form too.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        writeString(out, key);
        out += indent ? ": " : ":";
        writeValue(out, member, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& element : v) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        writeValue(out, element, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    default:
      // null, bool and numbers have one spelling; nlohmann's matches.
      out += v.dump();
  }
}

// --- reading ---

// Builds a Json tree from nlohmann's SAX events. Repeated keys keep the last
// value.
class DomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json root;
  // 1-based, as the parser counts; 0 means that no position was reported.
  size_t error_position = 0;

  bool null() { return add(nullptr); }
  bool boolean(bool b) { return add(b); }
  bool number_integer(number_integer_t n) { return add(n); }
  bool number_unsigned(number_unsigned_t n) { return add(n); }
  bool number_float(number_float_t n, const string_t&) { return add(n); }
  bool string(string_t& s) { return add(std::move(s)); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    stack_.push_back(add(Json::object()));
    return true;
  }
  bool key(string_t& k) {
    // Finds the slot of a repeated key or appends a new one. A repeated key thus keeps its first
    // place and takes its last value: {"z":1,"a":2,"z":3} becomes {"z":3,"a":2}.
    member_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(add(Json::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position = position;
    return false;
  }

 private:
  // The open containers, innermost last. The pointers lead into the tree under `root` and stay
  // valid because a container gets no new member while one of its children is still open.
  std::vector<Json*> stack_;
  // Set by key() for the one value that follows. A nested object may overwrite it, since the outer
  // slot has been filled by then.
  Json* member_ = nullptr;

  // Stores a value where the parser stands: as the root, at the end of the open array, or in the
  // slot of the last key. It returns the stored value's address, not the argument's, so that a
  // container can be pushed and filled in place.
  Json* add(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *member_ = std::move(value);
    return member_;
  }
};

std::string quoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Parses with nlohmann's parser; `strict` demands that nothing but white space
// follows the value. On failure `position` is the 1-based offset of the byte
// that stopped the parser, past the end for a text cut short.
bool parseWith(std::string_view text, bool strict, DomBuilder& builder) {
  try {
    return Json::sax_parse(text.begin(), text.end(), &builder,
                           nlohmann::detail::input_format_t::json, strict);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

Error syntaxError(std::string_view text, size_t position, std::string_view context) {
  // `position` must lie between 1 and text.size(); both callers rule out other values first.
  return Errorf("invalid character {} {}", quoteChar(text[position - 1]), context);
}

}  // namespace

std::string JsonMarshal(const Json& value) {
  std::string out;
  writeValue(out, value, nullptr, 0);
  return out;
}

std::string JsonMarshalIndent(const Json& value) {
  static const std::string kIndent = "  ";
  std::string out;
  writeValue(out, value, &kIndent, 0);
  return out;
}

Result<Json> JsonParse(std::string_view text) {
  static const Error kEndOfInput = Error::New("unexpected end of JSON input");
  // The text is parsed twice to tell two errors apart. This pass stops after the first value, so a
  // failure lies within that value. If only the strict pass fails, what follows the value is to
  // blame: {"a":1} x passes here and fails there at the x.
  DomBuilder first;
  if (!parseWith(text, /*strict=*/false, first)) {
    // A position past the last byte means that the parser wanted more text, so there is no
    // character to quote.
    if (first.error_position == 0 || first.error_position > text.size()) return kEndOfInput;
    return syntaxError(text, first.error_position, "in JSON input");
  }
  DomBuilder whole;
  if (!parseWith(text, /*strict=*/true, whole)) {
    if (whole.error_position == 0 || whole.error_position > text.size()) return kEndOfInput;
    return syntaxError(text, whole.error_position, "after top-level value");
  }
  // A member of a local object is not moved on return by itself; without std::move the tree would
  // be copied.
  return std::move(whole.root);
}

Result<Json> JsonDecodeFirst(std::string_view text) {
  // Has to come first: the parser also runs past the end of a blank text, which would look like a
  // value cut short.
  if (isBlank(text)) return kEndOfStream;
  DomBuilder builder;
  if (!parseWith(text, /*strict=*/false, builder)) {
    if (builder.error_position == 0 || builder.error_position > text.size()) return kUnexpectedEOF;
    return syntaxError(text, builder.error_position, "in JSON input");
  }
  return std::move(builder.root);
}

namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds A to Z only; other bytes, those of UTF-8 letters included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const Json* JsonMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [name, member] : object.items()) {
    // Goes on after a match so that the last one wins, even over an earlier key with the exact
    // spelling. The pointer leads into `object` and is good only as long as that is kept
    // unchanged.
    if (equalFoldAscii(name, key)) found = &member;
  }
  return found;
}

std::string_view JsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

Error JsonTypeError(const Json& value, std::string_view target) {
  return Errorf("json: cannot unmarshal {} into {}", JsonKind(value), target);
}

JsonObjectReader::JsonObjectReader(const Json& value, std::string_view type_name)
    : value_(value), type_name_(type_name) {
  // Null passes as a record without members. After an error here later reads do no harm, since
  // Member() finds nothing in a value that is not an object.
  if (!value.is_object() && !value.is_null()) {
    err_ = JsonTypeError(value, fmt::format("value of type {}", type_name));
  }
}

void JsonObjectReader::typeError(std::string_view key, const Json& member, std::string_view want) {
  // Later mismatches are dropped, also after an error from the constructor.
  if (err_) return;
  err_ = JsonTypeError(member, fmt::format("field {}.{} of type {}", type_name_, key, want));
}

void JsonObjectReader::String(std::string_view key, std::string& field) {
  const Json* member = Member(key);
  if (member == nullptr) return;
  if (!member->is_string()) return typeError(key, *member, "string");
  field = member->get<std::string>();
}

void JsonObjectReader::Bool(std::string_view key, bool& field) {
  const Json* member = Member(key);
  if (member == nullptr) return;
  if (!member->is_boolean()) return typeError(key, *member, "bool");
  field = member->get<bool>();
}

const Json* JsonObjectReader::Member(std::string_view key) {
  const Json* member = JsonMember(value_, key);
  if (member == nullptr || member->is_null()) return nullptr;
  return member;
}

}  // namespace korvel
