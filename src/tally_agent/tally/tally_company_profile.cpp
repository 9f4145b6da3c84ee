/*
 * Turns Tally's XML answers into one JSON company profile. get_company_profile sends the profile
 * request, hands the answer to parse_company_profile and starts the GSTIN probes only when the
 * profile carries no usable number. The parser scores candidate nodes and prefers a name match to
 * a fuller node. The probes run in a fixed order, company first and tax unit second, and the first
 * one to yield a number ends the search. The answer readers take plain text and touch no client,
 * so they can run on stored answers.
 */
#include "tally_agent/tally/tally_company_profile.hpp"

#include <exception>
#include <set>
#include <vector>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/company/company_requests.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_read_xml.hpp"
#include "tally_agent/foundation/utils.hpp"

namespace tally_agent {

namespace {

using ordered_json = nlohmann::ordered_json;
using Opt = std::optional<std::string>;
using utils::mask_gstin;

log::Logger& logger() { return log::get_logger("TallyClient"); }

// An absent value becomes JSON null instead of being dropped, which keeps the set of keys in a
// profile stable for its readers.
ordered_json j(const Opt& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
// The view points into the string held by v, so it must not outlive it. Calls such as
// norm_text(view(lookup(...))) work because the temporary lives until the end of the full
// expression.
std::optional<std::string_view> view(const Opt& v) { return v ? std::optional<std::string_view>(*v) : std::nullopt; }

// True when the number must be treated as missing. Trimming and lower-casing come first, so " N/A
// " is compared as "n/a" and counts as missing, as does the literal word "partygstin". Since
// nothing at all also gives true, callers may dereference the value after a false.
bool is_placeholder(const Opt& gstin) {
  if (!gstin) return true;
  const std::string lower = read_xml::ascii_lower(trim_text(*gstin));
  return lower.empty() || lower == "na" || lower == "n/a" || lower == "none" || lower == "partygstin";
}

constexpr std::string_view kScoreTags[] = {"NAME",  "CMPLEGALNAME", "FORMALNAME", "MAILINGNAME", "PARTYGSTIN",
                                           "GSTIN", "INCOMETAXNUMBER", "PAN",     "EMAIL",       "MOBILE",
                                           "PHONE", "STATENAME",    "STATE",      "PINCODE"};

// Rates how much profile data a node holds, from 0 to 14, one point for each tag in kScoreTags.
// Only the first element found for a tag is looked at: if that one is blank, a filled second one
// earns nothing.
int score(const pugi::xml_node& node) {
  int s = 0;
  for (std::string_view tag : kScoreTags) {
    std::vector<pugi::xml_node> found = read_xml::elements(node, tag);
    // A search for a tag may return the node itself when it bears that tag. It is dropped so that
    // a node scores only for what lies inside it.
    if (!found.empty() && found.front() == node) found.erase(found.begin());
    if (!found.empty() && !safe_text(found.front()).empty()) ++s;
  }
  return s;
}

// Tries all tags as direct children before it searches deeper, so depth outranks tag order. With
// {"PARTYGSTIN", "GSTIN"}, a direct GSTIN beats a PARTYGSTIN nested further down; within one depth
// the earlier tag wins.
Opt lookup(const pugi::xml_node& node, std::initializer_list<std::string_view> tags) {
  for (std::string_view tag : tags) {
    if (auto v = read_xml::child_text(node, tag)) return v;
  }
  for (std::string_view tag : tags) {
    if (auto v = read_xml::deep_text(node, tag)) return v;
  }
  return std::nullopt;
}

Opt own_text(const pugi::xml_node& node) {
  std::string t = safe_text(node);
  return t.empty() ? Opt{} : Opt{t};
}

// The NAME child goes before the NAME attribute. Selection and both probe readers take names
// through this function, so a change here shifts which company is matched.
Opt candidate_name(const pugi::xml_node& node) {
  if (auto v = read_xml::child_text(node, "NAME")) return v;
  return read_xml::attr_text(node, "NAME");
}

}  // namespace

const std::map<std::string, std::string>& GSTIN_STATE_PREFIXES() {
  // Built once on the first call; C++ guarantees that concurrent first calls wait for the
  // initialization. The returned reference stays valid until the program ends.
  static const std::map<std::string, std::string> table = {
      {"andhra pradesh", "37"}, {"arunachal pradesh", "12"}, {"assam", "18"}, {"bihar", "10"},
      {"chhattisgarh", "22"}, {"goa", "30"}, {"gujarat", "24"}, {"haryana", "06"}, {"himachal pradesh", "02"},
      {"jharkhand", "20"}, {"karnataka", "29"}, {"kerala", "32"}, {"madhya pradesh", "23"}, {"maharashtra", "27"},
      {"manipur", "14"}, {"meghalaya", "17"}, {"mizoram", "15"}, {"nagaland", "13"}, {"punjab", "03"},
      {"rajasthan", "08"}, {"sikkim", "11"}, {"tamil nadu", "33"}, {"telangana", "36"}, {"tripura", "16"},
      {"uttar pradesh", "09"}, {"uttarakhand", "05"}, {"west bengal", "19"}, {"andaman and nicobar islands", "35"},
      {"chandigarh", "04"}, {"dadra and nagar haveli and daman and diu", "26"}, {"delhi", "07"},
      {"jammu and kashmir", "01"}, {"ladakh", "38"}, {"lakshadweep", "31"}, {"puducherry", "34"}, {"odisha", "21"},
  };
  return table;
}

nlohmann::ordered_json TallyCompanyProfile::format_address(std::initializer_list<std::optional<std::string>> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!p) continue;
    const std::string t = trim_text(*p);
    if (t.empty()) continue;
    // The separator is added only once something has been written, so skipped parts leave no stray
    // commas: "12 Main Road", nothing, "  " and "Kerala" give "12 Main Road, Kerala".
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out.empty() ? ordered_json(nullptr) : ordered_json(out);
}

// Has the same keys as a parsed profile except identity_status, with all but the names, source and
// length set to null. A key added to parse_company_profile belongs here too, or readers will find
// it only in some profiles.
CompanyProfile TallyCompanyProfile::get_fallback_profile(const std::string& company_name) {
  const Opt name = norm_text(company_name);
  return ordered_json{
      {"name", j(name)}, {"display_name", j(name)}, {"formal_name", nullptr}, {"mailing_name", nullptr},
      {"pan", nullptr}, {"gstin", nullptr}, {"email", nullptr}, {"mobile", nullptr}, {"phone", nullptr},
      {"website", nullptr},
      {"address",
       {{"line1", nullptr}, {"line2", nullptr}, {"line3", nullptr}, {"state", nullptr}, {"country", nullptr},
        {"pincode", nullptr}, {"formatted", nullptr}}},
      {"compliance", {{"pan", nullptr}, {"gstin", nullptr}, {"gst_registration_type", nullptr}}},
      {"books_from", nullptr}, {"financial_year_from", nullptr}, {"base_currency", nullptr},
      {"source", "COMPANY_PROFILE_FALLBACK"}, {"raw_xml_length", 0},
  };
}

CompanyProfile TallyCompanyProfile::parse_company_profile(std::string_view answer, const std::string& company_name) {
  // The document owns the tree. The nodes below are only handles into it, so doc has to live as
  // long as root, candidates and the chosen node are used.
  pugi::xml_document doc;
  const pugi::xml_node root = TallyClient::safe_xml_root(answer, doc);
  std::vector<pugi::xml_node> candidates;
  std::set<const void*> seen;
  const auto add = [&](const pugi::xml_node& n) {
    // Duplicates are recognised by the underlying tree node, because separate handles can refer to
    // the same element.
    if (seen.insert(n.internal_object()).second) candidates.push_back(n);
  };
  for (const auto& n : read_xml::elements(root, "COMPANY")) add(n);
  for (const auto& n : read_xml::elements(root, "COMPANY.LIST")) add(n);
  // The root goes in last, so there is a candidate even when the answer has no COMPANY element.
  add(root);

  const std::string wanted_norm = norm_name(company_name);
  // Three winners are tracked in one pass: same name, same normalized name, and highest score
  // whatever the name. The score starts at -1 so that a node scoring 0 can still be chosen.
  struct Best {
    pugi::xml_node node;
    int score = -1;
  } exact, normalized, any;
  for (const auto& c : candidates) {
    const std::string name = candidate_name(c).value_or("");
    const int s = score(c);
    // The strict comparison keeps the earlier candidate on a tie. If a COMPANY node and the root
    // both score 6, the COMPANY node stays, because the root is examined last.
    if (name == company_name && s > exact.score) exact = {c, s};
    if (norm_name(name) == wanted_norm && s > normalized.score) normalized = {c, s};
    if (s > any.score) any = {c, s};
  }
  const char* identity = "MATCHED_EXACT";
  const char* reason = "EXACT_NAME_MATCH";
  Best best = exact;
  // The quality of the name match decides before the score does: an exact match scoring 2 is taken
  // over a normalized match scoring 9. Scores only rank candidates within one class.
  if (!best.node) {
    best = normalized;
    identity = "MATCHED_NORMALIZED";
    reason = "NORMALIZED_NAME_MATCH";
  }
  // This choice may carry another name than the one requested, so identity_status is set to
  // FALLBACK_SCORE for readers to tell it from a real match.
  if (!best.node) {
    best = any;
    identity = "FALLBACK_SCORE";
    reason = "SCORE_FALLBACK";
  }
  const pugi::xml_node node = best.node;
  const Opt selected = candidate_name(node);
  logger().info("COMPANY_PROFILE_SELECTION requested=%s selected=%s reason=%s score=%d", company_name, selected, reason,
                best.score);

  const Opt name = selected ? selected : norm_text(company_name);
  const Opt formal = norm_text(view(lookup(node, {"CMPLEGALNAME", "FORMALNAME"})));
  // The legal name wins here. Without one, both the mailing and the display name take the plain
  // name.
  const Opt mailing = formal ? formal : name;
  const Opt display = mailing ? mailing : (formal ? formal : name);
  const Opt pan = norm_upper(view(lookup(node, {"INCOMETAXNUMBER", "PAN"})));
  const Opt gstin = norm_upper(view(lookup(node, {"PARTYGSTIN", "GSTIN"})));
  const Opt state = lookup(node, {"STATENAME", "STATE"});
  const Opt country = lookup(node, {"COUNTRYNAME", "COUNTRY"});
  const Opt pincode = lookup(node, {"PINCODE"});

  std::vector<Opt> lines;
  // Address lines come from the first source that has elements: the ADDRESS children of the first
  // ADDRESS.LIST, then ADDRESS elements found in the node, then the numbered tags. Blank lines are
  // kept as empty entries, so a line keeps its position.
  const auto lists = read_xml::elements(node, "ADDRESS.LIST");
  if (!lists.empty()) {
    for (pugi::xml_node c = lists.front().first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && read_xml::ascii_upper(c.name()) == "ADDRESS") lines.push_back(own_text(c));
    }
  } else {
    for (const auto& a : read_xml::elements(node, "ADDRESS")) lines.push_back(own_text(a));
    if (lines.empty()) {
      for (std::string_view tag : {"ADDRESS1", "ADDRESS2", "ADDRESS3"}) lines.push_back(lookup(node, {tag}));
    }
  }
  // Leaves exactly three entries, which lines[0] to lines[2] below rely on. One line is padded
  // with two empty ones; of five lines the last two are dropped.
  lines.resize(std::max<std::size_t>(lines.size(), 3));
  lines.resize(3);

  ordered_json base_currency = nullptr;
  // When a BASECURRENCY child exists, it alone decides: its own text, then ORIGINALNAME, then
  // NAME, else null. The flat currency tags are read only when that child is absent.
  if (const pugi::xml_node bc = read_xml::child(node, "BASECURRENCY")) {
    Opt v = own_text(bc);
    if (!v) v = read_xml::child_text(bc, "ORIGINALNAME");
    if (!v) v = read_xml::child_text(bc, "NAME");
    base_currency = j(v);
  } else {
    base_currency = j(lookup(node, {"BASECURRENCYNAME", "CURRENCYNAME"}));
  }

  // STARTINGFROM backs up both dates, so an answer with only that tag yields the same value for
  // books_from and financial_year_from.
  const Opt books_raw = lookup(node, {"BOOKSFROM", "STARTINGFROM"});
  const Opt fy_raw = lookup(node, {"FINYEARFROM", "STARTINGFROM"});
  // PAN and GSTIN are stored twice, at the top level and under compliance, and any later change
  // has to update both. raw_xml_length is measured in UTF-8 characters, not bytes.
  return ordered_json{
      {"name", j(name)},
      {"display_name", j(display)},
      {"formal_name", j(formal)},
      {"mailing_name", j(mailing)},
      {"pan", j(pan)},
      {"gstin", j(gstin)},
      {"email", j(norm_email(view(lookup(node, {"EMAIL"}))))},
      {"mobile", j(norm_phone(view(lookup(node, {"MOBILENO", "MOBILE"}))))},
      {"phone", j(norm_phone(view(lookup(node, {"PHONENUMBER", "PHONE"}))))},
      {"website", j(lookup(node, {"WEBSITE"}))},
      {"address",
       {{"line1", j(lines[0])},
        {"line2", j(lines[1])},
        {"line3", j(lines[2])},
        {"state", j(state)},
        {"country", j(country)},
        {"pincode", j(pincode)},
        {"formatted", format_address({lines[0], lines[1], lines[2], state, pincode, country})}}},
      {"compliance", {{"pan", j(pan)}, {"gstin", j(gstin)}, {"gst_registration_type", j(lookup(node, {"GSTREGISTRATIONTYPE"}))}}},
      {"books_from", j(normalize_tally_date_strict(view(books_raw)))},
      {"financial_year_from", j(normalize_tally_date_strict(view(fy_raw)))},
      {"base_currency", base_currency},
      {"source", "COMPANY_PROFILE_TDL"},
      {"raw_xml_length", utf8_char_count(answer)},
      {"identity_status", identity},
  };
}

// Finds the company's GSTIN by name first, and uses a number without a matching name only if it is
// the sole distinct one and no named node carries it.
std::pair<std::optional<std::string>, std::string> TallyCompanyProfile::company_probe_result(
    std::string_view answer, const std::string& company_name) {
  pugi::xml_document doc;
  const pugi::xml_node root = TallyClient::safe_xml_root(answer, doc);
  struct Pair {
    Opt name;
    std::string gstin;
  };
  std::vector<Pair> pairs;
  for (std::string_view tag : {"COMPANY", "TAXUNIT"}) {
    for (const auto& e : read_xml::elements(root, tag)) {
      const Opt gstin = norm_upper(view(read_xml::child_text(e, "GSTREGNUMBER")));
      // Placeholders are dropped before they are counted; otherwise an "NA" next to one real
      // number would look like two distinct numbers.
      if (is_placeholder(gstin)) continue;
      const Opt raw_name = candidate_name(e);
      pairs.push_back(Pair{raw_name ? Opt{norm_name(*raw_name)} : Opt{}, *gstin});
    }
  }
  const std::string own = norm_name(company_name);
  // The first name match returns at once, even if other nodes carry different numbers. COMPANY
  // nodes were collected before TAXUNIT nodes, so they win when both match.
  for (const auto& p : pairs) {
    if (p.name && *p.name == own) {
      logger().info("GSTIN_SCOPED_MATCH company=%s gstin=%s", company_name, mask_gstin(p.gstin));
      return {p.gstin, "FOUND_SCOPED"};
    }
  }
  // Counts numbers, not nodes: the same GSTIN on a COMPANY and on its TAXUNIT is one number and
  // not an ambiguity.
  std::set<std::string> distinct;
  for (const auto& p : pairs) distinct.insert(p.gstin);
  if (distinct.size() == 1) {
    const std::string gstin = *distinct.begin();
    std::vector<std::string> others;
    for (const auto& p : pairs) {
      if (p.gstin == gstin && p.name && !p.name->empty() && *p.name != own) others.push_back(*p.name);
    }
    // No pair bears the requested name by now, so any named holder is a different company. Asked
    // for "alpha", a lone number held by "beta" is rejected, while one held only by nameless nodes
    // is accepted below.
    if (!others.empty()) {
      logger().warning("GSTIN_SCOPED_REJECT company=%s gstin=%s matched_names=%s (Neighbor leakage prevented)",
                       company_name, mask_gstin(gstin), others);
      return {std::nullopt, "REJECTED_NEIGHBOR_MATCH"};
    }
    logger().info("GSTIN_UNAMBIGUOUS_FALLBACK company=%s gstin=%s", company_name, mask_gstin(gstin));
    return {gstin, "FOUND_UNAMBIGUOUS_FALLBACK"};
  }
  if (distinct.size() > 1) {
    logger().warning("GSTIN_AMBIGUITY company=%s count=%d (No match, multiples found)", company_name, distinct.size());
    return {std::nullopt, "AMBIGUOUS_MULTIPLE"};
  }
  return {std::nullopt, "NOT_FOUND_CLEAN"};
}

// Looks for a tax unit with the company's own name, else settles for the first usable one.
// Accepting a unit with another name rests on the request having limited the answer to this
// company; the reader itself does not check that.
std::pair<std::optional<std::string>, std::string> TallyCompanyProfile::taxunit_probe_result(
    std::string_view answer, const std::string& company_name) {
  pugi::xml_document doc;
  const pugi::xml_node root = TallyClient::safe_xml_root(answer, doc);
  const std::string own = norm_name(company_name);
  std::optional<std::pair<std::string, std::string>> first;
  for (const auto& e : read_xml::elements(root, "TAXUNIT")) {
    const Opt gstin = norm_upper(view(read_xml::child_text(e, "GSTREGNUMBER")));
    if (is_placeholder(gstin)) continue;
    const std::string name = candidate_name(e).value_or("");
    if (norm_name(name) == own) {
      logger().info("GSTIN_TAXUNIT_EXACT company=%s gstin=%s tu_name=%s", company_name, mask_gstin(*gstin), name);
      return {*gstin, "FOUND_TAXUNIT_EXACT"};
    }
    // Only remembered, not returned, because a later unit may still match by name.
    if (!first) first = std::make_pair(*gstin, name);
  }
  if (first) {
    logger().info("GSTIN_TAXUNIT_SCOPED company=%s gstin=%s tu_name=%s (accepted: company-scoped)", company_name,
                  mask_gstin(first->first), first->second);
    return {first->first, "FOUND_TAXUNIT_SCOPED"};
  }
  return {std::nullopt, "NOT_FOUND_CLEAN"};
}

// Each probe has its own try block, so an exception in the company probe still lets the tax-unit
// probe run.
std::pair<std::optional<std::string>, std::string> TallyCompanyProfile::fetch_company_gstin(
    const std::string& company_name) {
  try {
    RequestArgs args;
    args.timeout = 10;
    args.retries = 2;
    args.io_priority = priority_value(TallyIoPriority::USER_FETCH);
    const auto answer = client_.request(gstin_company_probe_request(company_name), args);
    if (answer && !answer->empty()) {
      auto found = company_probe_result(*answer, company_name);
      // Only a found number ends the search. A rejected or ambiguous status is discarded here, and
      // the tax-unit probe gets its turn.
      if (found.first) return found;
    }
  } catch (const std::exception& error) {
    logger().debug("GSTIN company probe failed company=%s err=%s", company_name, error.what());
  }
  try {
    RequestArgs args;
    args.timeout = 10;
    args.retries = 2;
    args.io_priority = priority_value(TallyIoPriority::COMPANY_GUARD);
    const auto answer = client_.request(gstin_taxunit_probe_request(company_name), args);
    if (answer && !answer->empty()) {
      auto found = taxunit_probe_result(*answer, company_name);
      if (found.first) return found;
    }
  } catch (const std::exception& error) {
    logger().debug("GSTIN tax-unit probe failed company=%s err=%s", company_name, error.what());
  }
  // This status also covers probes that threw, gave empty answers or were rejected; the log
  // entries hold the detail.
  return {std::nullopt, "NOT_FOUND_CLEAN"};
}

CompanyProfile TallyCompanyProfile::get_company_profile(const std::string& company_name) {
  try {
    RequestArgs args;
    args.timeout = 20;
    args.retries = 2;
    args.io_priority = priority_value(TallyIoPriority::COMPANY_GUARD);
    const auto answer = client_.request(company_profile_request(company_name), args);
    // An empty answer still passes through the GSTIN probes below, since the fallback profile has
    // a null gstin. An exception skips them and goes to the catch block.
    CompanyProfile profile = (!answer || answer->empty()) ? get_fallback_profile(company_name)
                                                          : parse_company_profile(*answer, company_name);
    const Opt current = profile["gstin"].is_string() ? Opt{profile["gstin"].get<std::string>()} : Opt{};
    if (is_placeholder(current)) {
      const auto [gstin, status] = fetch_company_gstin(company_name);
      // Set even when no number was found, so the profile tells why gstin was not filled.
      profile["gst_status"] = status;
      if (gstin) {
        profile["gstin"] = *gstin;
        if (!profile["compliance"].is_object()) profile["compliance"] = ordered_json::object();
        profile["compliance"]["gstin"] = *gstin;
        profile["gstin_source"] = "TAXUNIT_PROBE";
        logger().info("GSTIN_ENRICHMENT company=%s gstin=%s source=TAXUNIT_PROBE status=%s", company_name,
                      mask_gstin(*gstin), status);
      }
    } else {
      profile["gst_status"] = "FOUND_IN_PROFILE";
    }
    const ordered_json& gst = profile["gstin"];
    // Both profile builders supply "address". If it were missing, operator[] would insert it, and
    // since ordered_json stores members in a vector, that could invalidate the gst reference taken
    // above.
    const ordered_json& state = profile["address"]["state"];
    if (gst.is_string() && state.is_string()) {
      const auto& table = GSTIN_STATE_PREFIXES();
      const auto it = table.find(norm_email(state.get<std::string>()).value_or(""));
      const std::string g = gst.get<std::string>();
      // Only logs; the profile keeps its number. With "kerala" the table gives "32", so a GSTIN
      // starting with "29" is reported. A state that is not in the table is not checked.
      if (it != table.end() && g.substr(0, 2) != it->second) {
        logger().warning("GSTIN_STATE_MISMATCH company=%s state=%s gstin=%s | Expected prefix %s, found %s",
                         company_name, state.get<std::string>(), mask_gstin(g), it->second, g.substr(0, 2));
      }
    }
    return profile;
  } catch (const std::exception& error) {
    logger().error("COMPANY_PROFILE_FETCH failed company=%s\n%s", company_name, error.what());
    // This profile has no gst_status key, unlike those returned from the try block, so readers
    // must allow for its absence.
    return get_fallback_profile(company_name);
  }
}

}  // namespace tally_agent
