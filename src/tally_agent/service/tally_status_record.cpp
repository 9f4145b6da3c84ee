/*
 * Turns the collected status into ordered JSON, where keys come out in the order written here.
 * Absent optionals become null so that readers find the same keys each time; the two crash-context
 * keys are the exception and are appended after the rest.
 */
#include "tally_agent/service/tally_status_record.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// Null means not known, as distinct from false; the truth contract falls back to this same set
// when caps holds no features object.
ordered_json empty_status_features() {
  return {{"gst_enabled", nullptr},
          {"inventory_enabled", nullptr},
          {"billwise_enabled", nullptr},
          {"accounts_inventory_integrated", nullptr}};
}

ordered_json TallyStatusRecord::to_json() const {
  ordered_json companies = ordered_json::array();
  // The list starts as an array, so no companies gives [] and not null.
  for (const auto& company : all_companies) companies.push_back({{"name", company.name}, {"guid", company.guid}});
  ordered_json out = {
      {"reachable", reachable},
      {"latency_ms", latency_ms},
      {"active_company", text_or_null(active_company)},
      {"period", period ? *period : ordered_json(nullptr)},
      {"features", features},
      {"can_import_vouchers", can_import_vouchers},
      {"error", text_or_null(error)},
      {"error_code", text_or_null(error_code)},
      {"caps", caps},
      {"all_companies", companies},
      {"posting_capability", posting_capability},
      {"posting_last_result", posting_last_result ? *posting_last_result : ordered_json(nullptr)},
  };
  if (last_request_id) out["last_request_id"] = *last_request_id;
  if (last_request_type) out["last_request_type"] = *last_request_type;
  return out;
}

}  // namespace tally_agent
