/*
 * Turns loosely typed identity data about a company into normalised text, and that text into a
 * hash, so that differences in case, outer blanks or GUID braces don't produce a second identity.
 * JSON values pass through identity_text() first, then through the normalisers that
 * company_fingerprint_text() joins into one labelled line for SHA-256. CompanyGuidMatch is fed one
 * company at a time and judged at the end, because a second match must cancel the first.
 * heartbeat_identity_fields() combines these steps and returns either a full block or an empty
 * object.
 */
#include "tally_agent/sync/company_fingerprint.hpp"

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/sync/json_truth.hpp"

namespace tally_agent {

namespace {

using ordered_json = nlohmann::ordered_json;

// The text form of an identity value: a string as it is, a number or flag as its text
// ("12", "1.5", "True"), empty text for null; an array or object as its JSON text.
std::string identity_text(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null: return {};
    case ordered_json::value_t::string: return value.get<std::string>();
    case ordered_json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case ordered_json::value_t::number_integer: return std::to_string(value.get<long long>());
    case ordered_json::value_t::number_unsigned: return std::to_string(value.get<unsigned long long>());
    case ordered_json::value_t::number_float: return json_text::number(value.get<double>());
    default: return json_text::spaced(value);
  }
}

// The value under `key` as text; empty when missing.
std::string member_text(const ordered_json& record, const char* key) {
  // A record that is no object, such as a null or a string inside a company list, reads as having
  // no members, so callers can pass array elements unchecked.
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  return it == record.end() ? std::string() : identity_text(*it);
}

// The first of two keys whose text is not empty (before trimming), trimmed.
std::string first_present(const ordered_json& record, const char* key, const char* fallback_key) {
  std::string value = member_text(record, key);
  // The fallback is chosen on the untrimmed text: a first key holding only blanks still wins and
  // comes back empty, while a missing, null or "" value moves on to the second key.
  if (value.empty()) value = member_text(record, fallback_key);
  return trim_text(value);
}

}  // namespace

std::string canonical_company_guid(std::string_view guid) {
  std::string text = trim_text(guid);
  // Each round removes one brace pair and the blanks inside it: "{ {AB-1} }" becomes "{AB-1}",
  // then "AB-1", and is lower-cased to "ab-1" below. "{}" ends as empty text, and an unpaired
  // brace stays. The size test also keeps front() and back() off an empty string.
  while (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = trim_text(std::string_view(text).substr(1, text.size() - 2));
  }
  return unicode_lower(text);
}

std::string canonical_company_guid(const ordered_json& value) { return canonical_company_guid(identity_text(value)); }

std::optional<std::string> company_fingerprint_text(std::optional<std::string_view> name,
                                                    std::optional<std::string_view> books_from,
                                                    std::optional<std::string_view> financial_year_from,
                                                    std::optional<std::string_view> gstin,
                                                    std::optional<std::string_view> guid) {
  if (!name || name->empty() || !books_from || books_from->empty()) return std::nullopt;
  // Labels, order and letter case are all part of the hashed bytes, so changing any of them
  // changes every fingerprint. The GSTIN is the one field put in upper case; absent optional
  // fields keep their label with nothing after it, as in "|gstin=|guid=".
  std::string text = "name=" + norm_name(*name);
  text += "|books_from=" + unicode_lower(trim_text(*books_from));
  text += "|financial_year_from=" + unicode_lower(trim_text(financial_year_from.value_or("")));
  text += "|gstin=" + unicode_upper(trim_text(gstin.value_or("")));
  text += "|guid=" + canonical_company_guid(guid.value_or(""));
  return text;
}

std::optional<std::string> calculate_company_fingerprint(std::optional<std::string_view> name,
                                                         std::optional<std::string_view> books_from,
                                                         std::optional<std::string_view> financial_year_from,
                                                         std::optional<std::string_view> gstin,
                                                         std::optional<std::string_view> guid) {
  const auto text = company_fingerprint_text(name, books_from, financial_year_from, gstin, guid);
  if (!text) return std::nullopt;
  return sha256_hex(*text);
}

CompanyGuidMatch::CompanyGuidMatch(std::string_view wanted_name) : wanted_(norm_name(wanted_name)) {}

void CompanyGuidMatch::offer(std::string_view name, std::string_view guid) {
  if (wanted_.empty()) return;
  std::string trimmed = trim_text(guid);
  // A company without a GUID is not counted, so two companies of the wanted name, one of them with
  // a blank GUID, still give a single match.
  if (trimmed.empty() || norm_name(name) != wanted_) return;
  ++matches_;
  guid_ = std::move(trimmed);
}

std::optional<std::string> CompanyGuidMatch::result() const {
  // Later matches overwrite guid_, so its content means something only while the count is exactly
  // one.
  if (wanted_.empty() || matches_ != 1) return std::nullopt;
  return guid_;
}

std::optional<std::string> resolve_company_guid(const ordered_json& companies, std::string_view name) {
  CompanyGuidMatch match(name);
  if (companies.is_array()) {
    for (const auto& company : companies) match.offer(member_text(company, "name"), member_text(company, "guid"));
  }
  return match.result();
}

ordered_json heartbeat_identity_fields(const ordered_json& identity) {
  const ordered_json none = ordered_json::object();
  if (!identity.is_object()) return none;
  const std::string name = first_present(identity, "company_name", "name");
  const std::string books_from = trim_text(member_text(identity, "books_from"));
  const auto complete = identity.find("identity_complete");
  if (complete == identity.end() || !json_truthy(*complete) || name.empty() || books_from.empty()) return none;

  const std::string fy_raw = member_text(identity, "financial_year_from");
  // A missing or empty financial-year start takes the books-from date before hashing, so the block
  // and the fingerprint agree: books_from "20240401" alone gives "20240401" for both.
  const std::string financial_year_from = fy_raw.empty() ? books_from : trim_text(fy_raw);
  const std::string gstin = trim_text(member_text(identity, "gstin"));
  const std::string guid = first_present(identity, "company_guid", "guid");
  if (guid.empty()) return none;

  const auto fingerprint = calculate_company_fingerprint(name, books_from, financial_year_from, gstin, guid);
  if (!fingerprint) return none;
  ordered_json block = ordered_json::object();
  block["active_company"] = name;
  block["books_from"] = books_from;
  block["financial_year_from"] = financial_year_from;
  // An empty GSTIN is reported as null here, though it went into the fingerprint as empty text.
  block["gstin"] = gstin.empty() ? ordered_json(nullptr) : ordered_json(gstin);
  // The GUID is reported as the input spells it apart from trimming; braces and letter case are
  // normalised just for the fingerprint.
  block["company_guid"] = guid;
  block["active_tally_company_fingerprint"] = *fingerprint;
  return block;
}

}  // namespace tally_agent
