/*
 * Brings company names and profile fields into forms that can be compared. Case mapping goes
 * through ICU with the root locale, so a key does not change with the machine's language. White
 * space is dropped or collapsed one code point at a time, and the optional fields pass through
 * norm_text first, so absent and blank values end the same way.
 */
#include "tally_agent/common/company_key.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "tally_agent/common/text.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {
namespace {

// The connector's one white-space set (text.hpp).
bool is_white(UChar32 c) { return c >= 0 && is_space_code_point(static_cast<char32_t>(c)); }

icu::UnicodeString to_unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString unicode = to_unicode(text);
  unicode.toUpper(icu::Locale::getRoot());
  return to_utf8(unicode);
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString unicode = to_unicode(text);
  unicode.toLower(icu::Locale::getRoot());
  return to_utf8(unicode);
}

std::string canonicalize_company(std::string_view name) {
  if (name.empty()) return {};
  // Upper-casing comes first so that "m/s" and "M/s" also match the prefix test below.
  const icu::UnicodeString upper = to_unicode(unicode_upper(name));
  icu::UnicodeString packed;
  for (int32_t i = 0; i < upper.length();) {
    const UChar32 c = upper.char32At(i);
    if (!is_white(c)) packed.append(c);
    // A code point beyond U+FFFF takes two UTF-16 units, so the step is 1 or 2.
    i += U16_LENGTH(c);
  }
  std::string key = to_utf8(packed);
  // White space is already gone here, so "M/s. Acme Ltd" arrives as "M/S.ACMELTD" and leaves as
  // "ACMELTD". A name that is only "M/S." leaves an empty key.
  if (key.rfind("M/S", 0) == 0) {
    key.erase(0, 3);
    if (!key.empty() && key.front() == '.') key.erase(0, 1);
  }
  return key;
}

std::string normalize_company(std::optional<std::string_view> value) {
  if (!value || value->empty()) return {};
  return canonicalize_company(*value);
}

std::optional<std::string> norm_text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string text = trim_text(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> norm_upper(std::optional<std::string_view> value) {
  auto text = norm_text(value);
  if (!text) return std::nullopt;
  return unicode_upper(*text);
}

std::optional<std::string> norm_email(std::optional<std::string_view> value) {
  auto text = norm_text(value);
  if (!text) return std::nullopt;
  return unicode_lower(*text);
}

std::optional<std::string> norm_phone(std::optional<std::string_view> value) {
  auto text = norm_text(value);
  if (!text) return std::nullopt;
  std::string kept;
  for (const char c : *text)
    if ((c >= '0' && c <= '9') || c == '+') kept.push_back(c);
  // Text such as "n/a" has nothing to keep and is returned whole, while "+91 (22) 55" becomes
  // "+912255".
  if (kept.empty()) return text;
  return kept;
}

std::string norm_name(std::string_view name) {
  const icu::UnicodeString u = to_unicode(unicode_lower(trim_text(name)));
  icu::UnicodeString out;
  bool in_space = false;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    if (is_white(c)) {
      in_space = true;
      continue;
    }
    // The blank is written only once another character follows, so a run gives one blank and the
    // ends give none.
    if (in_space && !out.isEmpty()) out.append(static_cast<UChar32>(' '));
    in_space = false;
    out.append(c);
  }
  return to_utf8(out);
}

std::string fold_name(std::string_view name) {
  icu::UnicodeString u = to_unicode(trim_text(name));
  // Folding goes further than lower-casing: "ß" and "SS" both become "ss".
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return to_utf8(u);
}

}  // namespace tally_agent
