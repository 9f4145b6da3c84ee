// Posting readiness beside the truth contract: the voucher-type fallback, a 0-100 posting
// confidence with its reasons, a pre-posting checklist and plain messages for Tally's import
// errors. Pure functions of their inputs (capabilities as the status collector keeps them);
// thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent {

// The first available of the requested type and, for Purchase, Payment, Receipt, Contra and
// Sales, "Journal"; with a flag telling whether it is a fallback. (nothing, false) when none is.
std::pair<std::optional<std::string>, bool> resolve_voucher_type(const std::string& requested,
                                                                 const std::map<std::string, bool>& available);

struct PostingConfidence {
  int score = 0;
  std::vector<std::string> reasons;
};

// The voucher's chance of posting under these capabilities (type, inventory, bill references,
// GST, period lock).
PostingConfidence calculate_posting_confidence(const nlohmann::ordered_json& voucher,
                                               const nlohmann::ordered_json& caps);

// {"overall_status", "confidence", "checks"}: company, period, lock, GST and, with a voucher,
// one "voucher_issue" check per confidence reason.
nlohmann::ordered_json generate_pre_post_checklist(const nlohmann::ordered_json& caps,
                                                   const std::optional<nlohmann::ordered_json>& voucher = std::nullopt);

// A plain message for Tally's import error text.
std::string parse_tally_error(const std::string& error_text);

}  // namespace tally_agent
