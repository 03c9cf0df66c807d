#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace korvel {

// Objects keep their keys in insertion order, so records come out with their
// fields in the order they were set.
using Json = nlohmann::ordered_json;

// One-line JSON. Strings are written as raw UTF-8 except for the characters
// that are unsafe inside HTML or script text: "<", ">", "&", U+2028 and U+2029
// become \u003c, \u003e, \u0026, \u2028 and \u2029. Invalid UTF-8 becomes
// \ufffd.
std::string JsonMarshal(const Json& value);

// The same, one member per line, indented by two blanks per level, without a
// final line end. Empty arrays and objects stay "[]" and "{}".
std::string JsonMarshalIndent(const Json& value);

// Parses a whole text that must hold exactly one JSON value (white space
// around it is allowed). Errors: "unexpected end of JSON input", "invalid
// character 'x' ...".
Result<Json> JsonParse(std::string_view text);

// Parses the first JSON value of a stream and ignores whatever follows it. An
// empty stream fails with kEndOfStream ("EOF"), a value cut short with
// kUnexpectedEOF ("unexpected EOF").
Result<Json> JsonDecodeFirst(std::string_view text);

// The member of `object` whose key is `key`, matched without regard to letter
// case; when several keys match, the last one wins. Null when there is none or
// `object` is not an object.
const Json* JsonMember(const Json& object, std::string_view key);

// Reads the members of one JSON object into typed fields. A missing member or
// a null leaves the field as it is; a member of the wrong type records an error
// (the first one is kept) and leaves the field unchanged.
class JsonObjectReader {
 public:
  // `type_name` names the record in error texts. A value that is neither an
  // object nor null is an error.
  JsonObjectReader(const Json& value, std::string_view type_name);
  // The reader keeps a reference to the value.
  JsonObjectReader(Json&&, std::string_view) = delete;

  void String(std::string_view key, std::string& field);
  void Bool(std::string_view key, bool& field);
  // The member itself, for nested records; null when missing or null.
  const Json* Member(std::string_view key);

  const Error& error() const { return err_; }

 private:
  const Json& value_;
  std::string type_name_;
  Error err_;
  void typeError(std::string_view key, const Json& member, std::string_view want);
};

// The JSON type of a value as error texts name it: "string", "number", "bool",
// "array", "object", "null".
std::string_view JsonKind(const Json& value);

// "json: cannot unmarshal <kind> into <target>".
Error JsonTypeError(const Json& value, std::string_view target);

}  // namespace korvel
