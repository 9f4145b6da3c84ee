/*
 * Replaces the party names in a voucher's XML with the spellings of ledgers that already exist.
 * The parsed tree serves only to collect the names; the edits are made in the raw text, so nothing
 * is reserialised. Names are compared decoded, first by spelling and then by a simplified key, and
 * a replacement is escaped again before it goes back. The mode decides at the very end whether the
 * edited text or the input is handed on.
 */
#include "tally_agent/tally/mapping/party_ledger.hpp"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/html_entities.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_scan.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/vouchers/voucher_parser.hpp"

namespace tally_agent::mapping {
namespace {

// The rewrite looks at every LEDGERNAME, whereas party_names takes that tag only from lines
// flagged as the party. An unflagged line is therefore changed too when it holds the same name as
// a collected party.
constexpr const char* kPartyTags[] = {"PARTYLEDGERNAME", "PARTYNAME", "BASEPARTYNAME", "LEDGERNAME"};

// The root locale keeps keys the same on every machine; under Turkish rules "i" would not become
// "I". The result can be longer than the input, as "ß" becomes "SS".
std::string upper_case(const std::string& text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Receives one whole upper-cased word, so "CO" expands while "COCHIN" stays as it is.
std::string abbreviation(std::string_view word) {
  if (word == "LTD") return "LIMITED";
  if (word == "PVT") return "PRIVATE";
  if (word == "CO") return "COMPANY";
  return std::string(word);
}

// Bytes of non-ASCII characters fail both ranges and so act as separators. A name written wholly
// in another script gets an empty key and can match only by exact spelling.
bool is_key_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every element of `tag` anywhere under `root`, in document order.
template <typename Visit>
void for_each_named(const pugi::xml_node& root, const char* tag, Visit visit) {
  walk_elements(root, [&](const pugi::xml_node& node) {
    if (std::strcmp(node.name(), tag) == 0) visit(node);
    return false;
  });
}

// Looks at direct children only and answers a null node when there is none, which callers test
// before reading it.
pugi::xml_node first_child_named(const pugi::xml_node& parent, const char* tag) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element && std::strcmp(child.name(), tag) == 0) return child;
  return {};
}

// Header names come first, then those of flagged ledger lines, each decoded name once. A name's
// position here is its index in the targets, the counts and the order of the reported remaps.
std::vector<std::string> party_names(const pugi::xml_document& doc) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  const auto add = [&](const pugi::xml_node& element) {
    std::string name = decode_name(vouchers::element_text(element));
    if (name.empty() || !seen.insert(name).second) return;
    names.push_back(std::move(name));
  };
  for (const char* tag : {"PARTYLEDGERNAME", "PARTYNAME", "BASEPARTYNAME"}) for_each_named(doc, tag, add);
  for (const char* list : {"ALLLEDGERENTRIES.LIST", "LEDGERENTRIES.LIST"}) {
    for_each_named(doc, list, [&](const pugi::xml_node& line) {
      const pugi::xml_node flag = first_child_named(line, "ISPARTYLEDGER");
      // A line without a set flag, such as one for a sales ledger, adds no name: only parties are
      // to be matched.
      if (flag && vouchers::flag_set(vouchers::element_text(flag))) {
        const pugi::xml_node ledger = first_child_named(line, "LEDGERNAME");
        if (ledger) add(ledger);
      }
    });
  }
  return names;
}

// The existing ledger names indexed once: by decoded spelling (the first one wins) and by
// ledger key (the first spelling, and whether a second spelling shares the key), so each
// party is resolved by two look-ups however many ledgers the company has.
class LedgerIndex {
 public:
  // Both maps point into `existing`, so that vector must outlive the index and stay unmodified.
  explicit LedgerIndex(const std::vector<std::string>& existing) {
    exact_.reserve(existing.size());
    by_key_.reserve(existing.size());
    for (const auto& name : existing) {
      const std::string spelling = decode_name(name);
      exact_.emplace(spelling, &name);
      std::string key = normalize_ledger_name(name);
      // Names without a single key character would all meet under the empty key and look like
      // spellings of one ledger.
      if (key.empty()) continue;
      const auto [it, added] = by_key_.try_emplace(std::move(key), Keyed{&name, spelling, false});
      // "Sharma & Sons" and "SHARMA AND SONS" share the key "SHARMA AND SONS" and make it
      // ambiguous. The same spelling listed twice does not, since the decoded spellings are
      // compared.
      if (!added && it->second.spelling != spelling) it->second.ambiguous = true;
    }
  }

  LedgerMatch resolve(std::string_view party_name) const {
    const std::string party = decode_name(party_name);
    if (party.empty()) return {};
    // Tested before the key, so a party spelt exactly like one of two ledgers that share a key
    // still resolves. The answer is the name as listed, not its decoded form.
    if (const auto exact = exact_.find(party); exact != exact_.end()) return {*exact->second, MatchStatus::Exact};
    const std::string key = normalize_ledger_name(party);
    if (key.empty()) return {};
    const auto keyed = by_key_.find(key);
    if (keyed == by_key_.end()) return {};
    if (keyed->second.ambiguous) return {std::nullopt, MatchStatus::Ambiguous};
    return {*keyed->second.first, MatchStatus::Normalized};
  }

 private:
  struct Keyed {
    const std::string* first;
    std::string spelling;
    bool ambiguous;
  };
  std::unordered_map<std::string, const std::string*> exact_;
  std::unordered_map<std::string, Keyed> by_key_;
};

struct Rewrite {
  std::string replacement;  // the existing spelling, escaped
  std::size_t party = 0;    // index into the party list, for the count
};

// Replaces, in one pass per party tag, the content of every real party-tag element whose
// decoded content names a party to rewrite; counts the elements changed per party. Text
// inside comments, CDATA sections, instructions and attribute values is never an element, so
// a narration quoting "<PARTYNAME>...</PARTYNAME>" keeps its words.
std::vector<long long> rewrite_parties(std::string& xml, const std::unordered_map<std::string, Rewrite>& rewrites,
                                       std::size_t parties) {
  std::vector<long long> changed(parties, 0);
  for (const char* tag : kPartyTags) {
    std::string out;
    std::size_t copied = 0;
    // This view is taken afresh for each tag, because the previous round may have replaced `xml`.
    // Within a round the edits go to `out`, which leaves the offsets found here valid.
    const std::string_view text = xml;
    for (auto e = xml_scan::find_element(text, tag, 0, xml_scan::Case::Exact); e;
         e = xml_scan::find_element(text, tag, e->end, xml_scan::Case::Exact)) {
      const auto content = text.substr(e->content_begin, e->content_end - e->content_begin);
      const auto hit = rewrites.find(decode_name(content));
      if (hit == rewrites.end()) continue;
      // For "<PARTYNAME>SHARMA AND SONS</PARTYNAME>" the content spans 11 to 26: bytes 0 to 10 are
      // copied, the replacement follows, and `copied` becomes 26, where the closing tag starts.
      out.append(text.substr(copied, e->content_begin - copied));
      out += hit->second.replacement;
      copied = e->content_end;
      ++changed[hit->second.party];
    }
    // A start tag precedes any content, so 0 can only mean that nothing was replaced for this tag;
    // `xml` then stays as it is.
    if (copied == 0) continue;
    out.append(text.substr(copied));
    xml = std::move(out);
  }
  return changed;
}

}  // namespace

std::string decode_name(std::string_view name) { return trim_text(decode_html_references(name)); }

// "M/s. Sharma &amp; Sons Pvt. Ltd." becomes "M S SHARMA AND SONS PRIVATE LIMITED". Decoding has
// to come first, or the letters of "&amp;" would end up in the key.
std::string normalize_ledger_name(std::optional<std::string_view> name) {
  if (!name || name->empty()) return {};
  const std::string upper = upper_case(decode_html_references(*name));
  std::string spaced;
  spaced.reserve(upper.size() + 8);
  for (const char c : upper) {
    // The blanks around AND make "A&B" and "A and B" equal. Stops and apostrophes vanish without
    // splitting the word, so "S.K." gives "SK" and "D'Souza" gives "DSOUZA".
    if (c == '&') spaced += " AND ";
    else if (c != '.' && c != '\'') spaced += c;
  }
  std::string key;
  std::string word;
  const auto flush = [&] {
    // A run of separators flushes an empty word after the first one, so it adds only one blank to
    // the key.
    if (word.empty()) return;
    if (!key.empty()) key += ' ';
    key += abbreviation(word);
    word.clear();
  };
  for (const char c : spaced) {
    if (is_key_char(c)) word += c;
    else flush();
  }
  // The last word has no separator after it to flush it.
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

// Indexes the whole list for a single look-up; remap_party_ledger_xml builds one index for all its
// parties instead.
LedgerMatch resolve_existing_ledger_name(std::string_view party_name, const std::vector<std::string>& existing) {
  return LedgerIndex(existing).resolve(party_name);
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
    // A true answer means the text could not be loaded, and the input goes back as it came. The
    // names are copies, so the tree can be freed at the end of this block.
    if (vouchers::load_answer(doc, xml)) return result;
    parties = party_names(doc);
  }
  // A rewritten element holds an existing spelling, which resolves as exact and so is never
  // rewritten again: all parties can be rewritten in the same pass.
  const LedgerIndex index(existing);
  std::vector<std::optional<std::string>> targets(parties.size());
  std::unordered_map<std::string, Rewrite> rewrites;
  for (std::size_t i = 0; i < parties.size(); ++i) {
    const LedgerMatch match = index.resolve(parties[i]);
    if (match.status == MatchStatus::Ambiguous) {
      // Only this party is left alone; the others are still matched and rewritten.
      result.ambiguous = true;
      continue;
    }
    // The status is tested first because a result of None holds no name to read.
    if (match.status != MatchStatus::Normalized || decode_name(*match.name) == parties[i]) continue;
    targets[i] = *match.name;
    // The name goes into XML text, where a bare "&" would break the document: "Sharma & Sons" is
    // written as "Sharma &amp; Sons".
    rewrites.emplace(parties[i], Rewrite{xml_escape(*match.name), i});
  }
  if (rewrites.empty()) return result;
  const std::vector<long long> changed = rewrite_parties(result.xml, rewrites, parties.size());
  // A party appears in the remaps only if an element was really changed, so the log reports edits
  // rather than intentions.
  for (std::size_t i = 0; i < parties.size(); ++i)
    if (targets[i] && changed[i] > 0) result.remaps.push_back({parties[i], *targets[i], changed[i]});
  return result;
}

// An unknown or misspelt value falls through to Off, which leaves the posted names untouched.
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
  // An exception derived from std::exception costs only the remap: it is logged and the original
  // text is still returned for posting.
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
    // Shadow has done and logged the same work by now but falls through to the input. The explicit
    // move is needed because a member of a local object is not moved on return by itself.
    if (mode == PartyRemapMode::Enforce && !result.remaps.empty()) return std::move(result.xml);
  } catch (const std::exception& e) {
    log.debug("PARTY_REMAP skipped (exception) req_id=%s err=%s", req_id, e.what());
  }
  return std::string(xml);
}

}  // namespace tally_agent::mapping
