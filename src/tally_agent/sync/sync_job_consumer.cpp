/*
 * Claims one cloud job per cycle, works it off over HTTP, then waits for the next cycle. start()
 * puts loop() on the lane thread and run() uses the caller's. Either way claim_cycle() asks for a
 * job, sends one heartbeat and either hands the job to reconcile() or acknowledges its steps.
 * Cloud calls all pass through request(), which turns failures into status 0, so a lost step
 * report does not stop the work after it. The job's lock token travels with each report. stop()
 * only sets flags and wakes the sleeper, so a caller that needs the thread gone must join() too.
 */
#include "tally_agent/sync/sync_job_consumer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/cloud/url_text.hpp"
#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/sync/job_records.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_vouchers.hpp"

namespace tally_agent {
namespace {

using Json = nlohmann::ordered_json;
using job_records::text_field;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

constexpr double kCallTimeoutS = 30;
// Ends in a slash because either the word "next" or an encoded job id is appended directly.
constexpr std::string_view kRoutePrefix = "/api/connector/sync-jobs/";

// A period the count can be cut into dated windows: both bounds dates, the start not after
// the end (anything else would have Tally count some range the job never named), and no
// longer than a count may cover (each week of it is a Tally request).
bool countable_period(const std::string& from, const std::string& to) {
  if (trim_text(from).empty() || trim_text(to).empty()) return false;
  const auto days = TallyVouchers::period_days(from, to);
  // An empty answer from period_days means the bounds give no usable period, so it is refused just
  // like one that is too long.
  return days && *days <= MAX_COUNT_PERIOD_DAYS;
}

}  // namespace

SyncJobConsumer::SyncJobConsumer(const Config& config, std::shared_ptr<CloudClient> cloud,
                                 std::shared_ptr<TallyClient> tally, Security& security, SyncJobConsumerOptions options)
    : config_(config),
      cloud_(std::move(cloud)),
      tally_(std::move(tally)),
      security_(security),
      options_(std::move(options)) {
  // From here on the sleeper is never null, which stop() and wait_next_claim() rely on when they
  // dereference it without a check.
  if (!options_.sleeper) options_.sleeper = std::make_shared<InterruptibleSleeper>();
  // A zero or negative interval would make wait_next_claim() return at once and the loop claim
  // without pause, so it falls back to the default.
  if (options_.poll_interval_s <= 0) options_.poll_interval_s = SYNC_JOB_POLL_INTERVAL;
  // The folder searched for the stop file is settled once, in this order: the option, the
  // settings, the application's default folder.
  if (options_.data_dir) {
    data_dir_ = options_.data_dir;
  } else if (!config.data_dir.empty()) {
    data_dir_ = config.data_dir;
  } else {
    data_dir_ = app_data_dir();
  }
}

SyncJobConsumer::~SyncJobConsumer() { stop(); }

bool SyncJobConsumer::start() {
  // Tested before the flags are touched: resetting them under a live thread would revive a loop
  // that stop() has just told to end.
  if (lane_.alive()) return false;
  running_ = true;
  abort_->store(false);
  // Only the interruptible sleeper has a reset, needed after an earlier stop() woke it; a sleeper
  // of another kind supplied through the options is left as it is.
  if (auto* own = dynamic_cast<InterruptibleSleeper*>(options_.sleeper.get())) own->reset();
  return lane_.start([this] { loop(); });
}

void SyncJobConsumer::run() {
  running_ = true;
  abort_->store(false);
  if (auto* own = dynamic_cast<InterruptibleSleeper*>(options_.sleeper.get())) own->reset();
  loop();
}

void SyncJobConsumer::stop() {
  // The flags change before the wake, so a loop roused from its wait already finds running_ false
  // and leaves.
  running_ = false;
  abort_->store(true);
  options_.sleeper->wake();
}

bool SyncJobConsumer::is_alive() const { return lane_.alive(); }

bool SyncJobConsumer::join(double timeout_s) { return lane_.join(timeout_s); }

bool SyncJobConsumer::stop_file_exists() const {
  if (!data_dir_) return false;
  std::error_code ec;
  // The error_code overload does not throw on a file system error; it answers false, so a folder
  // that cannot be read counts as having no stop file.
  return std::filesystem::exists(*data_dir_ / std::string(STOP_FLAG), ec);
}

bool SyncJobConsumer::should_run() const {
  return running_ && !(options_.run_stop && options_.run_stop->is_set()) && !stop_file_exists();
}

bool SyncJobConsumer::wait_next_claim() {
  // With 2.5 s the steps are 1, 1 and 0.5. The stop file is not looked at here, so it takes effect
  // at the should_run() check once the whole wait is over.
  double left = options_.poll_interval_s;
  while (left > 0) {
    const double step = std::min(1.0, left);
    if (options_.sleeper->sleep_for(step) || !running_) return true;
    if (options_.run_stop && options_.run_stop->is_set()) return true;
    left -= step;
  }
  return false;
}

void SyncJobConsumer::loop() {
  const double interval = options_.poll_interval_s;
  if (interval == std::floor(interval)) {
    logger().info("SYNC_JOB_CONSUMER started (poll=%ss)", static_cast<long long>(interval));
  } else {
    logger().info("SYNC_JOB_CONSUMER started (poll=%ss)", interval);
  }
  while (should_run()) {
    // A cycle that throws costs only its own job: the error is logged and the normal wait still
    // follows, so a job that keeps failing cannot make the loop spin.
    try {
      claim_cycle();
    } catch (...) {
      logger().error("SYNC_JOB_CONSUMER loop error: %s", exception_text(std::current_exception()));
    }
    if (wait_next_claim()) break;
  }
  logger().info("SYNC_JOB_CONSUMER stopped");
}

SyncJobConsumer::Answer SyncJobConsumer::request(const std::string& route, const Json& own_fields) {
  try {
    const auto agent = security_.agent_id();
    Json body{{"agent_id", agent ? Json(*agent) : Json(nullptr)}, {"device_id", security_.device_id()}};
    // Copied after the identity fields, so an own field of the same name would replace the
    // identity value.
    for (const auto& [key, value] : own_fields.items()) body[key] = value;
    HttpRequest call;
    call.method = "POST";
    call.url = cloud_->build_url(route);
    // The headers are computed from the finished body, so every field must be in place before this
    // line.
    for (const auto& [name, value] : security_.get_headers(body, &config_)) call.headers.emplace_back(name, value);
    call.body = json_text::compact(body);
    call.timeout_s = kCallTimeoutS;
    call.abort = abort_;
    const HttpResponse answer = cloud_->session().send(call);
    if (!answer.answered()) {
      logger().warning("SYNC_JOB_HTTP_ERR path=%s err=%s", route, answer.error);
      return {};
    }
    // A blank body keeps its status and counts as an empty record, so a 200 or 204 without content
    // is not taken for a failed call.
    if (trim_text(answer.body).empty()) return Answer{answer.status, Json::object()};
    auto parsed = job_records::parse_bounded(answer.body);
    if (!parsed) {
      logger().warning("SYNC_JOB_HTTP_ERR path=%s err=%s", route, "the answer is not JSON");
      return {};
    }
    return Answer{answer.status, std::move(*parsed)};
  } catch (...) {
    logger().warning("SYNC_JOB_HTTP_ERR path=%s err=%s", route, exception_text(std::current_exception()));
    return {};
  }
}

void SyncJobConsumer::post_step(const std::string& base, const std::string& lock, const std::string& step_no,
                                std::string_view status, const std::optional<Json>& result,
                                const std::optional<Json>& error) {
  Json fields{{"lock_token", lock}, {"status", status}};
  // An absent result or error is left out of the record altogether, not sent as null.
  if (result) fields["result"] = *result;
  if (error) fields["error"] = *error;
  request(base + "/steps/" + encode_path_segment(step_no), fields);
}

void SyncJobConsumer::fail(const std::string& base, const std::string& lock, const std::string& code,
                           const std::string& message) {
  request(base + "/fail",
          Json{{"lock_token", lock}, {"allow_retry", true}, {"error", {{"code", code}, {"message", message}}}});
}

void SyncJobConsumer::claim_cycle() {
  const Answer claim = request(std::string(kRoutePrefix) + "next", Json::object());
  // Covers the failed call as well, since its status is 0. A missing, null or empty job below
  // simply means there is nothing to do.
  if (claim.status != 200 || !claim.body.is_object()) return;
  const Json job = claim.body.contains("job") ? claim.body["job"] : Json();
  if (!job.is_object() || job.empty()) return;

  const std::string id = text_field(job, "id");
  const std::string lock = text_field(claim.body, "lock_token");
  const Json steps = claim.body.contains("steps") && claim.body["steps"].is_array() ? claim.body["steps"] : Json::array();
  const std::string type = text_field(job, "job_type");
  logger().info("SYNC_JOB_CLAIMED id=%s type=%s steps=%s", id, type, steps.size());
  // Without an id the routes built below would name no job, so the cycle ends before anything is
  // posted.
  if (trim_text(id).empty()) throw std::runtime_error("a claimed sync job without an id");
  // The id travels as one path segment, so no text of the cloud's can reach another route.
  const std::string base = std::string(kRoutePrefix) + encode_path_segment(id);

  // Sent once, before the work; its answer is not looked at.
  request(base + "/heartbeat", Json{{"lock_token", lock}});
  if (type == RECONCILE_VOUCHER_COUNT) {
    reconcile(base, lock, job);
    return;
  }
  for (const auto& step : steps) {
    // Steps are checked while they are being reported: if the third has no number, the first two
    // are already COMPLETED, and the throw keeps the job from being completed.
    if (!step.is_object() || !step.contains("step_no") || step["step_no"].is_null()) {
      throw std::runtime_error("sync job " + id + " has a step without step_no");
    }
    post_step(base, lock, job_records::text_of(step["step_no"]), "COMPLETED", std::nullopt, std::nullopt);
  }
  // A job with no steps, or with a steps field that is not an array, comes straight here and is
  // completed.
  request(base + "/complete", Json{{"lock_token", lock}, {"result", Json::object()}});
}

// Reports under the fixed step numbers 1 (company), 2 (count) and 3 (closing step), whatever steps
// the claim listed. Each failure posts the failed step first, then fails the whole job with retry
// allowed, and returns.
void SyncJobConsumer::reconcile(const std::string& base, const std::string& lock, const Json& job) {
  const Json payload = job.contains("payload") && job["payload"].is_object() ? job["payload"] : Json::object();
  const std::string expected = trim_text(text_field(payload, "company_name"));
  const std::string from = text_field(job, "period_from");
  const std::string to = text_field(job, "period_to");

  // Stays empty when Tally cannot be read, which the check below treats like a wrong company, so
  // nothing is counted on a guess.
  std::string active;
  try {
    active = trim_text(TallyCompanies(*tally_).get_active_company().value_or(""));
  } catch (...) {
    logger().warning("RECONCILE active-company read failed: %s", exception_text(std::current_exception()));
  }

  // The empty tests come first because two blank names would otherwise compare as equal. Names are
  // compared in canonical form, while the reports carry the trimmed text.
  if (expected.empty() || active.empty() || canonicalize_company(expected) != canonicalize_company(active)) {
    post_step(base, lock, "1", "FAILED", std::nullopt,
              Json{{"code", "WRONG_COMPANY_OPEN"}, {"expected", expected}, {"active", active}});
    fail(base, lock, "WRONG_COMPANY_OPEN", "expected '" + expected + "', open '" + active + "'");
    logger().warning("RECONCILE BLOCKED wrong company: expected=%r active=%r", expected, active);
    return;
  }
  post_step(base, lock, "1", "COMPLETED", Json{{"active_company", active}}, std::nullopt);

  // Checked only after the company, so a job with a bad period still shows step 1 as COMPLETED and
  // fails at step 2.
  if (!countable_period(from, to)) {
    const std::string message = "period_from/period_to required as dates at most " +
                                std::to_string(MAX_COUNT_PERIOD_DAYS) + " days apart (got '" + from + "'..'" + to + "')";
    post_step(base, lock, "2", "FAILED", std::nullopt, Json{{"code", "MISSING_CONTEXT"}, {"message", message}});
    fail(base, lock, "MISSING_CONTEXT", message);
    logger().warning("RECONCILE BLOCKED no period: company=%r period=%s..%s", active, from, to);
    return;
  }

  std::optional<std::int64_t> count;
  std::string failure;
  try {
    count = TallyVouchers(*tally_).count_vouchers(active, from, to);
    // A window Tally left unanswered holds an unknown number of vouchers; a total without it
    // would tell the cloud that vouchers are missing from the books.
    if (!count) failure = "Tally did not answer every window of " + from + ".." + to + "; no complete count";
  } catch (...) {
    failure = exception_text(std::current_exception());
  }
  // Tests for an absent count, not for zero: a period without vouchers gives 0 and is reported as
  // a success.
  if (!count) {
    // Cut to 200 characters, so a long exception text cannot swell the report or the log.
    const std::string message = job_records::first_characters(failure, 200);
    post_step(base, lock, "2", "FAILED", std::nullopt, Json{{"message", message}});
    fail(base, lock, "TALLY_COUNT_FAILED", message);
    logger().warning("RECONCILE count failed company=%r period=%s..%s: %s", active, from, to, message);
    return;
  }
  post_step(base, lock, "2", "COMPLETED", Json{{"voucher_count_tally", *count}}, std::nullopt);
  post_step(base, lock, "3", "COMPLETED", std::nullopt, std::nullopt);
  // Repeats the count from step 2 in the job's own result, together with the company name the job
  // asked for.
  request(base + "/complete",
          Json{{"lock_token", lock}, {"result", {{"voucher_count_tally", *count}, {"expected_company", expected}}}});
  logger().info("RECONCILE done company=%r period=%s..%s tally_count=%s", expected, from, to, *count);
}

}  // namespace tally_agent
