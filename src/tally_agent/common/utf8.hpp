// UTF-8 encoding, lenient decoding of code points, and counting and cutting by characters,
// shared by the decoders, escapers and log texts that work on text byte by byte. Pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tally_agent {

// Appends the UTF-8 bytes of `cp` (a code point up to U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

// Decodes the UTF-8 sequence at s[i], answers its code point and moves i past it; a malformed
// byte answers U+FFFD and moves one byte, so text from outside never stops a caller.
char32_t next_code_point(std::string_view s, std::size_t& i);

// The text without the bytes that are not well-formed UTF-8 (a real U+FFFD in the text stays).
std::string drop_invalid_utf8(std::string_view text);

// The Unicode name of a code point's number, "U+" and at least four upper-case hex digits
// ("U+0004", "U+1F600"), for messages that must name a character without printing it.
std::string code_point_label(char32_t cp);

// Characters of a UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t utf8_char_count(std::string_view text);

// The first `max_chars` characters of `text` (counted as utf8_char_count does), so that a
// cut never splits a multi-byte sequence.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace tally_agent
