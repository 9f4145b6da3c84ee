// One orchestrator over the fakes (a fake Tally with a book, the fake cloud) in a temporary
// data directory: the job lanes it builds and how they end with its run.
#include "tally_agent/service/connector_orchestrator.hpp"

#include <stdlib.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally.hpp"
#include "fakes/fake_tally_books.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/sync/job_consumer.hpp"
#include "tally_agent/sync/sync_job_consumer.hpp"
#include "tally_agent/tally/governance/tally_runtime.hpp"

namespace tally_agent::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace routes = cloud_routes;

struct OrchestratorHarness {
  OrchestratorHarness() {
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    BookCompany shree{"Shree Traders", "{GUID-SHREE}"};
    books.set_companies({shree});
    books.set_active_probes(std::string("Shree Traders"), std::nullopt);
    books.set_master_xml("HVRLedgers", "<LEDGER><NAME>Ravi</NAME><PARENT>Sundry Debtors</PARENT><GUID>l1</GUID></LEDGER>"
                                       "<LEDGER><NAME>Cash</NAME><PARENT>Cash-in-Hand</PARENT><GUID>l2</GUID></LEDGER>");
    fs::create_directories(data);
    config->cloud_url = cloud.url();
    config->tenant_id = "Acme-Firm";
    config->tally_host = "127.0.0.1";
    config->tally_port = tally.port();
    config->data_dir = data;
    runtime = std::make_unique<TallyRuntime>(data, TallyRuntimeOptions{Clocks{}, std::string("127.0.0.1")});
    runtime->port_manager.set_port(tally.port());
    role_health::InitOptions init;
    init.data_dir = data;
    health.init(init);
  }

  std::unique_ptr<ConnectorOrchestrator> make() {
    OrchestratorOptions options;
    options.data_dir = data;
    options.runtime = runtime.get();
    options.health = &health;
    options.start_proxy = false;
    options.start_gatekeeper = false;
    options.registration_retry_s = 0.2;
    options.join_wait_s = 10;
    return std::make_unique<ConnectorOrchestrator>(config, options);
  }

  TempDir tmp;
  fs::path data = tmp / "data";
  FakeTally tally;
  FakeTallyBooks books{tally};
  FakeCloud cloud;
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::unique_ptr<TallyRuntime> runtime;
  role_health::RoleHealth health{"run"};
};

// The run's stop event alone ends the sync-job lane: a consumer left from a finished run can
// never claim jobs beside the next run's consumer, even when nobody calls its stop.
TEST(ConnectorOrchestrator, TheSyncJobLaneEndsWithItsRunsStopEventAlone) {
  OrchestratorHarness h;
  auto orchestrator = h.make();
  SyncJobConsumer& lane = *orchestrator->sync_job_consumer();
  ASSERT_TRUE(lane.start());
  ASSERT_TRUE(h.cloud.server().wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_TRUE(lane.is_alive());
  orchestrator->request_stop();  // the stop event only, as a finished run leaves it
  EXPECT_TRUE(lane.join(10)) << "the lane of a stopped run is still claiming";
  orchestrator.reset();

  // The next run's lane is a new one and claims on its own.
  auto next = h.make();
  const std::size_t claims = h.cloud.count(routes::kSyncJobs);
  ASSERT_TRUE(next->sync_job_consumer()->start());
  for (int i = 0; i < 500 && h.cloud.count(routes::kSyncJobs) == claims; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(h.cloud.count(routes::kSyncJobs), claims);
  next->request_stop();
  EXPECT_TRUE(next->sync_job_consumer()->join(10));
}

// A run starts both lanes and its stop ends and joins them before run returns.
TEST(ConnectorOrchestrator, ARunStartsBothLanesAndItsStopJoinsThem) {
  OrchestratorHarness h;
  auto orchestrator = h.make();
  std::thread run([&] { orchestrator->run(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!orchestrator->job_consumer()->is_alive() || !orchestrator->sync_job_consumer()->is_alive() ||
          h.cloud.count(routes::kHeartbeat) == 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(orchestrator->job_consumer()->is_alive());
  EXPECT_TRUE(orchestrator->sync_job_consumer()->is_alive());
  orchestrator->stop();
  run.join();
  EXPECT_FALSE(orchestrator->job_consumer()->is_alive());
  EXPECT_FALSE(orchestrator->sync_job_consumer()->is_alive());
}

// The job lane's read-only fetch goes through the orchestrator's verification callback: the
// company open in Tally, the voucher sync's master identity upload, the job's result.
TEST(ConnectorOrchestrator, TheJobLanesMasterIdentityFetchUploadsTallysMastersOfTheOpenCompany) {
  OrchestratorHarness h;
  auto orchestrator = h.make();
  ASSERT_TRUE(orchestrator->voucher_sync());
  ordered_json job = {{"request_id", "r-1"},     {"idempotency_key", "idem-1"},
                      {"lock_token", "lease-1"}, {"action", "FETCH_MASTER_IDENTITY_SET"},
                      {"firm_id", "Acme-Firm"},  {"payload", {{"master_type", "Ledger"}}}};
  h.cloud.script(routes::kPoll, {ScriptedResponse::json(200, ordered_json{{"jobs", {job}}}.dump())});
  EXPECT_EQ(orchestrator->job_consumer()->tick(), 1);
  const auto uploaded = h.cloud.requests_to(routes::kMasterIdentity);
  ASSERT_EQ(uploaded.size(), 1u);
  const ordered_json sent = FakeCloud::json_body(uploaded[0]).value_or(nullptr);
  EXPECT_EQ(sent["master_type"], "Ledger");
  EXPECT_EQ(sent["tally_masters"].size(), 2u) << sent.dump();
  const auto results = h.cloud.requests_to(routes::kJobResult);
  ASSERT_FALSE(results.empty());
  const ordered_json result = FakeCloud::json_body(results.back()).value_or(nullptr)["result"];
  EXPECT_EQ(result["request_id"], "r-1");
  EXPECT_EQ(result["status"], "ok") << result.dump();

  // Without a master type the callback answers MISSING_CONTEXT and nothing is uploaded.
  const std::size_t uploads = h.cloud.count(routes::kMasterIdentity);
  job["request_id"] = "r-2";
  job["idempotency_key"] = "idem-2";
  job["payload"] = ordered_json::object();
  h.cloud.script(routes::kPoll, {ScriptedResponse::json(200, ordered_json{{"jobs", {job}}}.dump())});
  EXPECT_EQ(orchestrator->job_consumer()->tick(), 1);
  EXPECT_EQ(h.cloud.count(routes::kMasterIdentity), uploads);
  const ordered_json refused =
      FakeCloud::json_body(h.cloud.requests_to(routes::kJobResult).back()).value_or(nullptr)["result"];
  EXPECT_NE(refused.dump().find("MISSING_CONTEXT"), std::string::npos) << refused.dump();
}

}  // namespace
}  // namespace tally_agent::testing
