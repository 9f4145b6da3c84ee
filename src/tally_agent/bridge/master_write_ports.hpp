// What the journaled master writes need from outside themselves: the master read-back (a new
// engine for every write; the record it answers, its field comparison and the comparison's
// verdict) and the direct executor of each master command, which does the one write. Both
// are given to the bridge; an absent read-back proves nothing (so nothing is written) and an
// absent executor answers HANDLER_NOT_WIRED.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

class MasterReadbackPort {
 public:
  virtual ~MasterReadbackPort() = default;
  // The read-back record of one master: the keys status, master_type, master_name, master_id,
  // guid, alter_id, reason_code, candidate_count, expected, actual, comparison. Never throws
  // for a failed read; `expected_company_guid` is always checked (nothing included).
  virtual nlohmann::ordered_json readback(const std::string& company, const std::string& master_type,
                                          const std::string& master_name, const nlohmann::ordered_json& expected,
                                          const std::optional<std::string>& expected_company_guid) = 0;
  // Per field of the type's comparison contract that `expected` holds:
  // {"expected", "actual", "matched"}.
  virtual nlohmann::ordered_json compare_master_fields(std::string_view master_type,
                                                       const nlohmann::ordered_json& expected,
                                                       const nlohmann::ordered_json& actual) const = 0;
  // INSUFFICIENT_EVIDENCE, MATCHED, PARTIAL_MATCH or CONFLICT.
  virtual std::string classify_comparison(const nlohmann::ordered_json& comparison) const = 0;
};

using MasterExecutor = std::function<CommandResult(const nlohmann::ordered_json& payload)>;

struct MasterWritePorts {
  std::function<std::shared_ptr<MasterReadbackPort>()> readback;
  // By command type: CREATE_LEDGER, CREATE_GROUP, CREATE_STOCK_ITEM, CREATE_UNIT, ALTER_LEDGER.
  std::map<std::string, MasterExecutor, std::less<>> direct;
};

}  // namespace tally_agent
