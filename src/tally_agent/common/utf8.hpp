// UTF-8 encoding and lenient decoding of code points, shared by the decoders and escapers that
// work on text byte by byte. Pure and thread-safe.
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

}  // namespace tally_agent
