// The one decoder of character references for names that reach the connector in markup (a
// company named in a request, a party or ledger name): the rules of an HTML reader, with
// HTML's full table of named references. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tally_agent {

// Decodes every character reference in `text` as HTML reads it:
// - "&#N;" and "&#xH;" (the ";" may be left out): NUL, a surrogate or a number beyond
//   U+10FFFF gives U+FFFD, CR and the Windows-1252 range 0x80-0x9F their HTML meaning, other
//   controls and non-characters nothing, any other number its character;
// - "&name;" by HTML's table (the XML entities are in it); the legacy names HTML knows
//   without ";" also without it, and a longer run of name characters by its longest known
//   start ("&notit;" is "¬it;");
// - anything else, an unknown name included, stays as written.
// The text is UTF-8; bytes are copied through as they are.
std::string decode_html_references(std::string_view text);

}  // namespace tally_agent
