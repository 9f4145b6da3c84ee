/*
 * Tests two breakers that hold back calls to Tally and keep their state in JSON files, so that a
 * restart does not forget a hold. The governor opens after repeated failures within a time window
 * and also spaces calls apart; the global breaker reacts to a single crash message, with a hold
 * whose length depends on the kind of crash. Both run on a manual clock in a temporary folder. The
 * restart tests build a second object on the same folder, or write a file by hand first, and look
 * at what the new object takes over.
 */
#include "tally_agent/tally/governance/tally_governor.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

using testing::TempDir;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A missing or unreadable file is reported as a failure without stopping the test, because a fatal
// assertion cannot be used in a function that returns a value.
nlohmann::json read_doc(const std::filesystem::path& path) {
  auto doc = read_json_object_file(path);
  EXPECT_TRUE(doc.has_value()) << path;
  return doc.value_or(nlohmann::json::object());
}

// Hard signs win over refused ones: "Max retries exceeded" alone means refused, but the same words
// together with 10054 are hard. A read timeout is no crash and gives an empty kind.
TEST(CrashClassification, TableOfMessages) {
  struct Case { const char* message; const char* kind; };
  const std::vector<Case> cases = {
      {"[10054] connection reset by peer", "hard"},
      {"ConnectionResetError: [WinError 10054] An existing connection was forcibly closed", "hard"},
      {"Max retries exceeded ... [WinError 10054]", "hard"},
      {"exception c0000005 in tally.exe", "hard"},
      {"Memory Access violation", "hard"},
      {"Connection aborted.", "hard"},
      {"[10061] No connection could be made because the target machine actively refused it", "refused"},
      {"Failed to establish a new connection", "refused"},
      {"HTTPConnectionPool: Max retries exceeded with url", "refused"},
      {"Read timed out. (read timeout=20)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_crash_signature(c.message), c.kind) << c.message;
    // The conversion to a string is needed to compare the text; comparing the two character
    // pointers would compare addresses.
    EXPECT_EQ(is_tally_crash(c.message), std::string(c.kind) != "") << c.message;
  }
}

struct GovernorFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::unique_ptr<TallyGovernor> make() {
    // The same manual clock serves as time source and as sleeper, so a throttle sleep moves the
    // test's time forward instead of taking real time.
    return std::make_unique<TallyGovernor>(dir.path(), clock, clock, GovernorSettings{});
  }
  std::filesystem::path file() const { return dir / "tally_circuit.json"; }
};

// Failures at 0, 100 and 200 s open the governor at the third one. The hold then lasts 600 s, so a
// heavy call is still refused 599 s later and the state can change one second after that.
TEST_F(GovernorFixture, FullCycleClosedOpenHalfOpenClosedAndReopen) {
  auto gov = make();
  EXPECT_EQ(gov->allow(true).reason, "closed");
  gov->record_failure();
  clock->advance(100);
  gov->record_failure();
  EXPECT_EQ(gov->state(), "CLOSED");
  EXPECT_FALSE(std::filesystem::exists(file()));
  clock->advance(100);
  gov->record_failure();
  EXPECT_EQ(gov->state(), "OPEN");
  auto doc = read_doc(file());
  EXPECT_EQ(doc["state"], "OPEN");
  EXPECT_DOUBLE_EQ(doc["opened_at"].get<double>(), clock->now());

  auto heavy = gov->allow(true);
  EXPECT_FALSE(heavy.allowed);
  EXPECT_EQ(heavy.reason, "circuit_open");
  auto light = gov->allow(false);
  EXPECT_TRUE(light.allowed);
  EXPECT_EQ(light.reason, "light_while_open");

  clock->advance(599);
  EXPECT_FALSE(gov->allow(true).allowed);
  clock->advance(1);
  // Once the hold is over, the first call becomes the probe, whether light or heavy; here a light
  // one takes it, and the second cycle below uses a heavy one.
  auto probe = gov->allow(false);
  EXPECT_TRUE(probe.allowed);
  EXPECT_EQ(probe.reason, "half_open_probe");
  EXPECT_EQ(gov->state(), "HALF_OPEN");
  EXPECT_EQ(gov->allow(true).reason, "half_open");
  // The half-open step itself is not saved.
  EXPECT_EQ(read_doc(file())["state"], "OPEN");

  gov->record_failure();  // a failure while half open opens again at once
  EXPECT_EQ(gov->state(), "OPEN");
  EXPECT_FALSE(gov->allow(true).allowed);
  clock->advance(600);
  EXPECT_EQ(gov->allow(true).reason, "half_open_probe");
  gov->record_success();
  EXPECT_EQ(gov->state(), "CLOSED");
  EXPECT_EQ(read_doc(file())["state"], "CLOSED");
  // After closing, the failure list starts empty: two failures do not open it.
  gov->record_failure();
  gov->record_failure();
  EXPECT_EQ(gov->state(), "CLOSED");
}

// The window is 300 s with its edge included. Failures at 0, 301 and 311 leave only two inside it,
// while 0, 150 and 300 still count as three.
TEST_F(GovernorFixture, WindowDropsOldFailuresButKeepsTheEdge) {
  auto gov = make();
  gov->record_failure();
  clock->advance(301);
  gov->record_failure();
  clock->advance(10);
  gov->record_failure();
  EXPECT_EQ(gov->state(), "CLOSED");  // the first one fell out of the window

  TempDir other;
  TallyGovernor g2(other.path(), clock, clock, GovernorSettings{});
  g2.record_failure();
  clock->advance(150);
  g2.record_failure();
  clock->advance(150);  // exactly 300 s after the first
  g2.record_failure();
  EXPECT_EQ(g2.state(), "OPEN");
}

TEST_F(GovernorFixture, LightFailuresWhileOpenExtendTheHold) {
  auto gov = make();
  gov->record_failure();
  clock->advance(100);
  gov->record_failure();
  clock->advance(100);
  gov->record_failure();  // opens at 200
  clock->advance(200);
  // The failure at 100 is exactly 300 s old and still counts. The hold now ends at 400 + 600 =
  // 1000; without the fresh opening, a probe would have been possible from 800.
  gov->record_failure();  // three failures in the window (100, 200, 400): opens afresh at 400
  clock->advance(599);
  EXPECT_FALSE(gov->allow(true).allowed);
  clock->advance(1);
  EXPECT_EQ(gov->allow(true).reason, "half_open_probe");

  TempDir other;
  TallyGovernor g2(other.path(), clock, clock, GovernorSettings{});
  for (int i = 0; i < 3; ++i) g2.record_failure();
  clock->advance(500);
  // Only this one failure is left in the window, so the hold still ends 600 s after the first
  // three, which is the 100 s added next.
  g2.record_failure();  // the earlier three fell out of the window: the hold is not extended
  clock->advance(100);
  EXPECT_EQ(g2.allow(true).reason, "half_open_probe");
}

TEST_F(GovernorFixture, SuccessWhileClosedDoesNotWriteTheFile) {
  auto gov = make();
  gov->record_success();
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// The hold is measured from the stored opening time, not from the restart: 300 s pass before the
// second governor is built and 300 s after it.
TEST_F(GovernorFixture, RestoreAcrossRestart) {
  {
    auto gov = make();
    for (int i = 0; i < 3; ++i) gov->record_failure();
  }
  clock->advance(300);
  {
    auto gov = make();
    EXPECT_EQ(gov->state(), "OPEN");
    EXPECT_FALSE(gov->allow(true).allowed);
    clock->advance(300);
    EXPECT_EQ(gov->allow(true).reason, "half_open_probe");
  }
  struct Case { std::string text; const char* expect; };
  const double now = clock->now();
  // Only an OPEN state whose opening lies in the past and less than 600 s back is taken over. An
  // opening 700 s ago has run out, one in the future or at zero is ignored, HALF_OPEN is not
  // resumed, and damaged or wrongly typed content starts closed.
  const std::vector<Case> cases = {
      {R"({"state": "OPEN", "opened_at": )" + std::to_string(now - 700) + R"(, "saved_at": 1})", "CLOSED"},
      {R"({"state": "OPEN", "opened_at": )" + std::to_string(now - 10) + "}", "OPEN"},
      {R"({"state": "OPEN", "opened_at": 0})", "CLOSED"},
      {R"({"state": "OPEN", "opened_at": )" + std::to_string(now + 3600) + "}", "CLOSED"},
      {R"({"state": "HALF_OPEN", "opened_at": )" + std::to_string(now - 10) + "}", "CLOSED"},
      {R"({"state": "OPEN", "opened_at": "yesterday"})", "CLOSED"},
      {R"({"state": "OPEN", "opened_)", "CLOSED"},
      {"[1, 2]", "CLOSED"},
      {"", "CLOSED"},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    EXPECT_EQ(make()->state(), c.expect) << c.text;
  }
}

TEST_F(GovernorFixture, ThrottleSpacesCallsAndPausesAfterFailure) {
  auto gov = make();
  EXPECT_DOUBLE_EQ(gov->throttle(), 0.0);  // first call: nothing to wait for
  clock->advance(0.1);
  EXPECT_NEAR(gov->throttle(), 0.25, 1e-6);
  clock->advance(1.0);
  EXPECT_DOUBLE_EQ(gov->throttle(), 0.0);
  gov->record_failure();
  clock->advance(1.0);
  EXPECT_NEAR(gov->throttle(), 2.0, 1e-6);  // the post-failure pause dominates
  const double after = clock->now();
  // The previous sleep ended the failure pause, so only the spacing is left. A stamp taken before
  // that sleep would already be 2 s old, and this call would not wait at all.
  EXPECT_NEAR(gov->throttle(), 0.35, 1e-6);  // the stamp is taken after the sleep
  EXPECT_NEAR(clock->now() - after, 0.35, 1e-6);

  GovernorSettings slow;
  slow.post_fail_cooldown_s = 60;
  TempDir other;
  TallyGovernor capped(other.path(), clock, clock, slow);
  capped.record_failure();
  // A configured pause of 60 s is cut to 12 s, so one throttled call cannot block for the whole
  // pause.
  EXPECT_DOUBLE_EQ(capped.throttle(), 12.0);
}

struct BreakerFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::vector<std::string> away;
  std::unique_ptr<GlobalTallyBreaker> make() {
    return std::make_unique<GlobalTallyBreaker>(
        dir.path(), clock, [this](const std::string& r) { away.push_back(r); }, CrashBreakerSettings{});
  }
  std::filesystem::path file() const { return dir / "tally_global_breaker.json"; }
};

// The hard hold lasts 300 s and ends exactly on the second. Its record outlives it: calls are
// allowed again, but the stored end time and kind are cleared only by the third good answer in a
// row.
TEST_F(BreakerFixture, HardHoldRunsOutThenThreeCleanAnswersClearIt) {
  auto b = make();
  EXPECT_TRUE(b->allow());
  EXPECT_TRUE(b->allow_probe());
  b->record_ok();  // no hold: nothing counted, nothing saved
  EXPECT_FALSE(std::filesystem::exists(file()));

  b->record_crash("[10054] connection reset");
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0], "Tally crashed or refused the connection (hard)");
  EXPECT_FALSE(b->allow());
  EXPECT_TRUE(b->needs_recovery());
  EXPECT_FALSE(b->allow_probe());  // no probe during a hard hold
  auto doc = read_doc(file());
  EXPECT_DOUBLE_EQ(doc["open_until"].get<double>(), clock->now() + 300);
  EXPECT_EQ(doc["failure_kind"], "hard");

  clock->advance(299);
  EXPECT_FALSE(b->allow());
  clock->advance(1);
  EXPECT_TRUE(b->allow());
  EXPECT_FALSE(b->needs_recovery());
  b->record_ok();
  b->record_ok();
  EXPECT_GT(b->snapshot().open_until, 0);
  EXPECT_EQ(read_doc(file())["failure_kind"], "hard");
  b->record_ok();
  EXPECT_EQ(b->snapshot().open_until, 0);
  doc = read_doc(file());
  EXPECT_EQ(doc["open_until"].get<double>(), 0);
  EXPECT_EQ(doc["failure_kind"], "");
}

// Probes are spaced 5 s apart, and granting one starts the next gap, so a second request at the
// same moment is refused. The successful probe ends the hold after 10 of its 20 seconds.
TEST_F(BreakerFixture, RefusedHoldLetsOneProbePerGapAndProbeSuccessEndsIt) {
  auto b = make();
  b->record_crash("[10061] No connection could be made because the target machine actively refused it");
  EXPECT_EQ(b->snapshot().failure_kind, "refused");
  EXPECT_FALSE(b->allow());
  EXPECT_FALSE(b->allow_probe());  // the first probe waits one gap
  clock->advance(5);
  EXPECT_TRUE(b->allow_probe());
  EXPECT_FALSE(b->allow_probe());
  clock->advance(4.9);
  EXPECT_FALSE(b->allow_probe());
  clock->advance(0.1);
  EXPECT_TRUE(b->allow_probe());
  b->record_probe_success();
  EXPECT_TRUE(b->allow());
  EXPECT_EQ(b->snapshot().open_until, 0);
  EXPECT_EQ(read_doc(file())["open_until"].get<double>(), 0);
}

TEST_F(BreakerFixture, RefusedHoldLastsTwentySecondsAndUnmatchedMessageIsHard) {
  auto b = make();
  b->record_crash("Failed to establish a new connection");
  clock->advance(19.9);
  EXPECT_FALSE(b->allow());
  clock->advance(0.1);
  EXPECT_TRUE(b->allow());
  b->record_ok();
  // A message that matches no known sign gets the long hard hold of 300 s, not the 20 s of a
  // refused connection.
  b->record_crash("something odd");  // a new crash starts a new hold and resets the count
  EXPECT_EQ(b->snapshot().failure_kind, "hard");
  EXPECT_EQ(b->snapshot().clean_count, 0);
  EXPECT_DOUBLE_EQ(b->snapshot().open_until, clock->now() + 300);
}

// The hard hold runs from 0 to 300. The refusal at 100 would end at 120, so it changes neither end
// nor kind, and at 125 requests and probes are still refused.
TEST_F(BreakerFixture, NewFailureNeverShortensARunningHold) {
  auto b = make();
  const double start = clock->now();
  b->record_crash("[10054] connection reset");
  clock->advance(100);
  // Tally still down and now refusing: the hard hold keeps its end and stays hard.
  b->record_crash("[10061] No connection could be made because the target machine actively refused it");
  EXPECT_DOUBLE_EQ(b->snapshot().open_until, start + 300);
  EXPECT_EQ(b->snapshot().failure_kind, "hard");
  EXPECT_DOUBLE_EQ(read_doc(file())["open_until"].get<double>(), start + 300);
  clock->advance(25);  // past where a refused hold would have ended
  EXPECT_FALSE(b->allow());
  EXPECT_FALSE(b->allow_probe());
  EXPECT_FALSE(b->still_allows(true));
  clock->advance(175);
  EXPECT_TRUE(b->allow());

  // A refused hold that a later failure outlasts takes the later end; a hard failure makes it hard.
  b->record_crash("actively refused");
  const double refused_at = clock->now();
  clock->advance(10);
  // The first refused hold would end at 20. A second refusal at 10 gives 10 + 20 = 30, which is
  // later and therefore replaces it.
  b->record_crash("actively refused");
  EXPECT_DOUBLE_EQ(b->snapshot().open_until, refused_at + 30);
  EXPECT_EQ(b->snapshot().failure_kind, "refused");
  b->record_crash("[10054] connection reset");
  EXPECT_DOUBLE_EQ(b->snapshot().open_until, clock->now() + 300);
  EXPECT_EQ(b->snapshot().failure_kind, "hard");
}

// The argument tells whether the request was let in as a probe. Such a request may still go ahead
// during a refused hold, while a hard hold stops both sorts.
TEST_F(BreakerFixture, StillAllowsAnAdmittedRequestOnlyOutsideAHold) {
  auto b = make();
  EXPECT_TRUE(b->still_allows(false));
  EXPECT_TRUE(b->still_allows(true));
  b->record_crash("actively refused");
  EXPECT_FALSE(b->still_allows(false));
  EXPECT_TRUE(b->still_allows(true));  // the probe slot a refused hold gives
  clock->advance(21);
  EXPECT_TRUE(b->still_allows(false));  // the hold ran out
  b->record_crash("10054");
  EXPECT_FALSE(b->still_allows(false));
  EXPECT_FALSE(b->still_allows(true));
}

// The hold must stand even when the callback throws, and the exception must not reach the thread
// that reports the crash.
TEST_F(BreakerFixture, AwayNotifierFailureIsIgnored) {
  GlobalTallyBreaker b(dir.path(), clock, [](const std::string&) { throw std::runtime_error("x"); },
                       CrashBreakerSettings{});
  b.record_crash("10054");
  EXPECT_FALSE(b.allow());
}

TEST_F(BreakerFixture, RestoreAcrossRestart) {
  {
    auto b = make();
    b->record_crash("connection reset");
  }
  clock->advance(100);
  {
    auto b = make();
    EXPECT_FALSE(b->allow());
    EXPECT_EQ(b->snapshot().failure_kind, "hard");
    EXPECT_EQ(b->snapshot().clean_count, 0);
    clock->advance(200);
    EXPECT_TRUE(b->allow());
  }
  const double now = clock->now();
  auto at = [&](double offset) { return std::to_string(now + offset); };
  // The last field is the expected probe time relative to now and is checked only for a restored
  // hold. A stored probe time 3 s in the past is raised to now, one 4 s ahead is kept. The span
  // from saving to the end decides a missing kind: 15 + 6 = 21 s still counts as refused, 200 +
  // 100 = 300 s as hard.
  struct Case { std::string text; bool held; const char* kind; double next_probe_offset; };
  const std::vector<Case> cases = {
      // Further than twice the hard hold: a clock change, ignored.
      {R"({"open_until": )" + at(700) + R"(, "failure_kind": "hard"})", false, "", 0},
      {R"({"open_until": )" + at(-1) + R"(, "failure_kind": "hard"})", false, "", 0},
      // No kind and a 20 s span: refused; probe time no earlier than now.
      {R"({"open_until": )" + at(15) + R"(, "saved_at": )" + at(-5) + R"(, "next_probe_at": )" + at(-3) + "}",
       true, "refused", 0},
      {R"({"open_until": )" + at(15) + R"(, "saved_at": )" + at(-6) + R"(, "next_probe_at": )" + at(4) + "}",
       true, "refused", 4},
      {R"({"open_until": )" + at(200) + R"(, "saved_at": )" + at(-100) + "}", true, "hard", 0},
      // No kind and no saved_at: the span counts as the hard hold.
      {R"({"open_until": )" + at(10) + R"(, "failure_kind": "weird"})", true, "hard", 0},
      {R"({"open_until": "soon"})", false, "", 0},
      {R"({"open_until": )", false, "", 0},
      {"null", false, "", 0},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    auto b = make();
    EXPECT_EQ(!b->allow(), c.held) << c.text;
    EXPECT_EQ(b->snapshot().failure_kind, c.kind) << c.text;
    if (c.held) {
      EXPECT_DOUBLE_EQ(b->snapshot().next_probe_at, now + c.next_probe_offset) << c.text;
    }
  }
}

// A file stands where the data folder should be: the hold cannot be saved, yet it holds for
// this process, and nothing half-written is left behind.
TEST_F(BreakerFixture, UnwritableFolderKeepsStateInMemory) {
  // The temporary stream creates and closes an ordinary file, so no folder can be created below
  // that path.
  std::ofstream(dir / "blocker") << "x";
  log::ScopedCapture capture;
  GlobalTallyBreaker b(dir / "blocker" / "data", clock, {}, CrashBreakerSettings{});
  b.record_crash("10054");
  EXPECT_FALSE(b.allow());
  // Only the start of the message is compared, because the rest depends on the error met while
  // saving.
  EXPECT_TRUE(capture->contains("GlobalTallyBreaker: could not save tally_global_breaker.json: "));
  clock->advance(CrashBreakerSettings{}.hard_cooldown_s - 1);
  EXPECT_FALSE(b.allow());
  // The list shows the top level of the temporary folder, where a leftover temporary file would
  // appear next to the blocker.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"blocker"});
  // Nothing was stored, so another breaker on that folder starts without a hold.
  GlobalTallyBreaker fresh(dir / "blocker" / "data", clock, {}, CrashBreakerSettings{});
  EXPECT_TRUE(fresh.allow());
}

}  // namespace
}  // namespace tally_agent
