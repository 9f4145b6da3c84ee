// The one table of how urgent a Tally request is: operation label -> OperationClass ->
// scheduler priority (TallyIoPriority) and execution-lane priority. Every priority adapter
// reads this table. Pure functions over constant data; every call is thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tally_agent {

enum class OperationClass {
  POST,
  MASTER_MUTATION,
  VERIFY,
  BATCH_POST,
  USER_FETCH,
  COMPANY_GUARD,
  STATUS_PROBE,
  PROFILE_SYNC,
  MASTER_SYNC,
  VOUCHER_INCREMENTAL,
  VOUCHER_BACKFILL,
  DIAGNOSTIC,
};

// The class's text value, equal to its name ("POST", "VOUCHER_BACKFILL", ...).
std::string_view operation_class_name(OperationClass cls);

// Scheduler priorities; a lower number is served first.
enum class TallyIoPriority : int {
  POST_VOUCHER = 0,
  MASTER_MUTATION = 5,
  VERIFY_VOUCHER = 10,
  USER_FETCH = 20,
  COMPANY_GUARD = 25,
  STATUS_PROBE = 60,
  PROFILE_SYNC = 70,
  MASTER_SYNC = 80,
  VOUCHER_INCREMENTAL_SYNC = 90,
  VOUCHER_BACKFILL = 100,
  DIAGNOSTIC_PROBE = 110,
  // Other programs' requests through the loopback proxy and the gatekeeper: behind every
  // request of the connector itself.
  FOREIGN_REQUEST = 120,
};

constexpr int priority_value(TallyIoPriority p) { return static_cast<int>(p); }

// A priority number at or below this is user work; above it is background work.
inline constexpr int USER_PRIORITY_MAX = priority_value(TallyIoPriority::COMPANY_GUARD);
constexpr bool is_user_priority(int priority) { return priority <= USER_PRIORITY_MAX; }

// Execution-lane priorities (lower served first).
inline constexpr int LANE_PRIORITY_FOREGROUND = 0;
inline constexpr int LANE_PRIORITY_INTERACTIVE = 10;
inline constexpr int LANE_PRIORITY_BATCH = 50;
inline constexpr int LANE_PRIORITY_BACKGROUND = 100;

// Trimmed and upper-cased label; an absent label gives "".
std::string normalize_operation(std::optional<std::string_view> label);

// Class of the label by the table; unknown and empty labels are USER_FETCH. Never fails.
OperationClass classify_operation(std::optional<std::string_view> label);

// Every listed label (normalised) with its class.
const std::map<std::string, OperationClass>& known_operations();

TallyIoPriority io_priority_for_class(OperationClass cls);
int lane_priority_for_class(OperationClass cls);

// Scheduler priority of the label's class.
TallyIoPriority priority_for_operation(std::optional<std::string_view> label);
// Execution-lane priority of the label's class.
int lane_priority_for(std::optional<std::string_view> label);
// Execution-lane priority of a request sent without an operation name, from its scheduler
// priority: writes and verifications foreground, syncs background, the rest interactive.
int lane_priority_for_io(std::optional<int> io_priority);

}  // namespace tally_agent
