// Value encoding of the store: JSON texts, white space and name normalisation.
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/store/db_internal.hpp"

namespace tally_agent {
namespace db_detail {

std::string json_text_of(const DbJson& value) {
  if (value.is_string()) return value.get<std::string>();
  return json_text::spaced(value, /*ensure_ascii=*/true);
}

std::optional<std::string> json_or_null(const std::optional<DbJson>& value) {
  if (!value) return std::nullopt;
  return json_text_of(*value);
}

std::optional<std::string> json_unless_empty(const std::optional<DbJson>& value) {
  if (!value) return std::nullopt;
  const DbJson& v = *value;
  bool empty = v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
               (v.is_number_integer() && v.get<std::int64_t>() == 0) ||
               (v.is_number_float() && v.get<double>() == 0.0) ||
               (v.is_string() && v.get<std::string>().empty()) ||
               ((v.is_array() || v.is_object()) && v.empty());
  if (empty) return std::nullopt;
  return json_text_of(v);
}

namespace {

// White space as the connector's text helpers count it: Unicode White_Space plus the
// information separators U+001C..U+001F.
bool is_space(UChar32 c) { return c >= 0 && (u_isUWhiteSpace(c) || (c >= 0x1c && c <= 0x1f)); }

// Calls `fn(code_point, bytes)` for each character; an invalid byte comes as code point -1.
template <typename Fn>
void for_each_char(std::string_view text, Fn fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    fn(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

// Copies the text with its outer white space dropped; inner runs of white space become one
// blank when `collapse` is set.
std::string respace(std::string_view text, bool collapse) {
  std::string out;
  std::string pending;  // white space seen since the last other character
  bool started = false;
  for_each_char(text, [&](UChar32 c, std::string_view bytes) {
    if (is_space(c)) {
      if (started) pending.append(bytes);
      return;
    }
    if (!pending.empty()) {
      out.append(collapse ? std::string_view(" ") : std::string_view(pending));
      pending.clear();
    }
    out.append(bytes);
    started = true;
  });
  return out;
}

}  // namespace

std::string strip_space(std::string_view text) { return respace(text, false); }

std::string collapse_space(std::string_view text) { return respace(text, true); }

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  std::size_t end = 0;
  for_each_char(text, [&](UChar32, std::string_view bytes) {
    if (count < max_chars) {
      end += bytes.size();
      ++count;
    }
  });
  return std::string(text.substr(0, end));
}

}  // namespace db_detail

std::string Database::normalize_name(std::string_view name) {
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  std::string out;
  db_detail::for_each_char(upper, [&](UChar32 c, std::string_view bytes) {
    if (!db_detail::is_space(c)) out.append(bytes);
  });
  return out;
}

}  // namespace tally_agent
