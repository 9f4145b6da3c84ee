/*
 * Looks one voucher up in Tally and judges whether what Tally stores is what was meant to be
 * posted. The engine turns the intent's ids into a filter, checks the company, sends one export
 * request, checks the books again, then parses the answer and hands a single match to the
 * comparison. The outcome is a status with a reason code and evidence. A failure to read becomes
 * UNAVAILABLE, so that it is not mistaken for a voucher that is absent. The command entry points
 * at the end shape a payload into that intent and the outcome into a command result.
 */
#include "tally_agent/bridge/voucher_readback.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/bridge/master_write_journal.hpp"
#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/decimal_round.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/vouchers/voucher_node_count.hpp"
#include "tally_agent/tally/vouchers/voucher_parser.hpp"

namespace tally_agent {

namespace {

using nlohmann::ordered_json;
using Status = VoucherReadbackStatus;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.VoucherReadback"); }

// Indexed by the numeric value of the status enum, in both directions, so the order here has to
// follow the enum's declaration. A new status needs its text at the matching position.
constexpr std::string_view kStatusTexts[] = {"CONFIRMED",   "NEEDS_REVIEW",  "ABSENT_PROVEN",   "UNAVAILABLE",
                                             "AMBIGUOUS",   "WRONG_COMPANY", "INVALID_IDENTITY"};

// An intent value as text: texts as they are, numbers in their JSON form, nothing as empty.
std::string value_text(const ordered_json& map, std::string_view key) {
  if (!map.is_object()) return {};
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  // An array or object has no text form here and counts as not given.
  return {};
}

// The value is trimmed only to decide whether it is blank. It comes back untrimmed, so callers
// that need clean text trim it themselves. A blank `voucher_date`, for example, gives way to
// `date`.
std::string first_text(const ordered_json& map, std::string_view key, std::string_view fallback_key) {
  std::string value = value_text(map, key);
  return trim_text(value).empty() ? value_text(map, fallback_key) : value;
}

// `amount`, else `voucher_total`; an empty, zero or unreadable value counts as not given.
std::optional<double> expected_amount(const ordered_json& expected) {
  // Zero does not end the search: with `amount` 0 and `voucher_total` 1180, the result is 1180.
  for (const char* key : {"amount", "voucher_total"}) {
    const auto it = expected.find(key);
    if (it == expected.end()) continue;
    const auto v = readback_number(*it);
    if (v && *v != 0) return v;
  }
  return std::nullopt;
}

// A whole number of at least 0 (a number with a fraction cut toward zero), else nothing.
std::optional<std::int64_t> read_inventory_count(const ordered_json& value) {
  std::optional<std::int64_t> n;
  if (value.is_number_integer()) {
    n = value.get<std::int64_t>();
  } else if (value.is_number()) {
    n = whole_part(value.get<double>());
  } else if (value.is_string()) {
    n = parse_whole_number(trim_text(value.get<std::string>()));
  }
  // Examples: 2.7 gives 2, "3" gives 3, and -1 gives nothing. The caller treats nothing as an
  // invalid expectation, not as a missing one.
  if (n && *n < 0) return std::nullopt;
  return n;
}

// Both the intent's text and Tally's text pass through this before they are compared. Applying it
// to one side only would turn differences of form into mismatches.
std::string compare_text(std::string_view text) { return master_write_journal::canonical_text(text); }

// The number a master id of digits stands for, written without leading zeros.
std::string master_id_number(std::string_view digits) {
  // "00120" gives "120" and "000" gives "0". Empty input also gives "0", so callers test for an
  // empty id first; otherwise a missing id would read as id 0.
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

std::optional<std::string> text_or_nothing(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// An id of 0 is taken as no id, so it reaches the result as null and not as "0".
std::optional<std::string> id_or_nothing(std::int64_t id) {
  if (id == 0) return std::nullopt;
  return std::to_string(id);
}

using LedgerSignature = std::vector<std::pair<std::string, double>>;

// Builds a sorted list of (ledger, amount) pairs, so the order of the lines does not matter while
// repeated lines still count. The amounts keep their sign, so an intent has to use the same signs
// as the stored entries to match.
LedgerSignature expected_signature(const ordered_json& expected) {
  LedgerSignature out;
  const auto it = expected.find("ledger_entries");
  if (it == expected.end() || !it->is_array()) return out;
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    const std::string name = compare_text(value_text(entry, "ledger_name"));
    const auto amount_it = entry.find("amount");
    const auto amount = amount_it == entry.end() ? std::nullopt : readback_number(*amount_it);
    // A line without a name or a readable amount is left out. If no line remains, the ledger check
    // counts as unavailable and passes; if some remain, they still have to equal the whole stored
    // list.
    if (name.empty() || !amount) continue;
    // The lists are later compared for exact equality, so both sides are rounded to 2 decimals:
    // 500.001 and 500.0 become the same entry.
    out.emplace_back(name, round_to_decimals(*amount, 2));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The counterpart of expected_signature. The canonical name, the rounding and the sort have to
// stay the same in both, or equal vouchers would stop matching.
LedgerSignature stored_signature(const vouchers::VoucherRecord& v) {
  LedgerSignature out;
  for (const auto& entry : v.ledger_entries) {
    const std::string name = compare_text(entry.ledger_name);
    if (name.empty() || !std::isfinite(entry.amount)) continue;
    out.emplace_back(name, round_to_decimals(entry.amount, 2));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> expected_stock_names(const ordered_json& expected) {
  std::vector<std::string> out;
  const auto it = expected.find("inventory_entries");
  if (it == expected.end() || !it->is_array()) return out;
  for (const auto& entry : *it) {
    // An entry that is not an object yields an empty name from value_text and is dropped below, so
    // it needs no check of its own.
    const std::string name = compare_text(value_text(entry, "stock_item_name"));
    if (!name.empty()) out.push_back(name);
  }
  // Sorted like the stored list, since the two are compared position by position. A duplicate item
  // stays in twice and has to be stored twice.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> stored_stock_names(const vouchers::VoucherRecord& v) {
  std::vector<std::string> out;
  for (const auto& entry : v.inventory_entries) {
    const std::string name = compare_text(entry.stock_item_name);
    if (!name.empty()) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Fills only the status, reason and evidence. The ids, candidate count and voucher keep their
// defaults unless the caller sets them afterwards.
VoucherReadbackResult verdict(Status status, std::string reason, ordered_json evidence = ordered_json::object()) {
  VoucherReadbackResult r;
  r.status = status;
  r.reason_code = std::move(reason);
  r.evidence = std::move(evidence);
  return r;
}

VoucherReadbackResult from_company_refusal(const CompanyCheckRefusal& refusal) {
  // The refusal's status has to be one of the texts in kStatusTexts, because the lookup result is
  // dereferenced directly. A new refusal status must be added there first.
  return verdict(*voucher_readback_status_from(refusal.status), refusal.reason_code, refusal.detail);
}

// The same rule of equality for the optional texts of the intent: no expectation matches.
bool text_matched(const std::string& expected, const std::string& stored) {
  const std::string want = compare_text(expected);
  return want.empty() || want == compare_text(stored);
}

// Decides between CONFIRMED and NEEDS_REVIEW for the one voucher found. Both lookup ids may be
// empty, when the voucher was found by its own identity; the identity tests then pass, since the
// caller has already checked each voucher against that identity.
VoucherReadbackResult judge(const vouchers::VoucherRecord& v, const ordered_json& expected,
                            const std::string& lookup_guid, const std::string& lookup_master_id) {
  const bool deleted = vouchers::flag_set(v.is_deleted);
  const bool cancelled = vouchers::flag_set(v.is_cancelled);
  const bool optional_flag = vouchers::flag_set(v.is_optional);
  const std::string date = v.date.value_or("");
  // A voucher in one of these states is not compared at all: even if its contents match, it must
  // not be confirmed. When several flags are set, the reason names deleted first, then cancelled,
  // then optional, while the evidence carries all three.
  if (deleted || cancelled || optional_flag) {
    VoucherReadbackResult r = verdict(Status::NEEDS_REVIEW,
                                      deleted     ? "VOUCHER_FOUND_DELETED"
                                      : cancelled ? "VOUCHER_FOUND_CANCELLED"
                                                  : "VOUCHER_FOUND_OPTIONAL",
                                      ordered_json{{"is_deleted", deleted},
                                                   {"is_cancelled", cancelled},
                                                   {"is_optional", optional_flag}});
    r.master_id = id_or_nothing(v.master_id);
    r.guid = text_or_nothing(v.guid);
    r.alter_id = id_or_nothing(v.alter_id);
    r.voucher_number = text_or_nothing(v.voucher_number);
    r.candidate_count = 1;
    r.voucher = ordered_json{{"voucher_number", v.voucher_number}, {"date", text_or_null(v.date)}};
    return r;
  }

  std::optional<std::int64_t> expected_count;
  // An absent or null count means there is no expectation. A count that is given but unreadable
  // stops here with a review, since skipping it would confirm a voucher whose lines were never
  // counted.
  if (const auto it = expected.find("expected_inventory_count"); it != expected.end() && !it->is_null()) {
    expected_count = read_inventory_count(*it);
    if (!expected_count) {
      VoucherReadbackResult r =
          verdict(Status::NEEDS_REVIEW, "INVALID_EXPECTED_INVENTORY_COUNT", ordered_json{{"provided_value", *it}});
      r.master_id = id_or_nothing(v.master_id);
      r.guid = text_or_nothing(v.guid);
      r.candidate_count = 1;
      return r;
    }
  }

  double debit = 0;
  double credit = 0;
  // Negative amounts are summed as debits and the rest as credits. Entries of -1180, 1000 and 180
  // give 1180 on both sides. An amount that is not finite adds 0, so it cannot turn the totals
  // into NaN.
  for (const auto& entry : v.ledger_entries) {
    const double amount = std::isfinite(entry.amount) ? entry.amount : 0.0;
    (amount < 0 ? debit : credit) += std::fabs(amount);
  }
  // The larger side stands for the voucher's amount. If the sides differ, this still gives a
  // figure to compare, and the separate balance check prevents confirmation.
  const double actual_amount = std::max(debit, credit);
  const auto want_amount = expected_amount(expected);

  const std::string want_type = value_text(expected, "voucher_type");
  const std::string want_date = first_text(expected, "voucher_date", "date");
  const auto want_stock = expected_stock_names(expected);
  const auto have_stock = stored_stock_names(v);
  const auto want_ledgers = expected_signature(expected);
  const auto have_ledgers = stored_signature(v);

  // A blank expectation counts as a match further down, so an intent with no type, date or amount
  // could be confirmed with nothing compared. These three are therefore required, and one missing
  // entry is enough to withhold CONFIRMED.
  ordered_json missing = ordered_json::array();
  if (trim_text(want_type).empty()) missing.push_back("voucher_type");
  if (trim_text(want_date).empty()) missing.push_back("voucher_date");
  if (!want_amount) missing.push_back("amount");

  // A master id given with leading zeros names the same voucher the lookup found by its
  // number, so the two are compared as numbers.
  const bool guid_matched = lookup_guid.empty() || lookup_guid == v.guid;
  const bool master_id_matched =
      lookup_master_id.empty() || master_id_number(lookup_master_id) == std::to_string(v.master_id);
  const bool type_matched = text_matched(want_type, v.voucher_type);
  const bool number_matched = text_matched(value_text(expected, "voucher_number"), v.voucher_number);
  const bool reference_matched = text_matched(value_text(expected, "reference"), v.reference);
  const bool party_matched = text_matched(first_text(expected, "party_ledger", "party"), v.party_ledger_name);
  // Hyphens are dropped on both sides, so 2024-04-01 equals 20240401. A stored voucher without a
  // date becomes empty text and fails against a given date.
  const bool date_matched = trim_text(want_date).empty() || date_without_hyphens(trim_text(want_date)) == date_without_hyphens(date);
  // The tolerance is one hundredth. The extra 1e-9 absorbs binary rounding: 100.01 - 100.00 comes
  // out slightly above 0.01 and would otherwise fail.
  const bool amount_matched = !want_amount || std::fabs(*want_amount - actual_amount) <= 0.01 + 1e-9;
  const bool balanced = std::fabs(debit - credit) <= 0.01 + 1e-9;
  // Counts every stored inventory entry, including those without a name, which the list of stock
  // names leaves out. The two checks can therefore disagree.
  const auto stored_count = static_cast<std::int64_t>(v.inventory_entries.size());
  const bool lines_retained = !expected_count || *expected_count == stored_count;
  const bool stock_matched = want_stock.empty() || want_stock == have_stock;
  const bool ledgers_matched = want_ledgers.empty() || want_ledgers == have_ledgers;
  const bool sufficient = missing.empty();

  ordered_json evidence = ordered_json::object();
  evidence["guid_matched"] = guid_matched;
  evidence["master_id_matched"] = master_id_matched;
  evidence["voucher_type_matched"] = type_matched;
  evidence["voucher_number_matched"] = number_matched;
  evidence["reference_matched"] = reference_matched;
  evidence["party_matched"] = party_matched;
  evidence["date_matched"] = date_matched;
  evidence["amount_matched"] = amount_matched;
  evidence["debits_equal_credits"] = balanced;
  evidence["expected_inventory_count"] = expected_count ? ordered_json(*expected_count) : ordered_json();
  evidence["stored_inventory_count"] = stored_count;
  evidence["inventory_lines_retained"] = lines_retained;
  // The "available" flags tell a real match from one that passed because the intent gave nothing
  // to compare. With no expected names, matched is true while available is false.
  evidence["inventory_identity_available"] = !want_stock.empty();
  evidence["inventory_identity_matched"] = stock_matched;
  evidence["expected_stock_names"] = want_stock;
  evidence["stored_stock_names"] = have_stock;
  evidence["ledger_structure_available"] = !want_ledgers.empty();
  evidence["ledger_structure_matched"] = ledgers_matched;
  evidence["missing_expected_fields"] = missing;
  evidence["expected_evidence_sufficient"] = sufficient;
  // The early return above has already taken out vouchers with one of these flags set, so they are
  // false by this point.
  evidence["is_cancelled"] = false;
  evidence["is_optional"] = false;
  evidence["is_deleted"] = false;
  evidence["debit_total"] = debit;
  evidence["credit_total"] = credit;
  evidence["actual_amount"] = actual_amount;

  // The lookup filter joins the two ids with OR, so a voucher can be found through one while the
  // other differs. Here both have to agree, and such a voucher goes to review.
  const bool identity = guid_matched && master_id_matched;
  const bool accounting = sufficient && type_matched && number_matched && reference_matched && party_matched &&
                          date_matched && amount_matched && balanced && lines_retained && stock_matched &&
                          ledgers_matched;
  VoucherReadbackResult r;
  if (identity && accounting) {
    r = verdict(Status::CONFIRMED, "AUTHORITATIVE_READBACK_MATCHED", std::move(evidence));
  } else {
    // Insufficient evidence takes precedence: if the date is missing and the party also differs,
    // the reason is the missing evidence, and the party mismatch shows only in the evidence
    // fields.
    r = verdict(Status::NEEDS_REVIEW, sufficient ? "AUTHORITATIVE_READBACK_MISMATCH" : "INSUFFICIENT_EXPECTED_EVIDENCE",
                std::move(evidence));
  }
  r.master_id = id_or_nothing(v.master_id);
  r.guid = text_or_nothing(v.guid);
  r.alter_id = id_or_nothing(v.alter_id);
  r.voucher_number = text_or_nothing(v.voucher_number);
  r.candidate_count = 1;
  r.voucher = ordered_json{{"voucher_type", v.voucher_type},
                           {"voucher_number", v.voucher_number},
                           {"reference", v.reference},
                           {"party", v.party_ledger_name},
                           {"date", text_or_null(v.date)}};
  return r;
}

// The request refers to its own definitions by name: ID repeats the COLLECTION name and FILTER
// repeats the SYSTEM formula name, so each pair has to change together. The fields that judge
// compares have to stay in FETCH, or they would arrive empty and turn good vouchers into
// mismatches.
constexpr std::string_view kRequestTemplate =
    "<ENVELOPE>"
    "<HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
    "<ID>Wexel Voucher Readback Collection</ID></HEADER>"
    "<BODY><DESC>"
    "<STATICVARIABLES><SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>{window}<EXPLODEFLAG>Yes</EXPLODEFLAG>"
    "</STATICVARIABLES>"
    "<TDL><TDLMESSAGE>"
    "<SYSTEM TYPE=\"Formulae\" NAME=\"WexelVoucherReadbackFilter\">{filter}</SYSTEM>"
    "<COLLECTION NAME=\"Wexel Voucher Readback Collection\" ISMODIFY=\"No\">"
    "<TYPE>Voucher</TYPE><FILTER>WexelVoucherReadbackFilter</FILTER>"
    "<FETCH>DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, VOUCHERNUMBER, REFERENCE, PARTYLEDGERNAME, NARRATION, "
    "ISCANCELLED, ISOPTIONAL, ISDELETED, ALLLEDGERENTRIES.LIST, INVENTORYENTRIES.LIST</FETCH>"
    "</COLLECTION>"
    "</TDLMESSAGE></TDL>"
    "</DESC></BODY>"
    "</ENVELOPE>";

}  // namespace

std::string_view voucher_readback_status_text(VoucherReadbackStatus status) {
  return kStatusTexts[static_cast<int>(status)];
}

// Text that matches no status gives nothing, and the comparison is exact, including case.
std::optional<VoucherReadbackStatus> voucher_readback_status_from(std::string_view text) {
  for (int i = 0; i < static_cast<int>(std::size(kStatusTexts)); ++i) {
    if (kStatusTexts[i] == text) return static_cast<VoucherReadbackStatus>(i);
  }
  return std::nullopt;
}

// Keys are written even when there is no value, which then appears as null, so a reader can rely
// on the record's shape for each status.
ordered_json VoucherReadbackResult::to_json() const {
  return ordered_json{{"status", voucher_readback_status_text(status)},
                      {"master_id", text_or_null(master_id)},
                      {"guid", text_or_null(guid)},
                      {"alter_id", text_or_null(alter_id)},
                      {"voucher_number", text_or_null(voucher_number)},
                      {"candidate_count", candidate_count},
                      {"reason_code", text_or_null(reason_code)},
                      {"evidence", evidence},
                      {"voucher", voucher ? *voucher : ordered_json()}};
}

// Builds the lookup formula from one or both ids. With guid G and master id 0042 it gives `$GUID =
// "G" OR $MASTERID = 42`. It gives nothing when there is no id, and also when either id is
// malformed, even if the other is good.
std::optional<std::string> build_readback_filter(std::string_view guid, std::string_view master_id,
                                                 const XmlEscapeFunction& escape) {
  const std::string g = trim_text(guid);
  const std::string m = trim_text(master_id);
  // The master id goes into the formula without quotes, so its form has to be checked before it is
  // placed there.
  if (!m.empty() && !plain_master_id(m)) return std::nullopt;
  if (!g.empty() && !plain_guid(g)) return std::nullopt;
  std::string filter;
  if (!g.empty()) filter = "$GUID = \"" + (escape ? escape(g) : g) + "\"";
  if (!m.empty()) {
    if (!filter.empty()) filter += " OR ";
    filter += "$MASTERID = " + master_id_number(m);
  }
  if (filter.empty()) return std::nullopt;
  return filter;
}

// The company name is escaped here but the filter is passed on as it is, so a caller has to supply
// a filter whose values are already escaped for XML.
std::string build_voucher_readback_request(std::string_view company, std::string_view filter,
                                           std::string_view on_date) {
  const std::string escaped = xml_escape(trim_text(company));
  std::string window;
  // The window starts and ends on the same day, which limits the lookup to that date. Text that
  // does not parse as a date adds no window.
  if (const auto day = parse_yyyymmdd(on_date)) {
    const std::string text = tally_static_date(*day);
    window = "<SVFROMDATE TYPE=\"Date\">" + text + "</SVFROMDATE><SVTODATE TYPE=\"Date\">" + text + "</SVTODATE>";
  }
  return fill_placeholders(kRequestTemplate, {{"company", escaped}, {"window", window}, {"filter", filter}});
}

// Each step can end the lookup with its own status, and the order matters: identity, company and
// books, request, books again, health of the answer, parse, then the count of matches.
// ABSENT_PROVEN for an unknown identity is given only after these have passed, so none of them may
// be moved behind it.
VoucherReadbackResult VoucherReadbackEngine::readback(const std::string& company_given, const ordered_json& expected_in,
                                                      const ExpectedCompanyGuid& expected_company_guid,
                                                      const std::optional<VoucherOwnIdentity>& own_identity) {
  const ordered_json expected = expected_in.is_object() ? expected_in : ordered_json::object();
  const std::string company = trim_text(company_given);
  if (company.empty()) return verdict(Status::INVALID_IDENTITY, "MISSING_EXPECTED_COMPANY");
  const std::string guid = trim_text(value_text(expected, "guid"));
  const std::string master_id = trim_text(value_text(expected, "master_id"));
  // Tally named no id for this voucher: it is looked up as its own Import named it.
  const std::optional<VoucherOwnIdentity> own =
      guid.empty() && master_id.empty() && own_identity && own_identity->usable() ? own_identity : std::nullopt;
  if (guid.empty() && master_id.empty() && !own) return verdict(Status::UNAVAILABLE, "NO_AUTHORITATIVE_POST_IDENTITY");

  const auto filter = own ? std::optional<std::string>(own_identity_filter(*own))
                          : build_readback_filter(guid, master_id, [](std::string_view t) { return xml_escape(t); });
  if (!filter) {
    // build_readback_filter checks the master id first, and this follows it: when both ids are
    // malformed, the reason names the master id.
    const bool bad_master_id = !master_id.empty() && !plain_master_id(master_id);
    logger().warning("VOUCHER_READBACK_INVALID_IDENTITY | company=%s reason=%s — nothing sent", company,
                     bad_master_id ? "INVALID_MASTERID" : "INVALID_GUID");
    return verdict(Status::INVALID_IDENTITY, bad_master_id ? "INVALID_MASTERID" : "INVALID_GUID");
  }
  // The identity is judged before the company checks so that a refused one costs no Tally
  // request at all.
  if (auto refused = check_active_company(tally_, company)) return from_company_refusal(*refused);
  if (auto refused = check_registered_books(tally_, company, expected_company_guid, "REGISTERED_BOOKS_")) {
    return from_company_refusal(*refused);
  }


  std::optional<std::string> answer;
  try {
    // Only a lookup by natural key is limited to the voucher's date; lookups by id pass no date.
    const std::string on_date = own && own->has_natural_key() ? own->date : std::string();
    answer = send_readback_request(tally_, build_voucher_readback_request(company, *filter, on_date),
                                   VOUCHER_READBACK_TIMEOUT_S, VOUCHER_READBACK_OPERATION);
  } catch (const std::exception& error) {
    // A failed request says nothing about whether the voucher exists, so it is reported as
    // UNAVAILABLE and not as absence.
    return verdict(Status::UNAVAILABLE, "TALLY_READBACK_REQUEST_FAILED", ordered_json{{"error", error.what()}});
  }
  if (!answer || trim_view(*answer).empty()) return verdict(Status::UNAVAILABLE, "EMPTY_TALLY_READBACK_RESPONSE");

  // The books are checked a second time because they could have changed while the export ran.
  // Without this, an answer from other books could confirm a voucher or, when empty, pass as proof
  // of absence.
  if (auto refused = check_registered_books(tally_, company, expected_company_guid, "REGISTERED_BOOKS_AFTER_READ_")) {
    return from_company_refusal(*refused);
  }
  const AnswerHealth health = judge_export_answer(*answer);
  if (!health.healthy) {
    return verdict(Status::UNAVAILABLE, "TALLY_READBACK_ERROR_RESPONSE", ordered_json{{"response_error", health.error}});
  }

  vouchers::VoucherParseResult parsed;
  try {
    parsed = vouchers::parse_vouchers_xml(*answer, company, true);
  } catch (const std::exception& error) {
    return verdict(Status::UNAVAILABLE, "READBACK_PARSE_FAILED", ordered_json{{"error", error.what()}});
  }
  // The parser can report failure in its result as well as by throwing, and both end in the same
  // reason code. Ignoring this field would let a failed parse with no vouchers look like an absent
  // one.
  if (parsed.error) return verdict(Status::UNAVAILABLE, "READBACK_PARSE_FAILED", ordered_json{{"error", *parsed.error}});
  if (own) {
    // An answer holding a voucher of another identity did not do the lookup asked of it, so
    // what it lacks proves nothing either.
    for (const auto& v : parsed.vouchers) {
      if (!names_voucher(*own, v)) {
        return verdict(Status::UNAVAILABLE, "READBACK_ANSWER_OUTSIDE_LOOKUP",
                       ordered_json{{"lookup_identity", own->to_json()}});
      }
    }
  }

  // Two or more matches are not compared with the intent, not even to pick the closest one. The
  // result carries their number and no ids.
  if (parsed.vouchers.size() > 1) {
    VoucherReadbackResult r = verdict(Status::AMBIGUOUS, "MULTIPLE_IDENTITY_MATCHES");
    r.candidate_count = static_cast<std::int64_t>(parsed.vouchers.size());
    return r;
  }
  if (parsed.vouchers.empty()) {
    // The raw answer is counted independently of the parser. If it holds one voucher node but the
    // parser produced none, the voucher may well exist, so absence is not claimed.
    if (vouchers::count_actual_voucher_nodes(*answer) > 0) {
      return verdict(Status::UNAVAILABLE, "READBACK_VOUCHER_NODES_UNUSABLE");
    }
    ordered_json evidence = {{"company_matched", true},
                             {"lookup_guid", guid.empty() ? ordered_json() : ordered_json(guid)},
                             {"lookup_master_id", master_id.empty() ? ordered_json() : ordered_json(master_id)}};
    if (own) evidence["lookup_identity"] = own->to_json();
    return verdict(Status::ABSENT_PROVEN, "IDENTITY_NOT_FOUND", std::move(evidence));
  }
  return judge(parsed.vouchers.front(), expected, guid, master_id);
}

// Maps the command payload to the names the engine reads and turns its verdict into a command
// result. No own identity is passed along, so the lookup relies on the ids in the payload.
CommandResult verify_voucher_by_readback(TallyClient& tally, const ordered_json& payload_in) {
  const ordered_json payload = payload_in.is_object() ? payload_in : ordered_json::object();
  auto either = [&](const char* key, const char* fallback) {
    const auto it = payload.find(key);
    // The fallback key is used when the first is absent, null, an empty string, or an array or
    // object, since value_text gives empty text for these.
    if (it != payload.end() && !it->is_null() && !value_text(payload, key).empty()) return *it;
    const auto other = payload.find(fallback);
    return other == payload.end() ? ordered_json() : *other;
  };
  ordered_json expected = {{"guid", either("tally_guid", "voucher_guid")},
                           {"master_id", either("tally_master_id", "master_id")}};
  // Only the keys copied here reach the comparison. An absent one is set to null, which value_text
  // reads as empty and so as no expectation.
  for (const char* key : {"voucher_type", "voucher_number", "reference", "party_ledger", "voucher_date", "amount",
                          "expected_inventory_count"}) {
    const auto it = payload.find(key);
    expected[key] = it == payload.end() ? ordered_json() : *it;
  }
  for (const char* key : {"inventory_entries", "ledger_entries"}) {
    if (const auto it = payload.find(key); it != payload.end()) expected[key] = *it;
  }
  ExpectedCompanyGuid company_guid;
  // An absent key leaves the default value in place, while a key that is present without a string
  // is passed as an empty optional.
  if (const auto it = payload.find("expected_company_guid"); it != payload.end()) {
    company_guid = it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  }
  const VoucherReadbackResult result =
      VoucherReadbackEngine(tally).readback(trim_text(value_text(payload, "company")), expected, company_guid);
  const ordered_json record = result.to_json();
  if (result.status == Status::CONFIRMED) {
    return CommandResult::ok()
        .set("verified", true)
        .set("status", "CONFIRMED")
        .set("tally_guid", text_or_null(result.guid))
        .set("tally_master_id", text_or_null(result.master_id))
        .set("tally_alter_id", text_or_null(result.alter_id))
        .set("voucher_number", text_or_null(result.voucher_number))
        .set("verification", record);
  }
  // The command succeeds here although the voucher is not confirmed, so callers have to read
  // `verified` or `status`, not success alone. The error code is the same for a mismatch, thin
  // evidence or a cancelled voucher; `verification` holds the exact reason.
  if (result.status == Status::NEEDS_REVIEW) {
    return CommandResult::ok()
        .set("verified", false)
        .set("status", "NEEDS_REVIEW")
        .set("error_code", "VOUCHER_READBACK_MISMATCH")
        .set("tally_guid", text_or_null(result.guid))
        .set("tally_master_id", text_or_null(result.master_id))
        .set("verification", record);
  }
  // The remaining statuses are failures, with the engine's reason code as the error code.
  // ABSENT_PROVEN ends up here too, so `status` is what separates a voucher shown to be absent
  // from one that could not be read.
  return CommandResult::failure(result.reason_code.value_or("VOUCHER_READBACK_UNRESOLVED"),
                                "Voucher readback did not produce authoritative confirmation.")
      .set("verified", false)
      .set("status", std::string(voucher_readback_status_text(result.status)))
      .set("verification", record);
}

CommandResult cmd_verify_voucher(TallyClient& tally, const Config* config, const ordered_json& payload) {
  // With the readback disabled, Tally is not contacted. The answer is a failure that repeats the
  // given guid, so a caller cannot take the skipped check for a confirmation.
  if (!command_journal::voucher_readback_enabled(config)) {
    std::string guid = value_text(payload, "tally_guid");
    if (guid.empty()) guid = value_text(payload, "voucher_guid");
    return CommandResult::failure("VERIFICATION_NOT_IMPLEMENTED",
                                  "Authoritative voucher readback is disabled; the voucher was NOT verified. Do not "
                                  "treat it as confirmed-posted.")
        .set("verified", false)
        .set("status", "UNAVAILABLE")
        .set("tally_guid", guid.empty() ? ordered_json() : ordered_json(guid));
  }
  return verify_voucher_by_readback(tally, payload);
}

}  // namespace tally_agent
