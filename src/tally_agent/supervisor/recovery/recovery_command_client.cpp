/*
 * Fetches one signed command per cycle, runs it at most once and posts a signed result. The hook
 * from build_command_poller obtains the pinned key and the journal, completes the context and
 * calls poll_and_execute. That method goes through fixed stages: the signature is checked before
 * the content is acted on, the journal is consulted before validation, and the command is
 * journaled before its handler starts. run_handler covers the fact-gathering commands and the
 * remote buttons, while repairs go straight to their own runner. The journal is what links one
 * cycle to the next, so its writes must keep their place in the order.
 */
#include "tally_agent/supervisor/recovery/recovery_command_client.hpp"

#include <algorithm>

#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/supervisor/recovery/recovery_command_envelope.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/supervisor/recovery/recovery_signed_request.hpp"
#include "tally_agent/supervisor/recovery/recovery_signing_key.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"
#include "tally_agent/supervisor/recovery/repair_diagnostics.hpp"

namespace tally_agent::recovery {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Keeps the member in the result as an explicit null when the fact is unknown, so the set of keys
// does not depend on what was observed.
template <typename T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json();
}

bool listed(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

json parameters_of(const json& command) {
  const auto it = command.find("parameters");
  if (it == command.end() || it->is_null()) return json::object();
  return *it;
}

json connector_facts(const ConnectorObservation& c) {
  // Only an explicit false counts as unverified; an unknown identity still reports "OK". Either
  // status makes the command SUCCEEDED in poll_and_execute, because the check itself worked.
  const bool unverified = c.identity_verified && !*c.identity_verified;
  return {{"process_running", c.process_running},
          {"pid", or_null(c.pid)},
          {"identity_verified", or_null(c.identity_verified)},
          {"freshness_age_s", or_null(c.freshness_age_s)},
          {"connector_version", or_null(c.connector_version)},
          {"instance_id", or_null(c.instance_id)},
          {"status", unverified ? "PROCESS_IDENTITY_UNVERIFIED" : "OK"}};
}

json supervisor_diagnostics(const json& parameters, const PollContext& ctx) {
  const auto it = parameters.find("diagnostic_profile");
  // validate_command lets an absent or null profile through, and both end up as BASIC here.
  const std::string profile = it == parameters.end() || !it->is_string() ? "BASIC" : it->get<std::string>();
  json out = {{"profile", profile},
              {"supervisor_version", ctx.supervisor_version},
              {"connector_process_running", ctx.connector.process_running},
              {"connector_freshness_age_s", or_null(ctx.connector.freshness_age_s)},
              {"disk_free_mb", or_null(ctx.disk_free_mb)},
              {"last_cloud_contact_s", or_null(ctx.last_cloud_contact_s)}};
  // BASIC has no branch because the common facts above are its whole answer; a profile without a
  // branch would get the same facts under its own name.
  if (profile == "PROCESS") {
    out["connector_pid"] = or_null(ctx.connector.pid);
    out["identity_verified"] = or_null(ctx.connector.identity_verified);
    out["instance_id"] = or_null(ctx.connector.instance_id);
  } else if (profile == "STORAGE") {
    out["state_dir_writable"] = or_null(ctx.state_dir_writable);
    out["log_dir_writable"] = or_null(ctx.log_dir_writable);
  } else if (profile == "CONNECTIVITY") {
    out["dns_ok"] = or_null(ctx.dns_ok);
    out["https_ok"] = or_null(ctx.https_ok);
  }
  return out;
}

// Copies the beacon's connector version and instance id into the observation.
void add_beacon_facts(const std::filesystem::path& data_dir, ConnectorObservation& connector) {
  // A beacon that cannot be read leaves the observation as the supervisor filled it.
  const auto beacon = read_json_object_file(data_dir / std::string(CONNECTOR_FRESHNESS_FILE));
  if (!beacon) return;
  // Pairs each beacon key with the field it fills, so both go through the same checks below.
  for (const auto& [key, field] : {std::pair{"connector_version", &connector.connector_version},
                                   std::pair{"instance_id", &connector.instance_id}}) {
    const auto it = beacon->find(key);
    // A plain value such as the number 3 is stored as text; null, arrays and objects leave the
    // field untouched.
    if (it != beacon->end() && !it->is_null() && !it->is_structured()) *field = value_text(*it);
  }
}

}  // namespace

HttpHeaderList poll_headers(RecoveryIdentity& identity, const WallClock& wall) {
  auto built = signed_poll_headers(identity, wall);
  if (built.request) return built.request->headers;
  supervisor_logger().warning("RECOVERY_CMD: poll could not be signed (%s) - asking unsigned", built.failure);
  return {{"X-Ostrell-Device-ID", identity.device_id()}};
}

// Dispatches on the command type alone and relies on the caller having verified and validated the
// command. Exceptions derived from std::exception, including those from the hook table, become a
// FAILED result, so the cloud still gets a signed answer.
json run_handler(const json& command, const PollContext& ctx, const CommandHandlers& handlers, double now) {
  try {
    const std::string type = member_text(command, "command_type");
    const json parameters = parameters_of(command);
    if (type == "PING_SUPERVISOR") {
      return {{"supervisor_version", ctx.supervisor_version},
              {"supervisor_instance_id", ctx.instance_id},
              {"status", "ALIVE"},
              {"local_time", utc_isoformat(now)}};
    }
    if (type == "CHECK_CONNECTOR_PROCESS") return connector_facts(ctx.connector);
    if (type == "COLLECT_SUPERVISOR_DIAGNOSTICS") return supervisor_diagnostics(parameters, ctx);
    if (listed(remote_button_commands(), type)) {
      // Without this hook the button command ends as FAILED with an UNSUPPORTED result, and it is
      // already journaled by then.
      if (!handlers.remote_buttons) return {{"status", "UNSUPPORTED"}};
      return handlers.remote_buttons(type, parameters, ctx);
    }
    if (type == "RUN_LOCAL_STATE_DIAGNOSTICS") {
      // Reached only by callers that leave the directory empty; the command hook fills it before
      // polling.
      if (!ctx.app_data_dir) return {{"status", "UNAVAILABLE"}, {"reason", "no_app_data_dir"}};
      json report = collect_local_state_diagnostics(*ctx.app_data_dir, ctx.last_http_status);
      report["status"] = "OK";
      return report;
    }
    // AUTH_ONLY_REPAIR would also land here, but poll_and_execute sends it to the repair runner
    // instead.
    return {{"status", "UNSUPPORTED"}};
  } catch (const std::exception&) {
    return {{"status", "FAILED"}, {"reason", "handler_error"}};
  }
}

// The returned id means that the cloud accepted the result with 200. Nothing is returned when the
// queue was empty, but also when a command ran and its result could not be delivered, so it must
// not be read as "nothing ran".
std::optional<std::string> poll_and_execute(RecoveryLink& link, RecoveryIdentity& identity, std::string_view public_key,
                                            PollContext& ctx, CommandJournal& journal,
                                            const CommandHandlers& handlers) {
  const auto& log = supervisor_logger();
  // Updated before each phase so that the catch block can name the one that threw.
  std::string stage = "POLL";
  std::optional<std::string> command_id;
  try {
    const auto polled = link.send("GET", routes::COMMANDS_NEXT, poll_headers(identity, *link.clocks().wall));
    if (!polled.answered() || polled.status != 200) return std::nullopt;

    stage = "PARSE";
    std::string parse_error;
    const auto parsed = parse_json(polled.body, &parse_error);
    if (!parsed) throw std::runtime_error("the poll answer is not JSON (" + parse_error + ")");
    const json& answer = *parsed;
    if (!answer.is_object()) return std::nullopt;
    const auto found = answer.find("command");
    if (found == answer.end() || !truthy(*found)) return std::nullopt;
    const json& command = *found;
    // Read before the signature check only so that the log lines can name the command.
    command_id = member_text(command, "command_id");

    stage = "VERIFY";
    if (!verify_backend_command(command, public_key)) {
      log.warning("RECOVERY_CMD: backend signature invalid for %s — ignoring", command_id);
      return std::nullopt;
    }

    stage = "VALIDATE";
    // Looked up before validation because a re-delivered command normally fails it: once sequence
    // 7 is the journal's highest, 7 <= 7 gives SEQUENCE_REPLAY_OR_ROLLBACK, and the command may
    // have expired as well. A journal entry lets it through to be answered again, while a new
    // command with any code is dropped without a posted result.
    const auto prior = journal.prior(*command_id);
    const auto code = validate_command(command, identity.device_id(), identity.installation_id(), link.now(),
                                       journal.highest_sequence());
    if (code && !prior) {
      log.warning("RECOVERY_CMD: %s rejected: %s", command_id, *code);
      return std::nullopt;
    }

    const std::string type = member_text(command, "command_type");
    std::string status;
    json result;
    if (prior) {
      // Taken on before: answered from the journal, and nothing runs again. A command whose
      // outcome was never recorded counts as failed.
      status = prior->status == STATUS_STARTED ? std::string(STATUS_FAILED) : prior->status;
      result = json::object();
    } else {
      // Remembered on disk before anything runs, so no answer to the result (nor a crash)
      // can make the same signed command run twice.
      if (!journal.record(*command_id, std::string(STATUS_STARTED), "", command_sequence(command))) {
        log.warning("RECOVERY_CMD: %s not run: the command journal could not be written", command_id);
        return std::nullopt;
      }
      if (type == "AUTH_ONLY_REPAIR") {
        stage = "REPAIR";
        if (handlers.repair_runner) {
          // The runner chooses the command status itself; the mapping from result status to
          // SUCCEEDED or FAILED applies only to run_handler.
          std::tie(status, result) = handlers.repair_runner(command, ctx);
        } else {
          status = std::string(STATUS_FAILED);
          result = {{"status", "SELF_REPAIR_NOT_ENABLED"}};
        }
      } else {
        stage = "HANDLE";
        result = run_handler(command, ctx, handlers, link.now());
        const std::string outcome = member_text(result, "status");
        // Only these three words fail the command. ALIVE, OK and PROCESS_IDENTITY_UNVERIFIED all
        // become SUCCEEDED.
        status = outcome == "FAILED" || outcome == "UNAVAILABLE" || outcome == "UNSUPPORTED"
                     ? std::string(STATUS_FAILED)
                     : std::string(STATUS_SUCCEEDED);
      }
    }

    stage = "SIGN";
    const auto signed_result = sign_result(identity, *command_id, identity.device_id(), status, result);
    // Thrown when the result holds NaN or an infinity, for example. The journal entry of a new
    // command then stays at STARTED, so a re-delivery is answered as FAILED with an empty result.
    if (!signed_result) throw std::runtime_error("the result cannot be hashed or signed");
    // Written before the post, so a lost connection does not lose the outcome. A re-answered
    // command keeps its first entry.
    if (!prior) journal.record(*command_id, status, signed_result->result_hash, command_sequence(command));

    stage = "POST";
    ordered_json body;
    body["device_id"] = identity.device_id();
    body["status"] = status;
    // The hash covers the canonical JSON of the result, so the key order and spacing of this body
    // do not affect it.
    body["result"] = ordered_json(result);
    body["result_hash"] = signed_result->result_hash;
    body["signature"] = signed_result->signature;
    const auto posted = link.send("POST", routes::command_result(*command_id), {{"Content-Type", "application/json"}},
                                  json_text::spaced(body, true));
    if (!posted.answered()) throw std::runtime_error(posted.error);
    if (posted.status != 200) {
      log.warning("RECOVERY_CMD: result POST for %s rejected: HTTP %s %s", command_id, posted.status,
                  posted.body.substr(0, 200));
      return std::nullopt;
    }
    log.info("RECOVERY_CMD: executed %s (%s) → %s", type, command_id, status);
    return command_id;
  } catch (const std::exception& e) {
    log.warning("RECOVERY_CMD: poll error at stage=%s cmd=%s: %s", stage, command_id, e.what());
    return std::nullopt;
  }
}

std::optional<CommandPollHook> build_command_poller(std::shared_ptr<RecoveryLink> link,
                                                    std::shared_ptr<RecoveryIdentity> identity,
                                                    CommandHandlers handlers) {
  if (!link || !link->configured() || !identity) return std::nullopt;
  // Lives as long as any copy of the hook. The key is kept once obtained and the pin is not asked
  // again; the journal is opened once and carries the highest sequence from cycle to cycle.
  struct State {
    SigningKeyPin pin;
    std::optional<std::string> key;
    std::unique_ptr<CommandJournal> journal;
  };
  auto state = std::make_shared<State>(State{SigningKeyPin(identity->data_dir()), std::nullopt, nullptr});
  return CommandPollHook([link, identity, state, handlers = std::move(handlers)](PollContext& ctx) {
    if (!state->key) {
      state->key = state->pin.trusted_key(*link);
      // Without a key no command could be verified, so this cycle does not poll at all and the
      // next one tries again.
      if (!state->key) return;
    }
    if (!state->journal) state->journal = std::make_unique<CommandJournal>(identity->data_dir());
    // Changes the caller's context. The beacon and the local-state report follow this directory,
    // whereas the journal and the pin stay in the identity's own.
    if (!ctx.app_data_dir) ctx.app_data_dir = identity->data_dir();
    add_beacon_facts(*ctx.app_data_dir, ctx.connector);
    poll_and_execute(*link, *identity, *state->key, ctx, *state->journal, handlers);
  });
}

}  // namespace tally_agent::recovery
