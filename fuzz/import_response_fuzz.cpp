// Tally's answer to an import, in either shape. An answer is accepted only when it parses by
// the one strict rule of every answer (nothing outside or after the root), nothing was
// refused anywhere in it (no LINEERROR, every ERRORS and EXCEPTIONS a readable zero), and
// something was created or altered; the record keeps the answer as received.
#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "fuzz_input.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/transport/import_response.hpp"
#include "tally_agent/tally/vouchers/voucher_parser.hpp"

namespace {

// Blank, or digits (with thousands separators) that are all zero, with at most a point and
// more zeros after them ("0.00").
bool readable_zero(std::string_view count) {
  const std::string text = tally_agent::trim_text(count);
  const std::size_t point = text.find('.');
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '0' && !(text[i] == ',' && i < point) && i != point) return false;
  }
  return true;
}

void check_nothing_refused(const pugi::xml_node& root) {
  tally_agent::walk_elements(root, [](const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const std::string text = tally_agent::vouchers::element_text(node);
    if (name == "ERRORS" || name == "EXCEPTIONS") {
      fuzz::check(readable_zero(text), "an accepted import has no count of errors that is not a readable zero", text);
    }
    if (name == "LINEERROR") {
      fuzz::check(tally_agent::trim_text(text).empty(), "an accepted import has no LINEERROR", text);
    }
    return false;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const tally_agent::TallyImportResult result = tally_agent::parse_import_response(answer);
  fuzz::check(result.raw_response == answer, "the record keeps the answer as received");
  fuzz::check(!result.accepted || result.parsed, "an accepted import was parsed");
  if (!result.parsed) {
    fuzz::check(result.line_error.has_value() && result.errors > 0, "an unusable answer carries its failure code");
  }
  if (result.accepted) {
    fuzz::check(result.errors == 0 && result.exceptions == 0 && !result.line_error, "an accepted import has no error");
    fuzz::check(result.created > 0 || result.altered > 0, "an accepted import created or altered something");
    pugi::xml_document doc;
    const auto fault = tally_agent::vouchers::load_answer(doc, tally_agent::sanitize_xml(answer));
    fuzz::check(!fault, "an accepted import answer parses by the strict rule", fault.value_or(""));
    check_nothing_refused(doc.document_element());
  }
  const auto none = tally_agent::parse_import_response(std::nullopt);
  fuzz::check(!none.accepted && !none.parsed, "no answer is never accepted");
  return 0;
}
