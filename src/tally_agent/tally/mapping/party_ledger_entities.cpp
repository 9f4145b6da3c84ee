// Character-reference decoding of party and ledger names, in the manner of an HTML
// unescape: numeric references, XML's entities and HTML's named references.
#include <algorithm>
#include <iterator>
#include <cstdint>
#include <string>
#include <string_view>

#include "tally_agent/tally/mapping/party_ledger_entities.hpp"

#include "tally_agent/common/utf8.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent::mapping::detail {
namespace {

// The name is held without its "&" and ";".
struct Named {
  std::string_view name;
  char32_t code_point;
};

// Case is significant: "Dagger" and "dagger" are different characters. The Greek letters and
// arrows follow after the first alphabetical run, so the table as a whole is not sorted and must
// not be given to a binary search.
constexpr Named kNamed[] = {
    {"AElig", 0xC6},   {"Aacute", 0xC1}, {"Acirc", 0xC2},  {"Agrave", 0xC0}, {"Aring", 0xC5},
    {"Atilde", 0xC3},  {"Auml", 0xC4},   {"Ccedil", 0xC7}, {"Dagger", 0x2021}, {"ETH", 0xD0},
    {"Eacute", 0xC9},  {"Ecirc", 0xCA},  {"Egrave", 0xC8}, {"Euml", 0xCB},   {"Iacute", 0xCD},
    {"Icirc", 0xCE},   {"Igrave", 0xCC}, {"Iuml", 0xCF},   {"Ntilde", 0xD1}, {"OElig", 0x152},
    {"Oacute", 0xD3},  {"Ocirc", 0xD4},  {"Ograve", 0xD2}, {"Oslash", 0xD8}, {"Otilde", 0xD5},
    {"Ouml", 0xD6},    {"Prime", 0x2033}, {"Scaron", 0x160}, {"THORN", 0xDE}, {"Uacute", 0xDA},
    {"Ucirc", 0xDB},   {"Ugrave", 0xD9}, {"Uuml", 0xDC},   {"Yacute", 0xDD}, {"Yuml", 0x178},
    {"aacute", 0xE1},  {"acirc", 0xE2},  {"acute", 0xB4},  {"aelig", 0xE6},  {"agrave", 0xE0},
    {"amp", 0x26},     {"apos", 0x27},   {"aring", 0xE5},  {"atilde", 0xE3}, {"auml", 0xE4},
    {"bdquo", 0x201E}, {"brvbar", 0xA6}, {"bull", 0x2022}, {"ccedil", 0xE7}, {"cedil", 0xB8},
    {"cent", 0xA2},    {"circ", 0x2C6},  {"copy", 0xA9},   {"curren", 0xA4}, {"dagger", 0x2020},
    {"deg", 0xB0},     {"divide", 0xF7}, {"eacute", 0xE9}, {"ecirc", 0xEA},  {"egrave", 0xE8},
    {"emsp", 0x2003},  {"ensp", 0x2002}, {"eth", 0xF0},    {"euml", 0xEB},   {"euro", 0x20AC},
    {"fnof", 0x192},   {"frac12", 0xBD}, {"frac14", 0xBC}, {"frac34", 0xBE}, {"frasl", 0x2044},
    {"gt", 0x3E},      {"hellip", 0x2026}, {"iacute", 0xED}, {"icirc", 0xEE}, {"iexcl", 0xA1},
    {"igrave", 0xEC},  {"iquest", 0xBF}, {"iuml", 0xEF},   {"laquo", 0xAB},  {"ldquo", 0x201C},
    {"lrm", 0x200E},   {"lsaquo", 0x2039}, {"lsquo", 0x2018}, {"lt", 0x3C},  {"macr", 0xAF},
    {"mdash", 0x2014}, {"micro", 0xB5},  {"middot", 0xB7}, {"minus", 0x2212}, {"nbsp", 0xA0},
    {"ndash", 0x2013}, {"not", 0xAC},    {"ntilde", 0xF1}, {"oacute", 0xF3}, {"ocirc", 0xF4},
    {"oelig", 0x153},  {"ograve", 0xF2}, {"oline", 0x203E}, {"ordf", 0xAA},  {"ordm", 0xBA},
    {"oslash", 0xF8},  {"otilde", 0xF5}, {"ouml", 0xF6},   {"para", 0xB6},   {"permil", 0x2030},
    {"plusmn", 0xB1},  {"pound", 0xA3},  {"prime", 0x2032}, {"quot", 0x22},  {"raquo", 0xBB},
    {"rdquo", 0x201D}, {"reg", 0xAE},    {"rlm", 0x200F},  {"rsaquo", 0x203A}, {"rsquo", 0x2019},
    {"sbquo", 0x201A}, {"scaron", 0x161}, {"sect", 0xA7},  {"shy", 0xAD},    {"sup1", 0xB9},
    {"sup2", 0xB2},    {"sup3", 0xB3},   {"szlig", 0xDF},  {"thinsp", 0x2009}, {"thorn", 0xFE},
    {"tilde", 0x2DC},  {"times", 0xD7},  {"trade", 0x2122}, {"uacute", 0xFA}, {"ucirc", 0xFB},
    {"ugrave", 0xF9},  {"uml", 0xA8},    {"uuml", 0xFC},   {"yacute", 0xFD}, {"yen", 0xA5},
    {"yuml", 0xFF},    {"zwj", 0x200D},  {"zwnj", 0x200C}, {"Alpha", 0x391}, {"Beta", 0x392},
    {"Gamma", 0x393},  {"Delta", 0x394}, {"Omega", 0x3A9}, {"alpha", 0x3B1}, {"beta", 0x3B2},
    {"gamma", 0x3B3},  {"delta", 0x3B4}, {"omega", 0x3C9}, {"pi", 0x3C0},    {"mu", 0x3BC},
    {"larr", 0x2190},  {"rarr", 0x2192},
};

// Compares the full name from the start of the table and answers null for an unknown one. The
// pointer refers to static data and stays valid.
const Named* find_named(std::string_view name) {
  const auto* found = std::find_if(std::begin(kNamed), std::end(kNamed), [&](const Named& e) { return e.name == name; });
  return found == std::end(kNamed) ? nullptr : found;
}

// Windows-1252 meanings of references to 0x80-0x9F, as browsers read them.
constexpr char32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021,
                              0x2C6,  0x2030, 0x160,  0x2039, 0x152,  0x8D,   0x17D,  0x8F,
                              0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};

// A numeric reference's meaning: the replacement character for NUL, surrogates and numbers
// beyond Unicode, nothing for other control characters and non-characters.
void append_numeric(std::string& out, std::uint64_t n) {
  // Has to precede the control test below, which would otherwise drop NUL silently instead of
  // marking it. The upper bound also catches any huge number before it is narrowed to char32_t.
  if (n == 0 || (n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) return append_utf8(out, 0xFFFD);
  if (n >= 0x80 && n <= 0x9F) {
    const char32_t mapped = kC1[n - 0x80];
    // "&#146;" is 0x92, entry 18, and yields the right single quote 0x2019. An entry equal to its
    // own number, such as 0x81, has no mapping and produces nothing.
    if (mapped != n) append_utf8(out, mapped);
    return;
  }
  // Tab, line feed, form feed and carriage return are the control characters that pass.
  const bool control = (n < 0x20 && n != 0x09 && n != 0x0A && n != 0x0C && n != 0x0D) || n == 0x7F;
  // The mask ignores the plane, so it finds the last two code points of each one: 0x1FFFF & 0xFFFE
  // is 0xFFFE, just as for 0xFFFF.
  const bool nonchar = (n >= 0xFDD0 && n <= 0xFDEF) || (n & 0xFFFE) == 0xFFFE;
  if (control || nonchar) return;
  append_utf8(out, static_cast<char32_t>(n));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decodes the reference at text[pos] == '&' into `out`; answers the length consumed, 0
// when no reference stands there.
std::size_t decode_at(std::string_view text, std::size_t pos, std::string& out) {
  std::size_t i = pos + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const std::size_t digits = i;
    const ReferenceNumber number = read_reference_number(text, i, hex);
    i = number.end;
    // No digit was read, as in "&#;" or "&#x;", so this is no reference and the text stays as
    // written.
    if (i == digits) return 0;
    if (i < text.size() && text[i] == ';') ++i;
    append_numeric(out, number.value);
    // The length is returned even when append_numeric added nothing; "&#1;" is thus removed from
    // the name rather than left standing.
    return i - pos;
  }
  std::size_t end = i;
  while (end < text.size() && is_alnum(text[end])) ++end;
  // For "&amp;" at position 0, `i` is 1 and `end` is 4, which gives the name "amp" and a consumed
  // length of 5. With "&" as the last character `i` equals the text size, which substr accepts and
  // answers with an empty view.
  const std::string_view name = text.substr(i, end - i);
  const bool semicolon = end < text.size() && text[end] == ';';
  // A named reference needs its semicolon here; an unknown name, or one without it, goes on to the
  // prefix test below.
  if (semicolon) {
    if (const Named* found = find_named(name)) {
      append_utf8(out, found->code_point);
      return end + 1 - pos;
    }
  }
  // The four legacy forms that browsers accept without the semicolon.
  for (const std::string_view legacy : {"amp", "lt", "gt", "quot"}) {
    // Only the beginning has to match, so "&ampSons" gives "&Sons" with 4 characters consumed. All
    // four names are in kNamed, so the look-up on the next line cannot answer null.
    if (text.substr(i, legacy.size()) == legacy) {
      append_utf8(out, find_named(legacy)->code_point);
      return 1 + legacy.size();
    }
  }
  return 0;
}

}  // namespace

// Decodes in a single pass and never rescans its own output: "&amp;lt;" becomes "&lt;", not "<".
std::string decode_character_references(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(pos, amp - pos));
    const std::size_t used = decode_at(text, amp, out);
    // Emitting the ampersand and stepping over it keeps the loop moving; "R&D" passes through
    // unchanged this way.
    if (used == 0) {
      out += '&';
      pos = amp + 1;
    } else {
      pos = amp + used;
    }
  }
  // Copies what follows the last ampersand handled. When the text ends with a reference, `pos` has
  // already reached the end and nothing is left.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace tally_agent::mapping::detail
