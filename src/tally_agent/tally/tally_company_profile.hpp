// One company's identity and contact profile read from Tally, with the GSTIN filled from two
// further probes that never take a neighbouring company's number. Borrows the TallyClient and
// holds no state, so every call is thread-safe; get_company_profile never throws.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tally_agent {

class TallyClient;

using CompanyProfile = nlohmann::ordered_json;

// State name (lower case) -> the two digits a GSTIN of that state starts with.
const std::map<std::string, std::string>& GSTIN_STATE_PREFIXES();

class TallyCompanyProfile {
 public:
  explicit TallyCompanyProfile(TallyClient& client) : client_(client) {}

  CompanyProfile get_company_profile(const std::string& company_name);
  // The profile of the best company node; throws when the answer does not parse.
  static CompanyProfile parse_company_profile(std::string_view answer, const std::string& company_name);
  // (GSTIN or nothing, gst_status).
  std::pair<std::optional<std::string>, std::string> fetch_company_gstin(const std::string& company_name);
  static CompanyProfile get_fallback_profile(const std::string& company_name);
  // The non-empty trimmed parts joined by ", ", or null when none.
  static nlohmann::ordered_json format_address(std::initializer_list<std::optional<std::string>> parts);

  // The probes' answer readers (pure).
  static std::pair<std::optional<std::string>, std::string> company_probe_result(std::string_view answer,
                                                                                  const std::string& company_name);
  static std::pair<std::optional<std::string>, std::string> taxunit_probe_result(std::string_view answer,
                                                                                  const std::string& company_name);

 private:
  TallyClient& client_;
};

}  // namespace tally_agent
