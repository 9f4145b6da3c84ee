/*
 * Answers questions about a command type from constant tables: its lane, whether it writes to a
 * company, whether it belongs to a posting, and how long it may take. Each table is a
 * function-local static, built once on first use and handed out by reference, so callers share it
 * without locking. The transparent comparator lets a string_view be looked up without making a
 * string. Lane and company-write tests match exactly, while the posting test and time-outs
 * normalise the type first.
 */
#include "tally_agent/bridge/command_catalog.hpp"

#include <map>

#include "tally_agent/common/text.hpp"

namespace tally_agent::command_catalog {

namespace {

using TypeSet = std::set<std::string, std::less<>>;

// " post_voucher " becomes "POST_VOUCHER" before the lookup.
std::string normal(std::string_view type) { return ascii_upper(trim_text(type)); }

}  // namespace

const TypeSet& supported_commands() {
  static const TypeSet set = {
      "CREATE_UNIT",           "ALTER_LEDGER",          "COLLECT_LOGS",          "CREATE_GROUP",
      "OPEN_CIRCUIT",          "POST_VOUCHER",          "SYNC_MASTERS",          "CREATE_LEDGER",
      "RESET_CIRCUIT",         "RESYNC_MASTERS",        "VERIFY_VOUCHER",        "RESYNC_VOUCHERS",
      "TEST_CONNECTION",       "FETCH_TALLY_DATA",      "PAUSE_TALLY_WORK",      "CREATE_STOCK_ITEM",
      "RESTART_CONNECTOR",     "RESUME_TALLY_WORK",     "POST_VOUCHER_BATCH",    "QUARANTINE_COMMAND",
      "COLLECT_DIAGNOSTICS",   "FETCH_STOCK_MASTERS",   "FETCH_ACTIVE_COMPANY",  "FETCH_LEDGER_MASTERS",
      "REFRESH_TALLY_STATUS",  "CLEAR_VOUCHER_WATERMARK", "FETCH_COMPANY_FINGERPRINT",
      "RELEASE_QUARANTINED_COMMAND"};
  return set;
}

const TypeSet& admin_command_types() {
  static const TypeSet set = {"OPEN_CIRCUIT",       "RESET_CIRCUIT",       "PAUSE_TALLY_WORK",
                              "RESUME_TALLY_WORK",  "QUARANTINE_COMMAND",  "COLLECT_DIAGNOSTICS",
                              "RELEASE_QUARANTINED_COMMAND"};
  return set;
}

const TypeSet& local_command_types() {
  // Built from the admin set, so a type added there joins the local lane by itself. Calling the
  // accessor also makes sure that set exists before it is copied.
  static const TypeSet set = [] {
    TypeSet s = {"COLLECT_LOGS", "RESTART_CONNECTOR", "CLEAR_VOUCHER_WATERMARK"};
    s.insert(admin_command_types().begin(), admin_command_types().end());
    return s;
  }();
  return set;
}

const TypeSet& company_write_commands() {
  static const TypeSet set = {"CREATE_UNIT",   "ALTER_LEDGER",      "CREATE_GROUP",      "POST_VOUCHER",
                              "CREATE_LEDGER", "CREATE_STOCK_ITEM", "POST_VOUCHER_BATCH"};
  return set;
}

const TypeSet& posting_commands() {
  static const TypeSet set = {"ALTER_LEDGER", "CREATE_GROUP", "POST_VOUCHER", "CREATE_LEDGER", "CREATE_STOCK_ITEM"};
  return set;
}

const std::vector<std::pair<std::string, std::string>>& support_hook_keys() {
  // A vector rather than a map, so iteration follows the order written here.
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"RESYNC_MASTERS", "resync_masters"},
      {"RESYNC_VOUCHERS", "resync_vouchers"},
      {"CLEAR_VOUCHER_WATERMARK", "clear_watermark"},
      {"RESTART_CONNECTOR", "restart"},
      {"COLLECT_LOGS", "collect_logs"}};
  return keys;
}

// No trimming or case folding: "collect_logs" is not found and counts as not local.
bool is_local(std::string_view command_type) { return local_command_types().count(command_type) > 0; }

bool is_company_write(std::string_view command_type) { return company_write_commands().count(command_type) > 0; }

bool part_of_a_posting(std::string_view command_type) {
  const std::string type = normal(command_type);
  if (posting_commands().count(type) > 0) return true;
  // The prefixes catch types missing from the posting set, such as CREATE_UNIT and
  // POST_VOUCHER_BATCH, and unknown types of the same form. rfind with position 0 can match only
  // at the start, so it is a starts-with test.
  for (std::string_view prefix : {"POST_", "CREATE_", "ALTER_"}) {
    if (type.rfind(prefix, 0) == 0) return true;
  }
  // VERIFY_VOUCHER fits no prefix and is not in the set, so it is named here.
  return type == "VERIFY_VOUCHER";
}

int table_timeout_s(std::string_view command_type) {
  static const std::map<std::string, int, std::less<>> table = {
      {"TEST_CONNECTION", 30},        {"FETCH_ACTIVE_COMPANY", 30},  {"FETCH_COMPANY_FINGERPRINT", 30},
      {"REFRESH_TALLY_STATUS", 30},   {"VERIFY_VOUCHER", 120},       {"CREATE_LEDGER", 120},
      {"CREATE_GROUP", 120},          {"ALTER_LEDGER", 120},         {"CREATE_STOCK_ITEM", 120},
      {"FETCH_LEDGER_MASTERS", 180},  {"FETCH_STOCK_MASTERS", 180},  {"FETCH_PARTY_LEDGER_PROFILES", 180},
      {"POST_VOUCHER", 180},          {"SYNC_MASTERS", 600},         {"RESYNC_MASTERS", 600},
      {"RESYNC_VOUCHERS", 1200},      {"FETCH_TALLY_DATA", 900}};
  const auto it = table.find(normal(command_type));
  // CREATE_UNIT has no entry and gets the default of 120, while "sync_masters" is upper-cased
  // first and gets 600.
  return it == table.end() ? DEFAULT_TIMEOUT_S : it->second;
}

}  // namespace tally_agent::command_catalog
