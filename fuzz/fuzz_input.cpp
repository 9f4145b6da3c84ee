/*
 * Cuts raw fuzz bytes into parts, judges text by UTF-8 and XML rules of its own, and turns a
 * broken property into an abort. The views that Input hands out, and the answer in CompanyAnswer,
 * point into the fuzzer's buffer and last only as long as that input. Failed checks meet in
 * fail(), which does not return. The scratch functions share one static folder, and a second
 * fresh_scratch() call with the same name empties what the first one returned.
 */
#include "fuzz_input.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "tally_agent/common/log.hpp"

namespace fuzz {

std::uint8_t Input::byte() {
  if (text_.empty()) return 0;
  const auto b = static_cast<std::uint8_t>(text_.front());
  text_.remove_prefix(1);
  return b;
}

std::string_view Input::line() {
  const std::size_t nl = text_.find('\n');
  const std::string_view out = text_.substr(0, nl);
  // Without a newline nl is npos, and npos + 1 would wrap to 0 and remove nothing, so the whole
  // size is removed instead. For "ab\ncd" nl is 2, the line is "ab" and three characters go.
  text_.remove_prefix(nl == std::string_view::npos ? text_.size() : nl + 1);
  return out;
}

bool is_strict_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only begin overlong forms, so they fall through to the refusal, as do stray
    // continuation bytes and F5 upward.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    // E0 80 80 decodes to 0 and is overlong; ED A0 80 decodes to the surrogate 0xD800. Two-byte
    // forms need no check, since C2 already starts at 0x80.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool load_strict_xml(std::string_view text, pugi::xml_document& doc, unsigned options) {
  if (!is_strict_utf8(text)) return false;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
  }
  // U+FFFE and U+FFFF are not XML characters either.
  if (text.find("\xEF\xBF\xBE") != std::string_view::npos || text.find("\xEF\xBF\xBF") != std::string_view::npos) {
    return false;
  }
  // load_buffer copies the text, so doc does not depend on the caller's view.
  if (!doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8)) return false;
  int elements = 0;
  for (const auto& child : doc.children()) {
    if (child.type() == pugi::node_element) ++elements;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return false;
  }
  return elements == 1;
}

void fail(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "FUZZ PROPERTY FAILED: %.*s\n", static_cast<int>(property.size()), property.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::min<std::size_t>(detail.size(), 2000)), detail.data());
  }
  std::abort();
}

CompanyAnswer company_answer(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  CompanyAnswer out;
  out.company = std::string(input.line());
  out.answer = input.rest();
  out.utf8 = is_strict_utf8(out.answer) && is_strict_utf8(out.company);
  return out;
}

void check_renders(const nlohmann::ordered_json& record, bool utf8, std::string_view property) {
  if (!utf8) return;
  try {
    // dump() throws on a string that is not UTF-8, which is why other input returned above.
    record.dump();
  } catch (const std::exception& e) {
    fail(property, e.what());
  }
}

namespace {
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    // mkdtemp writes the final name over the X's in place, so path is taken from pattern only
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "connector-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("scratch folder", "mkdtemp failed");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

const std::filesystem::path& scratch_dir() {
  static Scratch scratch;
  return scratch.path;
}

std::filesystem::path fresh_scratch(std::string_view name) {
  const std::filesystem::path dir = scratch_dir() / std::string(name);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir;
}

void quiet_logs() { tally_agent::log::set_root_level(tally_agent::log::Level::Critical); }

}  // namespace fuzz
