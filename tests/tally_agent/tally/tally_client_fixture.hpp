// A Tally client wired to a fresh runtime, a fake Tally on loopback and a sleeper that only
// records, so back-offs and spacing cost no time. One harness per test. With a manual clock
// the client and its runtime share one monotonic clock that every sleep moves forward, so a
// wait that polls the clock (the settle wait after a failed write) also ends at once.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_tally.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/governance/sync_telemetry.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent::testing {

class RecordingSleeper : public Sleeper {
 public:
  bool sleep_for(double seconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (seconds > 0) sleeps_.push_back(seconds);
    return woken_;
  }
  // After this every sleep answers "woken early", as on a stop.
  void wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  std::vector<double> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<double> sleeps_;
  bool woken_ = false;
};

// Records every sleep through `record` and moves `clock` by it.
class AdvancingSleeper : public Sleeper {
 public:
  AdvancingSleeper(std::shared_ptr<RecordingSleeper> record, std::shared_ptr<ManualClock> clock)
      : record_(std::move(record)), clock_(std::move(clock)) {}
  bool sleep_for(double seconds) override {
    if (seconds > 0) clock_->advance(seconds);
    return record_->sleep_for(seconds);
  }
  void wake() override { record_->wake(); }

 private:
  std::shared_ptr<RecordingSleeper> record_;
  std::shared_ptr<ManualClock> clock_;
};

struct HarnessClock {
  bool manual = false;      // one manual monotonic clock for client and runtime
  bool with_store = false;  // a store in the harness's folder, handed to the client
};

// The switches the lane reads, cleared (or set) for the harness's life.
struct LaneEnv {
  explicit LaneEnv(std::optional<std::string> scheduler = std::nullopt, bool lane = false, bool circuit = false)
      : scheduler_("WEXEL_TALLY_SCHEDULER", std::move(scheduler)),
        lane_("SINGLE_TALLY_EXECUTION_LANE_ENABLED", lane ? std::optional<std::string>("1") : std::nullopt),
        circuit_("TALLY_ADAPTIVE_CIRCUIT_ENABLED", circuit ? std::optional<std::string>("1") : std::nullopt) {}
  env::ScopedEnv scheduler_;
  env::ScopedEnv lane_;
  env::ScopedEnv circuit_;
  env::ScopedEnv port_{"TALLY_XML_PORT", std::nullopt};
  env::ScopedEnv host_{"TALLY_HOST", std::nullopt};
};

struct ClientHarness {
  explicit ClientHarness(std::optional<std::string> scheduler = std::nullopt, bool lane = false, bool circuit = false,
                         HarnessClock setup = {})
      : env(std::move(scheduler), lane, circuit) {
    Clocks clocks;
    clocks.sleeper = sleeper;
    if (setup.manual) {
      // The runtime's pressure memory and the client's settle wait must share one clock, or a
      // wait that ends on one still finds the other's hold.
      clocks.monotonic = monotonic;
      clocks.boot = monotonic;
      clocks.sleeper = std::make_shared<AdvancingSleeper>(sleeper, monotonic);
    }
    if (setup.with_store) store = std::make_unique<Database>(dir.path() / "sync.db");
    runtime = std::make_unique<TallyRuntime>(dir.path(), TallyRuntimeOptions{clocks, std::string("127.0.0.1")});
    runtime->port_manager.set_port(tally.port());
    TallyClientOptions options;
    if (setup.manual) options.clocks = clocks;
    options.telemetry = &telemetry;
    GovernorSettings governor;
    governor.min_interval_s = 0;
    governor.post_fail_cooldown_s = 0;
    options.governor = governor;
    options.dump_xml = false;
    client = std::make_unique<TallyClient>("127.0.0.1", tally.port(), store.get(), *runtime, options);
  }

  std::optional<nlohmann::json> read_json(const std::string& name) const {
    std::ifstream in(dir.path() / name);
    if (!in) return std::nullopt;
    return nlohmann::json::parse(in, nullptr, false);
  }
  std::optional<nlohmann::json> last_op() const { return read_json("last_op.json"); }
  std::optional<nlohmann::json> current_op() const { return read_json("current_op.json"); }

  LaneEnv env;
  TempDir dir{"tally-client"};
  FakeTally tally;
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  SyncTelemetry telemetry;
  std::shared_ptr<ManualClock> monotonic = std::make_shared<ManualClock>(1000.0);
  std::unique_ptr<Database> store;
  std::unique_ptr<TallyRuntime> runtime;
  std::unique_ptr<TallyClient> client;
};

inline std::string export_envelope(const std::string& id) {
  return "<ENVELOPE>\n <HEADER>\n  <VERSION>1</VERSION>\n  <TALLYREQUEST>Export</TALLYREQUEST>\n  <TYPE>Data</TYPE>\n"
         "  <ID>" + id + "</ID>\n </HEADER>\n <BODY>\n  <DESC></DESC>\n </BODY>\n</ENVELOPE>";
}

inline std::string import_envelope(const std::optional<std::string>& company) {
  std::string statics = company ? "<STATICVARIABLES><SVCURRENTCOMPANY>" + *company +
                                      "</SVCURRENTCOMPANY></STATICVARIABLES>"
                                : "<STATICVARIABLES></STATICVARIABLES>";
  return "<ENVELOPE>\n <HEADER>\n  <VERSION>1</VERSION>\n  <TALLYREQUEST>Import</TALLYREQUEST>\n  <TYPE>Data</TYPE>\n"
         "  <ID>Vouchers</ID>\n </HEADER>\n <BODY>\n  <DESC>" + statics +
         "</DESC>\n  <DATA><TALLYMESSAGE><VOUCHER VCHTYPE=\"Sales\"/></TALLYMESSAGE></DATA>\n </BODY>\n</ENVELOPE>";
}

inline FakeAnswer result_answer(const std::string& text) {
  return FakeAnswer{200, "<ENVELOPE><RESULT>" + text + "</RESULT></ENVELOPE>"};
}

}  // namespace tally_agent::testing
