// Which companies are open in Tally, which one the person works in and what it can do: the
// company list, the active-company probe, the capabilities read with its period overlay, the
// posting-capability file and the per-company change counters. Borrows the TallyClient; the
// only state is company_post_capability.json, read-modify-written under one process-wide lock,
// so every call is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/tally/tally_periods.hpp"

namespace tally_agent {

class TallyClient;
struct ImportClassification;

struct CompanyListEntry {
  std::string name;
  std::string guid;  // empty when Tally gave none
  bool operator==(const CompanyListEntry&) const = default;
};

// The capabilities record (name, context_status, financial_year, features, period, ...).
using CompanyCapabilities = nlohmann::ordered_json;

struct ImportCapability {
  bool can_import_vouchers = false;
  nlohmann::ordered_json diagnostic;  // code, message, evidence, suggested_fix
};

inline constexpr std::string_view POST_CAPABILITY_FILE = "company_post_capability.json";

class TallyCompanies {
 public:
  // `data_dir` holds the posting-capability file (default: the client's runtime's folder).
  explicit TallyCompanies(TallyClient& client, std::optional<std::filesystem::path> data_dir = std::nullopt);

  // Open companies in answer order, first of each name kept; empty when not answered or
  // unreadable. Throws only TallyEncodingError.
  std::vector<CompanyListEntry> get_companies(bool fast = false, int timeout = 15, int retries = 2);
  // The company the person works in, or nothing; never a guess among several open ones.
  // Throws only TallyEncodingError.
  std::optional<std::string> get_active_company(bool fast = false);
  // The company's capabilities with the session period overlaid, or nothing. Never throws.
  std::optional<CompanyCapabilities> fetch_company_caps(const std::string& company, bool fast = false);
  static std::optional<CompanyCapabilities> parse_company_caps_xml(std::string_view answer,
                                                                   const std::string& target_company);

  std::string get_capability_cache_path() const;
  nlohmann::ordered_json load_company_capabilities() const;
  void save_company_capabilities(const nlohmann::ordered_json& all) const;
  void record_company_post_capability(const std::string& company, const ImportClassification& result) const;
  std::optional<nlohmann::ordered_json> get_company_post_capability(const std::string& company) const;
  ImportCapability check_import_capability(const std::optional<std::string>& company) const;

  // The whole-number `field` of exactly that company (ALTMSTID, ALTVCHID), or nothing when
  // it is missing, not digits, or two entries of the company disagree.
  static std::optional<std::int64_t> parse_company_counter(const std::optional<std::string>& answer,
                                                            std::string_view company, std::string_view field);

 private:
  TallyClient& client_;
  TallyPeriods periods_;
  std::filesystem::path data_dir_;
};

}  // namespace tally_agent
