// The status collector's record of Tally's state, as the heartbeat, the health snapshot, the
// truth contract and the dashboard period read it. A plain value: copies are independent and
// nothing here is shared; thread safety is the owner's (the collector's status lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/tally/tally_companies.hpp"

namespace tally_agent {

inline constexpr std::string_view TALLY_INTERNAL_CRASH = "TALLY_INTERNAL_CRASH";
inline constexpr std::string_view TALLY_STABILIZING = "TALLY_STABILIZING";

// {"gst_enabled", "inventory_enabled", "billwise_enabled", "accounts_inventory_integrated"},
// each null.
nlohmann::ordered_json empty_status_features();

struct TallyStatusRecord {
  bool reachable = false;
  std::int64_t latency_ms = 0;
  std::optional<std::string> active_company;
  // from, to (as the capability read gives them), locked (flag), lock_reason.
  std::optional<nlohmann::ordered_json> period;
  nlohmann::ordered_json features = empty_status_features();
  bool can_import_vouchers = false;  // never set by the collector
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  nlohmann::ordered_json caps = nlohmann::ordered_json::object();
  std::vector<CompanyListEntry> all_companies;
  std::string posting_capability = "UNKNOWN";
  // code, message, at of the posting-capability record.
  std::optional<nlohmann::ordered_json> posting_last_result;
  std::optional<std::string> last_request_id;
  std::optional<std::string> last_request_type;

  // Every field by its name (absent texts as null; the crash context only when present).
  nlohmann::ordered_json to_json() const;
};

}  // namespace tally_agent
