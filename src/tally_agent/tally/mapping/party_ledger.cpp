#include "tally_agent/tally/mapping/party_ledger.hpp"

#include <cstring>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/html_entities.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/vouchers/slim_report_scan.hpp"
#include "tally_agent/tally/vouchers/voucher_parser.hpp"

namespace tally_agent::mapping {
namespace {

namespace scan = vouchers::slim_scan;

constexpr const char* kPartyTags[] = {"PARTYLEDGERNAME", "PARTYNAME", "BASEPARTYNAME", "LEDGERNAME"};

std::string upper_case(const std::string& text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string abbreviation(std::string_view word) {
  if (word == "LTD") return "LIMITED";
  if (word == "PVT") return "PRIVATE";
  if (word == "CO") return "COMPANY";
  return std::string(word);
}

bool is_key_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every element of `tag` anywhere under `root`, in document order.
template <typename Visit>
void for_each_named(const pugi::xml_node& root, const char* tag, Visit visit) {
  walk_elements(root, [&](const pugi::xml_node& node) {
    if (std::strcmp(node.name(), tag) == 0) visit(node);
    return false;
  });
}

pugi::xml_node first_child_named(const pugi::xml_node& parent, const char* tag) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element && std::strcmp(child.name(), tag) == 0) return child;
  return {};
}

std::vector<std::string> party_names(const pugi::xml_document& doc) {
  std::vector<std::string> names;
  const auto add = [&](const pugi::xml_node& element) {
    std::string name = decode_name(vouchers::element_text(element));
    if (name.empty()) return;
    for (const auto& seen : names)
      if (seen == name) return;
    names.push_back(std::move(name));
  };
  for (const char* tag : {"PARTYLEDGERNAME", "PARTYNAME", "BASEPARTYNAME"}) for_each_named(doc, tag, add);
  for (const char* list : {"ALLLEDGERENTRIES.LIST", "LEDGERENTRIES.LIST"}) {
    for_each_named(doc, list, [&](const pugi::xml_node& line) {
      const pugi::xml_node flag = first_child_named(line, "ISPARTYLEDGER");
      if (flag && vouchers::flag_set(vouchers::element_text(flag))) {
        const pugi::xml_node ledger = first_child_named(line, "LEDGERNAME");
        if (ledger) add(ledger);
      }
    });
  }
  return names;
}

// Replaces the content of every party-tag element naming `party` by `replacement`;
// answers how many elements changed.
long long rewrite_party(std::string& xml, const std::string& party, const std::string& replacement) {
  long long changed = 0;
  for (const char* tag : kPartyTags) {
    std::string out;
    std::size_t copied = 0;
    const std::string_view text = xml;
    for (auto e = scan::find_element(text, tag, 0, scan::Case::Exact, true); e;
         e = scan::find_element(text, tag, e->end, scan::Case::Exact, true)) {
      const auto content = text.substr(e->content_begin, e->content_end - e->content_begin);
      if (decode_name(content) != party) continue;
      out.append(text.substr(copied, e->content_begin - copied));
      out += replacement;
      copied = e->content_end;
      ++changed;
    }
    if (copied == 0) continue;
    out.append(text.substr(copied));
    xml = std::move(out);
  }
  return changed;
}

}  // namespace

std::string decode_name(std::string_view name) { return trim_text(decode_html_references(name)); }

std::string normalize_ledger_name(std::optional<std::string_view> name) {
  if (!name || name->empty()) return {};
  const std::string upper = upper_case(decode_html_references(*name));
  std::string spaced;
  spaced.reserve(upper.size() + 8);
  for (const char c : upper) {
    if (c == '&') spaced += " AND ";
    else if (c != '.' && c != '\'') spaced += c;
  }
  std::string key;
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (!key.empty()) key += ' ';
    key += abbreviation(word);
    word.clear();
  };
  for (const char c : spaced) {
    if (is_key_char(c)) word += c;
    else flush();
  }
  flush();
  return key;
}

std::string_view match_status_name(MatchStatus status) {
  switch (status) {
    case MatchStatus::Exact: return "exact";
    case MatchStatus::Normalized: return "normalized";
    case MatchStatus::Ambiguous: return "ambiguous";
    case MatchStatus::None: break;
  }
  return "none";
}

LedgerMatch resolve_existing_ledger_name(std::string_view party_name, const std::vector<std::string>& existing) {
  const std::string party = decode_name(party_name);
  if (party.empty()) return {};
  for (const auto& name : existing)
    if (decode_name(name) == party) return {name, MatchStatus::Exact};
  const std::string key = normalize_ledger_name(party);
  if (key.empty()) return {};
  const std::string* first = nullptr;
  std::string first_spelling;
  for (const auto& name : existing) {
    if (normalize_ledger_name(name) != key) continue;
    const std::string spelling = decode_name(name);
    if (!first) {
      first = &name;
      first_spelling = spelling;
    } else if (spelling != first_spelling) {
      return {std::nullopt, MatchStatus::Ambiguous};
    }
  }
  if (!first) return {};
  return {*first, MatchStatus::Normalized};
}

nlohmann::ordered_json RemapEntry::to_json() const {
  nlohmann::ordered_json out;
  out["from"] = from;
  out["to"] = to;
  out["occurrences"] = occurrences;
  return out;
}

PartyRemapResult remap_party_ledger_xml(std::string_view xml, const std::vector<std::string>& existing) {
  PartyRemapResult result;
  result.xml = std::string(xml);
  if (xml.empty() || existing.empty()) return result;
  std::vector<std::string> parties;
  {
    pugi::xml_document doc;
    if (vouchers::load_answer(doc, xml)) return result;
    parties = party_names(doc);
  }
  for (const auto& party : parties) {
    const LedgerMatch match = resolve_existing_ledger_name(party, existing);
    if (match.status == MatchStatus::Ambiguous) {
      result.ambiguous = true;
      continue;
    }
    if (match.status != MatchStatus::Normalized || decode_name(*match.name) == party) continue;
    const long long changed = rewrite_party(result.xml, party, xml_escape(*match.name));
    if (changed > 0) result.remaps.push_back({party, *match.name, changed});
  }
  return result;
}

PartyRemapMode party_normalize_mode() {
  const std::string mode = env::lowered("WEXEL_PARTY_LEDGER_NORMALIZE");
  if (mode == "enforce" || mode == "on" || mode == "1" || mode == "true" || mode == "yes") return PartyRemapMode::Enforce;
  if (mode == "shadow") return PartyRemapMode::Shadow;
  return PartyRemapMode::Off;
}

std::string_view party_remap_mode_name(PartyRemapMode mode) {
  switch (mode) {
    case PartyRemapMode::Shadow: return "shadow";
    case PartyRemapMode::Enforce: return "enforce";
    case PartyRemapMode::Off: break;
  }
  return "off";
}

std::string apply_party_remap(PartyRemapMode mode, std::string_view xml, const std::vector<std::string>& existing,
                              std::string_view req_id, std::string_view company) {
  if (mode == PartyRemapMode::Off || xml.empty() || existing.empty()) return std::string(xml);
  const auto& log = log::get_logger("TallyClient");
  try {
    PartyRemapResult result = remap_party_ledger_xml(xml, existing);
    if (result.ambiguous)
      log.warning(
          "PARTY_REMAP_AMBIGUOUS req_id=%s company=%r — party normalises to two existing ledgers; NOT guessing "
          "(posting bill's name). Resolve the duplicate ledgers in Tally.",
          req_id, company);
    if (!result.remaps.empty()) {
      auto remaps = nlohmann::ordered_json::array();
      for (const auto& entry : result.remaps) remaps.push_back(entry.to_json());
      log.info("PARTY_REMAP mode=%s req_id=%s company=%r remaps=%s", party_remap_mode_name(mode), req_id, company,
               remaps);
    }
    if (mode == PartyRemapMode::Enforce && !result.remaps.empty()) return std::move(result.xml);
  } catch (const std::exception& e) {
    log.debug("PARTY_REMAP skipped (exception) req_id=%s err=%s", req_id, e.what());
  }
  return std::string(xml);
}

}  // namespace tally_agent::mapping
