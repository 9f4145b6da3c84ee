#include "tally_agent/tally/vouchers/voucher_node_count.hpp"

#include "tally_agent/tally/vouchers/slim_report_scan.hpp"

namespace tally_agent::vouchers {
namespace {

using slim_scan::is_blank;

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

// Whether the tag whose name starts at `name` opens a CMPINFO block.
bool opens_header_block(std::string_view text, std::size_t name) {
  return word_at(text, name, "CMPINFO") && (name + 7 >= text.size() || !is_word(text[name + 7]));
}

// Walks the tags of `text`, calling `on_block(open, end)` for each CMPINFO block and
// `on_tag(name)` for every other tag's name position. Once an opening CMPINFO tag has no
// closing tag after it, no later one can have one, so the search for blocks stops there.
template <typename OnBlock, typename OnTag>
void scan_tags(std::string_view text, OnBlock on_block, OnTag on_tag) {
  bool closing_tags_left = true;
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    const std::size_t name = skip_blanks(text, pos + 1);
    if (closing_tags_left && opens_header_block(text, name)) {
      const std::size_t end = end_of_header_block(text, name + 7);
      if (end != std::string_view::npos) {
        on_block(pos, end);
        pos = end;
        continue;
      }
      closing_tags_left = false;
    }
    on_tag(name);
    pos = name > pos + 1 ? name : pos + 1;
  }
}

}  // namespace

std::size_t count_actual_voucher_nodes(std::string_view raw_xml) {
  std::size_t count = 0;
  scan_tags(
      raw_xml, [](std::size_t, std::size_t) {},
      [&](std::size_t name) {
        if (!word_at(raw_xml, name, "VOUCHER") || name + 7 >= raw_xml.size()) return;
        const char next = raw_xml[name + 7];
        if (is_blank(next) || next == '>' || next == '/') ++count;
      });
  return count;
}

std::string remove_cmpinfo_blocks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  scan_tags(
      text,
      [&](std::size_t open, std::size_t end) {
        out.append(text.substr(copied, open - copied));
        copied = end;
      },
      [](std::size_t) {});
  out.append(text.substr(copied));
  return out;
}

}  // namespace tally_agent::vouchers
