/*
 * Finds elements, children, attributes and text in parsed Tally answers, comparing names without
 * regard to ASCII letter case. parse_answer fills the caller's document, and the other lookups
 * then work on nodes of that document, so it must outlive the nodes they return. A missing or
 * blank value comes back as nothing, so callers have one case to test.
 */
#include "tally_agent/tally/tally_read_xml.hpp"

#include <exception>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent::read_xml {

namespace {

// Folds only a to z on both sides, so "Ledger" matches "LEDGER" while any other byte must be
// identical. The length test comes first and keeps the loop inside both texts.
bool same_tag(const char* name, std::string_view tag) {
  const std::string_view n(name);
  if (n.size() != tag.size()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char a = n[i];
    char b = tag[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// Every element below `node` with the tag, in document order, outside the answer's header
// blocks. A loop, not recursion: an answer can nest deeper than any thread's stack.
void collect(const pugi::xml_node& node, std::string_view tag, std::vector<pugi::xml_node>& out) {
  if (!node) return;
  walk_answer_elements(node, [&](const pugi::xml_node& e) {
    // The start node is left out here: elements adds it itself, and deep_text must look only below
    // it.
    if (e != node && same_tag(e.name(), tag)) out.push_back(e);
    return false;
  });
}

}  // namespace

std::vector<pugi::xml_node> elements(const pugi::xml_node& node, std::string_view tag_upper) {
  std::vector<pugi::xml_node> out;
  if (!node) return out;
  if (node.type() == pugi::node_element && same_tag(node.name(), tag_upper)) out.push_back(node);
  collect(node, tag_upper, out);
  return out;
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view tag) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && same_tag(c.name(), tag)) return c;
  }
  return {};
}

std::optional<std::string> child_text(const pugi::xml_node& node, std::string_view tag) {
  const pugi::xml_node c = child(node, tag);
  if (!c) return std::nullopt;
  // Only the first matching child counts: if it is blank, a later filled one with the same tag is
  // not tried, unlike in deep_text.
  std::string text = safe_text(c);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> attr_text(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (!same_tag(a.name(), name)) continue;
    std::string text = trim_text(a.value());
    // The first attribute with a matching name decides, so a blank value ends the search.
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> deep_text(const pugi::xml_node& node, std::string_view tag) {
  std::vector<pugi::xml_node> found;
  collect(node, tag, found);
  for (const auto& e : found) {
    std::string text = safe_text(e);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

bool parse_answer(std::string_view answer, pugi::xml_document& doc, std::string* error) {
  // The parser reports bad XML by throwing; here that becomes false plus the reason, when the
  // caller passed somewhere to put it.
  try {
    TallyClient::safe_xml_root(answer, doc);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace tally_agent::read_xml
