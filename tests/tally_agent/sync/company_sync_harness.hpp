// The parts a master or profile sync runs on, all real: a fake Tally with books on loopback, a
// Tally client on a fresh runtime, the fake cloud, a registered cloud client over a real device
// identity, and a store in a temporary data directory. The syncs' wall clock (throttles, the
// guard) is a manual clock; the destructor waits for every run to end before the parts go.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally_books.hpp"
#include "tally_agent/cloud/cloud_client_security.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/company_profile_sync.hpp"
#include "tally_agent/sync/master_sync.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent::testing {

struct CompanySyncHarness {
  static constexpr const char* kCompany = "Shree Traders";

  CompanySyncHarness() {
    BookCompany company{kCompany, "{G-1}"};
    company.alt_mst_id = 41;
    books.set_companies({company});
    config.cloud_url = cloud.url();
    config.tenant_id = "Acme-Firm";
    config.data_dir = h.dir.path();
    SecurityOptions options;
    options.data_dir = h.dir.path();
    options.home = h.dir.path() / "home";
    options.wall = clock;
    options.version = "9.9.9";
    security = std::make_unique<Security>(options);
    CloudClientOptions client_options;
    client_options.connector_version = "9.9.9";
    cloud_client = std::make_shared<ConnectorCloudClient>(config, *security, db.get(), h.dir.path(),
                                                          Clocks::manual(clock), client_options);
    EXPECT_TRUE(cloud_client->register_agent());
    cloud.clear_requests();
  }

  ~CompanySyncHarness() {
    if (masters) {
      EXPECT_TRUE(masters->wait_idle(60));
    }
    if (profiles) {
      EXPECT_TRUE(profiles->wait_idle(60));
    }
  }

  MasterSync& master_sync() {
    if (!masters) {
      MasterSyncOptions options;
      options.clocks = Clocks::manual(clock);
      masters = std::make_unique<MasterSync>(config, tally, cloud_client, db, options);
    }
    return *masters;
  }
  CompanyProfileSync& profile_sync() {
    if (!profiles) profiles = std::make_unique<CompanyProfileSync>(tally, cloud_client, Clocks::manual(clock));
    return *profiles;
  }

  // One run from trigger to its end.
  bool run_masters(bool force = false) {
    const bool started = master_sync().trigger_sync(force);
    EXPECT_TRUE(masters->wait_idle(60));
    return started;
  }
  bool run_profile(bool force = false) {
    const bool started = profile_sync().trigger_sync(force);
    EXPECT_TRUE(profiles->wait_idle(60));
    return started;
  }

  // The master types of the master-data uploads, in the order they arrived.
  std::vector<std::string> uploaded_types() const {
    std::vector<std::string> types;
    for (const auto& request : cloud.requests_to(cloud_routes::kSync)) {
      const auto body = FakeCloud::json_body(request);
      if (body && (*body)["sync_type"] == "master_data") types.push_back((*body)["master_type"].get<std::string>());
    }
    return types;
  }
  std::size_t tally_reads(const std::string& id) const { return h.tally.requests_with_id(id).size(); }

  ClientHarness h;
  FakeTallyBooks books{h.tally};
  FakeCloud cloud;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  Config config;
  std::shared_ptr<Database> db = std::make_shared<Database>(h.dir.path() / "sync.db");
  std::unique_ptr<Security> security;
  std::shared_ptr<ConnectorCloudClient> cloud_client;
  std::shared_ptr<TallyClient> tally{std::move(h.client)};
  std::unique_ptr<MasterSync> masters;
  std::unique_ptr<CompanyProfileSync> profiles;
};

// Elements of one kind of master list for the fake books.
inline std::string named(const char* tag, const std::vector<std::string>& names) {
  std::string xml;
  for (const auto& name : names) {
    xml += std::string("<") + tag + "><NAME>" + escape_xml_text(name) + "</NAME><GUID>" + escape_xml_text(name) +
           "-guid</GUID></" + tag + ">";
  }
  return xml;
}

}  // namespace tally_agent::testing
