// The claim: the gates before asking, the long-poll ask of the command queue, and the fixed
// chain of refusals a claimed command passes before it runs, with the re-delivery memory.
#include <algorithm>
#include <vector>

#include "tally_agent/bridge/bridge_http.hpp"
#include "tally_agent/bridge/command_catalog.hpp"
#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/bridge/update_drain_gate.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/tally/governance/tally_circuit.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

// Answers a background read deferred for a busy Tally; such a result is not remembered, so
// its re-delivery runs again.
bool not_now(const CommandResult& result) {
  // A result without an error code, such as a plain success, counts as final here and is
  // remembered.
  const auto code = result.error_code();
  return code && *code == "TALLY_SLOW_BACKGROUND_DEFERRED";
}

// Numbers become their JSON text, so the id 42 and the id "42" end up as the same key. Null, a
// boolean, a list or an object gives an empty string, which usable_id then refuses.
std::string id_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return {};
}

// An id the result can be filed under and the re-delivery memory can tell apart: a text or a
// number that is not blank. Without one, two different commands would share one answer.
bool usable_id(const std::string& id) { return !trim_view(id).empty(); }

// Builds the answer for a command that is turned away before it runs. It comes back as an ordinary
// result, so a caller can chain more fields onto it, such as retryable.
CommandResult refusal(std::string_view code, std::string_view message) {
  CommandResult r;
  return r.set("success", false).set("error_code", std::string(code)).set("error_message", std::string(message));
}

}  // namespace

// Decides between a held ask and a plain one. The server must have announced long-poll in its last
// good answer, the pause after a failure must be over, and the circuit must be closed. If reading
// the configuration or the circuit throws, the answer is false, which means a plain ask.
bool PlatformBridge::long_poll_usable(double now) const {
  if (!long_poll_live_ || now < long_poll_off_until_) return false;
  try {
    // With the adaptive circuit switched off its state carries no weight, so the two checks above
    // are enough.
    if (!tally_adaptive_circuit_enabled(config_->tally_adaptive_circuit_enabled)) return true;
    return tally_->runtime().circuit.state() == "CLOSED";
  } catch (...) {
    return false;
  }
}

// Returns how long the server may hold the next ask, where 0 means a plain ask that is answered at
// once.
double PlatformBridge::long_poll_wait_s(double now) const {
  if (!long_poll_usable(now)) return 0;
  // The ask has to be back one second before the heartbeat is due, because a held ask would delay
  // it. If the interval were 60 s, with the last heartbeat at 1000 and now at 1050, 10 s remain
  // and the wait is at most 9 s.
  const double until_heartbeat = last_heartbeat_at_ + tuning_.heartbeat_interval_s - now;
  const double wait = std::min(LONG_POLL_WAIT_S, until_heartbeat - 1.0);
  // A heartbeat that is close or already overdue leaves a tiny or negative wait, which becomes a
  // plain ask.
  return wait < LONG_POLL_MIN_WAIT_S ? 0 : wait;
}

// Takes over what a 200 answer says about long-poll, both on and off. The log line is written when
// the state changes, not on each ask.
void PlatformBridge::note_long_poll_answer(bool live, double asked_wait, double took_s) {
  if (live != long_poll_live_) {
    logger().info("LONG_POLL_%s | the server %s long-poll", live ? "ON" : "OFF",
                  live ? "announced" : "no longer announces");
  }
  long_poll_live_ = live;
  // Held means that a wait was asked for and the answer really took that long to come. A command
  // delivered at once, or a server that answers early, leaves this false.
  long_poll_held_ = live && asked_wait > 0 && took_s >= LONG_POLL_MIN_HELD_S;
}

// Moves to plain asks for a while after a failed ask. The live flag stays as it was, so long-poll
// resumes by itself once the time in long_poll_off_until_ has passed.
void PlatformBridge::note_long_poll_failure(const std::string& reason, double now) {
  long_poll_held_ = false;
  // Warns at the start of a fallback period; failures inside a running period stay silent here.
  if (long_poll_live_ && now >= long_poll_off_until_) {
    logger().warning("LONG_POLL_FALLBACK | %s - asking every %.0f s for %d s, then long-poll again", reason,
                     tuning_.poll_interval_idle_s, static_cast<int>(LONG_POLL_FALLBACK_S));
  }
  // Each failure restarts the period. Failures at 100 and 110 end it at 110 plus
  // LONG_POLL_FALLBACK_S, with one warning logged.
  if (long_poll_live_) long_poll_off_until_ = now + LONG_POLL_FALLBACK_S;
}

// True means hold back and do not ask. These checks come before the request because a command that
// has been handed over would have to be refused or dropped, while one not asked for stays in the
// queue.
bool PlatformBridge::claim_gates_hold(double now) {
  // One abandoned worker is enough to stop claiming, whatever the capacity in the log line says.
  // The count falls again when the watcher in observe_timed_out_worker sees that worker end.
  if (const int abandoned = abandoned_workers_count(); abandoned > 0) {
    logger().error("COMMAND_BACKPRESSURE_ABANDONED_WORKER | abandoned=%d capacity=%d — not claiming new work", abandoned,
                   CMD_WORKERS);
    return true;
  }
  bool drain = false;
  try {
    // An update request alone does not stop the claims. The last command that is part of a posting
    // must also be at least WRITE_QUIET_S old, so the remaining commands of a posting in progress
    // can still be claimed.
    drain = update_drain::drain_requested(data_dir_, now) &&
            now - last_write_cmd_at_.load() >= update_drain::WRITE_QUIET_S;
  } catch (...) {
    // A drain state that cannot be read counts as no drain, so claiming goes on.
    drain = false;
  }
  // Logged on a change of state, since this runs before each ask.
  if (drain != drain_logged_) {
    logger().warning("COMMAND_CLAIM_%s_FOR_UPDATE", drain ? "PAUSED" : "RESUMED");
    drain_logged_ = drain;
  }
  if (drain) return true;
  // This only looks at the capacity. The slot itself is taken by try_admit in handle_claimed,
  // which can still fail.
  if (admission_->enabled() && !admission_->has_capacity()) {
    logger().debug("COMMAND_ADMISSION_BACKPRESSURE inflight=%d max=%d — deferring poll", admission_->inflight(),
                   admission_->max_inflight());
    return true;
  }
  return false;
}

// Makes one ask and handles at most one command. True means that a command with a usable id was
// taken, even if it was then refused or its handling threw. False covers a closed gate, a failed
// ask, an empty queue and a command without an id.
bool PlatformBridge::poll_commands() {
  const double now = clocks_.wall->now();
  if (claim_gates_hold(now)) return false;

  const double wait = long_poll_wait_s(now);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["agent_id"] = http_->agent_id();
  body["device_id"] = http_->device_id();
  body["firm_id"] = http_->firm_id();
  body["workspace_id"] = http_->workspace_id();
  // The headers are made from the body, so the body has to be complete before this call. The wait
  // header is added afterwards and is not part of what headers_for sees.
  HttpHeaderList headers = http_->headers_for(body);
  // The cast drops the fraction: a wait of 17.6 s is sent as 17, while the read timeout below
  // still counts 17.6.
  headers.emplace_back(std::string(LONG_POLL_WAIT_HEADER), std::to_string(static_cast<long long>(wait)));
  // The read must outlast the wait that was asked for; otherwise an ask held to its full length
  // would end as a failure and switch long-poll off.
  const double timeout = wait > 0 ? wait + LONG_POLL_READ_MARGIN_S : 10.0;

  // The duration is measured on the monotonic clock, so a change of the system time cannot make a
  // quick answer look held.
  const double asked_at = clocks_.monotonic->now();
  const HttpResponse answer =
      http_->post("/api/tally/agent/commands/next", BridgeHttp::body_text(body), std::move(headers), 10.0, timeout);
  const double took = clocks_.monotonic->now() - asked_at;
  if (!answer.answered()) {
    note_long_poll_failure("request failed", now);
    logger().debug("COMMAND_POLL_FAILED: %s", answer.error);
    return false;
  }
  // Any status other than 200 counts as a failed ask, including other success codes.
  if (answer.status != 200) {
    note_long_poll_failure("HTTP " + std::to_string(answer.status), now);
    return false;
  }
  // Noted before the body is parsed, so an answer with an unreadable body still updates the
  // long-poll state. A missing header reads as not announced.
  note_long_poll_answer(trim_text(answer.header("X-Long-Poll").value_or("")) == "1", wait, took);

  const auto parsed = parse_ordered_json(answer.body);
  if (!parsed || !parsed->is_object()) {
    logger().debug("COMMAND_POLL_FAILED: %s", "the answer is not a JSON object");
    return false;
  }
  const auto command_it = parsed->find("command");
  // A missing, null or empty command means there is no work, so nothing is logged.
  if (command_it == parsed->end() || !command_it->is_object() || command_it->empty()) return false;
  const auto& command = *command_it;
  const std::string id = command.contains("id") ? id_text(command["id"]) : std::string();
  const std::string type =
      command.contains("command_type") && command["command_type"].is_string() ? command["command_type"].get<std::string>()
                                                                               : std::string();
  if (!usable_id(id)) {
    logger().warning("COMMAND_WITHOUT_ID | type=%s — no usable id; not run, not answered, not remembered", type);
    return false;
  }
  // Stored before the refusals in handle_claimed, so a posting command that is then refused still
  // renews the quiet time which claim_gates_hold checks.
  if (command_catalog::part_of_a_posting(type)) last_write_cmd_at_.store(now);
  CommandPayload payload = nlohmann::ordered_json::object();
  // A payload that is missing or not an object becomes an empty object, so later lookups find no
  // keys instead of failing.
  if (const auto it = command.find("payload"); it != command.end() && it->is_object()) payload = *it;
  // Overwrites a field of the same name sent by the server, so handlers see the id under which the
  // result is reported.
  payload["_connector_command_id"] = id;
  logger().info("COMMAND_RECEIVED | id=%s type=%s", id, type);
  logger().info("CONNECTOR_COMMAND_START | id=%s type=%s", id, type);
  try {
    handle_claimed(id, type, std::move(payload));
  } catch (const std::exception& error) {
    logger().debug("COMMAND_POLL_FAILED: %s", error.what());
  } catch (...) {
    logger().debug("COMMAND_POLL_FAILED: %s", "unknown error");
  }
  return true;
}

// Takes a claimed command through the refusals and, if it passes, runs it on the calling thread's
// time up to its deadline. Local commands branch off first and skip the pause, stop, duplicate and
// quarantine checks. Most refusals report a result, but a full lane, a full local pool and a
// duplicate that is still running return without one.
void PlatformBridge::handle_claimed(const std::string& id, const std::string& type, CommandPayload payload) {
  const std::string agent_id = http_->agent_id();
  const bool admission_on = admission_->enabled();

  if (command_catalog::is_local(type)) {
    bool admitted = false;
    if (admission_on) {
      // The argument true selects the local lane, and the slot has to be given back with the same
      // value.
      if (!admission_->try_admit(true)) {
        logger().info("LOCAL_CMD_DEFERRED_ADMISSION | id=%s type=%s — local lane saturated", id, type);
        return;
      }
      admitted = true;
    }
    // The shared pointer keeps the bridge alive until the queued job has run.
    auto self = shared_from_this();
    const bool queued = local_pool_->submit([self, id, agent_id, type, payload = std::move(payload), admitted] {
      self->run_and_report_local(id, agent_id, type, payload, admitted);
    });
    // A queued job gives its slot back itself in run_and_report_local. If the pool took nothing,
    // that code will not run, so the slot is returned here. Exactly one of the two places releases
    // it.
    if (!queued && admitted) admission_->release(true);
    return;
  }

  // The pause is checked before the stop, so a connector that is both paused and stopping reports
  // the pause. Both answers are marked retryable because nothing was run.
  if (tally_work_paused()) {
    logger().info("COMMAND_PAUSED | id=%s type=%s — Tally work paused; deferring (retryable)", id, type);
    std::string reason = pause_reason();
    if (reason.empty()) reason = "Tally work is paused by an administrator.";
    report_command_result(id, agent_id, refusal("TALLY_WORK_PAUSED", reason).set("retryable", true));
    return;
  }
  if (stop_->is_set()) {
    logger().info("COMMAND_RETURNED_STOPPING | id=%s type=%s — connector stopping; deferring (retryable)", id, type);
    report_command_result(id, agent_id,
                          refusal("CONNECTOR_STOPPING", "The connector was stopping when this command arrived.")
                              .set("retryable", true));
    return;
  }
  // The stored result is copied under the lock and reported after it is released, so a slow report
  // does not block others that need dedup_mu_.
  std::optional<CommandResult> stored;
  {
    std::lock_guard lock(dedup_mu_);
    // No answer is sent here, as the run in progress reports under this same id.
    if (running_ids_.count(id) > 0) {
      logger().warning("COMMAND_DUPLICATE_RUNNING | id=%s type=%s — already executing; skipping redelivery", id, type);
      return;
    }
    if (const auto it = recent_results_.find(id); it != recent_results_.end()) stored = it->second.first;
  }
  if (stored) {
    logger().warning("COMMAND_DUPLICATE_DONE | id=%s — re-reporting stored result instead of re-running", id);
    // Stored failures are repeated just like successes, so the command is not run a second time.
    report_command_result(id, agent_id, *stored);
    return;
  }

  // The key is built once from type and payload and used again after the run, so the outcome is
  // counted against the same entry that was checked here. Unlike the pause and stop answers, this
  // refusal carries no retryable flag.
  const bool poison_on = poison_->enabled();
  std::string poison_key;
  if (poison_on) {
    poison_key = poison_->key(type, payload);
    if (poison_->is_quarantined(poison_key, clocks_.monotonic->now())) {
      logger().warning("COMMAND_QUARANTINED | id=%s key=%s — skipping during poison cooldown", id, poison_key);
      report_command_result(
          id, agent_id,
          refusal("COMMAND_QUARANTINED", "Command quarantined after repeated hard failures; retry after cooldown."));
      return;
    }
  }

  // Stays empty until a reservation is really held; release_reservation relies on that to know
  // whether there is something to give back.
  std::optional<std::string> reserved_class;
  std::optional<std::string> batch_id;
  if (const auto it = payload.find("batch_id"); it != payload.end() && !id_text(*it).empty()) batch_id = id_text(*it);
  if (tally_admission_control_enabled(config_->tally_admission_control_enabled)) {
    const std::string cls = classify_command_priority(type);
    // With the adaptive circuit off, admission is told CLOSED, so the circuit cannot be the reason
    // for a refusal.
    std::string circuit = "CLOSED";
    if (tally_adaptive_circuit_enabled(config_->tally_adaptive_circuit_enabled)) circuit = tally_->runtime().circuit.state();
    const AdmissionResult decision =
        reservation_.try_admit(cls, circuit, tally_work_paused(),
                               batch_id ? std::optional<std::string_view>(*batch_id) : std::nullopt);
    if (decision.decision != AdmissionDecision::ACCEPT) {
      logger().info("COMMAND_ADMISSION_%s | id=%s type=%s class=%s reason=%s",
                    std::string(admission_decision_name(decision.decision)), id, type, cls, decision.reason_code);
      CommandResult r;
      r.set("success", false).set("error_code", decision.reason_code).set("retryable", true);
      // 30 seconds is used when the decision names no delay of its own.
      r.set("retry_after_seconds", decision.retry_after_seconds.value_or(30));
      report_command_result(id, agent_id, r);
      return;
    }
    reserved_class = cls;
  }
  // Gives back the reservation with the same class and batch it was taken with, and does nothing
  // when none was taken. Every way out after this point has to call it.
  auto release_reservation = [&] {
    if (reserved_class) {
      reservation_.release(*reserved_class, batch_id ? std::optional<std::string_view>(*batch_id) : std::nullopt);
    }
  };
  bool admitted = false;
  if (admission_on) {
    // The second gate is the shared in-flight cap. The reservation taken above is returned before
    // leaving, or its class would stay occupied by a command that does not run.
    if (!admission_->try_admit(false)) {
      release_reservation();
      logger().info("COMMAND_DEFERRED_ADMISSION | id=%s type=%s — global in-flight cap", id, type);
      return;
    }
    admitted = true;
  }

  CommandRecord record;
  record.id = id;
  record.type = type;
  record.started_wall = clocks_.wall->now();
  // The two times can differ: with a payload timeout of 120, deadline_base_s is 120 while
  // timeout_s keeps the table's value.
  record.timeout_s = command_catalog::table_timeout_s(type);
  record.deadline_base_s = command_base_timeout_s(type, payload);
  {
    // Both copies are set together. current_command_ is cleared after the run, while last_command_
    // stays until the next command.
    std::lock_guard lock(command_mu_);
    current_command_ = record;
    last_command_ = record;
  }
  write_command_freshness("COMMAND", record);
  {
    std::lock_guard lock(dedup_mu_);
    // From here a re-delivery of this id is skipped as running, until the erase below.
    running_ids_.insert(id);
  }
  try {
    // A timeout also comes back as a normal result, so it is reported, remembered and counted like
    // any other failure.
    const CommandResult result = execute_with_deadline(type, payload);
    // The report is sent first, as the last argument, and the hook then learns whether it was
    // delivered.
    after_reported(type, id, result, report_command_result(id, agent_id, result));
    // Remembered even when the report was not delivered, so a re-delivery gets the stored answer
    // rather than a second run.
    remember_result(id, result);
    if (poison_on) {
      if (result.success()) {
        poison_->record_success(poison_key);
      } else if (poison_->record_result(poison_key, result, clocks_.monotonic->now())) {
        logger().warning("COMMAND_POISON_QUARANTINED | key=%s — repeated hard failures; cooling down", poison_key);
      }
    }
  } catch (const std::exception& error) {
    logger().debug("COMMAND_POLL_FAILED: %s", error.what());
  } catch (...) {
    logger().debug("COMMAND_POLL_FAILED: %s", "unknown error");
  }
  {
    // The clean-up from here on follows both catch blocks, so an exception cannot leave the
    // command shown as current, its id marked as running or its slots taken.
    std::lock_guard lock(command_mu_);
    current_command_.reset();
  }
  write_command_freshness("IDLE");
  {
    std::lock_guard lock(dedup_mu_);
    running_ids_.erase(id);
  }
  if (admitted) admission_->release(false);
  release_reservation();
}

// Files a result for re-deliveries and keeps the memory bounded by dropping the oldest entries in
// one batch.
void PlatformBridge::remember_result(const std::string& id, const CommandResult& result) {
  if (not_now(result)) return;
  std::lock_guard lock(dedup_mu_);
  recent_results_[id] = {result, clocks_.wall->now()};
  if (recent_results_.size() <= MEMORY_LIMIT) return;
  // If the limit were 500 and the batch 100, the 501st entry would trigger a prune that leaves
  // 401. The keys are copied out and sorted by time, so erasing does not disturb the map while it
  // is being walked.
  std::vector<std::pair<double, std::string>> by_age;
  by_age.reserve(recent_results_.size());
  for (const auto& [key, entry] : recent_results_) by_age.emplace_back(entry.second, key);
  std::sort(by_age.begin(), by_age.end());
  for (std::size_t i = 0; i < MEMORY_PRUNE && i < by_age.size(); ++i) recent_results_.erase(by_age[i].second);
}

}  // namespace tally_agent
