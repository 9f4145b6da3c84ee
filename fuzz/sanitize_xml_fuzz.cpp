// sanitize_xml against a plain model of its rules over the whole text (references to code
// points XML does not allow, decimal then hexadecimal, then forbidden literal characters,
// applied again until nothing changes), which its stretch-wise pass must match on UTF-8
// answers. Its output never holds a forbidden character or a reference to one, even where
// removing one piece joins the pieces around it into a new reference; it never grows the
// text and is safe to parse.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include "fuzz_input.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace {

bool allowed(std::uint64_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool forbidden_literal(char32_t cp) {
  return cp <= 0x08 || cp == 0x0B || cp == 0x0C || (cp >= 0x0E && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F) ||
         (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF;
}

bool digit_of(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

std::string drop_references(std::string_view text, bool hex) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i + 2 + (hex ? 1 : 0);
    const bool opener = text.substr(i, 2) == "&#" && (!hex || (i + 2 < text.size() && (text[i + 2] | 0x20) == 'x'));
    if (opener) {
      std::uint64_t value = 0;
      const std::size_t digits = j;
      while (j < text.size() && digit_of(text[j], hex)) {
        const char c = text[j];
        const unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + d;
        ++j;
      }
      if (j > digits && j < text.size() && text[j] == ';') {
        if (allowed(value)) out.append(text.substr(i, j + 1 - i));
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string model(std::string_view text) {
  const std::string refs = drop_references(drop_references(text, false), true);
  std::string out;
  for (std::size_t i = 0; i < refs.size();) {
    const std::size_t at = i;
    const char32_t cp = tally_agent::next_code_point(refs, i);
    if (!forbidden_literal(cp)) out.append(refs, at, i - at);
  }
  return out;
}

bool has_forbidden_reference(std::string_view text) {
  return drop_references(text, false) != text || drop_references(text, true) != text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string clean = tally_agent::sanitize_xml(text);
  fuzz::check(clean.size() <= text.size(), "cleaning never makes the text longer");
  if (fuzz::is_strict_utf8(text)) {
    // The rules applied to the whole text until nothing is left to clean (a removal can join
    // the pieces of a new reference): the one pass over stretches gives exactly that.
    std::string settled = model(text);
    for (std::string again = model(settled); again != settled; again = model(settled)) settled = std::move(again);
    fuzz::check(clean == settled, "cleaning matches the rules applied to the whole text", clean);
    fuzz::check(!has_forbidden_reference(clean), "no reference to a character XML does not allow is left", clean);
    fuzz::check(fuzz::is_strict_utf8(clean), "UTF-8 stays UTF-8");
    for (std::size_t i = 0; i < clean.size();) {
      fuzz::check(!forbidden_literal(tally_agent::next_code_point(clean, i)), "no forbidden character is left");
    }
  }
  pugi::xml_document doc;
  doc.load_buffer(clean.data(), clean.size());
  return 0;
}
