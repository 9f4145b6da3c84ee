// The parts a connector heartbeat runs on, all real: the fake cloud, a registered cloud client
// over a real device identity, the runtime protocol fields, a store, the two refresh caches (the
// profile one on a fake Tally with books) and the start-up state, in a temporary data directory.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally_books.hpp"
#include "tally_agent/cloud/cloud_client_security.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/runtime_protocol.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/service/company_profile_cache.hpp"
#include "tally_agent/service/connector_heartbeat.hpp"
#include "tally_agent/service/dashboard_summary.hpp"
#include "tally_agent/service/startup_state.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent::testing {

// Holds everything one heartbeat needs and wires it together in the constructor. The hooks and
// option callbacks capture this object and read its fields when called, so a test can change a
// field such as log_tail or gatekeeper after construction and the next heartbeat sees it. For the
// same reason the harness must stay where it was built.
struct HeartbeatHarness {
  // With registered set to false the agent stays unregistered, as on a first start without a
  // cloud. Options given by the test are kept, and only an unset sequence base or node label is
  // filled in.
  explicit HeartbeatHarness(bool registered = true, HeartbeatOptions options = {}) {
    BookCompany shree{"Shree Traders", "{GUID-SHREE}"};
    shree.gstin = "27ABCDE1234F1Z5";
    books.set_companies({shree});
    books.set_active_probes(std::string("Shree Traders"), std::nullopt);
    config.cloud_url = cloud.url();
    config.tenant_id = "Acme-Firm";
    config.data_dir = dir();
    SecurityOptions security_options;
    security_options.data_dir = dir();
    // Puts the home directory inside the temporary one, so that the identity does not use the home
    // of the user running the tests.
    security_options.home = dir() / "home";
    security_options.wall = clock;
    security_options.version = "9.9.9";
    security = std::make_unique<Security>(security_options);
    identity = std::make_unique<SecurityCloudIdentity>(*security, config);
    CloudClientOptions client_options;
    client_options.connector_version = "9.9.9";
    cloud_client = std::make_unique<ConnectorCloudClient>(config, *security, db.get(), dir(), Clocks::manual(clock),
                                                          client_options);
    if (registered) {
      // A fatal assertion cannot be used in a constructor because it returns from the function, so
      // a failed registration is only recorded and construction goes on.
      EXPECT_TRUE(cloud_client->register_agent());
    }
    // Drops the registration traffic, so the requests a test counts are its own.
    cloud.clear_requests();

    DashboardSummaryOptions summary_options;
    // Asked at each call instead of copied once, so the cache follows later changes to the
    // address; the token below works the same way.
    summary_options.cloud_url = [this] { return config.cloud_url.get(); };
    summary_options.bearer_token = [this] { return security->credentials().agent_token; };
    summary_options.clocks = Clocks::manual(clock);
    summary = std::make_unique<DashboardSummaryCache>(summary_options);
    profile = std::make_unique<CompanyProfileCache>(tally, Clocks::manual(clock));

    options.data_dir = dir();
    options.clocks = Clocks::manual(clock);
    // The first heartbeat then carries 5001, a value the tests can state exactly.
    if (!options.sequence_base) options.sequence_base = 5000;
    if (!options.node_label) options.node_label = "Front Desk";
    HeartbeatHooks hooks;
    hooks.syncs_done = [this] { return done; };
    hooks.voucher_sync = [this] { return voucher_sync; };
    // Appends each call, so a test can check how often a period was passed on as well as its
    // value.
    hooks.set_backend_period = [this](const std::string& from, const std::string& to) {
      std::lock_guard<std::mutex> lock(mu);
      backend_periods.emplace_back(from, to);
    };
    hooks.gatekeeper_status = [this] { return gatekeeper; };
    // A fixed port that differs from the usual 9000, so the body shows whether the hook's value
    // was used.
    hooks.tally_port = [] { return 9123; };
    hooks.log_tail = [this] { return log_tail; };
    heartbeat = std::make_unique<ConnectorHeartbeat>(
        HeartbeatParts{config, *identity, *cloud_client, protocol, startup, *summary, *profile, db.get()}, hooks,
        options);
  }
  // Runs before any member is destroyed. A refresh still in progress uses the Tally client and
  // calls back into this object, so both caches must be idle first; one that takes longer than 30
  // seconds fails the test.
  ~HeartbeatHarness() {
    EXPECT_TRUE(summary->wait_idle(30));
    EXPECT_TRUE(profile->wait_idle(30));
  }

  const std::filesystem::path& dir() const { return h.dir.path(); }
  std::optional<nlohmann::ordered_json> snapshot() const {
    auto value = read_ordered_json_file(dir() / "health_snapshot.json");
    return value;
  }
  std::vector<RecordedRequest> beats() const { return cloud.requests_to(cloud_routes::kHeartbeat); }
  // With no heartbeat sent it records a failure and returns null, and a body that is not JSON also
  // comes back as null, so the caller's own checks can still run.
  nlohmann::ordered_json last_body() const {
    const auto sent = beats();
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? nlohmann::ordered_json() : FakeCloud::json_body(sent.back()).value_or(nullptr);
  }
  // Fills the profile cache and waits for it, for tests that need company identity fields; without
  // this call a test starts with an empty profile.
  void load_profile() {
    EXPECT_TRUE(profile->trigger_refresh("Shree Traders"));
    EXPECT_TRUE(profile->wait_idle(30));
  }

  // A reachable Tally with one open company. Each call returns a new record, so tests change
  // single fields of their copy to build the other cases.
  static TallyStatusRecord ready_status() {
    TallyStatusRecord s;
    s.reachable = true;
    s.latency_ms = 12;
    s.active_company = "Shree Traders";
    s.caps = {{"name", "Shree Traders"},
              {"financial_year", "2025-26"},
              {"features", {{"gst_enabled", true}, {"inventory_enabled", true}, {"billwise_enabled", false},
                            {"accounts_inventory_integrated", true}}},
              {"period", {{"from", "2025-04-01"}, {"to", "2026-03-31"}, {"locked", false}, {"lock_reason", nullptr},
                          {"source", "CURRENT_PERIOD"}}}};
    s.period = nlohmann::ordered_json{{"from", "2025-04-01"}, {"to", "2026-03-31"}, {"locked", false},
                                      {"lock_reason", nullptr}};
    s.all_companies = {{"Shree Traders", "{GUID-SHREE}"}};
    return s;
  }

  // Comes first because the initialisers below take the directory, the fake Tally and the client
  // from it.
  ClientHarness h;
  FakeTallyBooks books{h.tally};
  // Takes the client over from h, so h.client must not be used after this point.
  std::shared_ptr<TallyClient> tally{std::move(h.client)};
  FakeCloud cloud;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  Config config;
  std::shared_ptr<Database> db = std::make_shared<Database>(h.dir.path() / "sync.db");
  std::unique_ptr<Security> security;
  std::unique_ptr<SecurityCloudIdentity> identity;
  std::unique_ptr<ConnectorCloudClient> cloud_client;
  RuntimeProtocol protocol{h.dir.path() / "connector_generation.json", clock};
  StartupState startup{clock};
  std::unique_ptr<DashboardSummaryCache> summary;
  std::unique_ptr<CompanyProfileCache> profile;
  SyncDoneFlags done;
  std::optional<HeartbeatVoucherStatus> voucher_sync;
  std::optional<nlohmann::ordered_json> gatekeeper;
  std::string log_tail = "line one\nline two";
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> backend_periods;
  // Declared last and therefore destroyed first, while the parts handed to it still exist.
  std::unique_ptr<ConnectorHeartbeat> heartbeat;
};

}  // namespace tally_agent::testing
