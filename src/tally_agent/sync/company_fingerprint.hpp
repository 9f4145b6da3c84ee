// One identity for one Tally company that the connector and the cloud compute alike: the
// canonical GUID, the SHA-256 fingerprint over five normalised identity fields, the GUID of
// the single open company of a name, and the identity block of the connector heartbeat.
// Pure functions without state, I/O or clock; every call is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent {

// Trimmed, one pair of enclosing braces at a time dropped (trimming again after each), then
// lower-cased; empty text for an absent or empty value.
std::string canonical_company_guid(std::string_view guid);
inline std::string canonical_company_guid(const std::string& guid) { return canonical_company_guid(std::string_view(guid)); }
inline std::string canonical_company_guid(const char* guid) { return canonical_company_guid(std::string_view(guid)); }
// Any JSON value, taken as its text first: a number or flag as its text ("12", "True"), null
// as empty text.
std::string canonical_company_guid(const nlohmann::ordered_json& value);

// The fields joined as the cloud hashes them:
// "name=<n>|books_from=<b>|financial_year_from=<f>|gstin=<g>|guid=<u>".
// Nothing when the name or the books-from date is absent or empty (looked at before trimming).
std::optional<std::string> company_fingerprint_text(std::optional<std::string_view> name,
                                                    std::optional<std::string_view> books_from,
                                                    std::optional<std::string_view> financial_year_from = std::nullopt,
                                                    std::optional<std::string_view> gstin = std::nullopt,
                                                    std::optional<std::string_view> guid = std::nullopt);

// Lower-case hexadecimal SHA-256 of company_fingerprint_text's UTF-8 bytes, or nothing.
std::optional<std::string> calculate_company_fingerprint(std::optional<std::string_view> name,
                                                         std::optional<std::string_view> books_from,
                                                         std::optional<std::string_view> financial_year_from = std::nullopt,
                                                         std::optional<std::string_view> gstin = std::nullopt,
                                                         std::optional<std::string_view> guid = std::nullopt);

// Collects the open companies that carry one wanted name (normalised: trimmed, white-space
// runs as one blank, lower-cased) and a non-blank GUID.
class CompanyGuidMatch {
 public:
  explicit CompanyGuidMatch(std::string_view wanted_name);
  void offer(std::string_view name, std::string_view guid);
  // The trimmed GUID as the one match spells it; nothing for no match or for two or more
  // (also of one GUID: two companies that print one name can't be told apart), and nothing
  // for an empty wanted name.
  std::optional<std::string> result() const;

 private:
  std::string wanted_;
  int matches_ = 0;
  std::string guid_;
};

// The GUID of the one open company of that name, from any list of records with `name` and
// `guid` (the company-list reads), or from a JSON array of such objects.
template <typename Companies>
std::optional<std::string> resolve_company_guid(const Companies& companies, std::string_view name) {
  CompanyGuidMatch match(name);
  for (const auto& company : companies) match.offer(company.name, company.guid);
  return match.result();
}
template <typename Companies>
std::optional<std::string> resolve_company_guid(const std::optional<Companies>& companies, std::string_view name) {
  if (!companies) return CompanyGuidMatch(name).result();
  return resolve_company_guid(*companies, name);
}
std::optional<std::string> resolve_company_guid(const nlohmann::ordered_json& companies, std::string_view name);

// The heartbeat's identity block, keys in the order active_company, books_from,
// financial_year_from, gstin (null when empty), company_guid, active_tally_company_fingerprint;
// an empty object unless `identity_complete` is true and name, books-from and GUID are known.
// Input keys: company_name or name, books_from, financial_year_from, gstin, company_guid or
// guid, identity_complete; any may be missing.
nlohmann::ordered_json heartbeat_identity_fields(const nlohmann::ordered_json& identity);

}  // namespace tally_agent
