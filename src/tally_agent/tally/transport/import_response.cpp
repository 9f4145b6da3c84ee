#include "tally_agent/tally/transport/import_response.hpp"

#include <pugixml.hpp>

#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/xml_answer.hpp"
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
    std::string text = safe_text(node);
    if (!text.empty()) found = std::move(text);
  });
  return found;
}

// A count as Tally writes it: digits, thousands separators allowed ("1,000" or "1,00,000"),
// and at most a fraction of zeros ("0.00"); blank reads as 0. Nothing for any other text (a
// word, a sign, an exponent, a fraction such as "0.5"), which must never pass for "no errors".
std::optional<std::int64_t> read_count(std::string_view text) {
  if (text.empty()) return 0;
  std::string digits;
  digits.reserve(text.size());
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '.'; ++i) {
    if (text[i] == ',') continue;
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    digits.push_back(text[i]);
  }
  if (digits.empty()) return std::nullopt;
  if (i < text.size() && text.find_first_not_of('0', i + 1) != std::string_view::npos) return std::nullopt;
  return parse_whole_number(digits);
}

struct CountScan {
  bool positive = false;    // some element of the tag holds a count above zero
  bool unreadable = false;  // some element of the tag holds text that is not a count
};

// Every element of that tag below the root: an answer that reports errors for one part of an
// import is never a success, whichever part comes first.
CountScan scan_counts(const pugi::xml_node& root, std::string_view tag) {
  CountScan scan;
  for_each_below(root, [&](const pugi::xml_node& node) {
    if (tag != node.name()) return;
    const auto count = read_count(safe_text(node));
    if (!count) scan.unreadable = true;
    else if (*count > 0) scan.positive = true;
  });
  return scan;
}

bool any_line_error(const pugi::xml_node& root) {
  bool found = false;
  for_each_below(root, [&](const pugi::xml_node& node) {
    if (std::string_view("LINEERROR") == node.name() && !safe_text(node).empty()) found = true;
  });
  return found;
}

}  // namespace

TallyImportResult parse_import_response(std::optional<std::string_view> answer) {
  std::string raw = answer ? std::string(*answer) : std::string();
  if (trim_text(raw).empty()) return failure(EMPTY_RESPONSE, std::move(raw));

  // The one answer rule: a second top-level element (say a LINEERROR after the envelope) or
  // text after the root makes the whole answer unusable rather than half read.
  pugi::xml_document doc;
  if (load_clean_answer(doc, raw)) return failure(MALFORMED_RESPONSE, std::move(raw));
  const pugi::xml_node root = doc.document_element();

  TallyImportResult result;
  result.parsed = true;
  const auto count = [&](std::string_view tag) -> std::int64_t {
    const auto value = read_count(first_text(root, tag).value_or(""));
    if (value) return *value;
    if (!result.unreadable_count) result.unreadable_count = std::string(tag);
    return 0;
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
  const CountScan errors = scan_counts(root, "ERRORS");
  const CountScan exceptions = scan_counts(root, "EXCEPTIONS");
  if (!result.unreadable_count && (errors.unreadable || exceptions.unreadable))
    result.unreadable_count = std::string(errors.unreadable ? "ERRORS" : "EXCEPTIONS");
  result.accepted = !result.unreadable_count && result.errors == 0 && result.exceptions <= 0 && !result.line_error &&
                    (result.created > 0 || result.altered > 0) && !errors.positive && !exceptions.positive &&
                    !any_line_error(root);
  return result;
}

}  // namespace tally_agent
