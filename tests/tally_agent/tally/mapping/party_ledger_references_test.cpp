// Names in a posting decode by HTML's whole table, as the guard's do: the matching of parties
// to existing ledgers sees every named reference, legacy forms included.
#include <gtest/gtest.h>

#include "tally_agent/tally/mapping/party_ledger.hpp"

namespace tally_agent::mapping {
namespace {

TEST(PartyLedgerReferences, NamesDecodeByHtmlsWholeTable) {
  const struct { const char* in; const char* out; } cases[] = {
      {"&Lstrok;ód&zacute; Traders", "\xC5\x81\xC3\xB3" "d\xC5\xBA Traders"},
      {"Shree&nbsp;Traders", "Shree\xC2\xA0Traders"},
      {"Shree&nbspTraders", "Shree\xC2\xA0Traders"},  // a legacy name needs no ";"
      {"R&amp;D &hearts; Co", "R&D \xE2\x99\xA5 Co"},
      {"  &quot;Sharma&quot; &amp; Sons  ", "\"Sharma\" & Sons"},
      {"A &unknown; B", "A &unknown; B"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_name(c.in), c.out) << c.in;
}

TEST(PartyLedgerReferences, AReferenceOnlyTheWholeTableKnowsStillMatchesExactly) {
  const std::vector<std::string> existing = {"\xC5\x81\xC3\xB3" "d\xC5\xBA Traders", "Other"};
  const LedgerMatch match = resolve_existing_ledger_name("&Lstrok;&oacute;d&zacute; Traders", existing);
  EXPECT_EQ(match.status, MatchStatus::Exact);
  EXPECT_EQ(match.name, existing.front());
}

}  // namespace
}  // namespace tally_agent::mapping
