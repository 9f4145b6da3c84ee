// The voucher sync over real parts: a Tally client on a fresh runtime against the fake Tally's
// books, a real store, the cloud client against the fake cloud, and one manual clock that
// serves the sync, the store and the cloud client as wall clock, monotonic clock and sleeper
// (sleeps advance it instead of waiting), so throttles, slow-server pauses and stall ages cost
// no time; the Tally client runs on a second manual clock of its own. Tally's voucher change
// counter follows the books unless a test sets one (set_counter). The company's self-audit
// is stamped as just done, so only a test that asks for it (make_self_audit_due) sees one. The
// services part alone also runs in the child process of the kill test. One rig per test.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally.hpp"
#include "fakes/fake_tally_books.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/voucher_sync.hpp"
#include "tally_agent/tally/governance/sync_telemetry.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent::testing {

// 2026-01-05 12:00 UTC: inside the financial year 2025-04-01 .. 2026-03-31 of the books.
inline constexpr double kToday = 1767614400.0;
inline constexpr const char* kCompany = "Shree Traders";
inline constexpr const char* kCompanyGuid = "guid-shree";

// Legacy request dressing: identity headers and the caller's idempotency key.
class RigIdentity : public CloudIdentity {
 public:
  std::string device_id() const override { return "dev-vsync"; }
  std::pair<std::optional<std::string>, std::optional<std::string>> agent_credentials() const override {
    return {std::string("agent-vsync"), std::string("wxa_vsync_token")};
  }
  void save_server_identity(const std::string&, const std::string&) override {}
  std::string fingerprint() const override { return std::string(64, 'a'); }
  HttpHeaderList legacy_headers(const nlohmann::ordered_json&, const std::optional<std::string>& key) const override {
    HttpHeaderList h = {{"Content-Type", "application/json"}, {"X-Device-Id", device_id()}, {"X-Agent-Id", "agent-vsync"}};
    if (key) h.emplace_back("X-Idempotency-Key", *key);
    return h;
  }
  SignedBody signed_request(const nlohmann::ordered_json& payload, const std::string&, const std::string&) const override {
    return {payload.dump(), legacy_headers(payload, std::nullopt), "unused"};
  }
};

// The switches the sync's reads depend on, fixed for the rig's life: full voucher reads (the
// books answer collections, not the slim report), the default window spacing, the scheduler,
// no execution lane, no client circuit.
struct SyncEnv {
  env::ScopedEnv slim{"WEXEL_SLIM_VOUCHER_READ", std::string("0")};
  env::ScopedEnv throttle{"VOUCHER_SYNC_WINDOW_THROTTLE_MS", std::nullopt};
  env::ScopedEnv scheduler{"WEXEL_TALLY_SCHEDULER", std::nullopt};
  env::ScopedEnv lane{"SINGLE_TALLY_EXECUTION_LANE_ENABLED", std::nullopt};
  env::ScopedEnv circuit{"TALLY_ADAPTIVE_CIRCUIT_ENABLED", std::nullopt};
  env::ScopedEnv totals{"WEXEL_TALLY_TYPE_TOTALS", std::nullopt};
  env::ScopedEnv period_guard{"WEXEL_PERIOD_GUARD", std::string("0")};
  env::ScopedEnv port{"TALLY_XML_PORT", std::nullopt};
  env::ScopedEnv host{"TALLY_HOST", std::nullopt};
};

inline TallyClientOptions rig_client_options(const std::shared_ptr<ManualClock>& clock, SyncTelemetry* telemetry) {
  TallyClientOptions options;
  options.clocks = Clocks::manual(clock);
  options.telemetry = telemetry;
  GovernorSettings governor;
  governor.min_interval_s = 0;
  governor.post_fail_cooldown_s = 0;
  options.governor = governor;
  options.dump_xml = false;
  return options;
}

inline TallyRuntime& on_port(TallyRuntime& runtime, int port) {
  runtime.port_manager.set_port(port);
  return runtime;
}

inline CloudSettings rig_cloud_settings(const std::string& url) {
  CloudSettings s;
  s.cloud_url = url;
  s.tenant_id = "firm-1";
  s.workspace_id = "ws-1";
  return s;
}

inline CloudClientOptions rig_cloud_options() {
  CloudClientOptions options;
  options.connector_version = "9.9.9";
  return options;
}

// Everything the connector itself owns for a sync, in the orchestrator's order.
struct SyncServices {
  // `sleeper`, when given, serves the sync's waits instead of the manual clock (a real one
  // spaces the backfill's windows in real time).
  SyncServices(const std::filesystem::path& dir, int tally_port, const std::string& cloud_url,
               std::shared_ptr<ManualClock> manual, Config cfg, std::shared_ptr<Sleeper> sleeper = nullptr)
      : clock(std::move(manual)),
        tally_clock(std::make_shared<ManualClock>(clock->now())),
        telemetry(clock),
        db(std::make_shared<Database>(dir / "sync.db", Clocks::manual(clock))),
        runtime(dir, TallyRuntimeOptions{Clocks::manual(tally_clock), std::string("127.0.0.1")}),
        client(std::make_shared<TallyClient>("127.0.0.1", tally_port, db.get(), on_port(runtime, tally_port),
                                             rig_client_options(tally_clock, &telemetry))),
        settings(rig_cloud_settings(cloud_url)),
        cloud(std::make_shared<CloudClient>(settings, identity, db.get(), dir, Clocks::manual(clock),
                                            rig_cloud_options())),
        config(std::move(cfg)),
        sync_ptr(VoucherSync::create(config, client, cloud, db, VoucherSyncOptions{sync_clocks(clock, sleeper), &telemetry})),
        sync(*sync_ptr) {}
  static Clocks sync_clocks(const std::shared_ptr<ManualClock>& clock, std::shared_ptr<Sleeper> sleeper) {
    Clocks clocks = Clocks::manual(clock);
    if (sleeper) clocks.sleeper = std::move(sleeper);
    return clocks;
  }
  // The services outlive any run: a run ends before the rig lets them go.
  ~SyncServices() {
    sync.stop();
    while (!sync.wait_idle(30)) {
    }
  }

  std::shared_ptr<ManualClock> clock;
  // The Tally side keeps its own time, so a test that moves the sync's clock during a request
  // does not make the request look slow to the pressure meter.
  std::shared_ptr<ManualClock> tally_clock;
  SyncTelemetry telemetry;
  std::shared_ptr<Database> db;
  TallyRuntime runtime;
  std::shared_ptr<TallyClient> client;
  RigIdentity identity;
  CloudSettings settings;
  std::shared_ptr<CloudClient> cloud;
  Config config;
  std::shared_ptr<VoucherSync> sync_ptr;
  VoucherSync& sync;
};

// Records the company's self-audit as done at `at` in the times file beside the store of `dir`.
inline void stamp_self_audit(const std::filesystem::path& dir, const std::string& company, double at) {
  ASSERT_TRUE(atomic_write_text(dir / "sync.self_audit.json", nlohmann::ordered_json{{company, at}}.dump()));
}

// A voucher of the books with one debit and one credit line.
inline BookVoucher book_voucher(const std::string& guid, const std::string& date, const std::string& type,
                                std::int64_t alter_id, const std::string& company = kCompany) {
  BookVoucher v{company, guid, date, type, type.substr(0, 1) + "/" + std::to_string(alter_id), alter_id, alter_id};
  v.ledgers = {{"Cash", -100.0 - static_cast<double>(alter_id)}, {"Sales Account", 100.0 + static_cast<double>(alter_id)}};
  return v;
}

struct SyncRig {
  explicit SyncRig(Config cfg = {}) : config(std::move(cfg)) {
    BookCompany company{kCompany, kCompanyGuid};
    books.set_companies({company});
    books.set_active_probes(std::string(kCompany), std::string(kCompany));
    stamp_self_audit(dir.path(), kCompany, kToday);
    start();
  }
  ~SyncRig() { services.reset(); }

  // A fresh set of services over the same folder, store and fakes (a connector restart).
  void start() {
    services.reset();
    services = std::make_unique<SyncServices>(dir.path(), tally.port(), cloud.url(), clock, config);
  }
  VoucherSync& sync() { return services->sync; }
  // Forgets every self-audit time; the services read the file at their first audit step.
  void make_self_audit_due() { std::filesystem::remove(dir.path() / "sync.self_audit.json"); }
  Database& db() { return *services->db; }

  // One run to its end.
  void run(bool force = true) {
    if (!own_counter) follow_books_counter();
    sync().trigger_sync(force);
    ASSERT_TRUE(sync().wait_idle(120)) << "the sync run did not end";
  }
  // Tally reports its voucher change counter, the highest alter id it gave out: unless a test
  // sets one of its own here (nothing: a Tally that answers without it), each run finds every
  // company's at the highest alter id of its books.
  void set_counter(std::optional<std::int64_t> value) {
    own_counter = true;
    books.set_voucher_counter(kCompany, value);
  }
  void follow_books_counter() {
    for (const auto& company : tally.companies()) {
      std::int64_t highest = 0;
      for (const auto& v : books.vouchers()) {
        if (v.company == company.name) highest = std::max(highest, v.alter_id);
      }
      books.set_voucher_counter(company.name, highest);
    }
  }

  // Every upload the cloud received, in order.
  std::vector<nlohmann::ordered_json> uploads() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : cloud.requests_to(cloud_routes::kSync)) {
      auto body = FakeCloud::json_body(r);
      if (body) out.push_back(*body);
    }
    return out;
  }
  std::vector<std::string> uploaded_guids() const {
    std::vector<std::string> out;
    for (const auto& body : uploads()) {
      for (const auto& v : body["vouchers"]) out.push_back(v["guid"].get<std::string>());
    }
    return out;
  }
  std::vector<TallyRecordedRequest> tally_requests(const std::string& id) const { return tally.requests_with_id(id); }
  std::int64_t watermark(const std::string& type) {
    const auto row = db().get_voucher_watermark(kCompany, type);
    return row ? row->integer("last_alter_id").value_or(0) : 0;
  }
  std::optional<std::string> backfill_from(const std::string& type) {
    const auto row = db().get_voucher_watermark(kCompany, type);
    return row ? row->text("backfill_from") : std::nullopt;
  }

  SyncEnv env;
  TempDir dir{"voucher-sync"};
  FakeTally tally;
  FakeTallyBooks books{tally};
  FakeCloud cloud;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kToday);
  Config config;
  std::unique_ptr<SyncServices> services;
  bool own_counter = false;
};

inline constexpr const char* kTypeWindowId = "VozuDU Voucher Type Window Collection";
inline constexpr const char* kExplicitId = "Wexel Explicit Date Voucher Collection";
inline constexpr const char* kWindowId = "VozuDU Voucher Collection";
inline constexpr const char* kIncrementalId = "VozuDU Incremental Voucher Collection";
inline constexpr const char* kTotalsId = "WexelVchTypeTotals";

}  // namespace tally_agent::testing
