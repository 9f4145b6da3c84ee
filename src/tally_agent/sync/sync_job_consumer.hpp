// The cloud's sync jobs, which check that the cloud's copy of the books agrees with Tally:
// every 45 s one job is claimed and its steps reported; a voucher-count reconciliation makes
// sure the company it names is the one open in Tally and reports Tally's complete count of the
// job's period, any other type is acknowledged step by step. All Tally work goes through the
// shared Tally client. The orchestrator builds one per run and starts and stops it with the
// run (thread `sync_job_consumer`); start, stop, is_alive and join are thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/stop_event.hpp"
#include "tally_agent/sync/lane_thread.hpp"

namespace tally_agent {

struct Config;
class CloudClient;
class TallyClient;
class Security;

inline constexpr double SYNC_JOB_POLL_INTERVAL = 45;
inline constexpr std::string_view RECONCILE_VOUCHER_COUNT = "RECONCILE_VOUCHER_COUNT";

struct SyncJobConsumerOptions {
  double poll_interval_s = SYNC_JOB_POLL_INTERVAL;
  // The stop event of the run that built the consumer: once it is set the consumer ends
  // within a second, even when nobody calls stop(), so a rebuilt orchestrator never has two
  // consumers claiming jobs. Must outlive the consumer's thread; none = only stop() and
  // stop.flag end it.
  const StopEvent* run_stop = nullptr;
  // The waits between claims (woken by stop()); default a real one of the consumer's own.
  std::shared_ptr<Sleeper> sleeper{};
  std::optional<std::filesystem::path> data_dir{};  // of stop.flag; default the settings'
};

class SyncJobConsumer {
 public:
  using Json = nlohmann::ordered_json;

  SyncJobConsumer(const Config& config, std::shared_ptr<CloudClient> cloud, std::shared_ptr<TallyClient> tally,
                  Security& security, SyncJobConsumerOptions options = {});
  ~SyncJobConsumer();
  SyncJobConsumer(const SyncJobConsumer&) = delete;
  SyncJobConsumer& operator=(const SyncJobConsumer&) = delete;

  // Runs the loop on a new `sync_job_consumer` thread; false while one is alive.
  bool start();
  // The loop on the calling thread: a claim cycle, then the wait, until stop(), the run's
  // stop or stop.flag (each looked at before every cycle).
  void run();
  // Ends the loop, its wait and its cloud call in flight; join() waits for the thread.
  void stop();
  bool is_alive() const;
  bool join(double timeout_s);

  // One claim and the work of the job it brings. Throws when a job is cut off mid-way (a step
  // without `step_no`); the cloud's lease expiry then takes the job back.
  void claim_cycle();

  struct Answer {
    int status = 0;
    Json body = Json::object();
  };
  // POST of the identity fields followed by `own_fields` to the route (30 s, the cloud client's
  // retrying pool, the connector's identity headers). Status 0 and an empty record when the
  // call failed or the answer is not JSON.
  Answer request(const std::string& route, const Json& own_fields);

 private:
  void loop();
  bool stop_file_exists() const;
  bool should_run() const;
  // The wait between claims, in steps of at most a second so the run's stop is seen in time;
  // true when it ended early because the consumer is to end.
  bool wait_next_claim();
  void post_step(const std::string& base, const std::string& lock, const std::string& step_no,
                 std::string_view status, const std::optional<Json>& result, const std::optional<Json>& error);
  void fail(const std::string& base, const std::string& lock, const std::string& code, const std::string& message);
  void reconcile(const std::string& base, const std::string& lock, const Json& job);

  const Config& config_;
  std::shared_ptr<CloudClient> cloud_;
  std::shared_ptr<TallyClient> tally_;
  Security& security_;
  SyncJobConsumerOptions options_;
  std::optional<std::filesystem::path> data_dir_;
  std::atomic<bool> running_{false};
  // Set by stop(): a cloud call in flight ends at once instead of at its time-out.
  std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
  LaneThread lane_{"sync_job_consumer"};  // last: joined before anything it uses goes
};

}  // namespace tally_agent
