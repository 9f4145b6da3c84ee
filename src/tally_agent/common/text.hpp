// Small text helpers every module shares, so that one rule holds everywhere: trimming uses the
// connector's one white-space set (Unicode white space as Python's str.strip() knows it, the
// ASCII blanks and line ends among them); case folding here is ASCII only. Pure, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tally_agent {

// `text` without leading and trailing white space. The text is UTF-8; a malformed sequence
// is never taken for white space.
std::string_view trim_view(std::string_view text);
std::string trim_text(std::string_view text);

// Trimmed, and every inner run of white space made one blank.
std::string collapse_white_space(std::string_view text);
// Every white-space character removed, wherever it stands.
std::string remove_white_space(std::string_view text);

// True for a white-space code point of that set.
bool is_space_code_point(char32_t cp);

// `text` without one leading UTF-8 byte-order mark (files written by Windows tools).
std::string_view without_utf8_bom(std::string_view text);

// ASCII letters folded; every other byte as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// The parts with `separator` between each two ("" for none).
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace tally_agent
