/*
 * Compares the JSON writer, the two parse functions and the typed member access with exact texts
 * and values. Writing is checked for escapes and both layouts, parsing for error texts, key order
 * and what may follow a value. The reader tests carry `id` and `flag` from one record to the next,
 * so their order matters: the second record must leave the values set by the first.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(JsonMarshal, EscapesHtmlAndLineSeparatorsAndKeepsOtherUtf8Raw) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The literal with U+2028 is split before the b because a hex escape takes in every hex digit
  // that follows, and b is one. In the case with bad bytes, C0 AF yields two replacements, one for
  // each byte.
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8", "\"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8\""},  // 🇺🇸 raw
      {"Z\xC3\xBCrich", "\"Z\xC3\xBCrich\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"tab\t nl\n cr\r bs\\ \x01 \x1f \x7f", "\"tab\\t nl\\n cr\\r bs\\\\ \\u0001 \\u001f \x7f\""},
      {"bad \xFF utf8 \xC0\xAF", R"("bad \ufffd utf8 \ufffd\ufffd")"},
      {"/slash", "\"/slash\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonMarshal(Json(c.in)), c.want) << c.in;
}

TEST(JsonMarshal, CompactAndIndentedLayouts) {
  Json v = Json::object();
  v["b"] = "x";
  // The array holds empty containers, which must stay on one line even when indented, and "b" is
  // set before "a" to show that keys are not sorted.
  v["a"] = Json::array({1, true, nullptr, Json::array(), Json::object()});
  EXPECT_EQ(JsonMarshal(v), R"({"b":"x","a":[1,true,null,[],{}]})");
  EXPECT_EQ(
      JsonMarshalIndent(v),
      "{\n  \"b\": \"x\",\n  \"a\": [\n    1,\n    true,\n    null,\n    [],\n    {}\n  ]\n}");
  EXPECT_EQ(JsonMarshalIndent(Json::array()), "[]");
}

TEST(JsonParse, ReportsClearErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In "not json" the n could still begin null, so the o is the first character that cannot fit. A
  // string left open counts as an early end of the text, not as a bad character.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"a": "b)", "unexpected end of JSON input"},
      {"not json", "invalid character 'o' in JSON input"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
  };
  for (const Case& c : cases) {
    auto r = JsonParse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
  EXPECT_EQ(JsonParse(" [1, 2] \n")->size(), 2u);
}

TEST(JsonDecodeFirst, ReadsOnlyTheFirstValue) {
  // Neither the second value nor the garbage behind it may cause an error, since parsing stops at
  // the first closing brace.
  auto r = JsonDecodeFirst(R"({"token":"t"} {"ignored":true} garbage)");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(JsonMarshal(*r), R"({"token":"t"})");

  auto empty = JsonDecodeFirst("");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().Is(kEndOfStream));
  EXPECT_EQ(empty.error().Message(), "EOF");

  auto cut = JsonDecodeFirst(R"({"token":)");
  ASSERT_FALSE(cut.ok());
  // Text that breaks off inside a value must differ from the empty stream above, so that a caller
  // can tell "nothing sent" from "cut short".
  EXPECT_TRUE(cut.error().Is(kUnexpectedEOF));

  EXPECT_EQ(JsonDecodeFirst("<html>").error().Message(), "invalid character '<' in JSON input");
}

TEST(JsonParse, KeepsKeyOrderAndLastOfRepeatedKeys) {
  auto r = JsonParse(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(JsonMarshal(*r), R"({"z":3,"a":2})");
}

TEST(JsonMember, MatchesKeysWithoutRegardToCase) {
  auto v = *JsonParse(R"({"ID":"upper","Email":"e","other":1})");
  ASSERT_NE(JsonMember(v, "id"), nullptr);
  EXPECT_EQ(*JsonMember(v, "id"), "upper");
  EXPECT_EQ(*JsonMember(v, "EMAIL"), "e");
  EXPECT_EQ(JsonMember(v, "missing"), nullptr);
  EXPECT_EQ(JsonMember(Json::array(), "id"), nullptr);
}

TEST(JsonObjectReader, ReadsFieldsAndReportsWrongTypes) {
  std::string id = "keep", city;
  bool flag = false;

  // Kept in a named variable because the reader holds a reference; the constructor for temporaries
  // is deleted.
  Json good_value = *JsonParse(R"({"Id":"x","isdefault":true,"unknown":[1]})");
  JsonObjectReader good(good_value, "ServerConfig");
  good.String("id", id);
  good.String("city", city);
  good.Bool("isDefault", flag);
  EXPECT_TRUE(good.error().ok());
  EXPECT_EQ(id, "x");
  EXPECT_EQ(city, "");
  EXPECT_TRUE(flag);

  Json bad_value = *JsonParse(R"({"isDefault":"yes","id":null})");
  JsonObjectReader bad(bad_value, "ServerConfig");
  // The string "yes" is not converted to a bool: the error is recorded and `flag` stays as it was.
  bad.Bool("isDefault", flag);
  bad.String("id", id);
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal string into field ServerConfig.isDefault of type bool");
  EXPECT_EQ(id, "x");  // null leaves the field alone

  Json text("text"), null_value(nullptr);
  JsonObjectReader not_object(text, "Session");
  EXPECT_EQ(not_object.error().Message(),
            "json: cannot unmarshal string into value of type Session");
  EXPECT_TRUE(JsonObjectReader(null_value, "Session").error().ok());
}

}  // namespace
}  // namespace korvel
