// The parts a cloud job lane runs on, all real: the fake cloud (HTTP and WebSocket on one
// port), a device identity with an agent token in a temporary data directory, a store, the
// protocol fields and a role health record of the test's own. The lane's clocks are one manual
// clock; its sleeper moves that clock and waits a few real microseconds, so a lane loop runs
// through minutes of its time in milliseconds without spinning. The lane goes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/runtime_protocol.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/job_consumer.hpp"

namespace tally_agent::testing {

// Moves the manual clock by each sleep and waits a real moment; after wake() every sleep
// answers "woken" at once.
class PacedSleeper : public Sleeper {
 public:
  PacedSleeper(std::shared_ptr<ManualClock> clock, std::chrono::microseconds pace = std::chrono::microseconds(200))
      : clock_(std::move(clock)), pace_(pace) {}
  bool sleep_for(double seconds) override {
    std::unique_lock lock(mu_);
    if (woken_) return true;
    if (seconds > 0) clock_->advance(seconds);
    return cv_.wait_for(lock, pace_, [&] { return woken_; });
  }
  void wake() override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::chrono::microseconds pace_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

struct JobLaneHarness {
  static constexpr const char* kToken = "wxa_lane_token_7Qz";
  static constexpr const char* kAgent = "agent-7";

  JobLaneHarness() {
    config.cloud_url = cloud.url();
    config.tenant_id = "Acme-Firm";
    config.workspace_id = "ws-7";
    config.selected_company = "Shree Traders";
    config.tally_host = "127.0.0.1";
    config.tally_port = 9000;
    config.data_dir = dir.path();
    SecurityOptions options;
    options.data_dir = dir.path();
    options.home = dir.path() / "home";
    options.wall = clock;
    options.version = "9.9.9";
    security = std::make_unique<Security>(options);
    security->save_server_identity(kAgent, kToken);
    role_health::InitOptions init;
    init.data_dir = dir.path();
    health.init(init);
  }

  JobConsumerOptions lane_options() {
    JobConsumerOptions o;
    o.clocks = Clocks{clock, clock, clock, sleeper};
    o.renewal_sleeper = std::make_shared<InterruptibleSleeper>();
    o.lease_renewal_interval_s = 0.05;
    o.ws_receive_timeout_s = 0.02;
    o.ws_enabled = false;
    o.health = &health;
    o.link.protocol = &protocol;
    o.link.host_name = std::string("test-host");
    o.link.agent_version = std::string("9.9.9");
    return o;
  }

  JobConsumer& make_lane(JobCallbacks callbacks = {}, std::optional<JobConsumerOptions> options = std::nullopt) {
    lane = std::make_unique<JobConsumer>(config, *security, db, std::move(callbacks),
                                         options ? std::move(*options) : lane_options());
    return *lane;
  }

  // Stops the lane and waits for its thread (bounded).
  void stop_lane() {
    if (!lane) return;
    lane->stop();
    EXPECT_TRUE(lane->join(5));
  }

  // The body of a request as JSON (an empty object when it is not JSON).
  static nlohmann::ordered_json body(const RecordedRequest& request) {
    auto parsed = FakeCloud::json_body(request);
    return parsed ? *parsed : nlohmann::ordered_json::object();
  }

  std::vector<DbRow> outbox_rows() { return db->query("SELECT * FROM result_outbox ORDER BY id"); }

  TempDir dir{"job-lane"};
  FakeCloud cloud;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::shared_ptr<PacedSleeper> sleeper = std::make_shared<PacedSleeper>(clock);
  Config config;
  std::unique_ptr<Security> security;
  std::shared_ptr<Database> db = std::make_shared<Database>(dir.path() / "sync.db", Clocks::manual(clock));
  RuntimeProtocol protocol{dir.path() / "connector_generation.json", clock};
  role_health::RoleHealth health{"run", Clocks::manual(clock)};
  std::unique_ptr<JobConsumer> lane;  // last: it goes before the parts it uses
};

// A fetch job as the cloud sends it.
inline nlohmann::ordered_json fetch_job(const std::string& request_id, const std::string& idem = "",
                                        const std::string& lease = "lease-1") {
  return nlohmann::ordered_json{{"request_id", request_id},
                                {"idempotency_key", idem},
                                {"lock_token", lease},
                                {"action", "FETCH_TALLY_STATISTICS"},
                                {"payload", {{"period_from", "2025-04-01"}, {"period_to", "2025-06-30"}}}};
}

inline ScriptedResponse jobs_answer(const std::vector<nlohmann::ordered_json>& jobs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& job : jobs) list.push_back(job);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["jobs"] = list;
  return ScriptedResponse::json(200, body.dump());
}

inline ScriptedResponse stored_answer() { return ScriptedResponse::json(200, R"({"stored":true})"); }

}  // namespace tally_agent::testing
