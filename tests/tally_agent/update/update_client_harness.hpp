// A test install for the update client: a fake cloud over https with a test CA trusted through
// the client's CA bundle, a release key whose public half is in the install's own
// release_keys.json, a temp data directory and a wall clock fixed inside the releases' window.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "support/test_release.hpp"
#include "support/test_tls.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/update/secure_update_client.hpp"

namespace tally_agent::testing {

class UpdateClientHarness : public ::testing::Test {
 protected:
  TestCertificateAuthority ca;
  FakeCloud cloud{ca.issue_server()};
  TempDir data{"wexel-update-data"};
  TempDir install{"wexel-update-install"};
  TestReleaseSigner signer;
  std::filesystem::path keys_path = signer.write_keys_file(install / "tally_agent" / "release_keys.json");
  std::string bundle = ca.write_bundle(install / "test-ca.pem").string();
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(*time_format::parse_iso("2026-06-01T00:00:00Z"));

  UpdateClientSettings settings() const {
    UpdateClientSettings s;
    s.base_url = cloud.url() + "/";
    s.agent_id = "agent-1";
    s.token = "wxa_secret_token";
    s.data_dir = data.path();
    s.trusted_keys = {{signer.key_id(), signer.public_key()}};
    s.running_version = "1.4.9";
    s.build_id = "build-149";
    s.terms_revision = "2026-01";
    s.device_id = "device-1";
    s.timeout_s = 5;
    s.ca_bundle = bundle;
    return s;
  }
  std::unique_ptr<SecureUpdateClient> client(UpdateClientSettings s) const {
    return std::make_unique<SecureUpdateClient>(std::move(s), clock);
  }
  std::unique_ptr<SecureUpdateClient> client() const { return client(settings()); }

  nlohmann::json manifest(const std::string& installer, const std::string& release_id = "rel-150",
                          const std::string& version = "1.5.0") const {
    return signer.manifest(cloud.url(), release_id, version, installer);
  }
  // Offers the release and answers its verified manifest, as the check hands it on.
  ReleaseManifest offer(const std::string& installer, const std::string& release_id = "rel-150") {
    cloud.offer_release(signer.sign(manifest(installer, release_id)), installer);
    auto checked = client()->check();
    EXPECT_TRUE(checked) << checked.code();
    return *checked.value().manifest;
  }
  std::filesystem::path release_folder(const std::string& release_id = "rel-150") const {
    return data.path() / "updates" / release_id;
  }
};

}  // namespace tally_agent::testing
