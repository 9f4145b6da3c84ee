// Reading the fields of a command payload the way every write handler does: a value as text
// (texts as they are, numbers and flags in their JSON form, anything else empty), the first of
// several keys that holds one, and the whole numbers (time-outs, priorities) a payload may
// carry in any of its forms. Pure and thread-safe.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tally_agent::payload_fields {

std::string text_of(const nlohmann::ordered_json& payload, const char* key);
// The first key whose value is present and not empty, else empty text.
std::string first_text(const nlohmann::ordered_json& payload, std::initializer_list<const char*> keys);
// `fallback` when absent or zero; throws std::invalid_argument for a value that is no whole
// number, so that the dispatcher reports the bad payload and nothing is sent.
long long whole_number(const nlohmann::ordered_json& payload, const char* key, long long fallback);
// The value under `key` when it is an object, else an empty object.
nlohmann::ordered_json object(const nlohmann::ordered_json& payload, const char* key);

// A text of the payload that XML cannot carry (first_char_xml_cannot_carry): where it stands
// (keys joined by ".", list items as "[i]") and the first such character.
struct UncarriedText {
  std::string field;
  char32_t character = 0;
};
// The first such text in document order, looking through every object and list of the
// payload (keys are not sent and not judged); nothing when every text can be carried.
std::optional<UncarriedText> text_xml_cannot_carry(const nlohmann::ordered_json& payload);

}  // namespace tally_agent::payload_fields
