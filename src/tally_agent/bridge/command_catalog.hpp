// The command vocabulary of the bridge: which types it advertises, which run on the local
// lane, which are administrator commands, which write into a pinned company, which belong to
// a posting, and each type's time-out. Constant tables and pure lookups; thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tally_agent::command_catalog {

// Advertised in the agent heartbeat (28 types).
const std::set<std::string, std::less<>>& supported_commands();
const std::set<std::string, std::less<>>& admin_command_types();
// The local lane: COLLECT_LOGS, RESTART_CONNECTOR, CLEAR_VOUCHER_WATERMARK and the admin types.
const std::set<std::string, std::less<>>& local_command_types();
// Writes pinned to one company.
const std::set<std::string, std::less<>>& company_write_commands();
// The posting set of the watchdog rules.
const std::set<std::string, std::less<>>& posting_commands();

// The support commands and the key of the orchestrator's hook each one runs
// (RESYNC_MASTERS -> resync_masters, ...), in a fixed order.
const std::vector<std::pair<std::string, std::string>>& support_hook_keys();

// Types are compared exactly as received, except by the posting test and the time-out table
// (the watchdog rules), which trim and upper-case them.
bool is_local(std::string_view command_type);
bool is_company_write(std::string_view command_type);
// In the posting set, beginning "POST_", "CREATE_" or "ALTER_", or VERIFY_VOUCHER.
bool part_of_a_posting(std::string_view command_type);
// The table time-out in seconds; 120 for a type not in the table.
int table_timeout_s(std::string_view command_type);

inline constexpr int DEFAULT_TIMEOUT_S = 120;

}  // namespace tally_agent::command_catalog
