#include "tally_agent/vouchers/voucher_node_count.hpp"

namespace tally_agent::vouchers {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_word(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || u >= 0x80;
}

// Whether `text` at `pos` spells `upper_word` in any letter case.
bool word_at(std::string_view text, std::size_t pos, std::string_view upper_word) {
  if (text.size() - pos < upper_word.size()) return false;
  for (std::size_t i = 0; i < upper_word.size(); ++i) {
    char c = text[pos + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper_word[i]) return false;
  }
  return true;
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  return pos;
}

// The position just after the nearest "</ CMPINFO >" at or after `from`, or npos.
std::size_t end_of_header_block(std::string_view text, std::size_t from) {
  for (std::size_t lt = text.find("</", from); lt != std::string_view::npos; lt = text.find("</", lt + 2)) {
    std::size_t pos = skip_blanks(text, lt + 2);
    if (!word_at(text, pos, "CMPINFO")) continue;
    pos = skip_blanks(text, pos + 7);
    if (pos < text.size() && text[pos] == '>') return pos + 1;
  }
  return std::string_view::npos;
}

// Where the CMPINFO block opened by the tag whose name starts at `name` ends, or npos when
// the tag there is not a CMPINFO opening tag or has no closing tag.
std::size_t header_block_end(std::string_view text, std::size_t name) {
  if (!word_at(text, name, "CMPINFO")) return std::string_view::npos;
  if (name + 7 < text.size() && is_word(text[name + 7])) return std::string_view::npos;
  return end_of_header_block(text, name + 7);
}

}  // namespace

std::size_t count_actual_voucher_nodes(std::string_view raw_xml) {
  const std::string_view text = raw_xml;
  std::size_t count = 0;
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    const std::size_t name = skip_blanks(text, pos + 1);
    const std::size_t block_end = header_block_end(text, name);
    if (block_end != std::string_view::npos) {
      pos = block_end;
      continue;
    }
    if (word_at(text, name, "VOUCHER") && name + 7 < text.size()) {
      const char next = text[name + 7];
      if (is_blank(next) || next == '>' || next == '/') ++count;
    }
    pos = name > pos + 1 ? name : pos + 1;
  }
  return count;
}

std::string remove_cmpinfo_blocks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    const std::size_t name = skip_blanks(text, pos + 1);
    const std::size_t block_end = header_block_end(text, name);
    if (block_end != std::string_view::npos) {
      out.append(text.substr(copied, pos - copied));
      copied = pos = block_end;
      continue;
    }
    pos = name > pos + 1 ? name : pos + 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tally_agent::vouchers
