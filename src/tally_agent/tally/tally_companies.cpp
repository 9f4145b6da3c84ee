/*
 * Asks Tally for its companies through the borrowed client and turns the XML answers into lists,
 * names, counters and JSON records. get_active_company tries two direct probes and falls back to
 * get_companies only when exactly one company is open. fetch_company_caps makes two requests:
 * parse_company_caps_xml builds the record from the first, and the session period from the second
 * is laid over it. Missing or unreadable answers become empty results or PARTIAL records, while
 * TallyEncodingError passes through the company list and the active-company probe.
 */
#include "tally_agent/tally/tally_companies.hpp"

#include <exception>
#include <set>
#include <sstream>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_answer.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/company/company_requests.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_read_xml.hpp"

namespace tally_agent {

namespace {

using ordered_json = nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("TallyClient"); }

// Three results are possible: true, false, or null when the tag is missing or its text is not a
// recognised boolean. Callers must not read null as false.
ordered_json flag(const pugi::xml_node& node, std::string_view tag) {
  const auto text = read_xml::child_text(node, tag);
  const auto value = xml_bool(text ? std::optional<std::string_view>(*text) : std::nullopt);
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Raw output without line breaks keeps the snippet on one log line, and the cut at 1200 respects
// UTF-8 characters.
std::string snippet(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  std::string text;
  for (char c : out.str()) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  return read_xml::utf8_prefix(text, 1200);
}

// Has the same features and period keys as a full record, with null dates, so readers can reach
// into it without a check. financial_year and voucher_types are absent.
ordered_json partial_record(const std::string& name, ordered_json features, bool locked, std::string_view source) {
  ordered_json rec = ordered_json::object();
  rec["name"] = name;
  rec["context_status"] = "PARTIAL";
  rec["features"] = std::move(features);
  rec["period"] = {{"from", nullptr}, {"to", nullptr}, {"locked", locked}, {"lock_reason", nullptr},
                   {"source", std::string(source)}};
  return rec;
}

}  // namespace

TallyCompanies::TallyCompanies(TallyClient& client, std::optional<std::filesystem::path> data_dir)
    : client_(client), periods_(client), data_dir_(data_dir ? *data_dir : client.runtime().data_dir()) {}

// With fast set, the timeout and retries arguments are ignored in favour of 90 and 1.
std::vector<CompanyListEntry> TallyCompanies::get_companies(bool fast, int timeout, int retries) {
  RequestArgs args;
  args.timeout = fast ? 90 : timeout;
  args.retries = fast ? 1 : retries;
  args.op_name = "COMPANYLIST";
  std::optional<std::string> answer;
  try {
    // TallyEncodingError is caught first and thrown on, so the caller can tell an encoding problem
    // from an empty list; other exceptions end as an empty list.
    answer = client_.request(XML_GET_COMPANY_LIST, args);
  } catch (const TallyEncodingError&) {
    throw;
  } catch (const std::exception& error) {
    logger().debug("get_companies: no answer: %s", error.what());
    return {};
  }
  std::vector<CompanyListEntry> out;
  if (!answer || answer->empty()) return out;
  try {
    pugi::xml_document doc;
    const pugi::xml_node root = TallyClient::safe_xml_root(*answer, doc);
    std::vector<pugi::xml_node> nodes = read_xml::elements(root, "COMPANY");
    if (nodes.empty()) {
      nodes.push_back(root);
      for (const pugi::xpath_node& n : root.select_nodes(".//*")) nodes.push_back(n.node());
    }
    std::set<std::string> taken;
    for (const auto& node : nodes) {
      const std::string tag = read_xml::ascii_upper(node.name());
      if (tag != "COMPANY" && tag != "COMPANY.LIST" && tag != "NAME") continue;
      std::optional<std::string> name;
      // A NAME child comes first. Only a NAME element without one gives its own text, so the text
      // of a COMPANY element is never taken as a name.
      if (read_xml::child(node, "NAME")) {
        name = read_xml::child_text(node, "NAME");
      } else if (tag == "NAME") {
        const std::string own = safe_text(node);
        if (!own.empty()) name = own;
      }
      if (!name || name->empty()) continue;
      // Names are compared exactly. In the wide search a COMPANY.LIST and the NAME inside it can
      // yield the same company twice; the first one seen stays, along with its GUID.
      if (!taken.insert(*name).second) continue;
      out.push_back(CompanyListEntry{*name, read_xml::child_text(node, "GUID").value_or("")});
    }
  } catch (const std::exception& error) {
    logger().debug("get_companies: answer does not parse: %s", error.what());
    // Entries gathered before the exception are dropped too, so a caller does not get part of a
    // list as if it were whole.
    return {};
  }
  return out;
}

std::optional<std::string> TallyCompanies::get_active_company(bool fast) {
  // One probe yields a name only if there was an answer, it parsed to text and the text passes as
  // a company name. Anything else is nullopt, which sends the caller on to the next source.
  const auto probe = [&](std::string_view request, const char* label) -> std::optional<std::string> {
    RequestArgs args;
    args.timeout = fast ? 45 : 30;
    args.retries = fast ? 1 : 2;
    args.op_name = label;
    std::optional<std::string> answer;
    try {
      answer = client_.request(request, args);
    } catch (const TallyEncodingError&) {
      throw;
    } catch (const std::exception& error) {
      logger().debug("Active company probe %s: no answer: %s", label, error.what());
      return std::nullopt;
    }
    if (!answer) return std::nullopt;
    auto candidate = TallyClient::parse_result_text(*answer);
    if (!candidate || !TallyClient::is_valid_company_name(*candidate)) return std::nullopt;
    return candidate;
  };
  if (auto name = probe(XML_GET_SVCURRENTCOMPANY, "SVCURRENTCOMPANY")) {
    logger().info("Tally Truth: Active Company='%s' (via ##SVCURRENTCOMPANY)", *name);
    return name;
  }
  if (auto name = probe(XML_GET_ACTIVE_COMPANY, "$$CURRENTCOMPANY")) {
    logger().info("Tally Truth: Active Company='%s' (via $$CurrentCompany)", *name);
    return name;
  }
  std::vector<std::string> valid;
  // The first argument is false even in fast mode, because true would replace the timeout of 20
  // given here with 90.
  for (const auto& entry : get_companies(false, fast ? 20 : 60, fast ? 1 : 3)) {
    if (TallyClient::is_valid_company_name(entry.name)) valid.push_back(trim_text(entry.name));
  }
  // One valid name leaves no doubt. With two or more, the result is nothing, since the list does
  // not show which one is active.
  if (valid.size() == 1) {
    logger().warning("Active company probe failed; single loaded company='%s' (unambiguous).", valid.front());
    return valid.front();
  }
  if (valid.size() > 1) {
    logger().warning("Active company probe failed; %d companies are open and none is known to be active.",
                     valid.size());
  }
  return std::nullopt;
}

// Finds the target company in the answer and builds its record. Returns nullopt for an empty
// answer or an exception, and a PARTIAL record when the company or its starting date is missing.
std::optional<CompanyCapabilities> TallyCompanies::parse_company_caps_xml(std::string_view answer,
                                                                          const std::string& target_company) {
  if (answer.empty()) return std::nullopt;
  try {
    pugi::xml_document doc;
    const pugi::xml_node root = TallyClient::safe_xml_root(answer, doc);
    std::vector<pugi::xml_node> candidates = read_xml::elements(root, "COMPANY");
    for (const auto& n : read_xml::elements(root, "COMPANY.LIST")) candidates.push_back(n);

    // Collected from the whole answer, not from the matched company. Using the names as keys folds
    // duplicates together.
    ordered_json voucher_types = ordered_json::object();
    for (const auto& vt : read_xml::elements(root, "VOUCHERTYPE")) {
      auto name = read_xml::child_text(vt, "NAME");
      if (!name) name = read_xml::attr_text(vt, "NAME");
      if (name) voucher_types[*name] = true;
    }

    // Both sides go through the same canonical form, so the comparison is between keys and not
    // between raw spellings.
    const std::string want = canonicalize_company(target_company);
    pugi::xml_node match;
    for (const auto& node : candidates) {
      std::optional<std::string> name = read_xml::child_text(node, "NAME");
      if (!name) name = read_xml::child_text(node, "COMPANYNAME");
      if (!name) name = read_xml::attr_text(node, "NAME");
      if (!name) name = read_xml::attr_text(node, "COMPANYNAME");
      const std::string key = canonicalize_company(name.value_or(""));
      // A candidate without a name has an empty key and must not match, even when the target's key
      // is empty as well.
      if (!key.empty() && key == want) {
        match = node;
        break;
      }
    }
    // The looser pass runs only after no exact key was found, and accepts a key that contains the
    // other: "abc" matches "abc traders" either way round. The first such candidate wins. An empty
    // want is shut out because it would be found in every key.
    if (!match && !want.empty()) {
      for (const auto& node : candidates) {
        std::optional<std::string> name = read_xml::child_text(node, "NAME");
        if (!name) name = read_xml::attr_text(node, "NAME");
        const std::string key = canonicalize_company(name.value_or(""));
        if (!key.empty() && (key.find(want) != std::string::npos || want.find(key) != std::string::npos)) {
          match = node;
          break;
        }
      }
    }
    if (!match) {
      logger().info("CAPS_XML_SNIPPET %s", snippet(doc));
      logger().warning("Tally Caps: no company node found for '%s' (searched %d nodes)", target_company,
                       candidates.size());
      // All features are null here: with no company node, nothing is known about them.
      return partial_record(target_company,
                            {{"gst_enabled", nullptr}, {"inventory_enabled", nullptr}, {"billwise_enabled", nullptr}},
                            false, "CAPS_NO_MATCH");
    }

    std::optional<std::string> name = read_xml::child_text(match, "NAME");
    if (!name) name = read_xml::attr_text(match, "NAME");
    const std::string record_name = name.value_or(target_company);
    ordered_json features = {{"gst_enabled", flag(match, "ISGSTON")},
                             {"inventory_enabled", flag(match, "ISINVENTORYON")},
                             {"billwise_enabled", flag(match, "ISBILLWISEON")},
                             {"accounts_inventory_integrated", flag(match, "ISINTEGRATED")}};
    const ordered_json locked_flag = flag(match, "ISLOCKED");
    // A missing or unreadable flag counts as not locked, because the record's locked field is a
    // plain boolean.
    const bool locked = locked_flag.is_boolean() && locked_flag.get<bool>();

    std::optional<std::string> raw_from = read_xml::child_text(match, "BOOKSFROM");
    if (!raw_from) raw_from = read_xml::child_text(match, "STARTINGFROM");
    if (!raw_from) {
      logger().warning(
          "Tally Caps: period extract failed company='%s' raw_from='%s'. Returning PARTIAL (features preserved).",
          target_company, raw_from);
      // The features were read before the date check, so a missing start date costs only the
      // period and the financial year.
      ordered_json rec = partial_record(record_name, std::move(features), locked, "CAPS_FAILED");
      return rec;
    }
    const auto from = normalize_date(*raw_from);
    ordered_json rec = ordered_json::object();
    rec["name"] = record_name;
    rec["context_status"] = "OK";
    rec["financial_year"] = opt_json(compute_fy(from));
    rec["features"] = std::move(features);
    rec["period"] = {{"from", opt_json(from)}, {"to", opt_json(compute_fy_end(from))}, {"locked", locked},
                     {"lock_reason", nullptr}, {"source", "COMPANY_MASTER"}};
    // This answer says nothing about posting rights, so the record starts at false. What real
    // postings proved is kept in the capability file and read by check_import_capability.
    rec["can_import_vouchers"] = false;
    rec["import_diag"] = {{"code", "NOT_PROBED"}, {"message", "Import capability is verified only during posting"}};
    rec["voucher_types"] = std::move(voucher_types);
    return rec;
  } catch (const std::exception& error) {
    logger().error("Capabilities parse error company=%s err=%s", target_company, error.what());
    return std::nullopt;
  }
}

std::optional<CompanyCapabilities> TallyCompanies::fetch_company_caps(const std::string& company, bool fast) {
  try {
    logger().info("DEBUG_CAPS_FETCH starting for '%s'", company);
    RequestArgs args;
    args.timeout = fast ? 20 : 40;
    args.retries = fast ? 1 : 2;
    // No op_name is set, so the client works out the operation from the envelope's ID.
    const auto answer = client_.request(XML_GET_COMPANY_CAPS, args);
    logger().info("TALLY_IO caps_resp_len=%s", answer ? std::optional<std::size_t>(answer->size()) : std::nullopt);
    if (answer) logger().info("TALLY_IO caps_resp_head=%r", read_xml::utf8_prefix(*answer, 200));
    if (!answer) return std::nullopt;
    auto rec = parse_company_caps_xml(*answer, company);
    if (!rec) return std::nullopt;
    (*rec)["books_from"] = (*rec)["period"]["from"];
    // books_from was copied just above, while period still held the books' start; the overlay
    // below replaces that value. A PARTIAL record goes back without the second request.
    if ((*rec)["context_status"] != "OK") return rec;
    // This inner try limits the damage of a failing period request: the record from the first
    // answer is still returned, with its period as parsed.
    try {
      RequestArgs pargs;
      pargs.timeout = fast ? 10 : 20;
      pargs.retries = 0;
      const auto presp = client_.request(XML_GET_CURRENT_PERIOD, pargs);
      std::optional<PeriodDates> current;
      if (presp) {
        logger().info("CURRENT_PERIOD_RAW resp_len=%s resp_head=%r", presp->size(), read_xml::utf8_prefix(*presp, 300));
        current = TallyPeriods::parse_current_period_xml(*presp, company);
        if (current) current = periods_.person_period_dict(company, *current);
        // Called even when the answer gave no period, so that one can still come from periods_.
        // With no answer at all, this step is skipped.
        current = periods_.held_or_live_period(company, current);
      }
      // Only a known start date triggers the overlay. For books from April 2020 and a session from
      // April 2024, period.from and financial_year move to 2024 while books_from stays at 2020.
      if (current && current->from) {
        ordered_json& period = (*rec)["period"];
        const ordered_json books_from = period["from"];
        period["from"] = *current->from;
        if (current->to) period["to"] = *current->to;
        period["source"] = "CURRENT_PERIOD";
        (*rec)["financial_year"] = opt_json(compute_fy(*current->from));
        logger().info("CAPS_PERIOD_OVERLAY company=%r booksfrom=%r current_from=%r current_to=%r fy=%r", company,
                      books_from, current->from, current->to, (*rec)["financial_year"]);
      }
    } catch (const std::exception& error) {
      logger().warning("CAPS_CURRENT_PERIOD_FAIL company=%r err=%s", company, error.what());
    }
    return rec;
  } catch (const std::exception& error) {
    logger().error("Capabilities fetch error company=%s err=%s", company, error.what());
    return std::nullopt;
  }
}

std::optional<std::int64_t> TallyCompanies::parse_company_counter(const std::optional<std::string>& answer,
                                                                   std::string_view company, std::string_view field) {
  if (!answer || answer->empty()) return std::nullopt;
  // Both names are trimmed and then compared exactly, with no canonical form and no partial match,
  // so a similarly named company cannot supply the counter.
  const std::string want = trim_text(company);
  if (want.empty()) return std::nullopt;
  pugi::xml_document doc;
  // A true result from load_clean_answer means the load failed.
  if (load_clean_answer(doc, *answer)) return std::nullopt;
  std::optional<std::int64_t> result;
  for (const auto& node : read_xml::elements(doc.document_element(), "COMPANY")) {
    std::optional<std::string> name = read_xml::attr_text(node, "NAME");
    if (!name) name = read_xml::child_text(node, "NAME");
    if (trim_text(name.value_or("")) != want) continue;
    const std::string text = safe_text(read_xml::child(node, field));
    // The largest int64 has 19 digits, so any 18 digits fit and stoll cannot overflow. The digit
    // check below also turns away signs, spaces and decimal points.
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    const std::int64_t value = std::stoll(text);
    // Repeated entries are fine while they agree: 41 and 41 give 41, but 41 and 42 give nothing.
    if (result && *result != value) return std::nullopt;
    result = value;
  }
  return result;
}

}  // namespace tally_agent
