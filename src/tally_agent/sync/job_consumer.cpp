/*
 * Runs leased cloud jobs on one lane and keeps their leases alive from a second thread. loop()
 * greets the cloud, starts the renewal, then alternates between WebSocket connections and polling,
 * with polling used when the socket is switched off or has been down long enough. A polled job
 * goes through take_job(), which registers its lease, and process_job(), which acknowledges it,
 * runs it and puts the result in the outbox. The renewal thread reads the registered leases and
 * reports rejected ones through lock_lost_, which the running job queries by callback.
 */
#include "tally_agent/sync/job_consumer.hpp"

#include <algorithm>
#include <utility>

#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/runtime_protocol.hpp"
#include "tally_agent/sync/job_records.hpp"

namespace tally_agent {
namespace {

using Json = nlohmann::ordered_json;
using job_records::text_field;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// Zero and negative settings count as not given.
double or_default(double value, double fallback) { return value > 0 ? value : fallback; }

std::string first_chars(const std::string& text, std::size_t n) { return job_records::first_characters(text, n); }

// The five texts that say where the connector stands, in a fixed order.
std::vector<std::string> presence_of(const Json& body) {
  // idle_wait() compares two of these lists as a whole, so the reported and the current presence
  // must both be built here, with the same keys in the same order.
  std::vector<std::string> out;
  for (const char* key : {"selected_company", "company_state", "active_company", "connector_generation",
                          "runtime_session_id"}) {
    out.push_back(text_field(body, key));
  }
  return out;
}

void reset_if_interruptible(const std::shared_ptr<Sleeper>& sleeper) {
  // Clears the wake-up that an earlier stop() left behind; a sleeper of another kind is left as it
  // is.
  if (auto* s = dynamic_cast<InterruptibleSleeper*>(sleeper.get())) s->reset();
}

}  // namespace

JobConsumer::JobConsumer(Config& config, Security& security, std::shared_ptr<Database> db, JobCallbacks callbacks,
                         JobConsumerOptions options)
    : config_(config),
      options_(std::move(options)),
      db_(std::move(db)),
      health_(options_.health ? options_.health : &role_health::process_role_health()),
      link_(config, security, options_.link),
      executor_(config, db_, std::move(callbacks), options_.clocks),
      outbox_(db_, link_, options_.clocks),
      ws_on_(options_.ws_enabled),
      poll_interval_(or_default(options_.poll_interval_s, 10)),
      last_job_at_(options_.clocks.wall->now()) {
  // The defaults are written back into options_, so the loops below can use the intervals without
  // checking them again.
  options_.lease_renewal_interval_s = or_default(options_.lease_renewal_interval_s, HEARTBEAT_INTERVAL_SEC);
  options_.ws_heartbeat_s = or_default(options_.ws_heartbeat_s, WS_HEARTBEAT_SEC);
  options_.ws_poll_fallback_after_s = or_default(options_.ws_poll_fallback_after_s, WS_POLL_FALLBACK_AFTER_SEC);
  options_.ws_receive_timeout_s = or_default(options_.ws_receive_timeout_s, 2);
  if (options_.ws_path.empty()) options_.ws_path = "/api/agent/ws";
  renewal_sleeper_ = options_.renewal_sleeper ? options_.renewal_sleeper : std::make_shared<InterruptibleSleeper>();
}

JobConsumer::~JobConsumer() { stop(); }

// ---- life cycle ----

bool JobConsumer::start() {
  if (lane_.alive()) return false;
  // The flag must be up before the thread starts, because loop() tests it and would otherwise end
  // at once. The link is resumed because an earlier stop() aborted it.
  running_ = true;
  link_.resume();
  reset_if_interruptible(options_.clocks.sleeper);
  return lane_.start([this] { loop(); });
}

void JobConsumer::run() {
  running_ = true;
  link_.resume();
  reset_if_interruptible(options_.clocks.sleeper);
  loop();
}

// Signals the threads and returns without waiting for the lane; join() does the waiting. The flags
// go down before the sleepers are woken, so a woken thread finds them down and leaves instead of
// sleeping again.
void JobConsumer::stop() {
  running_ = false;
  renewal_running_ = false;
  renewal_sleeper_->wake();
  options_.clocks.sleeper->wake();
  // A poll or upload in flight ends at once; an unsent result stays PENDING in the outbox.
  link_.abort();
  logger().info("JOB_CONSUMER_STOP");
}

bool JobConsumer::is_alive() const { return lane_.alive(); }

bool JobConsumer::join(double timeout_s) { return lane_.join(timeout_s); }

void JobConsumer::loop() {
  logger().info("JOB_CONSUMER_START poll_interval=%ds heartbeat_interval=%ds ws_enabled=%s",
                static_cast<long long>(poll_interval_.load()),
                static_cast<long long>(options_.lease_renewal_interval_s), ws_on_.load());
  // The greeting comes first because its answer may switch the WebSocket off before the first
  // connection is tried. A failed greeting doesn't hold the lane back. The renewal then runs
  // before any job is taken.
  hello();
  start_renewal();

  const auto& wall = *options_.clocks.wall;
  double last_end = 0;  // when the last WebSocket connection ended; 0 = none yet
  std::size_t backoff_index = 0;
  int refused = 0;
  auto table_entry = [](std::size_t index) {
    // The index keeps growing with each short session, so it is held at the last table entry.
    return WS_RECONNECT_BACKOFF_SEC[std::min(index, WS_RECONNECT_BACKOFF_SEC.size() - 1)];
  };
  try {
    while (running_) {
      // With last_end still 0, the first connection is due at once. After that the wait follows
      // the backoff table, until enough short sessions in a row switch it to the long refusal
      // wait.
      const double wait_before = refused >= WS_REFUSED_LIMIT ? WS_REFUSED_BACKOFF_SEC : table_entry(backoff_index);
      if (ws_on_ && wall.now() >= last_end + wait_before) {
        const double started = wall.now();
        if (run_ws_connection()) break;
        last_end = wall.now();
        // A session that ends this quickly counts as a refusal and moves one step up the table;
        // one that lasted longer clears both counters, so the next wait is the table's first entry
        // again.
        if (last_end - started < WS_REFUSED_SESSION_SEC) {
          ++refused;
          ++backoff_index;
        } else {
          refused = 0;
          backoff_index = 0;
        }
        // Equality makes this warning appear once, when the limit is reached; further refusals in
        // the same streak are not logged here.
        if (refused == WS_REFUSED_LIMIT) {
          logger().warning(
              "WS_REFUSED_BY_SERVER %d websocket sessions in a row ended within %.0fs of connecting - the server is "
              "refusing them; jobs keep flowing through polling; next try in %.0f min",
              WS_REFUSED_LIMIT, WS_REFUSED_SESSION_SEC, WS_REFUSED_BACKOFF_SEC / 60.0);
        } else if (refused < WS_REFUSED_LIMIT) {
          logger().warning("WS_DISCONNECTED -> Waiting %ds backoff before retry", table_entry(backoff_index));
        }
        continue;
      }
      // While the WebSocket is enabled, polling waits until the connection has been gone longer
      // than the fallback time, so a short drop causes no polling.
      if (!ws_on_ || (last_end > 0 && wall.now() - last_end > options_.ws_poll_fallback_after_s)) tick();
      std::optional<double> until_ws;
      // Tells the idle wait when the next connection is due: last_end 1000, a table entry of 5 and
      // a clock at 1002 give 3 seconds. Past the refusal limit it stays empty, and the normal poll
      // wait applies.
      if (ws_on_ && refused < WS_REFUSED_LIMIT) until_ws = last_end + table_entry(backoff_index) - wall.now();
      idle_wait(until_ws);
    }
  } catch (...) {
    logger().error("JOB_CONSUMER_ERROR: %s", exception_text(std::current_exception()));
  }
  stop_renewal();
}

double JobConsumer::poll_wait() const {
  const double interval = poll_interval_.load();
  const bool busy = options_.clocks.wall->now() - last_job_at_.load() < IDLE_POLL_AFTER_SEC;
  // Taking the larger value keeps an interval the cloud has set above the idle one. Since
  // last_job_at_ starts at construction time, a new consumer begins at the busy pace.
  return busy ? interval : std::max(interval, IDLE_POLL_SEC);
}

void JobConsumer::idle_wait(std::optional<double> seconds_until_ws) {
  double wait = poll_wait();
  // A due reconnection can shorten the wait, but not below the poll interval. With an interval of
  // 10 and a poll wait of 60, a connection due in 3 s gives 10, and one due in 40 s gives 40.
  if (seconds_until_ws) wait = std::min(wait, std::max(poll_interval_.load(), *seconds_until_ws));
  const auto& clock = *options_.clocks.monotonic;
  // The monotonic clock keeps a change of the system time from stretching or cutting the wait.
  const double start = clock.now();
  while (running_) {
    const double left = wait - (clock.now() - start);
    if (left <= 0) return;
    // Sleeping in slices of at most one second lets a changed company or session be noticed and
    // polled early.
    options_.clocks.sleeper->sleep_for(std::min(1.0, left));
    if (!running_) return;
    try {
      std::lock_guard lock(presence_mu_);
      // Before the first poll nothing has been reported, so there is nothing to compare and the
      // wait runs its full length.
      if (reported_presence_ && current_presence() != *reported_presence_) {
        logger().info("AGENT_POLL_PRESENCE_CHANGED - asking now");
        return;
      }
    } catch (...) {
      // A presence that cannot be computed just lets the wait run on.
    }
  }
}

std::vector<std::string> JobConsumer::current_presence() {
  return presence_of(link_.protocol().with_protocol_fields(Json{{"selected_company", config_.selected_company}}));
}

// ---- cloud calls ----

void JobConsumer::apply_ws_switch(const std::string& body) {
  const auto parsed = job_records::parse_bounded(body);
  // An answer that says nothing about the WebSocket leaves the switch as it stands.
  if (!parsed || !parsed->is_object() || !parsed->contains("websocket")) return;
  const Json& value = (*parsed)["websocket"];
  // Just a JSON true turns it on; 1 or "true" count as off. The cloud can't enable a WebSocket
  // that the local options disable.
  const bool wanted = value.is_boolean() && value.get<bool>() && options_.ws_enabled;
  if (wanted != ws_on_.load()) logger().warning("AGENT_WS_%s_BY_SERVER", wanted ? "ENABLED" : "DISABLED");
  ws_on_ = wanted;
}

bool JobConsumer::hello() {
  try {
    const Json body{{"agent_id", link_.stable_identity()},
                    {"version", link_.agent_version()},
                    {"device_name", link_.device_name()},
                    {"capabilities", job_records::agent_capabilities()},
                    {"tally_url_effective", "http://" + config_.tally_host + ":" + std::to_string(config_.tally_port)},
                    {"firm_id", link_.firm_id()},
                    {"workspace_id", link_.workspace_id()}};
    const HttpResponse answer = link_.post("/api/agent/hello", body, 15);
    if (!answer.answered()) {
      logger().warning("AGENT_HELLO failed: %s", answer.error);
      return false;
    }
    if (answer.status != 200) {
      logger().warning("AGENT_HELLO rejected: HTTP %d %s", answer.status, first_chars(answer.body, 200));
      return false;
    }
    logger().info("AGENT_HELLO accepted by cloud");
    apply_ws_switch(answer.body);
    return true;
  } catch (...) {
    logger().warning("AGENT_HELLO failed: %s", exception_text(std::current_exception()));
    return false;
  }
}

std::vector<Json> JobConsumer::poll() {
  try {
    const std::string identity = link_.stable_identity();
    logger().info("AGENT_POLL_SEND | agent_id=%r device_id=%r workspace_id=%r", identity, link_.device_id(),
                  link_.workspace_id());
    Json body{{"agent_id", identity},
              {"firm_id", link_.firm_id()},
              {"workspace_id", link_.workspace_id()},
              {"max_jobs", 1},
              {"capabilities", job_records::agent_capabilities()},
              {"status", {{"tally_ok", true}, {"context_state", "CONTEXT_OK"}}},
              {"selected_company", config_.selected_company},
              {"device_name", link_.device_name()}};
    body = link_.protocol().with_protocol_fields(body);
    {
      std::lock_guard lock(presence_mu_);
      // Recorded after the protocol fields are added, since the presence is read from the finished
      // body, and before the request is sent, so a change during the call is seen by the next idle
      // wait.
      reported_presence_ = presence_of(body);
    }
    const HttpResponse answer = link_.post("/api/agent/poll", body, 30);
    if (!answer.answered()) {
      logger().warning("AGENT_POLL error: %s", answer.error);
      return {};
    }
    if (answer.status != 200) {
      logger().warning("AGENT_POLL HTTP %d: %s", answer.status, first_chars(answer.body, 200));
      forget_firm_if_unknown(config_, answer.status, answer.body);
      return {};
    }
    apply_ws_switch(answer.body);
    const auto parsed = job_records::parse_bounded(answer.body);
    if (!parsed) {
      logger().warning("AGENT_POLL error: %s", "the answer is not JSON");
      return {};
    }
    if (!parsed->is_object()) return {};
    const Json& after = parsed->contains("poll_after_sec") ? (*parsed)["poll_after_sec"] : Json();
    // The cloud's pace is taken over when it is a positive integer and holds until a later answer
    // changes it; 0, -5, 2.5 or "5" leave the interval alone.
    if (after.is_number_integer() && after.get<long long>() > 0) poll_interval_ = static_cast<double>(after.get<long long>());
    std::vector<Json> jobs;
    if (parsed->contains("jobs") && (*parsed)["jobs"].is_array()) {
      for (const auto& job : (*parsed)["jobs"]) jobs.push_back(job);
    }
    if (!jobs.empty()) logger().info("AGENT_POLL received %d job(s)", jobs.size());
    return jobs;
  } catch (...) {
    logger().warning("AGENT_POLL error: %s", exception_text(std::current_exception()));
    return {};
  }
}

// A failed acknowledgement is logged and nothing more; process_job() goes on to run the job.
void JobConsumer::acknowledge(const std::string& request_id) {
  const Json body{
      {"firm_id", link_.firm_id()}, {"workspace_id", link_.workspace_id()}, {"request_id", request_id}, {"accepted", true}};
  const HttpResponse answer = link_.post("/api/agent/job-ack", body, 5);
  if (!answer.answered()) {
    logger().warning("JOB_ACK error request_id=%s: %s", request_id, answer.error);
  } else if (answer.status != 200) {
    logger().warning("JOB_ACK HTTP %d request_id=%s", answer.status, request_id);
  }
}

// ---- jobs ----

int JobConsumer::tick() {
  try {
    return poll_cycle();
  } catch (...) {
    logger().warning("JOB_CONSUMER_POLL_ERROR: %s", exception_text(std::current_exception()));
    return 0;
  }
}

int JobConsumer::poll_cycle() {
  // Health reporting is kept apart from the work, so a failure in it doesn't stop the poll.
  try {
    health_->poll_attempt();
  } catch (...) {
  }
  // Results left over from earlier go out before new work is requested.
  outbox_.flush();
  const auto jobs = poll();
  try {
    health_->poll_success(Json(jobs.size()));
  } catch (...) {
  }
  if (jobs.empty()) return 0;
  last_job_at_ = options_.clocks.wall->now();
  int processed = 0;
  for (const auto& job : jobs) {
    take_job(job, Ack::Http, nullptr);
    ++processed;
  }
  return processed;
}

int JobConsumer::flush_outbox() {
  try {
    return outbox_.flush();
  } catch (...) {
    logger().warning("OUTBOX_FLUSH_ERROR: %s", exception_text(std::current_exception()));
    return 0;
  }
}

void JobConsumer::take_job(const Json& job, Ack ack, WebSocketClient* ws) {
  if (!job.is_object()) {
    logger().warning("JOB_SKIPPED a job that is not a record: %s", first_chars(json_text::compact(job), 200));
    return;
  }
  std::string request_id = text_field(job, "request_id");
  if (request_id.empty()) request_id = "unknown";
  const std::string lease = text_field(job, "lock_token");
  if (!lease.empty()) {
    // The lease is registered before the job is acknowledged or run, so renewals cover its whole
    // time. A job without a lock token is never registered and so is not renewed.
    inflight_.register_job(request_id, lease);
    std::lock_guard lock(lock_lost_mu_);
    // A rejection that arrived after an earlier run of the same id had finished would otherwise
    // stop this new run.
    lock_lost_.erase(request_id);
  }
  // The destructor drops the lease on every way out, exceptions included, so a finished job is not
  // renewed. It refers to request_id, which is declared earlier and therefore outlives it.
  struct Unregister {
    agent_core::InflightRegistry& registry;
    const std::string& id;
    ~Unregister() { registry.unregister_job(id); }
  } unregister{inflight_, request_id};
  process_job(job, ack, ws);
}

void JobConsumer::process_job(const Json& job, Ack ack, WebSocketClient* ws) {
  std::string request_id = text_field(job, "request_id");
  if (request_id.empty()) request_id = "unknown";
  std::string action = text_field(job, "action");
  if (action.empty()) action = std::string(job_records::DEFAULT_ACTION);
  logger().info("JOB_START request_id=%s action=%s", request_id, action);
  if (ack == Ack::Http) {
    acknowledge(request_id);
  } else if (ws) {
    const Json frame{{"type", "job_ack"}, {"request_id", request_id}, {"accepted", true}};
    const WsResult sent = ws->send_text(json_text::compact(frame));
    if (!sent.ok()) logger().warning("WS job_ack send failed request_id=%s: %s", request_id, sent.error);
  }
  // The callback lets the executor ask during the run whether the renewal thread has meanwhile
  // marked this lease as lost.
  const Json result = executor_.run_job(job, [this, &request_id] { return lock_lost(request_id); });
  outbox_.queue_and_deliver(result);
  std::lock_guard lock(lock_lost_mu_);
  lock_lost_.erase(request_id);
}

bool JobConsumer::lock_lost(const std::string& request_id) {
  std::lock_guard lock(lock_lost_mu_);
  return lock_lost_.count(request_id) > 0;
}

// ---- lease renewal ----

void JobConsumer::start_renewal() {
  // The order matters: stopping wakes the sleeper, so the reset has to follow it, or that wake-up
  // could cut short the new thread's first sleep.
  stop_renewal();
  reset_if_interruptible(renewal_sleeper_);
  renewal_running_ = true;
  renewal_.start([this] { renewal_loop(); });
}

void JobConsumer::stop_renewal() {
  renewal_running_ = false;
  renewal_sleeper_->wake();
  // Its call is bounded (5 s, and a stop ends it at once); the owner's end joins it anyway.
  if (!renewal_.join(5)) logger().warning("HEARTBEAT_STOP_SLOW the lease renewal thread is still ending");
}

void JobConsumer::renewal_loop() {
  while (renewal_running_) {
    try {
      // Renewal comes before the sleep, and an error is only logged, so a failed attempt is
      // repeated after the usual interval.
      renew_leases();
    } catch (...) {
      logger().warning("HEARTBEAT_ERROR: %s", exception_text(std::current_exception()));
    }
    if (!renewal_running_) break;
    renewal_sleeper_->sleep_for(options_.lease_renewal_interval_s);
  }
}

void JobConsumer::renew_leases() {
  // One snapshot serves both the request and the marking below, so a job registered while the call
  // is under way is not marked by an answer that didn't concern it.
  const Json inflight = inflight_.snapshot_json();
  if (inflight.empty()) return;
  Json body{{"agent_id", link_.stable_identity()},
            {"device_id", link_.device_id()},
            {"firm_id", link_.firm_id()},
            {"workspace_id", link_.workspace_id()},
            {"inflight", inflight}};
  body = link_.protocol().with_protocol_fields(body);
  const HttpResponse answer = link_.post("/api/agent/heartbeat", body, 5);
  if (!answer.answered()) {
    logger().warning("HEARTBEAT_ERROR: %s", answer.error);
    return;
  }
  if (answer.status == 200) {
    logger().debug("HEARTBEAT_OK for %d jobs", inflight.size());
    return;
  }
  logger().warning("HEARTBEAT HTTP %d: %s", answer.status, first_chars(answer.body, 100));
  // Other failures, such as a 500 or no answer, say nothing about ownership, so the jobs carry on
  // and the next round tries again.
  if (answer.status != 409) return;
  // The cloud says these leases are no longer ours: a job not yet at its Tally call stops there.
  const auto parsed = job_records::parse_bounded(answer.body);
  // A body that can't be parsed is treated as an empty object, so the code is still worked out
  // from something valid.
  const std::string code = JobOutbox::refined_409_code(parsed ? *parsed : Json::object());
  if (code != "LOCK_OWNER_MISMATCH" && code != "LOCK_TOKEN_MISMATCH" && code != DLQ_409_JOB_NOT_FOUND) return;
  std::lock_guard lock(lock_lost_mu_);
  // The code is read once for the whole answer, so every lease sent in this heartbeat is marked as
  // lost.
  for (const auto& lease : inflight) {
    lock_lost_.insert(lease["job_id"].get<std::string>());
    logger().warning("LEASE_REJECTED_BY_CLOUD request_id=%s code=%s", lease["job_id"].get<std::string>(), code);
  }
}

}  // namespace tally_agent
