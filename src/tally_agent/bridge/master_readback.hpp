// MasterReadbackEngine: proves, read-only and for one exact master name and type in one
// company, what Tally holds before a master write (absent, already as desired, different?)
// and after it (did Tally store the approved state?). A failed, empty or erroneous read never
// reads as absent, since absence authorises a create: only a healthy answer without a named
// node does. It makes its own request rather than using the general master readers, which turn
// failures into empty lists. Stateless apart from the Tally client it borrows; any thread may
// run a read-back (the client serialises its exchanges with Tally).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/bridge/readback_checks.hpp"

namespace tally_agent {

class TallyClient;

enum class MasterReadbackStatus {
  MATCHED,
  ABSENT_PROVEN,
  CONFLICT,
  PARTIAL_MATCH,
  WRONG_COMPANY,
  UNAVAILABLE,
  AMBIGUOUS,
  INVALID_IDENTITY,
};
std::string_view master_readback_status_text(MasterReadbackStatus status);

struct MasterReadbackResult {
  MasterReadbackStatus status = MasterReadbackStatus::UNAVAILABLE;
  std::string master_type;
  std::string master_name;
  std::optional<std::string> master_id;
  std::optional<std::string> guid;
  std::optional<std::string> alter_id;
  std::optional<std::string> reason_code;
  std::int64_t candidate_count = 0;
  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  nlohmann::ordered_json actual = nlohmann::ordered_json::object();
  nlohmann::ordered_json comparison = nlohmann::ordered_json::object();

  // The eleven keys in field order, `status` as its text.
  nlohmann::ordered_json to_json() const;
};

enum class MasterFieldKind { TEXT, BOOLEAN, MONEY, DECIMAL, INTEGER };

struct MasterField {
  std::string_view name;
  MasterFieldKind kind;
};

struct MasterTypeContract {
  std::string_view master_type;  // as asked: Ledger, Group, StockItem, Unit
  std::string_view tag;          // the element of one master in Tally's answer
  std::span<const MasterField> fields;
};

inline constexpr MasterField LEDGER_COMPARISON_FIELDS[] = {
    {"parent", MasterFieldKind::TEXT},         {"gstin", MasterFieldKind::TEXT},
    {"pan", MasterFieldKind::TEXT},            {"state", MasterFieldKind::TEXT},
    {"is_billwise_on", MasterFieldKind::BOOLEAN}, {"opening_balance", MasterFieldKind::MONEY}};
inline constexpr MasterField GROUP_COMPARISON_FIELDS[] = {{"parent", MasterFieldKind::TEXT}};
inline constexpr MasterField STOCK_ITEM_COMPARISON_FIELDS[] = {{"parent", MasterFieldKind::TEXT},
                                                               {"base_unit", MasterFieldKind::TEXT},
                                                               {"hsn_code", MasterFieldKind::TEXT},
                                                               {"gst_rate", MasterFieldKind::DECIMAL}};
inline constexpr MasterField UNIT_COMPARISON_FIELDS[] = {{"formal_name", MasterFieldKind::TEXT},
                                                         {"symbol", MasterFieldKind::TEXT},
                                                         {"decimal_places", MasterFieldKind::INTEGER}};

// The comparison contract of each master type, fields in order.
inline constexpr std::array<MasterTypeContract, 4> MASTER_COMPARISON_FIELDS = {{
    {"Ledger", "LEDGER", LEDGER_COMPARISON_FIELDS},
    {"Group", "GROUP", GROUP_COMPARISON_FIELDS},
    {"StockItem", "STOCKITEM", STOCK_ITEM_COMPARISON_FIELDS},
    {"Unit", "UNIT", UNIT_COMPARISON_FIELDS},
}};

// The contract of a type named exactly so, or null.
const MasterTypeContract* master_type_contract(std::string_view master_type);

// The values the read-back takes from one master node of Tally's answer. A contract field
// outside this list (a stock item's hsn_code and gst_rate) is not fetched: desired, it is
// compared with nothing and never matches, so such a master reads PARTIAL_MATCH at best.
inline constexpr std::array<std::string_view, 14> MASTER_VALUES_READ = {
    "name", "parent", "guid", "master_id", "alter_id", "gstin", "pan", "state", "is_billwise_on",
    "opening_balance", "base_unit", "symbol", "decimal_places", "formal_name"};

// Whether one desired value matches the master's value under the field's kind.
bool values_match(const nlohmann::ordered_json& expected, const nlohmann::ordered_json& actual, MasterFieldKind kind);

// Per contract field, in order, that `expected` holds with a value present and not empty:
// {"expected", "actual", "matched"}; a field `actual` lacks (was not read from Tally) has
// `actual` null and never matches.
nlohmann::ordered_json compare_master_fields(const nlohmann::ordered_json& expected,
                                             const nlohmann::ordered_json& actual,
                                             std::span<const MasterField> field_contract);

// "INSUFFICIENT_EVIDENCE" (nothing compared), "MATCHED", "PARTIAL_MATCH" or "CONFLICT".
std::string classify_comparison(const nlohmann::ordered_json& comparison);

// The one collection export of the read-back. The name must already be plain (no `"`).
std::string build_master_readback_request(std::string_view company, std::string_view master_type,
                                          std::string_view master_name);

inline constexpr int MASTER_READBACK_TIMEOUT_S = 45;
inline constexpr std::string_view MASTER_READBACK_OPERATION = "MASTER_READBACK";

class MasterReadbackEngine {
 public:
  explicit MasterReadbackEngine(TallyClient& tally) : tally_(tally) {}

  // Never throws for a failed read: every failed step is a verdict.
  MasterReadbackResult readback(const std::string& company, const std::string& master_type,
                                const std::string& master_name, const nlohmann::ordered_json& expected,
                                const ExpectedCompanyGuid& expected_company_guid = std::nullopt);

 private:
  TallyClient& tally_;
};

}  // namespace tally_agent
