// Decoding of Tally's answer bytes under each Content-Type the wire may see: the text is
// strict UTF-8 without U+FFFD or the answer is refused with TallyEncodingError, never
// anything else; UTF-8 without a UTF-16 label comes back byte for byte; windows-1252 maps
// each byte to one character; UTF-16 of a UTF-8 text, with or without its mark, decodes back
// to that text.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/tally/tally_wire.hpp"

namespace {

constexpr std::string_view kContentTypes[] = {
    "",
    "text/xml",
    "text/xml; charset=utf-8",
    "text/xml; charset=UTF-16",
    "text/xml; charset=utf-16le",
    "application/xml; charset=UTF-16BE",
    "text/xml; charset=windows-1252",
    "text/html;charset=\"utf-16\"",
};

std::string utf16_of(std::string_view utf8, bool little_endian, bool with_mark) {
  std::string out;
  const auto unit = [&](std::uint32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out.push_back(little_endian ? lo : hi);
    out.push_back(little_endian ? hi : lo);
  };
  if (with_mark) unit(0xFEFF);
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = tally_agent::next_code_point(utf8, i);
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

bool labels_utf16(std::string_view content_type) {
  std::string lower(content_type);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower.find("utf-16") != std::string::npos;
}

std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) tally_agent::next_code_point(utf8, i);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::string_view content_type = kContentTypes[input.byte() % std::size(kContentTypes)];
  const std::string_view bytes = input.rest();

  try {
    const std::string text = tally_agent::decode_tally_response(bytes, content_type);
    fuzz::check(fuzz::is_strict_utf8(text), "a decoded answer is strict UTF-8", text);
    fuzz::check(text.find("\xEF\xBF\xBD") == std::string::npos, "a decoded answer never carries U+FFFD");
    const bool marked = bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') ||
                                              (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
    if (!marked && !labels_utf16(content_type) && fuzz::is_strict_utf8(bytes)) {
      fuzz::check(text == bytes, "a UTF-8 answer comes back byte for byte");
    }
  } catch (const tally_agent::TallyEncodingError&) {
  }

  const std::string latin = tally_agent::decode_windows_1252_total(bytes);
  fuzz::check(fuzz::is_strict_utf8(latin), "windows-1252 gives strict UTF-8");
  fuzz::check(characters(latin) == bytes.size(), "windows-1252 maps every byte to one character");

  if (fuzz::is_strict_utf8(bytes) && bytes.find("\xEF\xBF\xBD") == std::string_view::npos) {
    for (const bool little : {true, false}) {
      const std::string marked = utf16_of(bytes, little, true);
      fuzz::check(tally_agent::decode_tally_response(marked, "") == bytes, "UTF-16 with its mark decodes back");
    }
    // Without a mark, a text whose first character reads as one is not this case.
    const std::string bare = utf16_of(bytes, true, false);
    const bool mark_like = bare.size() >= 2 && ((bare[0] == '\xFF' && bare[1] == '\xFE') ||
                                                (bare[0] == '\xFE' && bare[1] == '\xFF'));
    if (!mark_like && bare.find('\0') != std::string::npos) {
      fuzz::check(tally_agent::decode_tally_response(bare, "text/xml; charset=utf-16") == bytes,
                  "UTF-16 named by the Content-Type decodes back");
    }
  }
  return 0;
}
