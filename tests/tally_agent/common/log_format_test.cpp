/*
 * Checks a printf-like formatter whose output follows Python's conventions: None, True, quoted %r
 * text and JSON for containers. Arguments of many types are turned into log values, then the
 * placeholders take them in order from left to right. The expectations also fix what happens when
 * arguments and placeholders do not match, since a log call should still give a usable line and
 * not throw.
 */
#include "tally_agent/common/log_format.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tally_agent::log {
namespace {

TEST(LogFormat, RendersValuesLikeTheConnectorsLines) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array({1, "a", nullptr});
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  map["z"] = 1.5;
  map["a"] = true;
  const std::optional<std::string> none;
  const std::optional<std::string> some = "x";
  // For %r, single quotes are the default, and double quotes are chosen if the text holds a single
  // quote but no double one. With both present, single quotes stay and the inner one is escaped.
  // %d cuts toward zero, so -3.9 gives -3, and it passes text through unchanged.
  const struct { std::string got; const char* want; } cases[] = {
      {format_message("%s|%s", {true, false}), "True|False"},
      {format_message("%s %r %d", {std::nullopt, none, std::nullopt}), "None None None"},
      {format_message("%s %r", {some, some}), "x 'x'"},
      {format_message("%r", {"Shree Traders"}), "'Shree Traders'"},
      {format_message("%r", {"it's"}), "\"it's\""},
      {format_message("%r", {"a'b\"c\\\n"}), "'a\\'b\"c\\\\\\n'"},
      {format_message("%r", {std::string("\x01")}), "'\\x01'"},
      {format_message("%s", {list}), "[1, \"a\", null]"},
      {format_message("%s", {map}), "{\"z\": 1.5, \"a\": true}"},
      {format_message("%s", {nlohmann::json::parse(R"({"b":1,"a":"\u00e9"})")}), "{\"a\": \"\u00e9\", \"b\": 1}"},
      {format_message("%s", {nlohmann::ordered_json("plain")}), "plain"},
      {format_message("%r", {nlohmann::ordered_json("q")}), "'q'"},
      {format_message("%d", {3.9}), "3"},
      {format_message("%d", {-3.9}), "-3"},
      {format_message("%d", {true}), "1"},
      {format_message("%d", {"text"}), "text"},
      {format_message("%s", {2.0}), "2.0"},
      {format_message("%s", {0.1}), "0.1"},
      {format_message("%s", {std::numeric_limits<double>::infinity()}), "inf"},
      {format_message("%s %s", {std::numeric_limits<std::uint64_t>::max(), std::int64_t{-5}}), "18446744073709551615 -5"},
      {format_message("%.2f s", {1.23456}), "1.23 s"},
      {format_message("%.1f", {7}), "7.0"},
      {format_message("%f", {0.5}), "0.500000"},
      {format_message("%i", {42}), "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogFormat, PlaceholdersWithoutArgumentsAndOtherPercents) {
  // A placeholder with no argument left stays in the output as written.
  EXPECT_EQ(format_message("a=%s b=%d", {1}), "a=1 b=%d");
  // Surplus arguments are dropped, and %% gives one percent sign.
  EXPECT_EQ(format_message("100%% done %s", {"x", "extra"}), "100% done x");
  // An unknown conversion and a lone percent sign at the end are copied literally.
  EXPECT_EQ(format_message("rate 5%x %", {}), "rate 5%x %");
  EXPECT_EQ(format_message("", {1}), "");
  EXPECT_EQ(format_message("%.2f", {}), "%.2f");
}

TEST(LogFormat, RenderHelpersDirectly) {
  EXPECT_EQ(render_s(LogValue()), "None");
  EXPECT_EQ(render_r(LogValue(5)), "5");
  EXPECT_EQ(render_r(LogValue(true)), "True");
  EXPECT_EQ(render_d(LogValue(std::uint64_t{7})), "7");
  EXPECT_EQ(render_s(LogValue(nlohmann::ordered_json::object())), "{}");
  // A JSON null on its own renders as None, though a null inside a list is written as null.
  EXPECT_EQ(render_s(LogValue(nlohmann::ordered_json())), "None");
}

TEST(LogFormat, OddInputsNeverThrow) {
  // The byte 0xff is not valid UTF-8, and the JSON library's default dump throws on it. The
  // expected line has U+FFFD in its place, with "n" first because this type sorts its keys.
  nlohmann::json bad_text = {{"name", std::string("ab\xff")}, {"n", 0.1}};
  EXPECT_EQ(format_message("%s", {bad_text}), "{\"n\": 0.1, \"name\": \"ab\xEF\xBF\xBD\"}");
  EXPECT_EQ(format_message("%s %r", {std::filesystem::path("/data/x.log"), std::filesystem::path("a")}),
            "/data/x.log 'a'");
  EXPECT_EQ(format_message("%s %s", {std::vector<std::string>{"Sales", "Purchase"}, std::vector<int>{}}),
            "[\"Sales\", \"Purchase\"] []");
  EXPECT_EQ(format_message("%s", {std::map<std::string, int>{{"b", 2}, {"a", 1}}}), "{\"a\": 1, \"b\": 2}");
  // The typed variable makes the argument a null character pointer. It renders as empty text,
  // unlike an empty optional, which renders as None.
  const char* null_text = nullptr;
  EXPECT_EQ(format_message("[%s]", {null_text}), "[]");
}

}  // namespace
}  // namespace tally_agent::log
