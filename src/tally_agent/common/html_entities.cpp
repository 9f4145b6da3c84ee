#include "tally_agent/common/html_entities.hpp"

#include <algorithm>
#include <cstdint>

#include "tally_agent/common/html_entities_table.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {
namespace {

using html_detail::kDroppedCodePointCount;
using html_detail::kDroppedCodePoints;
using html_detail::kNamedReferenceCount;
using html_detail::kNamedReferences;
using html_detail::kReplacedReferenceCount;
using html_detail::kReplacedReferences;

// HTML reads at most this many name characters after "&" (";" not counted).
constexpr std::size_t kMaxNameLength = 32;

const std::string_view* find_named(std::string_view name) {
  const auto* begin = kNamedReferences;
  const auto* end = kNamedReferences + kNamedReferenceCount;
  const auto* found = std::lower_bound(begin, end, name, [](const html_detail::NamedReference& entry,
                                                           std::string_view key) { return entry.name < key; });
  return found != end && found->name == name ? &found->replacement : nullptr;
}

// The characters that end a name: HTML reads any other byte as part of it.
bool ends_name(char c) { return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';'; }

void append_numeric(std::string& out, std::uint64_t number) {
  const auto* replaced = std::find_if(kReplacedReferences, kReplacedReferences + kReplacedReferenceCount,
                                      [&](const html_detail::ReplacedReference& r) { return r.number == number; });
  if (replaced != kReplacedReferences + kReplacedReferenceCount) {
    out.append(replaced->replacement);
    return;
  }
  if ((number >= 0xD800 && number <= 0xDFFF) || number > 0x10FFFF) {
    append_utf8(out, 0xFFFD);
    return;
  }
  const auto cp = static_cast<char32_t>(number);
  if (std::binary_search(kDroppedCodePoints, kDroppedCodePoints + kDroppedCodePointCount, cp)) return;
  append_utf8(out, cp);
}

// Decodes the numeric reference whose "#" stands at `hash`; answers the end of what it
// consumed, or `hash` when no digits follow (then nothing was decoded).
std::size_t decode_numeric(std::string_view text, std::size_t hash, std::string& out) {
  std::size_t digits = hash + 1;
  const bool hex = digits < text.size() && (text[digits] == 'x' || text[digits] == 'X');
  if (hex) ++digits;
  const ReferenceNumber number = read_reference_number(text, digits, hex);
  if (number.end == digits) return hash;
  std::size_t end = number.end;
  if (end < text.size() && text[end] == ';') ++end;
  append_numeric(out, number.value);
  return end;
}

// Decodes the named reference whose name starts at `start`; answers the end of what it
// consumed, or `start` when no known name stands there.
std::size_t decode_named(std::string_view text, std::size_t start, std::string& out) {
  std::size_t end = start;
  while (end < text.size() && end - start < kMaxNameLength && !ends_name(text[end])) ++end;
  if (end == start) return start;
  if (end < text.size() && text[end] == ';') ++end;
  const std::string_view run = text.substr(start, end - start);
  if (const auto* whole = find_named(run)) {
    out.append(*whole);
    return end;
  }
  for (std::size_t length = run.size() - 1; length >= 2; --length) {
    if (const auto* head = find_named(run.substr(0, length))) {
      out.append(*head);
      return start + length;
    }
  }
  return start;
}

}  // namespace

std::string decode_html_references(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(copied, amp - copied));
    const std::size_t start = amp + 1;
    const bool numeric = start < text.size() && text[start] == '#';
    const std::size_t end = numeric ? decode_numeric(text, start, out) : decode_named(text, start, out);
    // Not a reference: the "&" stays, and scanning goes on right after it.
    if (end == start) out.push_back('&');
    copied = end;
    amp = text.find('&', copied);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tally_agent
