// The tick on a manual clock over real parts: the fake cloud behind a registered cloud client,
// the connector heartbeat, the two refresh caches, a real status collector whose Tally answers
// are scripted here, a real pressure meter, the boot trace and a role health record. The three
// syncs are recorders that keep their last success time as the test sets it.
#include "tally_agent/service/heartbeat_tick.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heartbeat_harness.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/service/boot_trace.hpp"
#include "tally_agent/service/status_collector.hpp"
#include "tally_agent/service/tally_status_source.hpp"
#include "tally_agent/tally/governance/tally_pressure.hpp"
#include "tally_agent/tally/governance/tally_runtime.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;

// Tally as the status collector sees it: reachable, with the company the test opens.
class ScriptedStatusSource : public TallyStatusSource {
 public:
  void open(std::optional<std::string> company) {
    std::lock_guard lock(mu_);
    company_ = std::move(company);
  }
  bool is_running() override { return true; }
  void detect_port() override {}
  std::vector<CompanyListEntry> companies() override { return {}; }
  std::optional<std::string> active_company() override {
    std::lock_guard lock(mu_);
    return company_;
  }
  std::optional<CompanyCapabilities> capabilities(const std::string&) override { return std::nullopt; }
  std::optional<ordered_json> posting_capability(const std::string&) override { return std::nullopt; }
  std::optional<ImportCrashContext> last_crash_context() override { return std::nullopt; }

 private:
  std::mutex mu_;
  std::optional<std::string> company_;
};

struct Trigger {
  std::string sync;
  bool force;
  bool operator==(const Trigger& other) const { return sync == other.sync && force == other.force; }
};

std::ostream& operator<<(std::ostream& out, const Trigger& t) {
  return out << t.sync << (t.force ? "(force)" : "(plain)");
}

struct TickHarness {
  TickHarness(bool registered = true) : hb(registered) {
    source = std::make_shared<ScriptedStatusSource>();
    runtime = std::make_unique<TallyRuntime>(hb.dir() / "runtime", TallyRuntimeOptions{Clocks::manual(hb.clock)});
    collector = std::make_unique<TallyStatusCollector>(source, *runtime, &hb.config, StatusCollectorHooks{},
                                                       Clocks::manual(hb.clock));
    trace = std::make_unique<BootTrace>(hb.dir(), hb.clock);
    {
      role_health::InitOptions init;
      init.data_dir = hb.dir();
      health.init(init);
    }
    TickSyncs syncs;
    syncs.profile = recorder("profile");
    syncs.master = recorder("master");
    syncs.vouchers = recorder("vouchers");
    HeartbeatTickOptions options;
    options.clocks = Clocks::manual(hb.clock);
    options.version = "9.9.9";
    tick = std::make_unique<HeartbeatTick>(
        HeartbeatTickParts{hb.config, *hb.cloud_client, *hb.security, *collector, runtime->pressure, *hb.heartbeat,
                           *hb.summary, *hb.profile, *trace, health},
        std::move(syncs), options);
  }

  TickSync recorder(const std::string& name) {
    return {[this, name](bool force) {
              std::lock_guard lock(mu);
              triggers.push_back({name, force});
            },
            [this, name] {
              std::lock_guard lock(mu);
              return last_success[name];
            }};
  }

  // Opens `company` at Tally, lets the collector see it, and runs one tick; answers the
  // triggers that tick made.
  std::vector<Trigger> tick_with(std::optional<std::string> company) {
    source->open(std::move(company));
    collector->update_once();
    std::size_t before = 0;
    {
      std::lock_guard lock(mu);
      before = triggers.size();
    }
    tick->tick();
    EXPECT_TRUE(hb.summary->wait_idle(30));
    EXPECT_TRUE(hb.profile->wait_idle(30));
    std::lock_guard lock(mu);
    return {triggers.begin() + static_cast<std::ptrdiff_t>(before), triggers.end()};
  }

  // Every sync succeeded just now: none is due on the next tick.
  void all_synced_now() {
    std::lock_guard lock(mu);
    for (const char* name : {"profile", "master", "vouchers"}) last_success[name] = hb.clock->now();
  }

  HeartbeatHarness hb;
  std::shared_ptr<ScriptedStatusSource> source;
  std::unique_ptr<TallyRuntime> runtime;
  std::unique_ptr<TallyStatusCollector> collector;
  std::unique_ptr<BootTrace> trace;
  role_health::RoleHealth health{"run", Clocks::manual(hb.clock)};
  std::unique_ptr<HeartbeatTick> tick;
  std::mutex mu;
  std::vector<Trigger> triggers;
  std::map<std::string, double> last_success;
};

const Trigger kProfileForced{"profile", true}, kProfilePlain{"profile", false};
const Trigger kMasterForced{"master", true}, kMasterPlain{"master", false};
const Trigger kVouchersForced{"vouchers", true}, kVouchersPlain{"vouchers", false};
using Triggers = std::vector<Trigger>;

TEST(HeartbeatTick, ContextChangesDecideWhichSyncsStartAndWhetherTheyAreForced) {
  TickHarness t;
  // First company of the run: profile and vouchers forced, masters not (no earlier company).
  EXPECT_EQ(t.tick_with("Shree Traders"), (Triggers{kProfileForced, kMasterPlain, kVouchersForced}));
  EXPECT_FALSE(t.hb.profile->empty()) << "the company-profile refresh was not queued";
  EXPECT_GT(t.hb.summary->last_refresh_time(), 0) << "the dashboard-summary refresh was not queued";
  EXPECT_EQ(t.hb.beats().size(), 1u);
  EXPECT_EQ(t.tick->last_active_company(), std::optional<std::string>("Shree Traders"));

  t.all_synced_now();
  EXPECT_EQ(t.tick_with("Shree Traders"), Triggers{}) << "same company, nothing due";
  EXPECT_EQ(t.hb.beats().size(), 2u) << "the heartbeat goes whatever was due";

  // No company for a tick, then the same one again: no context change.
  EXPECT_EQ(t.tick_with(std::nullopt), Triggers{});
  EXPECT_EQ(t.tick->last_active_company(), std::optional<std::string>("Shree Traders"));
  EXPECT_EQ(t.tick_with("Shree Traders"), Triggers{});

  // A real switch forces all three, once Tally has warmed up to the new company (the switch
  // itself starts a warm-up of the pressure meter, during which nothing starts).
  EXPECT_EQ(t.tick_with("Vikas Exports"), Triggers{});
  t.hb.clock->advance(TallyPressure::WARMUP_MAX_S + 1);
  t.all_synced_now();
  EXPECT_EQ(t.tick_with("Vikas Exports"), (Triggers{kProfileForced, kMasterForced, kVouchersForced}));
  EXPECT_EQ(t.tick->iteration(), 6);
}

// The extra text of each boot-trace line with this stage, in file order.
std::vector<std::string> trace_extras(const TickHarness& t, const std::string& stage) {
  std::vector<std::string> extras;
  std::istringstream lines(read_file_text(t.hb.dir() / std::string(BOOT_TRACE_FILE)).value_or(""));
  const std::string marker = " | " + stage + " | ";
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(marker);
    if (at != std::string::npos) extras.push_back(line.substr(at + marker.size()));
  }
  return extras;
}

TEST(HeartbeatTick, TheBootTraceNamesTheFirstTicksCompanyAndTheFirstVoucherTriggerInQuotes) {
  {
    TickHarness t;
    t.tick_with(std::nullopt);
    t.tick_with("Shree \"Traders\"\nLtd");  // a name can never end or forge a trace line
    t.tick_with("Vikas Exports");
    EXPECT_EQ(trace_extras(t, "MAIN_LOOP_FIRST_TICK"),
              std::vector<std::string>{"active_company=None (from status cache)"});
    EXPECT_EQ(trace_extras(t, "VOUCHER_TRIGGER_CALLED"),
              std::vector<std::string>{"active=\"Shree \\\"Traders\\\"\\nLtd\" ctx_changed=True"});
  }
  TickHarness t;
  t.tick_with("Shree Traders");
  EXPECT_EQ(trace_extras(t, "MAIN_LOOP_FIRST_TICK"),
            std::vector<std::string>{"active_company=\"Shree Traders\" (from status cache)"});
  EXPECT_EQ(trace_extras(t, "VOUCHER_TRIGGER_CALLED"),
            std::vector<std::string>{"active=\"Shree Traders\" ctx_changed=True"});
}

TEST(HeartbeatTick, EachSyncStartsUnforcedOnceItsIntervalHasPassed) {
  TickHarness t;
  t.tick_with("Shree Traders");
  t.all_synced_now();
  // Table: seconds after the last successes -> the syncs due (masters at 600 s with the default
  // ten minutes, vouchers at 600 s, the profile at 1800 s).
  const std::vector<std::pair<double, Triggers>> rows = {
      {599, {}},
      {600, {kMasterPlain, kVouchersPlain}},
      {1799, {kMasterPlain, kVouchersPlain}},
      {1800, {kProfilePlain, kMasterPlain, kVouchersPlain}},
  };
  const double base = t.hb.clock->now();
  for (const auto& [after, expected] : rows) {
    t.hb.clock->set(base + after);
    EXPECT_EQ(t.tick_with("Shree Traders"), expected) << after << " s after";
  }
  // The master interval follows master_sync_minutes, never below 300 s.
  t.hb.config.master_sync_minutes = 1;
  t.all_synced_now();
  const double now = t.hb.clock->now();
  t.hb.clock->set(now + 299);
  EXPECT_EQ(t.tick_with("Shree Traders"), Triggers{});
  t.hb.clock->set(now + 300);
  EXPECT_EQ(t.tick_with("Shree Traders"), Triggers{kMasterPlain});
}

TEST(HeartbeatTick, ASwitchUnderTallyPressureWaitsLogsOnceAndIsForcedAfterThePause) {
  log::ScopedCapture capture;
  TickHarness t;
  t.tick_with("Shree Traders");
  t.all_synced_now();
  ASSERT_TRUE(t.runtime->pressure.note("Vouchers", TallyPressure::HEAVY_SLOW_MS * 2, true));
  ASSERT_TRUE(t.runtime->pressure.cooling());

  EXPECT_EQ(t.tick_with("Vikas Exports"), Triggers{});
  EXPECT_EQ(t.tick_with("Vikas Exports"), Triggers{});
  EXPECT_EQ(t.tick->last_active_company(), std::optional<std::string>("Vikas Exports"));
  const auto messages = capture->messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.rfind("TALLY_PRESSURE: background syncs wait ", 0) == 0; }),
            1);
  EXPECT_EQ(t.hb.beats().size(), 3u) << "the heartbeat goes on during the pause";

  t.hb.clock->advance(TallyPressure::MAX_COOL_S + 1);
  ASSERT_FALSE(t.runtime->pressure.cooling());
  t.all_synced_now();
  EXPECT_EQ(t.tick_with("Vikas Exports"), (Triggers{kProfileForced, kMasterForced, kVouchersForced}));
  EXPECT_EQ(t.tick_with("Vikas Exports"), Triggers{}) << "the deferred switch is acted on once";
}

TEST(HeartbeatTick, SyncMastersInTheAnswerStartsOneForcedMasterSyncAndOtherCommandsAreIgnored) {
  TickHarness t;
  t.tick_with("Shree Traders");
  t.all_synced_now();
  t.hb.cloud.set_answer(cloud_routes::kHeartbeat,
                        ScriptedResponse::json(200, R"({"status":"ok","commands":[{"command":"  sync_masters "},
                                                   {"command":"RESYNC_EVERYTHING"},{"other":1},"SYNC_MASTERS"]})"));
  EXPECT_EQ(t.tick_with("Shree Traders"), Triggers{kMasterForced});
  EXPECT_EQ(t.tick->consecutive_failures(), 0);
}

TEST(HeartbeatTick, TwentyFiveFailedHeartbeatsForceReRegistrationAfterTheTenthAndTwentiethOnly) {
  log::ScopedCapture capture;
  TickHarness t;
  t.hb.cloud.set_answer(cloud_routes::kHeartbeat, ScriptedResponse::json(503, R"({"detail":"down"})"));
  for (int i = 1; i <= 25; ++i) {
    t.tick_with("Shree Traders");
    t.all_synced_now();
    const std::size_t registrations = t.hb.cloud.count(cloud_routes::kRegister);
    EXPECT_EQ(registrations, static_cast<std::size_t>(i / 10)) << "after failure " << i;
  }
  EXPECT_EQ(t.tick->consecutive_failures(), 25);
  EXPECT_TRUE(capture->contains("HB_RE_REGISTER: 10 consecutive failures - forcing re-registration"));
  EXPECT_TRUE(capture->contains("HB_RE_REGISTER: 20 consecutive failures - forcing re-registration"));
  EXPECT_TRUE(capture->contains("HB_FAILED iteration=25 failures=25 reason="));

  // An accepted heartbeat ends the run of failures.
  t.hb.cloud.reset_route(cloud_routes::kHeartbeat);
  t.tick_with("Shree Traders");
  EXPECT_EQ(t.tick->consecutive_failures(), 0);
  EXPECT_EQ(t.tick->last_successful_hb_time(), t.hb.clock->now());
}

TEST(HeartbeatTick, AnUnregisteredConnectorRegistersFirstAndSendsNoHeartbeatUntilItIsRegistered) {
  TickHarness t(false);
  t.hb.cloud.set_answer(cloud_routes::kRegister, ScriptedResponse::json(503, R"({"detail":"down"})"));
  const double before = t.hb.clock->now();
  EXPECT_EQ(t.tick_with("Shree Traders"), Triggers{});
  EXPECT_EQ(t.hb.beats().size(), 0u);
  EXPECT_GE(t.hb.clock->now() - before, TICK_REGISTER_RETRY_S) << "the failed registration waits before the next tick";

  t.hb.cloud.reset_route(cloud_routes::kRegister);
  EXPECT_EQ(t.tick_with("Shree Traders"), (Triggers{kProfileForced, kMasterPlain, kVouchersForced}));
  EXPECT_EQ(t.hb.beats().size(), 1u);
}

}  // namespace
}  // namespace tally_agent::testing
