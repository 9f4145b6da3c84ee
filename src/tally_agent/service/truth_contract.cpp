/*
 * Reduces the status record, the settings and the optional start-up and sync input to one JSON
 * verdict. Inputs are normalised first, then a chain of conditions picks one state and reason, and
 * finally the sections are filled from both. The order of the chain is part of the contract: each
 * row relies on the earlier ones having ruled out their cases. Malformed period, feature or
 * progress values fall back to defaults instead of failing the heartbeat.
 */
#include "tally_agent/service/truth_contract.hpp"

#include <vector>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/sync/json_truth.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

constexpr const char* kCrashMessage =
    "Tally crashed (c0000005). This is a Tally environment issue. Try: 1) Disable add-ons (.tdl files), "
    "2) Reset Tally config, 3) Set 'Microsoft Print to PDF' as default printer, 4) Reinstall Tally. If Demo "
    "company also crashes, this confirms it's not a data issue.";

struct Reason {
  std::string code;
  std::string title;
  std::string message;
  std::string next_action;
};

// Reads a key without throwing: a non-object and a missing key both give null, so callers need not
// check the shape first.
ordered_json member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? ordered_json(nullptr) : *it;
}

// Explains an unreachable Tally by how far start-up has come. Grace is tested first, so it gives
// STARTING even with the context resolved. SYNCING_INITIAL needs a resolved context and an
// unfinished sync; all else, including absent start-up input, is OFFLINE.
Reason prepared_reason(const std::optional<TruthStartup>& startup) {
  if (startup && startup->startup_grace_active) {
    return {"STARTING", "Connector Starting", "Tally Connector is warming up and performing initial handshake.",
            "WAIT"};
  }
  if (startup && startup->context_resolved && !startup->initial_sync_complete) {
    return {"SYNCING_INITIAL", "Initial Sync",
            "Agent is performing the first-time data synchronization for this company.", "WAIT"};
  }
  return {"OFFLINE", "Connector Offline", "Tally Connector is not reachable.", "CHECK_CONNECTOR"};
}

ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

ordered_json truth_display_date(const ordered_json& value) {
  if (!value.is_string()) return value;
  const std::string text = value.get<std::string>();
  if (text.find('-') == std::string::npos) return value;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find('-', start)) != std::string::npos; start = pos + 1) {
    parts.push_back(text.substr(start, pos - start));
  }
  parts.push_back(text.substr(start));
  // Only three parts with a four-character first part are reversed. "2024-04" has two parts and
  // "01-04-2024" starts with two characters, so both are returned unchanged; digits are not
  // checked.
  if (parts.size() != 3 || parts[0].size() != 4) return value;
  return parts[2] + "-" + parts[1] + "-" + parts[0];
}

ordered_json build_heartbeat_truth(const TallyStatusRecord& status, const Config& settings,
                                   const std::optional<TruthStartup>& startup, const std::optional<TruthSync>& sync,
                                   double now_epoch) {
  // Inputs, normalised.
  bool reachable = status.reachable;
  // An empty error text counts as no error in the decision, though the raw value still goes out as
  // last_error_message.
  const std::optional<std::string> error =
      status.error && !status.error->empty() ? status.error : std::optional<std::string>{};
  const std::string error_code = status.error_code.value_or("");
  std::optional<std::string> active;
  if (status.active_company) {
    std::string trimmed = trim_text(*status.active_company);
    if (!trimmed.empty()) active = std::move(trimmed);
  }

  // Under any other policy expected stays empty, so the mismatch row cannot win and company.match
  // is sent as null, even with a selected company configured.
  const std::string policy = ascii_lower(settings.company_policy.get());
  std::optional<std::string> expected;
  if (policy == "workspace_expected") {
    std::string trimmed = trim_text(settings.selected_company);
    if (!trimmed.empty()) expected = std::move(trimmed);
  }
  bool match = false;
  if (active && expected) match = canonicalize_company(*active) == canonicalize_company(*expected);

  // The period is read from caps, not from the record's own period field. Anything but an object
  // counts as empty, which leaves both dates null and can lead to PERIOD_MISSING.
  const ordered_json period_in = status.caps.is_object() && status.caps.contains("period") &&
                                         status.caps["period"].is_object()
                                     ? status.caps["period"]
                                     : ordered_json::object();
  const ordered_json from_display = truth_display_date(member(period_in, "from"));
  const ordered_json to_display = truth_display_date(member(period_in, "to"));
  // One date alone does not resolve the period; both ends must be present and truthy.
  const bool period_present = json_truthy(from_display) && json_truthy(to_display);
  const bool locked = json_truthy(member(period_in, "locked"));
  const ordered_json lock_reason = member(period_in, "lock_reason");

  const ordered_json features_in = status.caps.is_object() && status.caps.contains("features") &&
                                           status.caps["features"].is_object()
                                       ? status.caps["features"]
                                       : empty_status_features();

  std::string posting = ascii_upper(trim_text(status.posting_capability));
  // Unrecognised texts become UNKNOWN, while " proven " is trimmed and upper-cased to PROVEN.
  // UNKNOWN yields a null posting flag and does not block.
  if (posting != "UNKNOWN" && posting != "PROVEN" && posting != "BLOCKED") posting = "UNKNOWN";
  const ordered_json last_result =
      status.posting_last_result && status.posting_last_result->is_object()
          ? *status.posting_last_result
          : ordered_json{{"code", "NOT_PROBED"}, {"message", "Posting not yet verified in this session"}};
  const ordered_json posting_flag = posting == "PROVEN"    ? ordered_json(true)
                                    : posting == "BLOCKED" ? ordered_json(false)
                                                           : ordered_json(nullptr);

  // The decision: first matching row wins.
  std::string state;
  Reason reason;
  // Tested before reachability so that a crash wins even while the record says reachable. Clearing
  // reachable and active keeps the connector section and the claims in line with the OFFLINE
  // state.
  if (error_code == TALLY_INTERNAL_CRASH) {
    state = truth_state::OFFLINE;
    reason = {"TALLY_INTERNAL_CRASH", "Tally Internal Error", kCrashMessage, "RESTART_TALLY_REWRITE"};
    reachable = false;
    active.reset();
  } else if (!reachable) {
    state = truth_state::OFFLINE;
    reason = prepared_reason(startup);
  } else if (ascii_upper(error_code) == TALLY_STABILIZING) {
    state = truth_state::CONNECTING;
    reason = {"TALLY_STABILIZING", "Stabilizing", error.value_or("Waiting for Tally to settle after company change."),
              "WAIT"};
  } else if (error) {
    state = truth_state::OFFLINE;
    // The Windows access-violation code inside the error text gives the same reason as the crash
    // code, but here reachable and active keep their values.
    if (ascii_lower(*error).find("c0000005") != std::string::npos) {
      reason = {"TALLY_INTERNAL_CRASH", "Tally Internal Error", kCrashMessage, "RESTART_TALLY_REWRITE"};
    } else {
      reason = {"TALLY_XML_ERROR", "Tally Sync Error", "Tally communication failed: " + *error, "RESTART_TALLY"};
    }
  } else if (!active) {
    state = truth_state::CONNECTED_NO_CONTEXT;
    reason = {"NO_ACTIVE_COMPANY", "No Active Company", "Open a company in Tally to proceed.", "OPEN_TALLY"};
  } else if (policy == "workspace_expected" && expected && !match) {
    state = truth_state::CONTEXT_MISMATCH;
    reason = {"COMPANY_MISMATCH", "Company Mismatch",
              "Tally is open in '" + *active + "', but app expects '" + *expected + "'.", "SELECT_COMPANY"};
  } else if (!period_present) {
    state = truth_state::CONNECTED_NO_CONTEXT;
    reason = {"PERIOD_MISSING", "Period Not Resolved",
              "Could not resolve accounting period (BooksFrom/StartingFrom) for this company.", "SYNC_MASTERS"};
  } else if (locked) {
    state = truth_state::PERIOD_LOCKED;
    std::string message = "Books are locked in Tally.";
    if (json_truthy(lock_reason)) {
      // A reason that is not a string is appended as its JSON text instead of throwing on the
      // conversion.
      message += " " + (lock_reason.is_string() ? lock_reason.get<std::string>() : lock_reason.dump());
    }
    reason = {"PERIOD_LOCKED", "Period Locked", message, "UNLOCK_TALLY"};
  } else if (posting == "BLOCKED") {
    state = truth_state::POSTING_BLOCKED;
    const ordered_json message = member(last_result, "message");
    reason = {"IMPORT_BLOCKED", "Posting Blocked",
              json_truthy(message) && message.is_string() ? message.get<std::string>()
                                                          : std::string("Tally rejected voucher posting."),
              "FIX_TALLY_CONFIGURATION"};
  } else {
    // Reached with posting UNKNOWN as well as PROVEN, so can_post may be true while
    // features.voucher_posting is null.
    state = truth_state::CONTEXT_OK;
    reason = {"OK_READY", "Connected & Ready", "Connected - " + *active, "NONE"};
  }

  const TruthSync sync_in = sync.value_or(TruthSync{});
  const ordered_json progress = sync_in.progress.is_object() ? sync_in.progress : ordered_json::object();
  // The defaults stand in for missing keys only; a key that is present passes through as it is,
  // even when null.
  const ordered_json synced_count = progress.contains("vouchers_synced") ? progress["vouchers_synced"] : ordered_json(0);
  const ordered_json backfilling = progress.contains("is_backfill") ? progress["is_backfill"] : ordered_json(false);

  const bool offline = state == truth_state::OFFLINE;
  ordered_json truth = ordered_json::object();
  truth["contract_version"] = TRUTH_CONTRACT_VERSION;
  truth["state"] = state;
  truth["updated_at"] = time_format::utc_seconds_z(now_epoch);
  truth["financial_year"] = member(status.caps, "financial_year");
  truth["period_from"] = from_display;
  truth["period_to"] = to_display;
  truth["connector"] = {{"reachable", reachable}, {"last_error_message", text_or_null(status.error)}};
  truth["company"] = {{"active_in_tally", text_or_null(active)},
                      {"expected", text_or_null(expected)},
                      {"match", expected ? ordered_json(match) : ordered_json(nullptr)},
                      {"source", "TALLY_ACTIVE"}};
  truth["sync"] = {{"status", sync_in.status.is_null() ? ordered_json("idle") : sync_in.status},
                   {"last_sync_at", sync_in.last_sync_at},
                   {"last_error", sync_in.last_error},
                   {"progress", progress},
                   {"vouchers", {{"synced_count", synced_count}, {"is_backfilling", backfilling}}}};
  truth["period"] = {{"from", from_display},
                     {"to", to_display},
                     {"status", locked ? "LOCKED" : period_present ? "OPEN" : "UNKNOWN"},
                     {"locked", locked},
                     {"lock_reason", lock_reason},
                     {"source", period_in.contains("source") ? period_in["source"] : ordered_json("UNKNOWN")}};
  truth["features"] = {{"voucher_posting", posting_flag},
                       {"gst", member(features_in, "gst_enabled")},
                       {"inventory", member(features_in, "inventory_enabled")},
                       {"billwise", member(features_in, "billwise_enabled")},
                       {"accounts_inventory_integrated", member(features_in, "accounts_inventory_integrated")}};
  truth["posting"] = {{"capability", posting}, {"last_result", last_result}};
  // Features count as verified in the three states that lie beyond the company and period rows.
  // The match claim needs just an active company and a state other than OFFLINE, so it can be true
  // while company.match is null.
  truth["claims"] = {
      {"can_show_verified_features", state == truth_state::CONTEXT_OK || state == truth_state::POSTING_BLOCKED ||
                                         state == truth_state::PERIOD_LOCKED},
      {"can_show_company_match", !offline && active.has_value()},
      {"can_show_period", period_present},
      {"can_show_posting_capability", active.has_value() && reachable && !offline},
  };
  truth["can_post"] = state == truth_state::CONTEXT_OK;
  truth["reason"] = {{"code", reason.code},
                     {"title", reason.title},
                     {"message", reason.message},
                     {"next_action", reason.next_action}};
  return truth;
}

}  // namespace tally_agent
