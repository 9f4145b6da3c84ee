// A command bridge on real parts: a fake Tally and a fake cloud on loopback, a store in a temp
// data directory, a real identity and a Tally client on its own runtime. The bridge's timers
// run on a manual clock (its sleeps, the result upload's retry waits, cost no time); the hard
// deadline and the abandoned-worker watch run on real time, shortened through the tuning.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/bridge/command_reporter.hpp"
#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/cloud/cloud_client_security.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/stop_event.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/runtime_protocol.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"
#include "tally_agent/tally/tally_posting.hpp"

namespace tally_agent::testing {

inline const FakeCompany kAcme{"Acme Traders", "guid-acme-1"};
inline const FakeCompany kOtherBooks{"Other Books", "guid-other-2"};

// A sales voucher Import for `company` (naming it when `names_company`).
inline std::string sales_voucher(const std::string& company, bool names_company = true, const std::string& number = "1") {
  const std::string statics =
      names_company ? "<STATICVARIABLES><SVCURRENTCOMPANY>" + company + "</SVCURRENTCOMPANY></STATICVARIABLES>" : "";
  return "<ENVELOPE>\n <HEADER>\n  <VERSION>1</VERSION>\n  <TALLYREQUEST>Import</TALLYREQUEST>\n  <TYPE>Data</TYPE>\n"
         "  <ID>Vouchers</ID>\n </HEADER>\n <BODY>\n  <DESC>" + statics +
         "</DESC>\n  <DATA><TALLYMESSAGE><VOUCHER VCHTYPE=\"Sales\" ACTION=\"Create\">\n   <DATE>20250401</DATE>\n"
         "   <VOUCHERNUMBER>" + number + "</VOUCHERNUMBER>\n   <PARTYLEDGERNAME>Cash</PARTYLEDGERNAME>\n"
         "  </VOUCHER></TALLYMESSAGE></DATA>\n </BODY>\n</ENVELOPE>";
}

// A write intent of `op` for Acme, keyed by its command id (created now when no time is given).
inline CommandIntent acme_intent(const std::string& id, const std::string& op, const std::string& created_at = "") {
  CommandIntent intent;
  intent.command_id = id;
  intent.idempotency_key = "key-" + id;
  intent.operation_type = op;
  intent.company_name = kAcme.name;
  intent.payload_hash = "hash-" + id;
  if (!created_at.empty()) intent.created_at = created_at;
  return intent;
}

// The switches the bridge and the Tally client read, cleared for the harness's life.
struct BridgeEnv {
  std::vector<std::unique_ptr<env::ScopedEnv>> vars;
  BridgeEnv() {
    for (const char* name :
         {"DURABLE_POST_JOURNAL_ENABLED", "DURABLE_POST_RECONCILIATION_ENABLED", "DURABLE_POST_OUTBOX_ENABLED",
          "DURABLE_MASTER_JOURNAL_ENABLED", "DURABLE_MASTER_RECONCILIATION_ENABLED",
          "AUTHORITATIVE_VOUCHER_READBACK_ENABLED", "AUTHORITATIVE_MASTER_READBACK_ENABLED",
          "POISON_QUARANTINE_ENABLED", "POISON_QUARANTINE_THRESHOLD", "POISON_QUARANTINE_COOLDOWN_S",
          "COMMAND_ADMISSION_MAX_INFLIGHT", "COMMAND_ADMISSION_MAX_LOCAL", "STALE_DETECTION_ENABLED",
          "TALLY_ADMISSION_CONTROL_ENABLED", "TALLY_ADMISSION_GLOBAL_CAPACITY",
          "COMMAND_ADMISSION_CONTROL_ENABLED", "TALLY_ADAPTIVE_CIRCUIT_ENABLED", "SINGLE_TALLY_EXECUTION_LANE_ENABLED",
          "WEXEL_TALLY_SCHEDULER", "WEXEL_PARTY_LEDGER_NORMALIZE", "TALLY_XML_PORT", "TALLY_HOST"}) {
      vars.push_back(std::make_unique<env::ScopedEnv>(name, std::nullopt));
    }
  }
};

// Captured log lines that contain `part`.
inline std::size_t lines_containing(const log::CaptureHandler& capture, std::string_view part) {
  std::size_t n = 0;
  for (const auto& message : capture.messages()) n += message.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// The last result the fake cloud got for `id`, null when none.
inline nlohmann::ordered_json last_result_for(const FakeCloud& cloud, const std::string& id) {
  const auto all = cloud.results_for(id);
  return all.empty() ? nlohmann::ordered_json(nullptr) : all.back();
}

struct BridgeHarnessOptions {
  bool manual_tally_clock = false;  // the Tally client's settle waits on the manual clock too
  int post_timeout_s = 60;
  bool with_db = true;
  bool registered = true;  // an agent id and token are stored
};

struct BridgeHarness {
  explicit BridgeHarness(BridgeHarnessOptions options = {}) : opts(options) {
    tally.set_companies({kAcme});
    config = std::make_shared<Config>();
    config->cloud_url = cloud.url();
    config->tenant_id = "firm-1";
    config->workspace_id = "ws-1";
    config->data_dir = dir.path();
    SecurityOptions so;
    so.data_dir = dir.path();
    so.home = dir.path() / "home";
    so.version = "9.9.9";
    so.health = &health;
    security = std::make_shared<Security>(so);
    if (opts.registered) security->save_server_identity("agent-1", "wxa-token-1");
    if (opts.with_db) db = std::make_shared<Database>(dir.path() / "sync.db");
    CloudClientOptions co;
    co.connector_version = "9.9.9";
    cloud_client = std::make_shared<ConnectorCloudClient>(*config, *security, db.get(), dir.path(),
                                                          Clocks::manual(clock), co);

    Clocks tally_clocks;
    tally_clocks.sleeper = tally_sleeper;
    if (opts.manual_tally_clock) {
      tally_clocks.monotonic = tally_clock;
      tally_clocks.boot = tally_clock;
      tally_clocks.sleeper = std::make_shared<AdvancingSleeper>(tally_sleeper, tally_clock);
    }
    runtime = std::make_unique<TallyRuntime>(dir.path(), TallyRuntimeOptions{tally_clocks, std::string("127.0.0.1")});
    runtime->port_manager.set_port(tally.port());
    TallyClientOptions to;
    if (opts.manual_tally_clock) to.clocks = tally_clocks;
    to.telemetry = &telemetry;
    GovernorSettings governor;
    governor.min_interval_s = 0;
    governor.post_fail_cooldown_s = 0;
    to.governor = governor;
    to.dump_xml = false;
    client = std::make_shared<TallyClient>("127.0.0.1", tally.port(), db.get(), *runtime, to);
    TallyPostingOptions po;
    po.post_timeout_s = opts.post_timeout_s;
    po.record_post_capability = [](const std::string&, const ImportClassification&) {};
    posting = std::make_shared<TallyPosting>(*client, po);
  }

  ~BridgeHarness() {
    if (!bridge) return;
    stop->set();
    bridge->wait_for_loop_exit(30);
    // A worker or watcher that still holds the bridge uses this harness's runtime; let it end.
    for (int i = 0; i < 3000 && bridge.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::shared_ptr<PlatformBridge> make(BridgeTuning tuning = fast_tuning(), BridgeExtensions extensions = {}) {
    BridgeInputs in;
    in.cloud_client = cloud_client;
    in.tally_client = client;
    in.security = security;
    in.config = config;
    in.stop_event = stop;
    in.db = db;
    in.support_handlers = support;
    in.posting = posting;
    in.protocol = &protocol;
    in.data_dir = dir.path();
    in.clocks = Clocks::manual(clock);
    in.tuning = tuning;
    in.extensions = std::move(extensions);
    in.compression = &compression;
    bridge = PlatformBridge::create(std::move(in));
    return bridge;
  }

  static BridgeTuning fast_tuning() {
    BridgeTuning t;
    t.deadline_grace_s = 20;
    t.abandon_observe_s = 10;
    return t;
  }

  // A POST_VOUCHER payload pinned to `company` with its GUID.
  static nlohmann::ordered_json post_payload(const FakeCompany& company, const std::string& command_id,
                                             const std::string& voucher_id = "", const std::string& number = "1") {
    nlohmann::ordered_json p = {{"company", company.name},
                                {"expected_company_guid", company.guid},
                                {"xml", sales_voucher(company.name, true, number)},
                                {"_connector_command_id", command_id}};
    if (!voucher_id.empty()) p["voucher_id"] = voucher_id;
    return p;
  }

  std::optional<DbRow> row(const std::string& command_id) { return db->get_command(command_id); }
  std::optional<nlohmann::json> beacon() const {
    return nlohmann::json::parse(read_file_text(dir.path() / "connector_freshness.json").value_or("x"), nullptr,
                                 false);
  }

  BridgeHarnessOptions opts;
  BridgeEnv env;
  TempDir dir{"bridge"};
  FakeTally tally;
  FakeCloud cloud;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::shared_ptr<ManualClock> tally_clock = std::make_shared<ManualClock>(1000.0);
  std::shared_ptr<RecordingSleeper> tally_sleeper = std::make_shared<RecordingSleeper>();
  role_health::RoleHealth health{"run", Clocks::manual(clock)};
  RuntimeProtocol protocol{dir.path() / "connector_generation.json", clock};
  SyncTelemetry telemetry;
  ResultCompressionMemory compression;
  std::shared_ptr<Config> config;
  std::shared_ptr<Security> security;
  std::shared_ptr<Database> db;
  std::shared_ptr<ConnectorCloudClient> cloud_client;
  std::unique_ptr<TallyRuntime> runtime;
  std::shared_ptr<TallyClient> client;
  std::shared_ptr<TallyPosting> posting;
  std::shared_ptr<StopEvent> stop = std::make_shared<StopEvent>(clock);
  SupportHandlers support;  // the orchestrator's hooks the next make() passes on
  std::shared_ptr<PlatformBridge> bridge;
};

}  // namespace tally_agent::testing
