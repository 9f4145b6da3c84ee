/*
 * Pins the exact text that the JSON writers give for a value, so a change of key order, spacing,
 * escaping or number layout shows up as a failed comparison. The tests build a value in memory or
 * parse one, pass it to a writer and compare the result byte for byte. Insertion-ordered and
 * key-sorted JSON types are both used, which tells a writer that sorts from one that keeps the
 * order it was given. The later tests also check that text spliced into an object equals writing
 * the whole object at once.
 */
#include "tally_agent/common/json_text.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tally_agent::json_text {
namespace {

// The cases sit on both sides of the switch between plain and exponent layout: 1e15 is written out
// while 1e16 becomes "1e+16", and 0.0001 stays plain while 0.00001 becomes "1e-05". Exponents
// carry a sign and at least two digits, and plain whole values keep ".0". Infinities and NaN have
// no JSON number form, so they become null.
TEST(JsonTextNumber, MatchesShortestRoundTripLayout) {
  const struct { double value; const char* text; } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {-2.5, "-2.5"},
      {100.25, "100.25"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12345.678, "12345.678"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text) << c.text;
}

TEST(JsonTextNumber, NonFiniteValuesStayReadableJson) {
  ordered_json v = {{"rate", std::numeric_limits<double>::quiet_NaN()}, {"n", 1}};
  const std::string text = indented(v);
  EXPECT_EQ(text, "{\n  \"rate\": null,\n  \"n\": 1\n}");
  // With exceptions turned off, parse reports bad input as a discarded value, so a bare "nan" in
  // the text would fail this check instead of throwing.
  EXPECT_FALSE(ordered_json::parse(text, nullptr, false).is_discarded());
}

TEST(JsonTextNumber, IntegersStayIntegers) {
  // The largest unsigned and the smallest signed 64-bit values would lose digits if they went
  // through a double. The value 2.0 must keep its ".0" so that it reads back as a float.
  json v = {{"i", 42}, {"neg", -7}, {"big", std::numeric_limits<std::uint64_t>::max()},
            {"min", std::numeric_limits<std::int64_t>::min()}, {"f", 2.0}};
  EXPECT_EQ(canonical(v),
            R"({"big":18446744073709551615,"f":2.0,"i":42,"min":-9223372036854775808,"neg":-7})");
}

TEST(JsonTextForms, CanonicalSortsNestedKeysByCodePoint) {
  ordered_json v = ordered_json::parse(
      R"({"z":1,"a":{"y":[{"k2":1,"k1":2}],"b":null},"\u00e9":true,"B":"x","é":false})");
  // Upper case before lower case, non-ASCII after ASCII; the later duplicate key wins.
  EXPECT_EQ(canonical(v), "{\"B\":\"x\",\"a\":{\"b\":null,\"y\":[{\"k1\":2,\"k2\":1}]},\"z\":1,\"\u00e9\":false}");
  json unordered = json::parse(R"({"b":1,"a":2})");
  EXPECT_EQ(canonical(unordered), R"({"a":2,"b":1})");
}

TEST(JsonTextForms, EscapingFollowsPython) {
  // The zero byte is appended separately because building a string from a literal stops at the
  // first zero.
  ordered_json v = {{"s", std::string("q\"b\\ /\n\t\r\b\f\x01\x1f\x7f") + std::string(1, '\0')}};
  EXPECT_EQ(compact(v), "{\"s\":\"q\\\"b\\\\ /\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\\u0000\"}");
  EXPECT_EQ(sorted_ascii(v), "{\"s\":\"q\\\"b\\\\ /\\n\\t\\r\\b\\f\\u0001\\u001f\\u007f\\u0000\"}");

  ordered_json u = {{"name", "Shr\u00e9e \u0915\u093e \xF0\x9F\x98\x80"}};
  EXPECT_EQ(compact(u), "{\"name\":\"Shr\u00e9e \u0915\u093e \xF0\x9F\x98\x80\"}");
  // A code point above U+FFFF needs two escapes. U+1F600 less 0x10000 is 0xF600; its upper ten
  // bits give d83d and its lower ten bits give de00.
  EXPECT_EQ(sorted_ascii(u), R"({"name":"Shr\u00e9e \u0915\u093e \ud83d\ude00"})");
  // The second argument asks for ASCII escapes; the layout stays the same.
  EXPECT_EQ(spaced(u, true), R"({"name": "Shr\u00e9e \u0915\u093e \ud83d\ude00"})");
  // Keys are escaped the same way.
  EXPECT_EQ(sorted_ascii(ordered_json{{"\u20b9", 1}}), R"({"\u20b9":1})");
}

TEST(JsonTextForms, MalformedUtf8BecomesReplacementCharacter) {
  // The literal is split after \xff because the following "b" is a hex digit and would be read as
  // part of the escape. The last byte, 0xc3, opens a two-byte sequence that never ends.
  ordered_json v = {{"s", std::string("a\xff" "b\xc3")}};
  EXPECT_EQ(sorted_ascii(v), R"({"s":"a\ufffdb\ufffd"})");
  EXPECT_EQ(compact(v), "{\"s\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
}

TEST(JsonTextForms, AMemberGivenAsTextIsWrittenInPlaceAndMatchesTheWholeValuesForms) {
  const ordered_json list = ordered_json::array(
      {{{"z", 1.0}, {"a", "Shr\u00e9e \xF0\x9F\x98\x80\x7f"}}, {{"q", ordered_json::array({"\u20b9", nullptr})}}});
  ordered_json whole = ordered_json::object();
  whole["device"] = "d\u00e9";
  whole["vouchers"] = list;
  whole["action"] = "upsert";
  // The copy keeps the member order, so the spliced text must land between "device" and "action",
  // where the list stood in the original.
  ordered_json around = whole;
  around["vouchers"] = "never read";

  // Canonical text of the list, escaped, is the list's own form 2.
  EXPECT_EQ(ascii_escaped(canonical(list)), sorted_ascii(list));
  // The input counts as finished JSON text, so its quotes are left alone.
  EXPECT_EQ(ascii_escaped("plain [1,\"x\"]"), "plain [1,\"x\"]");
  // The text goes in as it is, without quotes or escaping, so the caller must supply it in the
  // same form as the rest: compact here, sorted ASCII in the next check.
  EXPECT_EQ(compact_with_text(around, "vouchers", compact(list)), compact(whole));
  EXPECT_EQ(sorted_ascii_with_text(around, "vouchers", sorted_ascii(list)), sorted_ascii(whole));
  // Only the outermost member of that name is replaced.
  const ordered_json nested = {{"outer", {{"vouchers", 1}}}, {"vouchers", 2}};
  EXPECT_EQ(compact_with_text(nested, "vouchers", "[]"), R"({"outer":{"vouchers":1},"vouchers":[]})");
}

// The key "z" comes before "a" in the output because this writer follows insertion order and does
// not sort.
TEST(JsonTextForms, CompactKeepsCallerOrder) {
  ordered_json v = ordered_json::object();
  v["z"] = 1;
  v["a"] = ordered_json::array({1.5, "x", nullptr, true});
  EXPECT_EQ(compact(v), R"({"z":1,"a":[1.5,"x",null,true]})");
}

TEST(JsonTextForms, SpacedOneLine) {
  ordered_json v = ordered_json::object();
  v["a"] = 1;
  v["b"] = {2, 3};
  v["c"] = ordered_json::object();
  v["d"] = ordered_json::array();
  EXPECT_EQ(spaced(v), R"({"a": 1, "b": [2, 3], "c": {}, "d": []})");
  // The keys come out sorted here because the parsed json type stores them that way, not because
  // of the writer.
  EXPECT_EQ(spaced(json::parse(R"({"b":[],"a":{"x":0.5}})")), R"({"a": {"x": 0.5}, "b": []})");
}

TEST(JsonTextForms, IndentedLikePythonIndentTwo) {
  ordered_json v = ordered_json::object();
  v["name"] = "x";
  v["list"] = {1, ordered_json::object({{"k", nullptr}})};
  v["empty_obj"] = ordered_json::object();
  v["empty_list"] = ordered_json::array();
  v["n"] = 3.0;
  // Nested levels add two blanks each, while empty containers stay on one line as {} or [].
  EXPECT_EQ(indented(v),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"n\": 3.0\n"
            "}");
  EXPECT_EQ(indented(ordered_json::object()), "{}");
  // A bare scalar is a valid top-level value and gets no line breaks or indentation.
  EXPECT_EQ(indented(ordered_json("\u00e9"), true), R"("\u00e9")");
  EXPECT_EQ(indented(ordered_json(5)), "5");
}

}  // namespace
}  // namespace tally_agent::json_text
