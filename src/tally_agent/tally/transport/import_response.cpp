#include "tally_agent/tally/transport/import_response.hpp"

#include <pugixml.hpp>

#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {
namespace {

TallyImportResult failure(std::string_view code, std::string raw) {
  TallyImportResult result;
  result.errors = 1;
  result.line_error = std::string(code);
  result.raw_response = std::move(raw);
  return result;
}

// Elements strictly below the root, in document order.
template <typename Visit>
void for_each_below(const pugi::xml_node& root, Visit visit) {
  for (pugi::xml_node node = root.first_child(); node;) {
    if (node.type() == pugi::node_element) visit(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node == root) break;
    node = node.next_sibling();
  }
}

std::optional<std::string> first_text(const pugi::xml_node& root, std::string_view tag) {
  std::optional<std::string> found;
  bool seen = false;
  for_each_below(root, [&](const pugi::xml_node& node) {
    if (seen || tag != node.name()) return;
    seen = true;
    std::string text = trim_text(node.child_value());
    if (!text.empty()) found = std::move(text);
  });
  return found;
}

// True when any element of that tag below the root holds a count above zero: an answer that
// reports errors for one part of an import is never a success, whichever part comes first.
bool any_positive(const pugi::xml_node& root, std::string_view tag) {
  bool positive = false;
  for_each_below(root, [&](const pugi::xml_node& node) {
    if (tag == node.name() && safe_int(std::string_view(node.child_value())) > 0) positive = true;
  });
  return positive;
}

bool any_line_error(const pugi::xml_node& root) {
  bool found = false;
  for_each_below(root, [&](const pugi::xml_node& node) {
    if (std::string_view("LINEERROR") == node.name() && !trim_text(node.child_value()).empty()) found = true;
  });
  return found;
}

}  // namespace

TallyImportResult parse_import_response(std::optional<std::string_view> answer) {
  std::string raw = answer ? std::string(*answer) : std::string();
  if (trim_text(raw).empty()) return failure(EMPTY_RESPONSE, std::move(raw));

  const std::string cleaned = sanitize_xml(raw);
  pugi::xml_document doc;
  const pugi::xml_parse_result parse = doc.load_buffer(cleaned.data(), cleaned.size());
  const pugi::xml_node root = doc.document_element();
  if (!parse || !root) return failure(MALFORMED_RESPONSE, std::move(raw));

  TallyImportResult result;
  result.parsed = true;
  const auto count = [&](std::string_view tag) {
    const auto text = first_text(root, tag);
    return text ? safe_int(std::string_view(*text)) : 0;
  };
  result.created = count("CREATED");
  result.altered = count("ALTERED");
  result.ignored = count("IGNORED");
  result.errors = count("ERRORS");
  result.exceptions = count("EXCEPTIONS");
  result.line_error = first_text(root, "LINEERROR");
  result.last_voucher_id = first_text(root, "LASTVCHID");
  result.last_master_id = first_text(root, "LASTMASTERID");
  result.master_id = first_text(root, "MASTERID");
  result.guid = first_text(root, "GUID");
  result.voucher_key = first_text(root, "VCHKEY");
  result.remote_id = first_text(root, "REMOTEID");
  result.raw_response = std::move(raw);
  result.accepted = result.errors == 0 && result.exceptions <= 0 && !result.line_error &&
                    (result.created > 0 || result.altered > 0) && !any_positive(root, "ERRORS") &&
                    !any_positive(root, "EXCEPTIONS") && !any_line_error(root);
  return result;
}

}  // namespace tally_agent
