/*
 * Scores a voucher against a company's capabilities by adding points for each condition met: 30
 * for the voucher type, 20 for inventory, 15 for bill references, 15 for GST and 20 for open
 * books. An unavailable type or locked books ends the scoring at 0 with a single reason. The
 * checklist makes its own checks on the same capabilities, then folds in the score and reasons
 * when a voucher is given. The error translation stands apart and works on text alone.
 */
#include "tally_agent/service/posting_readiness.hpp"

#include <set>

#include "tally_agent/common/text.hpp"
#include "tally_agent/sync/json_truth.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

// Answers a reference into `object` or to the static null, so `object` must outlive the result.
// Anything but an object also gives null, which lets calls nest: the "locked" of a missing
// "period" is simply null.
const ordered_json& member(const ordered_json& object, const char* key) {
  static const ordered_json null_value = nullptr;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Null and missing values become empty text; other non-strings are dumped as JSON, so the number 5
// gives "5".
std::string text_of(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// Stricter than json_truthy: the number 1 or the string "true" does not pass.
bool is_true(const ordered_json& value) { return value.is_boolean() && value.get<bool>(); }

ordered_json check(const char* id, const char* label, const char* status, const std::string& details) {
  return {{"id", id}, {"label", label}, {"status", status}, {"details", details}};
}

}  // namespace

std::pair<std::optional<std::string>, bool> resolve_voucher_type(const std::string& requested,
                                                                 const std::map<std::string, bool>& available) {
  static const std::set<std::string> with_journal_fallback = {"Purchase", "Payment", "Receipt", "Contra", "Sales"};
  std::vector<std::string> candidates{requested};
  if (with_journal_fallback.count(requested) != 0) candidates.push_back("Journal");
  // A type absent from the map counts the same as one marked false. With {"Sales": false,
  // "Journal": true}, "Sales" gives ("Journal", true), while a request for "Journal" gives
  // ("Journal", false).
  for (const auto& candidate : candidates) {
    const auto it = available.find(candidate);
    if (it != available.end() && it->second) return {candidate, candidate != requested};
  }
  return {std::nullopt, false};
}

PostingConfidence calculate_posting_confidence(const ordered_json& voucher, const ordered_json& caps) {
  PostingConfidence result;
  std::map<std::string, bool> available;
  const ordered_json& types = member(caps, "voucher_types");
  if (types.is_object()) {
    for (const auto& [name, flag] : types.items()) available[name] = json_truthy(flag);
  }
  const std::string type = text_of(member(voucher, "type"));
  const auto [resolved, fallback] = resolve_voucher_type(type, available);
  if (!resolved) return {0, {"Voucher type '" + type + "' unavailable"}};
  result.score += 30;
  if (fallback) result.reasons.push_back("Fallback to '" + *resolved + "'");

  const ordered_json& features = member(caps, "features");
  // A voucher without inventory earns the points whatever the company has enabled; the feature
  // matters only to one that needs it. The GST step below follows the same pattern.
  if (!json_truthy(member(voucher, "has_inventory")) || is_true(member(features, "inventory_enabled"))) {
    result.score += 20;
  } else {
    result.reasons.push_back("Inventory disabled");
  }

  const ordered_json& billwise = member(caps, "billwise_ledgers");
  const std::string party = text_of(member(voucher, "party"));
  const bool party_known = billwise.is_object() && billwise.contains(party);
  // A party missing from the map still earns the points; they are withheld only when it is listed
  // with a false flag. party_known must be tested before billwise[party], because operator[] on a
  // const object requires an existing key.
  if (!json_truthy(member(voucher, "has_bill_refs")) || !party_known || json_truthy(billwise[party])) {
    result.score += 15;
  } else {
    result.reasons.push_back("Bill-wise unavailable for party");
  }

  if (!json_truthy(member(voucher, "has_gst")) || is_true(member(features, "gst_enabled"))) {
    result.score += 15;
  } else {
    result.reasons.push_back("GST disabled");
  }

  // Throws away the points and reasons gathered so far, so a voucher that had reached 80 ends at 0
  // with one reason.
  if (json_truthy(member(member(caps, "period"), "locked"))) return {0, {"Books locked"}};
  result.score += 20;
  return result;
}

ordered_json generate_pre_post_checklist(const ordered_json& caps, const std::optional<ordered_json>& voucher) {
  std::string overall = "PASS";
  ordered_json checks = ordered_json::array();

  // The name is taken from "name", then "company", then "Unknown". This entry and the period entry
  // are PASS whatever is found, so they inform rather than decide.
  std::string company = text_of(member(caps, "name"));
  if (company.empty()) company = text_of(member(caps, "company"));
  if (company.empty()) company = "Unknown";
  checks.push_back(check("company_open", "Company open in Tally", "PASS", company));

  const ordered_json& period = member(caps, "period");
  std::string from = text_of(member(period, "from"));
  std::string to = text_of(member(period, "to"));
  checks.push_back(check("period", "Posting period", "PASS",
                         (from.empty() ? "Unknown" : from) + " to " + (to.empty() ? "Unknown" : to)));

  if (json_truthy(member(period, "locked"))) {
    checks.push_back(check("period_lock", "Books lock status", "FAIL", "Books are locked in Tally - posting blocked"));
    overall = "FAIL";
  } else {
    checks.push_back(check("period_lock", "Books lock status", "PASS", "Ready to post"));
  }

  // GST being off adds a WARN entry but leaves overall_status alone; only a voucher that needs GST
  // lowers it, through its score.
  if (json_truthy(member(member(caps, "features"), "gst_enabled"))) {
    checks.push_back(check("gst", "GST configuration", "PASS", "GST enabled"));
  } else {
    checks.push_back(check("gst", "GST configuration", "WARN", "GST not enabled in Tally"));
  }

  int confidence = 100;
  if (voucher) {
    const PostingConfidence result = calculate_posting_confidence(*voucher, caps);
    confidence = result.score;
    // A score of 0 fails the whole checklist and 1 to 99 warns, without softening an earlier FAIL.
    // A GST voucher with GST disabled and all else in order scores 85 and gives WARN.
    if (confidence == 0) {
      overall = "FAIL";
    } else if (confidence < 100 && overall != "FAIL") {
      overall = "WARN";
    }
    for (const auto& reason : result.reasons) {
      const std::string lowered = ascii_lower(reason);
      // The severity is read from the wording, so changing a reason text in
      // calculate_posting_confidence can change it: "Bill-wise unavailable for party" becomes
      // FAIL, "GST disabled" becomes WARN.
      const bool fails = lowered.find("unavailable") != std::string::npos || lowered.find("locked") != std::string::npos;
      checks.push_back(check("voucher_issue", "Posting Alert", fails ? "FAIL" : "WARN", reason));
    }
  }
  return {{"overall_status", overall}, {"confidence", confidence}, {"checks", checks}};
}

std::string parse_tally_error(const std::string& error_text) {
  if (error_text.empty()) return "Unknown Tally error";
  static const std::pair<const char*, const char*> kTable[] = {
      {"Voucher Type", "Voucher type is missing or inactive in Tally"},
      {"Bill-wise", "Bill-wise is not enabled for this ledger"},
      {"Inventory", "Inventory is disabled or item is invalid"},
      {"GST", "GST is disabled or GST details are incorrect"},
      {"Date is out of range", "Voucher date is outside the current period"},
      {"Books are locked", "Books are locked in Tally"},
  };
  // Both sides are lowered, so case does not matter. The first matching row wins, which makes the
  // table's order significant: a text naming both "Bill-wise" and "GST" gets the bill-wise
  // message.
  const std::string lowered = ascii_lower(error_text);
  for (const auto& [key, message] : kTable) {
    if (lowered.find(ascii_lower(key)) != std::string::npos) return message;
  }
  return "Tally rejected the voucher. Check configuration.";
}

}  // namespace tally_agent
