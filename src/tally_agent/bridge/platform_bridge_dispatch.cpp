// How a command runs once it passed the loop's refusals: the hard deadline on the `cmd` pool
// with the watch over workers abandoned there, the local-lane runner, company pinning, reads
// tied to registered books, and the dispatcher table.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tally_agent/bridge/command_catalog.hpp"
#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/bridge/command_reporter.hpp"
#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/governance/tally_markers.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

CommandResult failure(std::string_view code, std::string_view message) {
  CommandResult r;
  return r.set("success", false).set("error_code", std::string(code)).set("error_message", std::string(message));
}

// Tells whether a value counts as not given: null, false, 0, empty text, or an empty list or
// object. The text "0" is not empty and so counts as given.
bool falsy(const nlohmann::ordered_json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0;
  if (value.is_string()) return value.get<std::string>().empty();
  return value.empty();
}

// Missing and non-text values both read as empty, so callers need a single test for "not there".
std::string trimmed_text(const CommandPayload& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return trim_text(it->get<std::string>());
}

// Seconds for a log line or a message: whole values without a fraction, as the constants read.
log::LogValue seconds_value(double seconds) {
  // 30.0 is shown as 30, while 2.5 stays 2.5.
  if (seconds == std::floor(seconds)) return static_cast<long long>(seconds);
  return seconds;
}

}  // namespace

// Picks the time a command may take before the grace is added. A payload of timeout 0 and
// timeout_seconds "90" gives 90, because 0 counts as not given. With timeout "abc" and
// timeout_seconds 90 the table's value applies, because the first value given decides even when it
// cannot be used.
double PlatformBridge::command_base_timeout_s(std::string_view command_type, const CommandPayload& payload) {
  for (const char* key : {"timeout", "timeout_seconds"}) {
    const auto it = payload.find(key);
    if (it == payload.end() || falsy(*it)) continue;
    std::optional<double> value;
    if (it->is_number()) {
      value = it->get<double>();
    } else if (it->is_string()) {
      const std::string text = trim_text(it->get<std::string>());
      try {
        std::size_t used = 0;
        const double parsed = std::stod(text, &used);
        // The whole text must be a number: "90s" parses as 90 but uses two of its three
        // characters, so it is rejected. std::stod throws on empty, non-numeric or out-of-range
        // text, which leaves the value unset as well.
        if (used == text.size()) value = parsed;
      } catch (const std::exception&) {
      }
    }
    // The first value given decides; one that is no usable number leaves the table's. A
    // larger one is held to a day: beyond that no Tally call is still worth waiting for, and
    // a wait of billions of seconds would overflow the clock it is measured on.
    if (value && std::isfinite(*value) && *value > 0) return std::min(*value, MAX_PAYLOAD_TIMEOUT_S);
    break;
  }
  return command_catalog::table_timeout_s(command_type);
}

// Read under the lock because the detached watcher threads change the count.
int PlatformBridge::abandoned_workers_count() const {
  std::lock_guard lock(abandoned_mu_);
  return abandoned_workers_;
}

// Runs the command on the pool and waits for it no longer than the base time plus the grace. A
// thread cannot be stopped from outside, so on a timeout the worker is left to a watcher and the
// caller gets a failure result at once.
CommandResult PlatformBridge::execute_with_deadline(const std::string& command_type, const CommandPayload& payload) {
  const double deadline = command_base_timeout_s(command_type, payload) + tuning_.deadline_grace_s;
  std::shared_ptr<PendingResult<CommandResult>> pending;
  try {
    auto self = shared_from_this();
    pending = cmd_pool_->run<CommandResult>(
        [self, command_type, payload] { return self->execute_command(command_type, payload); });
    // An empty handle means the pool accepted nothing. Throwing here sends that case through the
    // same error answer as other start failures.
    if (!pending) throw std::runtime_error("the command pool takes no more work");
    if (pending->wait_for(deadline)) return pending->get();
  } catch (const std::exception& error) {
    logger().error("COMMAND_EXECUTOR_ERROR | type=%s error=%s", command_type, error.what());
    return failure("COMMAND_EXECUTOR_ERROR", error.what());
  }
  logger().error("COMMAND_HARD_TIMEOUT | type=%s deadline=%ss — abandoning stuck worker; loop continues", command_type,
                 deadline);
  {
    std::lock_guard lock(abandoned_mu_);
    last_hard_timeout_mono_ = clocks_.monotonic->now();
  }
  // The watcher takes over the handle. A result that arrives after the deadline is not reported by
  // it; just the worker's end matters from here on.
  observe_timed_out_worker(pending, command_type);
  const std::string shown = log::format_message("%s", {deadline});
  CommandResult result;
  // A posting that ran out of time may already have reached Tally, so with the journal on it is
  // answered as an unknown outcome and not as a plain failure.
  if (command_type == "POST_VOUCHER" && command_journal::post_journal_enabled(config_.get(), db_ != nullptr)) {
    result = failure(command_journal::POST_OUTCOME_UNKNOWN,
                     "Posting exceeded the " + shown +
                         "s caller deadline. The connector will NOT repost automatically; durable reconciliation is "
                         "required.");
  } else {
    result = failure("COMMAND_HARD_TIMEOUT",
                     command_type + " did not finish within " + shown +
                         "s — Tally may be slow or not responding. The connector stayed alive and moved on.");
  }
  // This is the full deadline, grace included, and not the timeout the payload asked for.
  return result.set("timeout_seconds", deadline);
}

// Describes what the wire was last doing, for the log. Without a readable marker it gives
// "unknown"; a marker that holds just an op X gives "X/None@None".
std::string PlatformBridge::wire_phase() const {
  const auto op = read_marker_object(data_dir_ / std::string(CURRENT_OP_FILE));
  if (!op) return "unknown";
  auto part = [&](const char* key) -> std::string {
    const auto it = op->find(key);
    if (it == op->end() || it->is_null()) return "None";
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  return part("op") + "/" + part("phase") + "@" + part("time");
}

// First tries to cut the open Tally requests so that the stuck worker fails and ends, then leaves
// a thread behind to see whether it did. The abort runs on the caller's thread, while the waiting
// does not.
void PlatformBridge::observe_timed_out_worker(std::shared_ptr<PendingResult<CommandResult>> pending,
                                              const std::string& type) {
  // Stays -1 in the log lines when the abort itself threw, which keeps that case apart from 0
  // aborted connections.
  int aborted = -1;
  try {
    aborted = tally_->abort_inflight_requests("hard_timeout:" + type);
  } catch (const std::exception& error) {
    logger().debug("WIRE_ABORT_BEST_EFFORT_FAILED | %s", error.what());
  }
  auto self = shared_from_this();
  // The thread is detached below, so it holds its own copies and shared pointers instead of
  // references to this call's variables.
  std::thread watcher = start_named_thread("abandon-watch-" + type, [self, pending, type, aborted] {
    try {
      const double observe = self->tuning_.abandon_observe_s;
      // A worker that ends within this time is not counted as abandoned and so does not stop new
      // claims.
      if (pending->wait_for(observe)) {
        logger().warning("COMMAND_TIMEOUT_WORKER_FREED | type=%s aborted_conns=%s — worker self-terminated; execution "
                         "lane released",
                         type, aborted);
        return;
      }
      const std::string phase = self->wire_phase();
      int count = 0;
      {
        std::lock_guard lock(self->abandoned_mu_);
        // From this moment claim_gates_hold refuses to ask for work. The new count is copied under
        // the lock so that the log line matches this change.
        count = ++self->abandoned_workers_;
      }
      logger().critical(
          "COMMAND_ABORT_INEFFECTIVE | type=%s aborted_conns=%s wire_phase=%s abandoned_workers=%s — worker survived "
          "deadline+%ss grace DESPITE the bounded read; headers/connect-phase hang or non-socket stall. This is the "
          "subprocess-revisit signal.",
          type, aborted, phase, count, seconds_value(observe));
      const double since = self->clocks_.monotonic->now();
      // This wait has no limit: the count goes down when the worker really ends, so claiming stays
      // stopped for as long as it hangs.
      pending->wait();
      {
        std::lock_guard lock(self->abandoned_mu_);
        count = --self->abandoned_workers_;
      }
      logger().warning("COMMAND_ABANDONED_WORKER_EXITED | type=%s held_extra=%.0fs abandoned_workers=%s", type,
                       self->clocks_.monotonic->now() - since, count);
    } catch (const std::exception& error) {
      logger().error("ABANDON_WATCH_ERROR | type=%s err=%s", type, error.what());
    }
  });
  watcher.detach();
}

// Runs a local command on the local pool, without the hard deadline that execute_with_deadline
// gives to Tally commands. An exception from the run or from the report is logged and does not
// skip the steps that follow.
void PlatformBridge::run_and_report_local(const std::string& command_id, const std::string& agent_id,
                                          const std::string& command_type, const CommandPayload& payload,
                                          bool admitted) {
  CommandResult result;
  try {
    result = execute_command(command_type, payload);
  } catch (const std::exception& error) {
    logger().error("LOCAL_CMD_ERROR | type=%s error=%s", command_type, error.what());
    result = failure("LOCAL_CMD_ERROR", error.what());
  }
  // Stays false if reporting throws, so the hook sees that case as not delivered.
  bool delivered = false;
  try {
    delivered = report_command_result(command_id, agent_id, result);
  } catch (const std::exception& error) {
    logger().warning("LOCAL_CMD_REPORT_FAILED | id=%s err=%s", command_id, error.what());
  }
  // The slot is held through the report but freed before the hook, so a slow hook does not take up
  // the local lane.
  if (admitted) admission_->release(true);
  after_reported(command_type, command_id, result, delivered);
}

bool PlatformBridge::report_command_result(std::string_view command_id, std::string_view agent_id,
                                           const CommandResult& result) {
  return reporter_->report(command_id, agent_id, result);
}

// Calls the optional hook and keeps its errors in. handle_claimed stores the result right after
// this call, so an exception let through here would leave the command unremembered.
void PlatformBridge::after_reported(const std::string& command_type, const std::string& command_id,
                                    const CommandResult& result, bool delivered) {
  if (!ext_.after_report) return;
  try {
    ext_.after_report(command_type, command_id, result, delivered);
  } catch (const std::exception& error) {
    logger().error("AFTER_REPORT_ERROR | id=%s type=%s err=%s", command_id, command_type, error.what());
  } catch (...) {
    logger().error("AFTER_REPORT_ERROR | id=%s type=%s err=unknown error", command_id, command_type);
  }
}

// Finds the company a command is meant for. The named keys win in the order listed, and the XML is
// consulted when all of them are missing or blank. An empty string means that no company was
// named.
std::string PlatformBridge::write_target_company(const CommandPayload& payload) {
  if (!payload.is_object()) return {};
  for (const char* key : {"company", "company_name", "tally_company_name", "target_company"}) {
    std::string company = trimmed_text(payload, key);
    if (!company.empty()) return company;
  }
  std::string xml = trimmed_text(payload, "xml");
  if (xml.empty()) xml = trimmed_text(payload, "voucher_xml");
  if (!xml.empty()) {
    const auto named = target_companies(xml);
    // When the XML names several companies, the first one is returned.
    if (!named.empty()) return named.front();
  }
  return {};
}

// Gives the company guid tied to the command that is running in the current scope, or nothing when
// there is no scope.
std::optional<std::string> PlatformBridge::scope_company_guid() {
  const CommandScope* scope = current_scope();
  if (scope == nullptr) return std::nullopt;
  return scope->expected_guid;
}

// Sorts a command into one of three routes. A read without an expected guid runs directly, a read
// with one is checked against the registered books, and a write must pass the company check and
// then runs inside a scope. Standard exceptions on the way become a failure result.
CommandResult PlatformBridge::execute_command(const std::string& command_type, const CommandPayload& given) {
  try {
    const CommandPayload payload = given.is_object() ? given : CommandPayload::object();
    // FETCH_TALLY_DATA is normally a read, but it takes the write route when its XML would change
    // data.
    const bool write = command_catalog::is_company_write(command_type) ||
                       (command_type == "FETCH_TALLY_DATA" && is_write(trimmed_text(payload, "xml")));
    const std::string company = write_target_company(payload);
    const std::string guid = trimmed_text(payload, "expected_company_guid");

    if (!write) {
      if (guid.empty()) return execute_command_unguarded(command_type, payload);
      return read_from_registered_books(command_type, payload, company, guid);
    }
    // Turns a decision into a refusal that states nothing was sent, which holds because each use
    // comes before the handler is called. A decision without a reason is reported as
    // IDENTITY_UNREADABLE.
    auto refuse = [&](const BeforeWriteDecision& decision) {
      const std::string reason = decision.reason.value_or(std::string(IDENTITY_UNREADABLE));
      logger().warning("COMPANY_WRITE_REFUSED_AT_CLAIM | type=%s company=%s reason=%s — nothing sent", command_type,
                       company, reason);
      return failure(COMPANY_GUARD_FAILED, decision.message).set("guard_reason", reason).set("nothing_sent", true);
    };
    // A write without an expected guid is refused before Tally is asked at all. The decision
    // supplies the message here, and the refusal does not depend on its outcome.
    if (guid.empty()) return refuse(decide_before_write(company.empty() ? "this company" : company, std::nullopt,
                                                        std::nullopt));
    if (!company.empty()) {
      // If the read below fails, this stays empty, and decide_before_write has to judge without a
      // list of loaded companies.
      std::optional<LoadedCompanies> loaded;
      try {
        loaded = tally_->read_loaded_companies();
      } catch (const std::exception& error) {
        logger().warning("COMPANY_IDENTITY_READ_FAILED | type=%s company=%s err=%s", command_type, company,
                         error.what());
      }
      const BeforeWriteDecision decision = decide_before_write(company, loaded, guid);
      if (decision.reason) return refuse(decision);
    }
    // The scope has to live through both the run and the result step, because the code below the
    // handler and apply_to_command_result both work from it.
    CommandScopeGuard scope(company.empty() ? std::nullopt : std::optional<std::string_view>(company), guid,
                            command_type);
    const CommandResult result = execute_command_unguarded(command_type, payload);
    return apply_to_command_result(result, scope.scope());
  } catch (const std::exception& error) {
    return failure(COMMAND_EXECUTION_ERROR, error.what());
  }
}

// Checks the books before and after the read. Someone could switch or close a company in Tally
// while the read runs, so the first check alone would not prove where the answer came from.
CommandResult PlatformBridge::read_from_registered_books(const std::string& command_type,
                                                         const CommandPayload& payload, const std::string& company,
                                                         const std::string& expected_guid) {
  auto reader = [this] { return tally_->read_loaded_companies(); };
  auto refuse = [&](const std::string& problem) {
    logger().warning("COMPANY_READ_REFUSED | type=%s company=%s reason=%s — no answer returned", command_type, company,
                     problem);
    return failure(COMPANY_GUARD_FAILED, "The read for '" + company +
                                             "' could not be proven to come from its registered Tally books; no "
                                             "answer was returned.")
        .set("guard_reason", problem)
        .set("nothing_sent", true);
  };
  if (auto problem = registered_books_problem(reader, company, expected_guid)) return refuse(*problem);
  CommandResult result = execute_command_unguarded(command_type, payload);
  // If this second check finds a problem, the result just read is dropped and a refusal is
  // returned in its place.
  if (auto problem = registered_books_problem(reader, company, expected_guid)) return refuse(*problem);
  return result;
}

// Looks up the handler and runs it, turning whatever it throws into a failure result. The company
// checks belong to the callers.
CommandResult PlatformBridge::execute_command_unguarded(const std::string& command_type,
                                                        const CommandPayload& payload) {
  // The handler is copied under the lock and called after it is released, so a long command does
  // not block the table.
  CommandHandler handler;
  {
    std::lock_guard lock(table_mu_);
    const auto it = handlers_.find(command_type);
    if (it != handlers_.end()) handler = it->second;
  }
  // Covers both an unknown type and a table entry that holds an empty function.
  if (!handler) {
    return failure("UNSUPPORTED_COMMAND", "Command type '" + command_type + "' not supported.");
  }
  try {
    return handler(payload);
  } catch (const std::exception& error) {
    return failure(COMMAND_EXECUTION_ERROR, error.what());
  } catch (...) {
    return failure(COMMAND_EXECUTION_ERROR, "unknown error");
  }
}

// The hook is looked up by hook_key, while command_type is used for the message. An entry without
// a function is treated like a missing one.
CommandResult PlatformBridge::run_support_command(const std::string& command_type, const std::string& hook_key,
                                                  const CommandPayload& payload) {
  const auto it = support_.find(hook_key);
  if (it == support_.end() || !it->second) {
    return failure("HANDLER_NOT_WIRED", command_type + " has no local handler on this connector.");
  }
  try {
    CommandResult result = it->second(payload.is_object() ? payload : CommandPayload::object());
    // A hook that does not say how it went is taken as successful; an explicit false is kept.
    if (!result.has("success")) result.set("success", true);
    return result;
  } catch (const std::exception& error) {
    return failure("SUPPORT_COMMAND_FAILED", error.what());
  } catch (...) {
    return failure("SUPPORT_COMMAND_FAILED", "unknown error");
  }
}

}  // namespace tally_agent
