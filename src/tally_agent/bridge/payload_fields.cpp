/*
 * Reads command payload fields leniently: a payload that is no object, or a missing or null key,
 * gives an empty or fallback value instead of an error. Whole numbers are the strict case, where a
 * present value that cannot be read as one throws. The last function walks the whole payload for a
 * text that XML cannot carry and reports its path. No state is shared between calls.
 */
#include "tally_agent/bridge/payload_fields.hpp"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent::payload_fields {

using nlohmann::ordered_json;

std::string text_of(const ordered_json& payload, const char* key) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // The number 12 becomes "12" and the flag true becomes "true"; objects and lists fall through to
  // empty text.
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

std::string first_text(const ordered_json& payload, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string value = text_of(payload, key);
    // A key that holds empty text does not end the search, so a blank first key still lets a later
    // alias answer.
    if (!value.empty()) return value;
  }
  return {};
}

long long whole_number(const ordered_json& payload, const char* key, long long fallback) {
  if (!payload.is_object()) return fallback;
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return fallback;
  long long value = 0;
  if (it->is_number_integer()) {
    value = it->get<long long>();
  } else if (it->is_number()) {
    const auto whole = whole_part(it->get<double>());
    if (!whole) throw std::invalid_argument(std::string(key) + " is not a whole number");
    value = *whole;
  } else if (it->is_string()) {
    const std::string trimmed = trim_text(it->get<std::string>());
    // Blank text counts as zero and so ends in the fallback, where text such as "abc" throws.
    const auto parsed = trimmed.empty() ? std::optional<std::int64_t>(0) : parse_whole_number(trimmed);
    if (!parsed) throw std::invalid_argument(std::string(key) + " is not a whole number: '" + it->get<std::string>() + "'");
    value = *parsed;
  } else if (it->is_boolean()) {
    value = it->get<bool>() ? 1 : 0;
  } else {
    throw std::invalid_argument(std::string(key) + " is not a whole number");
  }
  // Zero in whichever form it came, be it 0, "0", false or blank text, means "not set": with a
  // fallback of 30, "0" answers 30 and " 45 " answers 45.
  return value == 0 ? fallback : value;
}

ordered_json object(const ordered_json& payload, const char* key) {
  if (!payload.is_object()) return ordered_json::object();
  const auto it = payload.find(key);
  return it != payload.end() && it->is_object() ? *it : ordered_json::object();
}

std::optional<UncarriedText> text_xml_cannot_carry(const ordered_json& payload) {
  // Depth first with a stack of its own: a payload nests as deep as its sender made it.
  std::vector<std::pair<const ordered_json*, std::string>> pending{{&payload, std::string()}};
  while (!pending.empty()) {
    auto [value, where] = std::move(pending.back());
    pending.pop_back();
    if (value->is_string()) {
      if (const auto bad = first_char_xml_cannot_carry(value->get_ref<const std::string&>())) {
        return UncarriedText{where, *bad};
      }
    } else if (value->is_object()) {
      // Pushed last to first, so that the first key is looked at first.
      for (auto it = value->end(); it != value->begin();) {
        --it;
        // The path grows with the walk: the text under "name" in the second item of "lines" is
        // reported as "lines[1].name".
        pending.emplace_back(&*it, where.empty() ? it.key() : where + "." + it.key());
      }
    } else if (value->is_array()) {
      // Items are pushed last to first, as with objects, so item 0 is popped next and the first
      // bad text in document order wins.
      for (std::size_t i = value->size(); i-- > 0;) {
        pending.emplace_back(&(*value)[i], where + "[" + std::to_string(i) + "]");
      }
    }
  }
  return std::nullopt;
}

}  // namespace tally_agent::payload_fields
