/*
 * Pins the in-flight registry as a list of job id and lease pairs in order of first registration,
 * whose snapshots do not follow later changes. One test walks a single thread through replace,
 * remove and clear, another changes one registry from eight threads at once, and the last fixes
 * the renewal period.
 */
#include "tally_agent/sync/agent_core/agent_inflight.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tally_agent/sync/agent_core/job_contract.hpp"

namespace tally_agent::agent_core {
namespace {

using Leases = std::vector<InflightLease>;

TEST(InflightRegistry, KeepsFirstRegistrationOrderAndReplacesALeaseInPlace) {
  InflightRegistry registry;
  registry.register_job("job-2", "lease-a");
  registry.register_job("job-1", "lease-b");
  registry.register_job("job-2", "lease-c");
  EXPECT_EQ(registry.snapshot(), (Leases{{"job-2", "lease-c"}, {"job-1", "lease-b"}}));
  EXPECT_EQ(registry.snapshot_json(), nlohmann::ordered_json::parse(
                                          R"([{"job_id":"job-2","lock_token":"lease-c"},{"job_id":"job-1","lock_token":"lease-b"}])"));

  registry.unregister_job("job-9");  // not held: nothing happens
  registry.unregister_job("job-2");
  EXPECT_EQ(registry.snapshot(), (Leases{{"job-1", "lease-b"}}));
  // A job that was removed and comes back joins at the end: job-2 stood first before, and now
  // follows job-1.
  registry.register_job("job-2", "lease-d");
  EXPECT_EQ(registry.snapshot(), (Leases{{"job-1", "lease-b"}, {"job-2", "lease-d"}}));
  EXPECT_EQ(registry.size(), 2u);
  registry.clear();
  EXPECT_TRUE(registry.snapshot().empty());
  EXPECT_EQ(registry.snapshot_json(), nlohmann::ordered_json::array());
}

TEST(InflightRegistry, ASnapshotIsACopyAndManyThreadsMayChangeTheRegistry) {
  InflightRegistry registry;
  registry.register_job("kept", "t");
  const auto before = registry.snapshot();
  std::vector<std::thread> threads;
  // Ids carry the thread and loop number, so the 4000 registrations never share a key and each
  // thread removes just what it added. What remains must be the one lease no thread touched.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = "job-" + std::to_string(t) + "-" + std::to_string(i);
        registry.register_job(id, "lease");
        (void)registry.snapshot();
        registry.unregister_job(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(before, (Leases{{"kept", "t"}}));
  EXPECT_EQ(registry.snapshot(), (Leases{{"kept", "t"}}));
}

TEST(JobContract, LeasesAreRenewedEveryTwentySeconds) { EXPECT_EQ(HEARTBEAT_RENEWAL_SEC, 20); }

}  // namespace
}  // namespace tally_agent::agent_core
