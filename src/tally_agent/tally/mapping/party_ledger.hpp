// Party-ledger matching: maps the party names of a voucher about to be posted onto the
// ledger names the company already has in Tally, so a bill's spelling ("SHARMA AND SONS")
// posts to the existing ledger ("Sharma & Sons") instead of creating a second one.
// Pure functions; thread-safe. The posting path owns the ledger-name list it passes in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::mapping {

// The name with its character references decoded (XML's five entities, numeric references
// and HTML's named references) and trimmed.
std::string decode_name(std::string_view name);

// The ledger key: decoded, upper-cased, "&" read as AND, full stops and apostrophes
// dropped, other runs of characters outside A-Z and 0-9 as one blank, and the words LTD,
// PVT and CO spelt out. Empty for an empty name.
std::string normalize_ledger_name(std::optional<std::string_view> name);

enum class MatchStatus { Exact, Normalized, Ambiguous, None };
// "exact", "normalized", "ambiguous", "none".
std::string_view match_status_name(MatchStatus status);

struct LedgerMatch {
  std::optional<std::string> name;  // the existing ledger to post under
  MatchStatus status = MatchStatus::None;
};

// The existing ledger a party name means: an exact (decoded) spelling first, else the one
// spelling that shares its ledger key; two different spellings with that key are ambiguous.
LedgerMatch resolve_existing_ledger_name(std::string_view party_name, const std::vector<std::string>& existing);

struct RemapEntry {
  std::string from;  // the party name as the voucher had it, decoded and trimmed
  std::string to;    // the existing ledger name as Tally lists it
  long long occurrences = 0;

  nlohmann::ordered_json to_json() const;  // {"from", "to", "occurrences"}
  bool operator==(const RemapEntry&) const = default;
};

struct PartyRemapResult {
  std::string xml;  // rewritten, or the input unchanged
  std::vector<RemapEntry> remaps;
  bool ambiguous = false;
};

// Rewrites, in the request text itself, the contents of the PARTYLEDGERNAME, PARTYNAME,
// BASEPARTYNAME and LEDGERNAME elements that name a party with a differently spelt existing
// ledger. Every other byte stays as it came. Never fails: unparseable XML, no names or no
// confident match give the XML unchanged.
PartyRemapResult remap_party_ledger_xml(std::string_view xml, const std::vector<std::string>& existing);

// How the posting path applies the remap (WEXEL_PARTY_LEDGER_NORMALIZE): "enforce", "on",
// "1", "true", "yes" give Enforce, "shadow" Shadow, anything else (and unset) Off.
enum class PartyRemapMode { Off, Shadow, Enforce };
PartyRemapMode party_normalize_mode();
std::string_view party_remap_mode_name(PartyRemapMode mode);  // "off", "shadow", "enforce"

// The XML to post: the remapped text only in Enforce mode with at least one remap, else the
// input. Logs an ambiguity warning and the remaps made (in Shadow mode too) on "TallyClient".
std::string apply_party_remap(PartyRemapMode mode, std::string_view xml, const std::vector<std::string>& existing,
                              std::string_view req_id, std::string_view company);

}  // namespace tally_agent::mapping
