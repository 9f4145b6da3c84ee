#include "tally_agent/common/xml_text.hpp"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tally_agent {
namespace {

// Length of the UTF-8 sequence starting at `s[i]` and its code point; an invalid lead byte
// reads as one byte with an impossible code point.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    out = 0xFFFFFFFF;
    return 1;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      out = 0xFFFFFFFF;
      return 1;
    }
    cp = (cp << 6) | (cb & 0x3F);
  }
  out = cp;
  return len;
}

bool xml_allowed(std::uint64_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }

bool literal_forbidden(char32_t cp) {
  return cp <= 0x08 || cp == 0x0B || cp == 0x0C || (cp >= 0x0E && cp <= 0x1F) ||
         (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF;
}

// Drops the character reference that `out` ends with ("&#123;" or "&#x7B;", its ";" just
// appended) when its code point is one XML does not allow. Only the end of `out` past `floor`
// is looked at.
void drop_reference_at_end(std::string& out, std::size_t floor) {
  const std::size_t semi = out.size() - 1;
  const auto run_start = [&](bool (*digit)(char)) {
    std::size_t at = semi;
    while (at > floor && digit(out[at - 1])) --at;
    return at;
  };
  const auto opens_at = [&](std::size_t at) { return at >= floor + 2 && out[at - 2] == '&' && out[at - 1] == '#'; };
  std::size_t digits = run_start(is_dec);
  bool hexadecimal = false;
  if (digits == semi || !opens_at(digits)) {
    digits = run_start(is_hex);
    if (digits == semi || digits == floor || (out[digits - 1] != 'x' && out[digits - 1] != 'X') ||
        !opens_at(digits - 1)) {
      return;
    }
    hexadecimal = true;
  }
  if (xml_allowed(read_reference_number(out, digits, hexadecimal).value)) return;
  out.resize(digits - (hexadecimal ? 3 : 2));
}

// Drops the character that `out` ends with (a continuation byte just appended) when its
// UTF-8 shape is complete and it is one the cleaning removes. Only the end of `out` past
// `floor` is looked at.
void drop_character_at_end(std::string& out, std::size_t floor) {
  std::size_t lead = out.size() - 1;
  while (lead > floor && lead + 4 > out.size() && (static_cast<unsigned char>(out[lead]) & 0xC0) == 0x80) --lead;
  char32_t cp = 0;
  if (decode_at(out, lead, cp) == out.size() - lead && cp != 0xFFFFFFFF && literal_forbidden(cp)) out.resize(lead);
}

// The cleaning rules applied to one stretch of an answer, appended to `out`, in one pass:
// forbidden ASCII controls are left out, and each reference and each character of more than
// one byte is judged as its last byte lands in `out`. Both are thereby judged on the text as
// cleaned so far, so a removal that joins the pieces around it into a new reference
// ("&&#4;#4;", "&#5<NUL>5296;") or character ("\xC2&#4;\x85") removes that too, however deep
// the joins go, and every byte is appended once: linear time.
void clean_stretch(std::string_view s, std::string& out) {
  const std::size_t floor = out.size();
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) continue;
      out.push_back(c);
      if (c == ';') drop_reference_at_end(out, floor);
    } else {
      // A stray byte stays as it is; surrogates encoded as three bytes are not valid UTF-8
      // but do occur, and are read by their shape so they can be dropped.
      out.push_back(c);
      if ((b & 0xC0) == 0x80) drop_character_at_end(out, floor);
    }
  }
}

// Bytes at which the cleaning might change something: controls other than tab, line feed
// and carriage return, "&", DEL, and the UTF-8 lead bytes of C1 controls, surrogates,
// U+FFFE/U+FFFF and overlong forms.
constexpr std::array<bool, 256> kCleaningLeads = [] {
  std::array<bool, 256> leads{};
  for (int b = 0; b < 0x20; ++b) leads[b] = b != '\t' && b != '\n' && b != '\r';
  for (const int b : {int{'&'}, 0x7F, 0xC0, 0xC1, 0xC2, 0xE0, 0xED, 0xEF, 0xF0}) leads[b] = true;
  return leads;
}();

constexpr std::size_t kBlock = 16;

// Whether the block at `p` holds only ASCII that the cleaning leaves alone: printable
// characters other than "&" and DEL, tab, line feed and carriage return.
bool plain_block(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compare: bytes from 0x80 up count as below the blank too.
  const __m128i below_blank = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i line_controls = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
  __m128i bad = _mm_andnot_si128(line_controls, below_blank);
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  return _mm_movemask_epi8(bad) == 0;
#else
  unsigned bad = 0;
  for (std::size_t k = 0; k < kBlock; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    bad |= static_cast<unsigned>(c < 0x20) & static_cast<unsigned>(c != '\t') & static_cast<unsigned>(c != '\n') &
           static_cast<unsigned>(c != '\r');
    bad |= static_cast<unsigned>(c == '&') | static_cast<unsigned>(c >= 0x7F);
  }
  return bad == 0;
#endif
}

// Whether the cleaning could change the text at `i`, a byte marked in kCleaningLeads.
bool needs_cleaning_at(std::string_view text, std::size_t i) {
  const auto next = [&](std::size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  switch (static_cast<unsigned char>(text[i])) {
    case '&': return next(1) == '#';
    case 0xC2: case 0xE0: return next(1) < 0xA0;
    case 0xED: return next(1) >= 0xA0;
    case 0xEF: return next(1) == 0xBF && next(2) >= 0xBE;
    case 0xF0: return next(1) < 0x90;
    default: return true;
  }
}

}  // namespace

std::optional<char32_t> first_char_xml_cannot_carry(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    i += decode_at(text, i, cp);
    if (cp != 0xFFFFFFFF && !xml_allowed(cp)) return cp;
  }
  return std::nullopt;
}

bool xml_can_carry(std::string_view text) { return !first_char_xml_cannot_carry(text); }

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&apos;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string xml_escape(const std::string& text) { return xml_escape(std::string_view(text)); }

std::string xml_escape(const char* text) { return text ? xml_escape(std::string_view(text)) : std::string(); }

std::string xml_escape(const std::optional<std::string>& text) {
  return text ? xml_escape(std::string_view(*text)) : std::string();
}

std::string fill_placeholders(std::string_view request_template,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> fragments) {
  std::string out;
  out.reserve(request_template.size() + 64);
  std::size_t i = 0;
  while (i < request_template.size()) {
    const std::size_t open = request_template.find('{', i);
    if (open == std::string_view::npos) {
      out.append(request_template.substr(i));
      break;
    }
    out.append(request_template.substr(i, open - i));
    const std::size_t close = request_template.find('}', open + 1);
    bool replaced = false;
    if (close != std::string_view::npos) {
      const std::string_view name = request_template.substr(open + 1, close - open - 1);
      for (const auto& [key, value] : fragments) {
        if (key == name) {
          out.append(value);
          replaced = true;
          break;
        }
      }
    }
    if (replaced) {
      i = close + 1;
    } else {
      out.push_back('{');
      i = open + 1;
    }
  }
  return out;
}

// No reference or character that the cleaning looks at contains "<", and a removal joins
// only text of one "<"-free stretch, so cleaning the text stretch by stretch, cut just before
// each "<", gives what cleaning it whole gives; most of an answer is then copied as it is.
std::string sanitize_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // A block at a time past plain ASCII text without "&"; byte by byte otherwise.
    if (i + kBlock <= text.size() && plain_block(text.data() + i)) {
      i += kBlock;
      continue;
    }
    const std::size_t stop = std::min(text.size(), i + kBlock);
    while (i < stop && !(kCleaningLeads[static_cast<unsigned char>(text[i])] && needs_cleaning_at(text, i))) ++i;
    if (i == stop) continue;
    std::size_t begin = text.rfind('<', i);
    begin = (begin == std::string_view::npos || begin < copied) ? copied : begin;
    std::size_t end = text.find('<', i + 1);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(copied, begin - copied));
    clean_stretch(text.substr(begin, end - begin), out);
    copied = i = end;
  }
  out.append(text.substr(copied));
  return out;
}

ReferenceNumber read_reference_number(std::string_view text, std::size_t pos, bool hexadecimal) {
  std::uint32_t value = 0;
  while (pos < text.size() && (hexadecimal ? is_hex(text[pos]) : is_dec(text[pos]))) {
    const char c = text[pos];
    const unsigned digit = is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    // Past U+10FFFF the number stops growing: it is out of range however it goes on.
    value = value > 0x10FFFF ? 0x110000 : value * (hexadecimal ? 16 : 10) + digit;
    ++pos;
  }
  return {pos, value};
}



}  // namespace tally_agent
