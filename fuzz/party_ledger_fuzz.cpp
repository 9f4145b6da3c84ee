// The party-ledger remap of a voucher about to be posted. The first byte gives how many of
// the next lines are the company's existing ledger names; the rest is the request. A request
// that does not parse, or that is not remapped, comes back unchanged; a remap posts to an
// existing ledger and changes nothing but the text of party elements: every other element,
// attribute, CDATA section and comment reads as before.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "fuzz_input.hpp"
#include "tally_agent/tally/mapping/party_ledger.hpp"
#include "tally_agent/tally/vouchers/voucher_parser.hpp"

namespace mapping = tally_agent::mapping;

namespace {

bool party_tag(std::string_view name) {
  return name == "PARTYLEDGERNAME" || name == "PARTYNAME" || name == "BASEPARTYNAME" || name == "LEDGERNAME";
}

bool is_text(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Both trees alike, but for the text and CDATA directly inside party elements.
void compare(const pugi::xml_node& before, const pugi::xml_node& after) {
  fuzz::check(before.type() == after.type() && std::string_view(before.name()) == after.name(),
              "a remap keeps every element", before.name());
  const bool party = before.type() == pugi::node_element && party_tag(before.name());
  if (!party) {
    fuzz::check(std::string_view(before.value()) == after.value(), "a remap keeps every text outside party elements",
                before.value());
  }
  auto a = before.attributes_begin();
  auto b = after.attributes_begin();
  for (; a != before.attributes_end() && b != after.attributes_end(); ++a, ++b) {
    fuzz::check(std::string_view(a->name()) == b->name() && std::string_view(a->value()) == b->value(),
                "a remap keeps every attribute", a->value());
  }
  fuzz::check(a == before.attributes_end() && b == after.attributes_end(), "a remap keeps every attribute");
  pugi::xml_node x = before.first_child();
  pugi::xml_node y = after.first_child();
  while (x || y) {
    if (party) {
      // The party's own text may change, and with it how many text nodes it has.
      while (x && is_text(x)) x = x.next_sibling();
      while (y && is_text(y)) y = y.next_sibling();
      if (!x && !y) break;
    }
    fuzz::check(x && y, "a remap keeps every node");
    compare(x, y);
    x = x.next_sibling();
    y = y.next_sibling();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  fuzz::Input input(data, size);
  const int count = input.byte() % 8;
  std::vector<std::string> existing;
  for (int i = 0; i < count; ++i) existing.emplace_back(input.line());
  const std::string_view xml = input.rest();

  for (const auto& name : existing) {
    const auto match = mapping::resolve_existing_ledger_name(name, existing);
    fuzz::check(match.status == mapping::MatchStatus::Exact || mapping::decode_name(name).empty(),
                "an existing ledger name matches itself", name);
  }

  const mapping::PartyRemapResult result = mapping::remap_party_ledger_xml(xml, existing);
  if (result.remaps.empty()) {
    fuzz::check(result.xml == xml, "a request without remaps comes back unchanged");
    return 0;
  }
  for (const auto& remap : result.remaps) {
    fuzz::check(std::find(existing.begin(), existing.end(), remap.to) != existing.end(),
                "a remap posts to an existing ledger", remap.to);
    fuzz::check(remap.occurrences > 0, "a remap changed something");
  }
  pugi::xml_document before;
  fuzz::check(!tally_agent::vouchers::load_answer(before, xml), "only a request that parses is remapped");
  pugi::xml_document after;
  const auto fault = tally_agent::vouchers::load_answer(after, result.xml);
  fuzz::check(!fault, "a remapped request still parses", result.xml);
  compare(before, after);
  return 0;
}
