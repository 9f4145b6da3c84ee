/*
 * Checks the log lines that sum up a voucher sync, and the guard that paces its windows. Calls and
 * work measurements noted on the thread that called begin_run are added to that run and, between
 * begin_window and end_window, to the open window as well; end_window and end_run turn the sums
 * into one log line each. Notes from a thread without a run are dropped. The guard decides the
 * delay before a window, when to check for a company switch and how many probes are allowed.
 */
#include "tally_agent/tally/governance/sync_telemetry.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/governance/voucher_scan_guard.hpp"

namespace tally_agent {
namespace {

// Returns the first message that begins with the tag, or an empty string if there is none. The
// capture must be cleared before a second window is looked up, or the first would be found again.
std::string line_starting(const log::CaptureHandler& capture, const std::string& tag) {
  for (const auto& r : capture.records()) {
    if (r.message.rfind(tag, 0) == 0) {
      EXPECT_EQ(r.logger, "tally_agent.sync_telemetry");
      EXPECT_EQ(r.level, log::Level::Info);
      return r.message;
    }
  }
  return {};
}

TallyNote tally_note(long long wire, long long wait, long long throttle, long long bytes, bool ok) {
  TallyNote n;
  n.wire_ms = wire;
  n.wait_ms = wait;
  n.throttle_ms = throttle;
  n.nbytes = bytes;
  n.ok = ok;
  return n;
}

TEST(SyncTelemetryTest, RunAndWindowLines) {
  auto clock = std::make_shared<ManualClock>(10.0);
  SyncTelemetry t(clock);
  log::ScopedCapture capture;
  const std::string id = t.begin_run();
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(t.active());
  EXPECT_EQ(line_starting(*capture, "VSYNC_RUN_START"), "VSYNC_RUN_START run=" + id + " kind=voucher");

  t.note_tally("WexelVouchers", tally_note(300, 50, 0, 1000, true));  // before any window: run only
  t.begin_window();
  clock->advance(1.5);
  t.note_tally("WexelVouchers", tally_note(700, 20, 10, 5000, true));
  // A failed call still adds its time: 700 + 900 gives the window's wire_ms=1600.
  t.note_tally("Company List", tally_note(900, 0, 0, 0, false));
  // Fractions are cut off, not rounded: 12.9 is logged as 12.
  t.note("parse_ms", 12.9);
  t.note("upload_ms", 40);
  t.note("upload_bytes", 2048);
  t.note("chunks", 1);
  t.note("pause_ms", 120);
  t.note("vouchers", 99);  // not a work key
  t.end_window({"Sales", "20250401", "20250407", 12, 30, "ok"});
  EXPECT_EQ(line_starting(*capture, "VSYNC_WINDOW"),
            "VSYNC_WINDOW run=" + id + " type=Sales from=20250401 to=20250407 outcome=ok vouchers=12 lines=30 "
            "total_ms=1500 tally_n=2 fail=1 wire_ms=1600 wait_ms=20 throttle_ms=10 bytes=5000 parse_ms=12 "
            "upload_ms=40 upload_bytes=2048 chunks=1 pause_ms=120");
  capture->clear();
  t.end_window({"Sales", "x", "y", 1, 0, "ok"});  // no open window: nothing
  EXPECT_TRUE(capture->messages().empty());

  t.begin_window();
  t.end_window({std::string(80, 'T'), "alter:10", "alter:510", 3, 0, "empty"});
  EXPECT_NE(line_starting(*capture, "VSYNC_WINDOW").find(" type=" + std::string(60, 'T') + " from=alter:10"),
            std::string::npos);
  clock->advance(0.5);
  t.end_run("ok");
  EXPECT_FALSE(t.active());
  // The run includes the call made before the window: 300 + 700 + 900 = 1900 ms of wire time and
  // 50 + 20 = 70 ms of waiting. Its 2000 ms are 1.5 s plus 0.5 s on the clock, and its 15 vouchers
  // are 12 + 3. The space in Company List becomes an underscore, which keeps the space-separated
  // fields apart.
  EXPECT_EQ(line_starting(*capture, "VSYNC_RUN_END"),
            "VSYNC_RUN_END run=" + id + " kind=voucher status=ok total_ms=2000 windows=2 vouchers=15 lines=30 "
            "tally_n=3 fail=1 wire_ms=1900 wait_ms=70 throttle_ms=10 bytes=6000 parse_ms=12 upload_ms=40 "
            "upload_bytes=2048 chunks=1 pause_ms=120 ops=WexelVouchers:2/1000ms,Company_List:1/900ms");
}

// Measurements beyond what 64 bits hold (2^63 and more) are held at the largest value: a cast
// of them would be undefined, and their sum would wrap.
TEST(SyncTelemetryTest, HugeMeasurementsAndTimesStayInRange) {
  auto clock = std::make_shared<ManualClock>(10.0);
  SyncTelemetry t(clock);
  log::ScopedCapture capture;
  const std::string id = t.begin_run();
  t.begin_window();
  t.note("parse_ms", 1e19);
  // The first value is already held at the limit, so this one tests the sum as well as the cast.
  t.note("parse_ms", 9.3e18);
  t.note("upload_ms", -1e300);
  clock->advance(1e300);
  t.end_window({"Sales", "a", "b", 1, 1, "ok"});
  const std::string window = line_starting(*capture, "VSYNC_WINDOW");
  EXPECT_NE(window.find(" total_ms=9223372036854775807 "), std::string::npos) << window;
  EXPECT_NE(window.find(" parse_ms=9223372036854775807 "), std::string::npos) << window;
  EXPECT_NE(window.find(" upload_ms=-9223372036854775808 "), std::string::npos) << window;
  t.end_run("ok");
  EXPECT_NE(line_starting(*capture, "VSYNC_RUN_END").find(" total_ms=9223372036854775807 "), std::string::npos);
}

TEST(SyncTelemetryTest, OpsAreSortedByWireTimeTiesInFirstSeenOrderAndCutToTwelve) {
  auto clock = std::make_shared<ManualClock>(10.0);
  SyncTelemetry t(clock);
  t.begin_run("test");
  // op0, op1, op2 and op5 all tie at 5 ms. The long name and op13 to op6 take nine places, so op0
  // to op2 fill the last three; op5 was seen later and drops out with op4, op3 and the unnamed
  // call.
  for (int i = 0; i < 14; ++i) t.note_tally("op" + std::to_string(i), tally_note(i < 3 ? 5 : i, 0, 0, 0, true));
  t.note_tally("", tally_note(1, 0, 0, 0, true));
  t.note_tally(std::string(50, 'L'), tally_note(100, 0, 0, 0, true));
  log::ScopedCapture capture;
  t.end_run("failed");
  const std::string line = line_starting(*capture, "VSYNC_RUN_END");
  const std::string ops = line.substr(line.find(" ops=") + 5);
  EXPECT_EQ(ops, std::string(40, 'L') + ":1/100ms,op13:1/13ms,op12:1/12ms,op11:1/11ms,op10:1/10ms,op9:1/9ms,"
                 "op8:1/8ms,op7:1/7ms,op6:1/6ms,op0:1/5ms,op1:1/5ms,op2:1/5ms");
}

TEST(SyncTelemetryTest, OtherThreadsAndThreadsWithoutARunCountNothing) {
  auto clock = std::make_shared<ManualClock>(10.0);
  SyncTelemetry t(clock);
  log::ScopedCapture capture;
  t.note_tally("X", tally_note(1, 1, 0, 0, true));
  t.note("parse_ms", 5);
  t.begin_window();
  t.end_window({"Sales", "a", "b", 1, 0, "ok"});
  t.end_run("ok");
  EXPECT_TRUE(capture->messages().empty());
  EXPECT_FALSE(t.last_answer_at(std::this_thread::get_id()));

  t.begin_run();
  std::thread::id worker_id;
  // The run belongs to the thread that began it, so the worker's 500 ms must not show up in the
  // totals. The join has to come before worker_id is read, or the two threads would race on it.
  std::thread worker([&] {
    worker_id = std::this_thread::get_id();
    t.note_tally("Y", tally_note(500, 0, 0, 10, true));
    EXPECT_FALSE(t.active());
  });
  worker.join();
  EXPECT_FALSE(t.last_answer_at(worker_id));
  t.note_tally("X", tally_note(10, 0, 0, 0, false));  // a failure leaves the answer time alone
  EXPECT_FALSE(t.last_answer_at(std::this_thread::get_id()));
  t.note_tally("X", tally_note(10, 0, 0, 0, true));
  EXPECT_EQ(t.last_answer_at(std::this_thread::get_id()), 10.0);
  clock->advance(3);
  // A default note counts as a successful call, so it moves the answer time to 10 + 3 = 13.
  t.note_tally("X", TallyNote{});  // missing times count as 0
  EXPECT_EQ(t.last_answer_at(std::this_thread::get_id()), 13.0);
  t.end_run("ok");
  EXPECT_FALSE(t.last_answer_at(std::this_thread::get_id()));
  EXPECT_NE(line_starting(*capture, "VSYNC_RUN_END").find("tally_n=3 fail=1 wire_ms=20 "), std::string::npos);

  // Two instances keep separate runs on one thread.
  SyncTelemetry other(clock);
  t.begin_run();
  EXPECT_FALSE(other.active());
  t.end_run("ok");
}

TEST(SyncTelemetryTest, CountLines) {
  EXPECT_EQ(SyncTelemetry::count_lines(nullptr), 0);
  EXPECT_EQ(SyncTelemetry::count_lines(nlohmann::json::array()), 0);
  const auto vouchers = nlohmann::json::parse(
      R"([{"ledger_entries": [1, 2], "inventory_entries": [3]}, {"ledger_entries": "x"}, 5,
          {"inventory_entries": [1, 2, 3, 4]}])");
  // The first voucher gives 2 + 1 and the last one 4; the text value and the bare number add
  // nothing.
  EXPECT_EQ(SyncTelemetry::count_lines(vouchers), 7);
}

TEST(VoucherScanGuardTest, ThrottleFromEnvironment) {
  struct Case { std::optional<std::string> env; std::optional<long long> given; double seconds; };
  // The environment wins over the given value: 300 beats 40. Blank text and anything that is not a
  // whole number fall back to 120 ms, spaces around a number are allowed, and negatives become 0.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0.12}, {"", std::nullopt, 0.12},     {"  ", std::nullopt, 0.12},
      {"0", std::nullopt, 0.0},           {"-50", std::nullopt, 0.0},   {"fast", std::nullopt, 0.12},
      {" 250 ", std::nullopt, 0.25},      {"12.5", std::nullopt, 0.12}, {std::nullopt, 40, 0.04},
      {std::nullopt, -5, 0.0},            {"300", 40, 0.3},
  };
  for (const auto& c : cases) {
    env::ScopedEnv e("VOUCHER_SYNC_WINDOW_THROTTLE_MS", c.env);
    VoucherScanGuard g(c.given);
    EXPECT_DOUBLE_EQ(g.throttle_s(), c.seconds) << c.env.value_or("<unset>");
  }
}

TEST(VoucherScanGuardTest, CadenceProbesAndSwitches) {
  env::ScopedEnv e("VOUCHER_SYNC_WINDOW_THROTTLE_MS", std::nullopt);
  VoucherScanGuard g;
  EXPECT_DOUBLE_EQ(g.throttle_delay(), 0.0);
  std::vector<int> checked;
  // The first window has no delay. The switch is checked at window 1 and then at each multiple of
  // 5.
  for (int w = 1; w <= 15; ++w) {
    g.next_window();
    EXPECT_DOUBLE_EQ(g.throttle_delay(), w == 1 ? 0.0 : 0.12);
    if (g.should_check_switch()) checked.push_back(w);
  }
  EXPECT_EQ(checked, (std::vector<int>{1, 5, 10, 15}));
  // Asking spends a probe, and the default budget is two, so the third request is refused.
  EXPECT_TRUE(g.allow_probe());
  EXPECT_TRUE(g.allow_probe());
  EXPECT_FALSE(g.allow_probe());
  // Out-of-range settings are corrected: the check interval is raised to 1, and no probe is
  // allowed.
  VoucherScanGuard odd(std::nullopt, 0, -3);
  EXPECT_EQ(odd.switch_check_every(), 1);
  EXPECT_FALSE(odd.allow_probe());

  // Names are compared without regard to case or outer spaces, and a blank name on either side
  // does not count as a switch.
  EXPECT_FALSE(VoucherScanGuard::is_switch(" Shree Traders ", "shree traders"));
  EXPECT_FALSE(VoucherScanGuard::is_switch("", "Shree"));
  EXPECT_FALSE(VoucherScanGuard::is_switch("Shree", "   "));
  EXPECT_TRUE(VoucherScanGuard::is_switch("Shree", "Ganesh"));
}

}  // namespace
}  // namespace tally_agent
