// Standard base64 (RFC 4648 alphabet, with padding) for keys and signatures that travel as
// text. Decoding is strict, because a signature or key that only a lenient reader accepts is
// not the one that was signed or shipped. Pure, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tally_agent {

std::string base64_encode(std::string_view bytes);

// The bytes of `text`, or nothing for a text with a character outside the alphabet (blanks
// and line ends included), a length that is not a multiple of four, padding anywhere but at
// the end, or set bits after the last encoded byte.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tally_agent
