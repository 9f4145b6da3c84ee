// Lossless decoding of Tally's answers: UTF-8, UTF-16 or windows-1252, never with U+FFFD.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "tally_agent/tally/tally_wire.hpp"
#include "tally_agent/common/utf8.hpp"

namespace tally_agent {
namespace {

constexpr const char* kLossyDecode =
    "TALLY_RESPONSE_ENCODING_ERROR: lossy decode detected (U+FFFD present in response)";

// Eight bytes at a time while they are all ASCII: a voucher export is nearly all markup.
std::size_t ascii_prefix(std::string_view s, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t block = 0;
    std::memcpy(&block, s.data() + i, 8);
    if (block & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Strict UTF-8: the lenient decoder answers U+FFFD only for a malformed sequence or for a
// literal EF BF BD, so any other U+FFFD marks bytes that are not UTF-8.
bool is_strict_utf8(std::string_view s) {
  for (std::size_t i = ascii_prefix(s, 0); i < s.size(); i = ascii_prefix(s, i)) {
    const std::size_t at = i;
    if (next_code_point(s, i) == 0xFFFD && s.compare(at, 3, "\xEF\xBF\xBD") != 0) return false;
  }
  return true;
}

// The characters of bytes 0x80 to 0x9F; the five the older table leaves undefined map to the
// C1 control of the same value.
constexpr std::uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool ascii_iequals_prefix(std::string_view text, std::string_view lower_word) {
  if (text.size() < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// "utf-16", "utf-16le" or "utf-16be" in the Content-Type's charset, else nothing.
std::string_view utf16_charset(std::string_view content_type) {
  for (std::size_t i = 0; i + 6 <= content_type.size(); ++i) {
    if (ascii_iequals_prefix(content_type.substr(i), "utf-16le")) return "le";
    if (ascii_iequals_prefix(content_type.substr(i), "utf-16be")) return "be";
    if (ascii_iequals_prefix(content_type.substr(i), "utf-16")) return "bom";
  }
  return {};
}

[[noreturn]] void unpaired_surrogate() {
  throw TallyEncodingError("TALLY_RESPONSE_ENCODING_ERROR: UTF-16 response has an unpaired surrogate");
}

template <bool kLittleEndian>
std::uint32_t unit_at(const unsigned char* in, std::size_t i) {
  return kLittleEndian ? (in[i] | (in[i + 1] << 8)) : ((in[i] << 8) | in[i + 1]);
}

// Eight bytes whose four units are all ASCII: their high bytes are zero and their low bytes
// below 0x80.
template <bool kLittleEndian>
bool ascii_units(const unsigned char* in, std::size_t i, std::uint64_t& block) {
  constexpr std::uint64_t kNotAscii = kLittleEndian ? 0xFF80FF80FF80FF80ULL : 0x80FF80FF80FF80FFULL;
  std::memcpy(&block, in + i, 8);
  return (block & kNotAscii) == 0;
}

template <bool kLittleEndian>
bool ascii_run32(const unsigned char* in, std::size_t i) {
  constexpr std::uint64_t kNotAscii = kLittleEndian ? 0xFF80FF80FF80FF80ULL : 0x80FF80FF80FF80FFULL;
  std::uint64_t blocks[4];
  std::memcpy(blocks, in + i, 32);
  return ((blocks[0] | blocks[1] | blocks[2] | blocks[3]) & kNotAscii) == 0;
}

// The four ASCII characters of eight bytes loaded on a little-endian machine, in order.
template <bool kLittleEndian>
std::uint32_t pack_ascii(std::uint64_t block) {
  if constexpr (!kLittleEndian) block >>= 8;
  block = (block | (block >> 8)) & 0x0000FFFF0000FFFFULL;
  return static_cast<std::uint32_t>(block | (block >> 16));
}

// The UTF-8 length of the units: one byte below U+0080, two below U+0800, four for a
// surrogate pair (all on its high half), three otherwise. Broken pairs are refused while
// writing, never written past this length.
template <bool kLittleEndian>
std::size_t utf8_length(const unsigned char* in, std::size_t n) {
  std::size_t length = 0;
  std::size_t i = 0;
  while (i < n) {
    std::uint64_t block = 0;
    // Long ASCII runs are counted 32 bytes at a time.
    while (i + 32 <= n && ascii_run32<kLittleEndian>(in, i)) {
      length += 16;
      i += 32;
    }
    if (i >= n) break;
    if (i + 8 <= n && ascii_units<kLittleEndian>(in, i, block)) {
      length += 4;
      i += 8;
      continue;
    }
    const std::uint32_t unit = unit_at<kLittleEndian>(in, i);
    i += 2;
    if (unit < 0x80) length += 1;
    else if (unit < 0x800) length += 2;
    else if (unit >= 0xD800 && unit <= 0xDBFF) length += 4;
    else if (unit < 0xDC00 || unit > 0xDFFF) length += 3;
  }
  return length;
}

// The code units of a UTF-16 body written straight into UTF-8, into a text of exactly the
// right length (a first pass counts it), so a large answer costs one output's worth of
// memory and no more. Runs of ASCII, nearly all of an export, go sixteen or four units per
// step: each eight bytes pack into four output bytes. Everything else goes unit by unit, strict about
// surrogates, and refuses U+FFFD like the other decodings.
template <bool kLittleEndian>
std::string decode_utf16_units(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out(utf8_length<kLittleEndian>(in, n), '\0');
  char* o = out.data();
  char* const end = o + out.size();
  std::size_t i = 0;
  while (i < n) {
    if constexpr (std::endian::native == std::endian::little) {
      for (; i + 32 <= n && ascii_run32<kLittleEndian>(in, i); i += 32, o += 16) {
        std::uint64_t blocks[4];
        std::memcpy(blocks, in + i, 32);
        std::uint32_t packed[4];
        for (std::size_t k = 0; k < 4; ++k) packed[k] = pack_ascii<kLittleEndian>(blocks[k]);
        std::memcpy(o, packed, 16);
      }
      if (i >= n) break;
    }
    std::uint64_t block = 0;
    if (i + 8 <= n && ascii_units<kLittleEndian>(in, i, block)) {
      if constexpr (std::endian::native == std::endian::little) {
        const std::uint32_t four = pack_ascii<kLittleEndian>(block);
        std::memcpy(o, &four, 4);
      } else {
        for (std::size_t k = 0; k < 4; ++k) o[k] = static_cast<char>(unit_at<kLittleEndian>(in, i + 2 * k));
      }
      o += 4;
      i += 8;
      continue;
    }
    std::uint32_t unit = unit_at<kLittleEndian>(in, i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (unit >= 0xDC00 || i + 2 > n) unpaired_surrogate();
      const std::uint32_t low = unit_at<kLittleEndian>(in, i);
      if (low < 0xDC00 || low > 0xDFFF) unpaired_surrogate();
      i += 2;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    } else if (unit == 0xFFFD) {
      throw TallyEncodingError(kLossyDecode);
    }
    // The two passes agree unit for unit; the check only keeps a slip from writing past the
    // counted text.
    const std::ptrdiff_t need = unit < 0x80 ? 1 : unit < 0x800 ? 2 : unit < 0x10000 ? 3 : 4;
    if (end - o < need) throw TallyEncodingError("TALLY_RESPONSE_ENCODING_ERROR: UTF-16 response could not be decoded");
    if (unit < 0x80) {
      *o++ = static_cast<char>(unit);
    } else if (unit < 0x800) {
      *o++ = static_cast<char>(0xC0 | (unit >> 6));
      *o++ = static_cast<char>(0x80 | (unit & 0x3F));
    } else if (unit < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (unit >> 12));
      *o++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (unit >> 18));
      *o++ = static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) {
    throw TallyEncodingError("TALLY_RESPONSE_ENCODING_ERROR: UTF-16 response has an odd byte count");
  }
  return little_endian ? decode_utf16_units<true>(bytes) : decode_utf16_units<false>(bytes);
}

// A UTF-16 answer, by its byte-order mark or its Content-Type; the mark itself is dropped.
std::optional<std::string> try_utf16(std::string_view bytes, std::string_view content_type) {
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) return decode_utf16(bytes.substr(2), true);
    if (b0 == 0xFE && b1 == 0xFF) return decode_utf16(bytes.substr(2), false);
  }
  const std::string_view charset = utf16_charset(content_type);
  if (charset.empty()) return std::nullopt;
  // Without a mark the header alone decides, and a mislabelled header must not garble a body
  // that is plainly UTF-8: markup in UTF-16 always carries zero bytes, UTF-8 markup never does.
  if (bytes.find('\0') == std::string_view::npos && is_strict_utf8(bytes)) return std::nullopt;
  return decode_utf16(bytes, charset != "be");  // no mark: Windows writes little-endian
}

}  // namespace

std::string decode_windows_1252_total(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else if (b < 0xA0) {
      append_utf8(out, kWindows1252High[b - 0x80]);
    } else {
      append_utf8(out, b);
    }
  }
  return out;
}

std::string decode_tally_response(std::string_view bytes, std::string_view content_type) {
  if (auto utf16 = try_utf16(bytes, content_type)) return std::move(*utf16);
  if (is_strict_utf8(bytes)) {
    if (bytes.find("\xEF\xBF\xBD") != std::string_view::npos) throw TallyEncodingError(kLossyDecode);
    return std::string(bytes);
  }
  // Every windows-1252 byte maps to a character other than U+FFFD, so this cannot be lossy.
  return decode_windows_1252_total(bytes);
}

}  // namespace tally_agent
