/*
 * Carries job results from the local store to the cloud and records what became of each one. A new
 * result is stored, uploaded and settled in one go by queue_and_deliver(), and flush() later takes
 * the stored rows that are due through the same two steps. decide() makes the upload and turns the
 * answer into SENT, RETRY or DLQ without touching the store; apply() then writes that verdict to
 * the row. The row's attempt count drives both the back-off and the point at which a result is
 * given up.
 */
#include "tally_agent/sync/job_outbox.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/job_lane_link.hpp"
#include "tally_agent/sync/job_records.hpp"

namespace tally_agent {
namespace {

using Json = nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

constexpr double kResultTimeoutS = 30;
constexpr std::string_view kResultRoute = "/api/agent/result";

UploadDecision decision(std::string status, std::string code, std::optional<Json> detail) {
  return UploadDecision{std::move(status), std::move(code), std::move(detail)};
}

// An answer body as a record: empty or unparseable gives an empty object.
Json body_record(const std::string& body) {
  if (trim_text(body).empty()) return Json::object();
  auto parsed = job_records::parse_bounded(body);
  return parsed ? *parsed : Json::object();
}

// Looks for a lock token at the top of the result and then one level down, in its "result" object;
// a blank one counts as none.
bool carries_lease(const Json& result) {
  if (!job_records::text_field(result, "lock_token").empty()) return true;
  return result.is_object() && result.contains("result") && result["result"].is_object() &&
         !job_records::text_field(result["result"], "lock_token").empty();
}

// An empty detail (null, {} or []) counts as none.
bool has_detail(const std::optional<Json>& detail) {
  return detail && !detail->is_null() && !((detail->is_object() || detail->is_array()) && detail->empty());
}

}  // namespace

bool is_ack_409(std::string_view code) {
  return code == "TERMINAL_STATE" || code == "RESULT_CONFLICT" || code == "INVALID_STATE_RESULT";
}

bool is_retry_409(std::string_view code) {
  return code == "STALE_RESULT" || code == "SESSION_MISMATCH" || code == "LOCK_OWNER_MISMATCH" ||
         code == "LOCK_TOKEN_MISMATCH";
}

JobOutbox::JobOutbox(std::shared_ptr<Database> db, JobLaneLink& link, Clocks clocks)
    : db_(std::move(db)), link_(link), clocks_(std::move(clocks)) {}

// With the defaults, attempts 0 gives 5 s, 1 gives 10 s, 6 gives 320 s, and 7 would give 640 s but
// is capped at 600 s. The exponent stops at 62 so that a huge count can't push the power to
// infinity.
double JobOutbox::backoff_sec(std::int64_t attempts, double base, double cap) {
  const double exponent = static_cast<double>(std::max<std::int64_t>(0, attempts));
  return std::min(base * std::pow(2.0, std::min(exponent, 62.0)), cap);
}

std::string JobOutbox::refined_409_code(const Json& body) {
  if (!body.is_object() || !body.contains("detail")) return "UNKNOWN";
  const Json& detail = body["detail"];
  std::string code;
  if (detail.is_object()) {
    code = trim_text(job_records::text_field(detail, "error"));
  } else if (detail.is_string()) {
    code = trim_text(detail.get<std::string>());
  }
  return code.empty() ? "UNKNOWN" : code;
}

UploadDecision JobOutbox::decide(const std::string& result_json, std::int64_t attempts) {
  // Checked before parsing and sending, so a row that has used up its attempts goes to DLQ without
  // another upload.
  if (attempts >= OUTBOX_MAX_ATTEMPTS) return decision("DLQ", "MAX_ATTEMPTS_EXCEEDED", Json{{"attempts", attempts}});
  Json result;
  try {
    result = Json::parse(result_json);
  } catch (const Json::exception& error) {
    // The stored text won't change between tries, so a retry could not help.
    return decision("DLQ", "BAD_RESULT_JSON", Json{{"error", error.what()}});
  }

  const Json body{{"firm_id", link_.firm_id()}, {"workspace_id", link_.workspace_id()}, {"result", result}};
  const HttpResponse answer = link_.post(kResultRoute, body, kResultTimeoutS);
  // No HTTP answer says nothing about the result itself, so the row is retried up to the general
  // attempt limit.
  if (!answer.answered()) return decision("RETRY", "NETWORK_ERROR", Json{{"message", answer.error}});

  const Json parsed = body_record(answer.body);
  const int status = answer.status;
  if (status == 200) {
    // A 200 alone is not proof of delivery: "stored" must be the boolean true. A body that is
    // empty, unparseable or has "stored": 1 leads to a retry.
    if (parsed.is_object() && parsed.contains("stored") && parsed["stored"].is_boolean() &&
        parsed["stored"].get<bool>()) {
      return UploadDecision{"SENT", std::nullopt, std::nullopt};
    }
    return decision("RETRY", "HTTP_200_NOT_STORED", Json{{"body", parsed}});
  }
  if (status == 400) return decision("DLQ", "HTTP_400", parsed);
  if (status == 409) {
    const std::string code = refined_409_code(parsed);
    if (is_ack_409(code)) return UploadDecision{"SENT", std::nullopt, std::nullopt};
    // Attempts 0, 1 and 2 are retried; from 3 on the row goes to DLQ.
    if (code == DLQ_409_JOB_NOT_FOUND) return decision(attempts >= 3 ? "DLQ" : "RETRY", code, parsed);
    // A retry sends the same stored result, so one without a lock token would be refused for the
    // same reason again.
    if (code == "LOCK_TOKEN_REQUIRED") return decision(carries_lease(result) ? "RETRY" : "DLQ", code, parsed);
    if (is_retry_409(code)) return decision("RETRY", code, parsed);
    // Reached only by codes that none of the checks above know. A 409 without a usable detail ends
    // here as "UNKNOWN" and, from attempt count 5, is stored with the reason
    // "UNKNOWN_409:UNKNOWN".
    if (attempts >= 5) return decision("DLQ", "UNKNOWN_409:" + code, parsed);
    return decision("RETRY", code, parsed);
  }
  const std::string code = "HTTP_" + std::to_string(status);
  // Server errors keep the full allowance of attempts, other statuses a shorter one: at attempts 7
  // a 503 is retried, while a 404 goes to DLQ.
  if (status >= 500 && status <= 599) return decision("RETRY", code, parsed);
  return decision(attempts >= 5 ? "DLQ" : "RETRY", code, parsed);
}

void JobOutbox::apply(std::int64_t id, const std::string& request_id, const UploadDecision& d, double retry_delay_s,
                      bool first_try) {
  if (d.status == "SENT") {
    db_->mark_result_outbox_sent(id);
    logger().info("OUTBOX_SENT id=%d request_id=%s", id, request_id);
    return;
  }
  if (d.status == "DLQ") {
    const std::string reason = d.code.value_or("PERMANENT_FAILURE");
    db_->mark_result_outbox_dlq(id, reason, has_detail(d.detail) ? d.detail : std::nullopt);
    logger().critical("OUTBOX_DLQ_PERMANENT_FAILURE id=%d request_id=%s reason=%s", id, request_id, reason);
    return;
  }
  std::optional<Json> detail = d.detail;
  // A retry from flush() without any detail gets the time of the attempt instead. The first try
  // leaves the detail as it is.
  if (!first_try && !has_detail(detail)) {
    detail = Json{{"last_attempt", job_records::agent_time_utc(clocks_.wall->now())}};
  }
  db_->increment_result_outbox_attempt(id, d.code.value_or("UPLOAD_RETRY"), detail, retry_delay_s);
}

void JobOutbox::queue_and_deliver(const Json& result) {
  const std::string request_id = job_records::text_field(result, "request_id");
  // If storing throws, nothing is uploaded, so a result never reaches the cloud from here without
  // a row behind it.
  const std::int64_t id =
      db_->enqueue_result_outbox(request_id, job_records::text_field(result, "idempotency_key"), result);
  // Stored first: were the process to end here, the next flush would deliver the row.
  apply(id, request_id, decide(json_text::compact(result), 0), backoff_sec(0), /*first_try=*/true);
}

int JobOutbox::flush() {
  const auto rows = db_->get_unsent_result_outbox(OUTBOX_FLUSH_BATCH);
  int sent = 0;
  for (const auto& row : rows) {
    const std::int64_t id = row.integer("id").value_or(0);
    const std::int64_t attempts = row.integer("attempts").value_or(0);
    const std::string request_id = row.text("request_id").value_or("");
    // A row without result text is passed on as "", which does not parse and so ends in DLQ as
    // BAD_RESULT_JSON.
    const UploadDecision d = decide(row.text("result_json").value_or(""), attempts);
    // The try just made is counted in: a row read with attempts 1 waits backoff_sec(2), which is
    // 20 s. An exception from the store ends the loop, and the rows after it are not tried in this
    // flush.
    apply(id, request_id, d, backoff_sec(attempts + 1), /*first_try=*/false);
    if (d.status == "SENT") ++sent;
  }
  return sent;
}

// Loads the rows to count them, so `limit` also bounds the cost; a result equal to `limit` may
// mean that more are due.
int JobOutbox::due_count(int limit) { return static_cast<int>(db_->get_unsent_result_outbox(limit).size()); }

}  // namespace tally_agent
