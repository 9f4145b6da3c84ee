#include "tally_agent/sync/job_execution.hpp"

#include <optional>
#include <utility>

#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/job_records.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"

namespace tally_agent {
namespace {

using Json = nlohmann::ordered_json;
using namespace job_records;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

constexpr std::size_t kInternalMessageChars = 500;

bool is_fetch(std::string_view action) { return action == FETCH_TALLY_STATISTICS || action == FETCH_MASTER_IDENTITY_SET; }
bool is_master_create(std::string_view action) { return action == "MASTER_CREATE" || action == "CREATE_MASTER"; }

std::optional<std::string> expected_company(const std::string& action, const Json& payload, const Config& config) {
  for (const char* key : {"company", "target_company"}) {
    std::string value = trim_text(text_field(payload, key));
    if (!value.empty()) return value;
  }
  if (is_master_create(action) && !trim_text(config.selected_company).empty()) return trim_text(config.selected_company);
  return std::nullopt;
}

Json value_or_null(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

}  // namespace

JobExecutor::JobExecutor(const Config& config, std::shared_ptr<Database> db, JobCallbacks callbacks, Clocks clocks)
    : config_(config), db_(std::move(db)), callbacks_(std::move(callbacks)), clocks_(std::move(clocks)) {}

long long JobExecutor::elapsed_ms(double started) const {
  return static_cast<long long>((clocks_.monotonic->now() - started) * 1000.0);
}

Json JobExecutor::run_action(const std::string& action, const Json& payload) {
  if (action == FETCH_TALLY_STATISTICS || action == FETCH_MASTER_IDENTITY_SET) {
    const JobCallback& fetch =
        action == FETCH_TALLY_STATISTICS ? callbacks_.fetch_statistics : callbacks_.fetch_master_identity;
    if (!fetch) return Json{{"success", false}, {"error_code", "NO_FETCH_FN"}};
    return CommandResult::from_json(fetch(payload)).json();
  }
  // A write job names no registered company identity (no company GUID), so the guard could
  // never prove where it would land: nothing of it goes to Tally.
  return Json{{"success", false},
              {"error_code", COMPANY_GUARD_FAILED},
              {"guard_reason", LEGACY_WRITE_JOB_UNSUPPORTED},
              {"nothing_sent", true},
              {"message", LEGACY_WRITE_JOB_MESSAGE}};
}

Json JobExecutor::run_job(const Json& job, const std::function<bool()>& lock_lost) {
  const JobFields f = JobFields::read(job);

  if (!f.idempotency_key.empty()) {
    if (auto row = db_->get_local_job_by_idempotency(f.idempotency_key)) {
      const std::string status = row->text("status").value_or("");
      if (status == "done" || status == "failed") {
        logger().info("JOB_SKIP_IDEMPOTENT request_id=%s idem=%s (already %s)", f.request_id, f.idempotency_key,
                      status);
        const Json stored = Json::parse(row->text("result_json").value_or(""), nullptr, false);
        return duplicate_record(f, status == "done", value_or_null(stored, "tally_master_id"), clocks_.wall->now());
      }
    }
  }

  LocalJobRecord record;
  record.request_id = f.request_id;
  record.firm_id = f.firm_id;
  record.company_id = f.company_id;
  record.idempotency_key = f.idempotency_key;
  record.status = "running";
  record.payload = f.payload;
  record.action = f.action;
  record.payload_hash = f.payload_hash;
  db_->upsert_local_job(record);

  const double started = clocks_.monotonic->now();
  try {
    if (lock_lost && lock_lost()) {
      db_->set_local_job_result(f.request_id, "failed",
                                Json{{"error_code", "STALE_LOCK"}, {"message", "Lock rejected by cloud before Tally call"}},
                                std::string("STALE_LOCK"));
      const Json error{{"error_code", "STALE_LOCK"}, {"message", "Lock rejected by cloud"}};
      return failure_record(f, error, Timings{elapsed_ms(started), 0}, clocks_.wall->now());
    }

    Json outcome;
    {
      const auto company = expected_company(f.action, f.payload, config_);
      CommandScopeGuard scope(company, std::nullopt, "JOB_" + f.action);
      if (!is_fetch(f.action)) {
        logger().warning("LEGACY_WRITE_JOB_REFUSED | request_id=%s action=%s — nothing sent", f.request_id, f.action);
      }
      outcome = run_action(f.action, f.payload);
      if (!is_fetch(f.action)) outcome = apply_to_command_result(outcome, scope.scope()).json();
    }

    const long long elapsed = elapsed_ms(started);
    Timings timings{elapsed, elapsed};
    if (outcome.contains("tally_call_ms") && outcome["tally_call_ms"].is_number()) {
      timings.tally_call_ms = outcome["tally_call_ms"];
    }
    const bool success = outcome.contains("success") && outcome["success"].is_boolean() && outcome["success"].get<bool>();
    if (success) {
      const Json output = success_output(text_field(outcome, "tally_master_id"), text_field(outcome, "tally_voucher_id"),
                                         is_master_create(f.action));
      db_->set_local_job_result(f.request_id, "done", output, std::nullopt);
      return success_record(f, output, timings, clocks_.wall->now());
    }
    std::string code = text_field(outcome, "error_code");
    if (code.empty()) code = "TALLY_GENERIC_ERROR";
    // A callback that words its failure as `error_message` is heard too.
    std::string message = text_field(outcome, "message");
    if (message.empty()) message = text_field(outcome, "error_message");
    if (message.empty()) message = "Tally call failed";
    const Json error{{"error_code", code},
                     {"message", message},
                     {"fix_hint", value_or_null(outcome, "fix_hint")},
                     {"details", value_or_null(outcome, "details")}};
    db_->set_local_job_result(f.request_id, "failed", error, code);
    return failure_record(f, error, timings, clocks_.wall->now());
  } catch (...) {
    const std::string text = exception_text(std::current_exception());
    logger().error("JOB_EXEC_ERROR request_id=%s: %s", f.request_id, text);
    try {
      db_->set_local_job_result(f.request_id, "failed", Json{{"error_code", "AGENT_INTERNAL_ERROR"}, {"message", text}},
                                std::string("AGENT_INTERNAL_ERROR"));
    } catch (...) {
      // The result still goes to the cloud; the ledger row stays "running", so a redelivery runs again.
      logger().error("JOB_LEDGER_ERROR request_id=%s: %s", f.request_id, exception_text(std::current_exception()));
    }
    const Json error{{"error_code", "AGENT_INTERNAL_ERROR"}, {"message", first_characters(text, kInternalMessageChars)}};
    return failure_record(f, error, Timings{elapsed_ms(started), 0}, clocks_.wall->now());
  }
}

}  // namespace tally_agent
