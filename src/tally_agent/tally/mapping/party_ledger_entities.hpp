// Character-reference decoding used by the party-ledger matching. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tally_agent::mapping::detail {

// Numeric references (decimal and hexadecimal, semicolon optional), XML's five entities and
// HTML's common named references decoded; unknown references stay as written.
std::string decode_character_references(std::string_view text);

}  // namespace tally_agent::mapping::detail
