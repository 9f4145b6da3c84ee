// A test install for the hand-over: the update client's harness (https fake cloud with a test
// CA, signed test releases, temp data folder, fixed wall clock) plus the fake installer as the
// release's installer bytes, the saved installer of the running version, and a stand-in for
// the connector process that the installer waits for (a child that ends when the hand-over's
// exit action runs).
#pragma once

#include <fstream>

#include "support/fake_installer.hpp"
#include "support/stand_in_process.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/update/update_paths.hpp"
#include "tally_agent/update/update_client_harness.hpp"
#include "tally_agent/update/update_install.hpp"
#include "tally_agent/update/update_runtime.hpp"

namespace tally_agent::testing {

namespace routes = cloud_routes;

class UpdateInstallHarness : public UpdateClientHarness {
 protected:
  std::filesystem::path record_dir = install.path() / "installer-record";
  std::string installer = fake_installer_script(record_dir);
  StandInProcess connector;
  const int connector_pid = connector.pid();
  bool exited = false;
  bool drain_at_exit = false;

  std::filesystem::path journal_path() const { return update_journal_path(data.path()); }
  UpdateJournal journal() const { return load_update_journal(journal_path()).value(); }

  // The installer that installed `version` on this PC, as the installer saves it.
  void save_installer(const std::string& version, const std::string& bytes = "saved installer bytes",
                      std::optional<std::string> digest_text = std::nullopt) {
    const auto dir = data.path() / "installers";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ("VedivUvavevizaSetup-" + version + ".exe"), std::ios::binary) << bytes;
    std::ofstream(dir / ("VedivUvavevizaSetup-" + version + ".sha256"), std::ios::binary)
        << digest_text.value_or(sha256_hex(bytes) + "\n");
  }

  HandOver hand_over(std::optional<std::string> refusal = std::nullopt) {
    HandOver h;
    h.trust = ReleaseTrust{{{signer.key_id(), signer.public_key()}}, "1.4.9", "2026-01"};
    h.idle_refusal = [refusal] { return refusal; };
    h.claim_paused = [](double) { return true; };
    h.exit = [this] {
      exited = true;
      drain_at_exit = std::filesystem::exists(data.path() / "update_drain.json");
      connector.end();
    };
    h.own_pid = connector_pid;
    h.wall = clock;
    return h;
  }

  UpdateCheckRequest request() const {
    UpdateCheckRequest r;
    r.base_url = cloud.url();
    r.agent_id = "agent-1";
    r.token = "wxa_secret_token";
    r.data_dir = data.path();
    r.terms_revision = "2026-01";
    r.task_name = "Wexel Connector";
    r.device_id = "device-1";
    return r;
  }
  UpdateRuntime runtime(std::optional<std::string> refusal = std::nullopt) {
    UpdateRuntime rt;
    rt.packaged = [] { return true; };
    rt.trusted_keys_path = keys_path;
    rt.ca_bundle = bundle;
    rt.running_version = "1.4.9";
    rt.build_id = "build-149";
    rt.client_timeout_s = 5;
    rt.wall = clock;
    rt.hand_over = hand_over(std::move(refusal));
    return rt;
  }

  // A VERIFIED journal with the fake installer staged for rel-150.
  UpdateJournal staged() {
    const ReleaseManifest m = offer(installer);
    EXPECT_TRUE(client()->stage(m));
    return journal();
  }
  std::vector<std::string> expected_args(int pid, const std::string& rollback = "1.4.9") const {
    return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/WEXELAUTOUPDATE",
            "/WEXELWAITPID=" + std::to_string(pid), "/WEXELROLLBACKVERSION=" + rollback};
  }
};

}  // namespace tally_agent::testing
