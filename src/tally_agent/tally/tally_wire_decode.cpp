// Lossless decoding of Tally's answers: UTF-8, UTF-16 or windows-1252, never with U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

#include "tally_agent/tally/tally_wire.hpp"
#include "tally_agent/common/utf8.hpp"

namespace tally_agent {
namespace {

constexpr const char* kLossyDecode =
    "TALLY_RESPONSE_ENCODING_ERROR: lossy decode detected (U+FFFD present in response)";

// Strict UTF-8: the lenient decoder answers U+FFFD only for a malformed sequence or for a
// literal EF BF BD, so any other U+FFFD marks bytes that are not UTF-8.
bool is_strict_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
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

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) {
    throw TallyEncodingError("TALLY_RESPONSE_ENCODING_ERROR: UTF-16 response has an odd byte count");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto unit_at = [&](std::size_t i) -> std::uint32_t {
    return little_endian ? (p[i] | (p[i + 1] << 8)) : ((p[i] << 8) | p[i + 1]);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size() || unit_at(i + 2) < 0xDC00 || unit_at(i + 2) > 0xDFFF) {
        throw TallyEncodingError("TALLY_RESPONSE_ENCODING_ERROR: UTF-16 response has an unpaired surrogate");
      }
      const std::uint32_t low = unit_at(i + 2);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      throw TallyEncodingError("TALLY_RESPONSE_ENCODING_ERROR: UTF-16 response has an unpaired surrogate");
    }
    if (unit == 0xFFFD) throw TallyEncodingError(kLossyDecode);
    append_utf8(out, unit);
  }
  return out;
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
  if (auto utf16 = try_utf16(bytes, content_type)) return *utf16;
  if (is_strict_utf8(bytes)) {
    if (bytes.find("\xEF\xBF\xBD") != std::string_view::npos) throw TallyEncodingError(kLossyDecode);
    return std::string(bytes);
  }
  // Every windows-1252 byte maps to a character other than U+FFFD, so this cannot be lossy.
  return decode_windows_1252_total(bytes);
}

}  // namespace tally_agent
