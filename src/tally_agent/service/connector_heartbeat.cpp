/*
 * Assembles the heartbeat payload from configuration, identity, startup state, sync progress and a
 * Tally status record, posts it to the backend and turns the answer into a result. The truth
 * object comes first; the active company found in it selects the summary and the profile, and
 * truth and profile together give the identity fields. build does this for both build_payload and
 * send_heartbeat. mu_ guards the sequence, the build count and the last known status values; it is
 * held for short copies and updates, not during the POST.
 */
#include "tally_agent/service/connector_heartbeat.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/process.hpp"
#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/runtime_protocol.hpp"
#include "tally_agent/foundation/utils.hpp"
#include "tally_agent/service/company_profile_cache.hpp"
#include "tally_agent/service/dashboard_summary.hpp"
#include "tally_agent/service/heartbeat_payload.hpp"
#include "tally_agent/service/startup_state.hpp"
#include "tally_agent/service/truth_contract.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/company_fingerprint.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// Null for a missing key or a non-object, so nested lookups can be chained: a gap at the first
// level passes through the second as null.
ordered_json member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? ordered_json(nullptr) : *it;
}

// A null, a number or an object becomes an empty string instead of throwing.
std::string text_of(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// Keeps an absent value apart from an empty one: the first is sent as null, the second as "".
ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// These names appear in the log and at the front of the failure reason; a value without its own
// case reads as RequestError.
std::string failure_kind(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::Connect: return "ConnectionError";
    case HttpFailure::Timeout: return "Timeout";
    case HttpFailure::Read: return "ReadError";
    case HttpFailure::TooLarge: return "ResponseTooLarge";
    case HttpFailure::Aborted: return "Aborted";
    default: return "RequestError";
  }
}

// Works only while an exception is being handled, so it has to be called from inside a catch
// block; elsewhere it answers "unknown".
std::string current_exception_type() {
  const std::type_info* info = abi::__cxa_current_exception_type();
  if (info == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(info->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : info->name();
}

}  // namespace

// executable_ and sequence_ read options_, so options_ must stay declared before them. Without a
// given base the sequence starts at the epoch seconds, which keeps it rising across restarts: a
// run started at 1000 that built 60 beats ends at 1060, and a restart at 1600 begins above that.
// This holds while beats average under one a second and the clock is not set back.
ConnectorHeartbeat::ConnectorHeartbeat(HeartbeatParts parts, HeartbeatHooks hooks, HeartbeatOptions options)
    : parts_(parts),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      executable_(options_.executable ? *options_.executable : platform::executable_path()),
      sequence_(options_.sequence_base ? *options_.sequence_base
                                       : static_cast<std::int64_t>(options_.clocks.wall->now())) {
  // A label in the options wins even when it is empty, and is used untrimmed; the environment is
  // read only without one.
  if (options_.node_label) {
    node_label_ = *options_.node_label;
  } else if (const auto label = env::get("NODE_LABEL")) {
    node_label_ = trim_text(*label);
  }
}

std::filesystem::path ConnectorHeartbeat::snapshot_path() const {
  return options_.data_dir / std::string(HEALTH_SNAPSHOT_FILE);
}

std::string ConnectorHeartbeat::agent_id() const {
  const auto [agent, token] = parts_.identity.agent_credentials();
  // The device id stands in while the credentials hold no agent id or an empty one.
  return agent && !agent->empty() ? *agent : parts_.identity.device_id();
}

std::int64_t ConnectorHeartbeat::sequence() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The number of the most recently built payload, or the starting base before the first build.
  return sequence_;
}

HeartbeatIdentityStatus ConnectorHeartbeat::identity_status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return identity_status_;
}

void ConnectorHeartbeat::set_last_status(const TallyStatusRecord& status) {
  std::lock_guard<std::mutex> lock(mu_);
  last_status_ = status;
}

void ConnectorHeartbeat::publish_company(const ordered_json& truth) {
  try {
    const ordered_json active = member(member(truth, "company"), "active_in_tally");
    // Comparing with true turns a null or missing reachable into false.
    const bool reachable = member(member(truth, "connector"), "reachable") == true;
    parts_.protocol.publish_company(active.is_string() ? std::optional<std::string>(active.get<std::string>())
                                                       : std::nullopt,
                                    reachable);
  } catch (const std::exception& error) {
    // Publishing is a side task: its failure is logged at debug level and the beat is still built.
    logger().debug("RUNTIME_STATE_PUBLISH_SKIPPED | %s", error.what());
  }
}

ordered_json ConnectorHeartbeat::sync_health() const {
  ordered_json watermarks = ordered_json::array();
  std::int64_t pending = 0;
  // Without a store the block is still sent, with an empty list and a count of 0.
  if (parts_.store != nullptr) {
    try {
      for (const auto& row : parts_.store->get_all_voucher_watermarks()) watermarks.push_back(row.to_json());
      pending = parts_.store->get_db_stats().outbox_pending_count;
    } catch (const std::exception& error) {
      logger().debug("HB sync health unavailable: %s", error.what());
      // The loop may have added some rows before the failure; both values are reset so that a
      // partial list is not reported as the full one.
      watermarks = ordered_json::array();
      pending = 0;
    }
  }
  return {{"watermarks", watermarks}, {"outbox_pending", pending}};
}

ConnectorHeartbeat::Built ConnectorHeartbeat::build(const TallyStatusRecord& status) {
  const Config& config = parts_.config;
  // Read once, so that the truth is judged against a single moment.
  const double now = options_.clocks.wall->now();

  // Without the hook the flags take their default values.
  const SyncDoneFlags done = hooks_.syncs_done ? hooks_.syncs_done() : SyncDoneFlags{};
  const TruthStartup startup{parts_.startup.is_startup_grace_active(), parts_.startup.initial_sync_complete(),
                             done.profile && done.master && done.vouchers};
  const std::optional<HeartbeatVoucherStatus> vouchers = hooks_.voucher_sync ? hooks_.voucher_sync() : std::nullopt;
  // Stays empty without voucher status, which lets the truth builder tell no information from a
  // sync that has reported.
  std::optional<TruthSync> sync;
  if (vouchers) {
    sync = TruthSync{vouchers->last_sync_status, text_or_null(vouchers->last_sync_at), text_or_null(vouchers->last_error),
                     vouchers->progress};
  }
  const ordered_json truth = build_heartbeat_truth(status, config, startup, sync, now);
  publish_company(truth);

  // The same name filters the summary and the profile, so that data cached for another company is
  // not sent under this one.
  const ordered_json active = member(member(truth, "company"), "active_in_tally");
  const std::optional<std::string> active_name =
      active.is_string() ? std::optional<std::string>(active.get<std::string>()) : std::nullopt;
  const std::optional<ordered_json> summary = parts_.summary.snapshot(active_name);
  const ordered_json profile = parts_.profile.snapshot(active_name);
  const ordered_json request = heartbeat_identity_request(truth, profile);
  const ordered_json identity = heartbeat_identity_fields(request);

  // The GUID and the short fingerprint stay absent unless the status is EMITTED, so
  // identity_status() does not show values that were not sent.
  HeartbeatIdentityStatus identity_status{heartbeat_identity_status(identity, request), std::nullopt, std::nullopt};
  if (identity_status.status == "EMITTED") {
    const std::string fingerprint = text_of(member(identity, "active_tally_company_fingerprint"));
    identity_status.company_guid = text_of(member(identity, "company_guid"));
    // A fingerprint shorter than 12 characters is kept whole.
    identity_status.fingerprint12 = fingerprint.substr(0, 12);
    // The payload carries the value as it is; the log line gets the masked form, and a value that
    // is not a string is logged unchanged.
    const ordered_json gstin = member(identity, "gstin");
    logger().info("HB_IDENTITY_FP emitted company=%r books_from=%r fy_from=%r gstin=%r guid=%r fp=%s...",
                  member(identity, "active_company"), member(identity, "books_from"),
                  member(identity, "financial_year_from"),
                  gstin.is_string() ? ordered_json(utils::mask_gstin(gstin.get<std::string>())) : gstin,
                  member(identity, "company_guid"), *identity_status.fingerprint12);
  } else {
    logger().info(
        "HB_IDENTITY_FP not-emitted (identity_complete=%s profile_status=%r books_from=%r guid=%r) - the backend "
        "fingerprint stays unset this beat",
        member(request, "identity_complete") == true, member(profile, "identity_status"), member(request, "books_from"),
        member(request, "company_guid"));
  }

  const std::optional<ordered_json> error_entry = heartbeat_error_entry(status, truth);
  // The hook's port comes first, then a positive configured one, then 9000; a configured 0 without
  // a hook gives 9000.
  const int port = hooks_.tally_port ? hooks_.tally_port() : (config.tally_port > 0 ? config.tally_port : 9000);
  const ordered_json reachable = member(member(truth, "connector"), "reachable");
  const ordered_json summary_json = summary ? *summary : ordered_json(nullptr);
  const ordered_json companies = heartbeat_company_rows(status, truth);

  std::int64_t sequence = 0;
  bool with_log_tail = false;
  {
    // Number, count and identity status change in one step, so that concurrent builds get
    // different sequence numbers.
    std::lock_guard<std::mutex> lock(mu_);
    sequence = ++sequence_;
    // True when the count before this build is a multiple of six, such as 0, 6 or 12, so the log
    // tail goes with one build in six.
    with_log_tail = built_count_++ % 6 == 0;
    identity_status_ = identity_status;
  }

  // The identity fields are the base object; a later assignment to the same key replaces theirs.
  ordered_json payload = identity.is_object() ? identity : ordered_json::object();
  const std::string firm = trim_text(config.tenant_id.get());
  const std::string workspace = trim_text(config.workspace_id);
  // A firm or workspace that is blank after trimming is sent as "default", so neither field is
  // ever empty.
  payload["firm_id"] = firm.empty() ? std::string("default") : firm;
  payload["workspace_id"] = workspace.empty() ? std::string("default") : workspace;
  payload["agent_id"] = agent_id();
  payload["device_id"] = parts_.identity.device_id();
  payload["device_fingerprint"] = parts_.identity.fingerprint();
  payload["agent"] = heartbeat_agent_block(
      config, AgentFacts{options_.data_dir / std::string(IDENTITY_FILE), executable_, node_label_});
  payload["startup"] = {{"boot_started_at_epoch", parts_.startup.boot_started_at()},
                        {"startup_grace_seconds", static_cast<int>(parts_.startup.startup_grace_seconds())},
                        {"startup_grace_active", startup.startup_grace_active},
                        {"context_resolved", startup.context_resolved},
                        {"initial_sync_complete", startup.initial_sync_complete},
                        {"sync_status", {{"profile", done.profile}, {"master", done.master}, {"vouchers", done.vouchers}}}};
  payload["sync_health"] = sync_health();
  // truth is const, and nlohmann's const operator[] requires the key to exist. The truth builder
  // must therefore always supply updated_at, features, company, state, period and can_post.
  payload["timestamp"] = truth["updated_at"];
  payload["sequence"] = sequence;
  // Kept in a named variable because items() only refers to its object; a temporary here could be
  // gone before the loop runs. These fields replace same-named ones set above, and assignments
  // below replace theirs.
  const ordered_json protocol = parts_.protocol.protocol_fields();
  for (const auto& [key, value] : protocol.items()) payload[key] = value;
  // Progress that is absent or not an object is sent as an empty object, so the field keeps its
  // type.
  payload["voucher_sync"] = vouchers && vouchers->progress.is_object() ? vouchers->progress : ordered_json::object();
  payload["can_import_vouchers"] = truth["features"]["voucher_posting"];
  payload["tally"] = {{"reachable", reachable},
                      {"host", config.tally_host},
                      {"port", port},
                      {"latency_ms", status.latency_ms},
                      {"active_company", truth["company"]["active_in_tally"]},
                      {"selected_company", truth["company"]["expected"]},
                      {"context_status", truth["state"]},
                      {"period", truth["period"]},
                      {"features", truth["features"]},
                      {"summary", summary_json},
                      {"error", text_or_null(status.error)},
                      {"error_code", text_or_null(status.error_code)}};
  // Differs from the tally block in two fields: reachable is strictly true or false where the
  // other may carry null, and an empty host becomes 127.0.0.1.
  payload["tally_probe"] = {{"reachable", reachable == true},
                            {"host", config.tally_host.empty() ? std::string("127.0.0.1") : config.tally_host},
                            {"port", port},
                            {"latency_ms", status.latency_ms},
                            {"error", text_or_null(status.error)},
                            {"error_code", text_or_null(status.error_code)}};
  payload["tally_reachable"] = reachable == true;
  payload["companies"] = companies;
  payload["truth"] = truth;
  payload["tally_summary"] = summary_json;
  payload["company_profile"] = profile;
  // The field is a list in both cases, holding one entry or none.
  payload["errors"] = error_entry ? ordered_json::array({*error_entry}) : ordered_json::array();
  if (with_log_tail && hooks_.log_tail) {
    const std::string tail = hooks_.log_tail();
    // An empty tail leaves the key out altogether.
    if (!tail.empty()) payload["log_tail"] = tail;
  }

  std::string policy = ascii_lower(config.company_policy.get());
  // An empty policy counts as connector_decides, which also decides whether the null-match note
  // below is logged.
  if (policy.empty()) policy = "connector_decides";
  logger().info("HB_TRUTH state=%s active='%s' match=%s can_post=%s company_policy=%s", truth["state"], active,
                truth["company"]["match"], truth["can_post"], policy);
  for (const auto& row : companies) {
    // Logs just the active company's row; without an active company no row is logged.
    if (!active_name || row["name"] != *active_name) continue;
    const ordered_json& caps = row["caps"];
    const ordered_json period = member(caps, "period");
    logger().info("HEARTBEAT_COMPANY_PUBLISH name=%r fy=%r period_from=%r period_to=%r source=%r", row["name"],
                  member(caps, "financial_year"), member(period, "from"), member(period, "to"),
                  member(period, "source"));
  }
  if (policy == "connector_decides" && truth["company"]["match"].is_null()) {
    logger().debug(
        "HB_TRUTH: match=null because company_policy=connector_decides (no expected_company; strict name compare "
        "only when workspace_expected). Not an app UUID mapping signal.");
  }
  return {std::move(payload), truth};
}

// Sends nothing, but has the side effects of a full build: it uses up a sequence number, counts
// towards the log tail, publishes the company and replaces the identity status.
ordered_json ConnectorHeartbeat::build_payload(const TallyStatusRecord& status) { return build(status).payload; }

// Failures come back as a result with a reason, not as an exception. The order is build, POST,
// snapshot, then the reading of the answer, so the snapshot is written for refused and unanswered
// beats as well.
HeartbeatResult ConnectorHeartbeat::send_heartbeat(const TallyStatusRecord& status) {
  try {
    // Stored before the build, so the status is kept even if building or sending fails.
    set_last_status(status);
    const Built built = build(status);
    const std::string url = parts_.cloud.build_url(parts_.config.api_heartbeat_path);
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    // Headers and body are both made from built.payload; changing it between these lines would let
    // them disagree.
    request.headers = parts_.identity.legacy_headers(built.payload, std::nullopt);
    request.body = json_text::compact(built.payload);
    request.connect_timeout_s = options_.connect_timeout_s;
    request.timeout_s = options_.answer_timeout_s;
    // The log line says whether a token is present, not what it is.
    const auto token = find_header(request.headers, "X-Wexel-Agent-Token");
    logger().info("HB_DEBUG_PRE_POST url=%s has_token=%s", url, token.has_value() && !token->empty());

    const HttpResponse answer = parts_.cloud.hb_session().send(request);
    std::string failure_text;
    if (answer.answered()) {
      logger().info("HB_POST_DONE status=%s", answer.status);
    } else {
      const std::string kind = failure_kind(answer.failure);
      failure_text = kind + ": " + answer.error;
      logger().warning("HB_POST_EXCEPTION url=%s error_type=%s error=%s", url, kind, answer.error);
    }
    // Success means exactly 200: a 204 is answered but gives backend_status "HTTP 204" and a
    // failed result.
    const bool ok = answer.answered() && answer.status == 200;
    const std::string http_text =
        answer.answered() ? "HTTP " + std::to_string(answer.status) + ": " + utf8_prefix(answer.body, 300) : "";

    ordered_json overrides = ordered_json::object();
    // No answer gives "Offline/Error", a 200 gives "OK", and a 503 gives "HTTP 503" with the start
    // of the body in last_error.
    overrides["backend_status"] = !answer.answered() ? std::string("Offline/Error")
                                  : ok               ? std::string("OK")
                                                     : "HTTP " + std::to_string(answer.status);
    overrides["last_error"] = !answer.answered() ? ordered_json(failure_text) : ok ? ordered_json(nullptr) : ordered_json(http_text);
    if (ok) {
      // Moves on success alone, and before the snapshot is written; the lock is released again
      // before that call.
      std::lock_guard<std::mutex> lock(mu_);
      last_heartbeat_at_ = time_format::local_iso_micros(options_.clocks.wall->now());
    }
    write_snapshot(status, overrides);

    if (ok) {
      logger().info("HB_SUCCESS");
      std::string parse_error;
      std::optional<ordered_json> parsed = parse_ordered_json(answer.body, &parse_error);
      // Caught at the end of this method: a 200 whose body is not JSON gives a failed result,
      // although the snapshot was already handed "OK".
      if (!parsed) throw std::runtime_error("the answer is not JSON (" + parse_error + ")");
      ordered_json doc = std::move(*parsed);
      ordered_json period = member(doc, "selected_company_period");
      // company_period is consulted when selected_company_period is missing or not an object.
      if (!period.is_object()) period = member(doc, "company_period");
      if (period.is_object() && hooks_.set_backend_period) {
        // Has its own try block so that a failing hook does not turn an accepted beat into a
        // failed one.
        try {
          // period_from wins over from whenever the key exists, even with null, which text_of then
          // passes on as an empty string.
          const ordered_json from = period.contains("period_from") ? period["period_from"] : member(period, "from");
          const ordered_json to = period.contains("period_to") ? period["period_to"] : member(period, "to");
          hooks_.set_backend_period(text_of(from), text_of(to));
        } catch (const std::exception& error) {
          logger().debug("Failed to cache backend voucher period: %s", error.what());
        }
      }
      return {true, std::move(doc), ""};
    }

    // Without an answer the check gets no status and an empty body, so it can tell an unreachable
    // backend from one that refused.
    forget_firm_if_unknown(parts_.config, answer.answered() ? std::optional<int>(answer.status) : std::nullopt,
                           answer.answered() ? std::string_view(answer.body) : std::string_view());
    const std::string reason = answer.answered()      ? http_text
                               : !failure_text.empty() ? failure_text
                                                       : std::string("Connection Failed");
    return {false, nullptr, reason};
  } catch (...) {
    // Reached for errors in building, sending, writing the snapshot or parsing; the exception's
    // text becomes the reason.
    const std::string text = exception_text(std::current_exception());
    logger().error("HB_SEND_ERROR: %s (type=%s)", text, current_exception_type());
    return {false, nullptr, text};
  }
}

}  // namespace tally_agent
