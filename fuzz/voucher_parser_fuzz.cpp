// Voucher exports as Tally may send them (whole, cut short, with junk around, in any case).
// The parser answers records or its fault, never both; it agrees with the strict rule of every
// answer; its records render as JSON for upload (UTF-8 in, UTF-8 out); posted-only is a part
// of all; and the node count sees every VOUCHER element outside CMPINFO that pugixml sees.
#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "fuzz_input.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/vouchers/voucher_node_count.hpp"
#include "tally_agent/tally/vouchers/voucher_parser.hpp"

namespace vouchers = tally_agent::vouchers;

namespace {

std::size_t voucher_elements_outside_cmpinfo(const pugi::xml_node& root) {
  std::size_t n = 0;
  tally_agent::walk_elements(root, [&](const pugi::xml_node& node) {
    if (std::string_view(node.name()) != "VOUCHER") return false;
    for (pugi::xml_node up = node.parent(); up; up = up.parent()) {
      std::string name = up.name();
      for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      if (name == "CMPINFO") return false;
    }
    ++n;
    return false;
  });
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto all = vouchers::parse_vouchers_xml(answer, "Fuzz Co", true);
  const auto posted = vouchers::parse_vouchers_xml(answer, "Fuzz Co", false);
  fuzz::check(all.ok() == posted.ok(), "one answer parses or not whatever is kept");
  fuzz::check(all.ok() || all.vouchers.empty(), "a fault comes without records");
  fuzz::check(posted.vouchers.size() <= all.vouchers.size(), "posted vouchers are a part of all vouchers");

  pugi::xml_document doc;
  const std::string clean = tally_agent::sanitize_xml(answer);
  const auto fault = vouchers::load_answer(doc, clean);
  if (!tally_agent::trim_text(clean).empty()) {
    fuzz::check(all.ok() == !fault, "the parser agrees with the strict rule", fault.value_or(""));
  }
  const bool utf8 = fuzz::is_strict_utf8(answer);
  for (const auto& voucher : all.vouchers) {
    fuzz::check_renders(voucher.to_json(), utf8, "a voucher read from UTF-8 renders as JSON");
  }
  // The count reads the answer as the parser does, after cleaning.
  const std::size_t counted = vouchers::count_actual_voucher_nodes(clean);
  if (!fault && clean.find("<!") == std::string_view::npos) {
    fuzz::check(counted >= voucher_elements_outside_cmpinfo(doc.document_element()),
                "the node count sees every voucher element");
  }
  fuzz::check(vouchers::remove_cmpinfo_blocks(answer).size() <= answer.size(), "removing blocks never adds text");
  return 0;
}
