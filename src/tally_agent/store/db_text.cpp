// Value encoding of the store: JSON texts, white space and name normalisation.
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/store/db_internal.hpp"

namespace tally_agent {
namespace db_detail {

// A JSON string is stored bare, without quotes, so the string "5" and the number 5 give the same
// text and the type cannot be recovered from it.
std::string json_text_of(const DbJson& value) {
  if (value.is_string()) return value.get<std::string>();
  return json_text::spaced(value, /*ensure_ascii=*/true);
}

// Only an absent value becomes NULL; a JSON null that is present is stored as the text null.
std::optional<std::string> json_or_null(const std::optional<DbJson>& value) {
  if (!value) return std::nullopt;
  return json_text_of(*value);
}

// Here JSON null, false, zero, "" and empty containers become NULL too. The string "0" is not
// empty and is kept.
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

}  // namespace db_detail

// Upper-cases with the root locale, so the key does not depend on the machine's language settings;
// a Turkish locale would map i differently.
std::string Database::normalize_name(std::string_view name) {
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  return remove_white_space(upper);
}

}  // namespace tally_agent
