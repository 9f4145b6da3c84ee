// UTF-8 encoding of code points, shared by the decoders and escapers that build text byte by
// byte. Pure and thread-safe.
#pragma once

#include <string>

namespace tally_agent {

// Appends the UTF-8 bytes of `cp` (a code point up to U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tally_agent
