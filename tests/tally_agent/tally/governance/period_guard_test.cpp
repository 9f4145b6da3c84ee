/*
 * Checks the guard that puts back the period a person chose in Tally after dated reports have
 * moved it. Each report is bracketed: before reads the period and may open a hold, the report
 * runs, and after marks the read as finished. Once a company has been quiet for 45 seconds,
 * retry_pending compares Tally's period with the held one and resets it, leaves it alone or
 * retries. A scripted Tally and a manual clock stand in for the real ones, so the tests step
 * through the waiting times without sleeping.
 */
#include "tally_agent/tally/governance/period_guard.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

// An empty date leaves its element out altogether, which is how the cases build a window with one
// open end.
std::string report(const std::string& from, const std::string& to, const std::string& type = "Data") {
  std::string xml = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>" + type +
                    "</TYPE><ID>WexelSlimVouchers</ID></HEADER><BODY><DESC><STATICVARIABLES>";
  if (!from.empty()) xml += "<SVFROMDATE TYPE=\"Date\">" + from + "</SVFROMDATE>";
  if (!to.empty()) xml += "<SVTODATE TYPE=\"Date\">" + to + "</SVTODATE>";
  return xml + "</STATICVARIABLES></DESC></BODY></ENVELOPE>";
}

// A Tally whose XML session period a dated report moves and the reset report puts back.
struct ScriptedTally {
  // The person's own period at the start. Most tests check that it is held, or is back at the end.
  TallyPeriod session{"20250401", "20260331"};
  int reads = 0;
  int resets = 0;
  bool reset_works = true;
  bool reads_fail = false;
  std::vector<std::string> reset_bodies;

  // Only the ends that the report names move the session, so a window with one open end leaves the
  // other date as it was.
  void run_report(const PeriodWindow& w) {
    if (w.from) session.from = *w.from;
    if (w.to) session.to = *w.to;
  }
  PeriodReader reader() {
    // The returned function keeps a pointer to this object, so the ScriptedTally must outlive each
    // reader and setter taken from it.
    return [this](const std::string&) -> std::optional<TallyPeriod> {
      ++reads;
      if (reads_fail) return std::nullopt;
      return session;
    };
  }
  PeriodSetter resetter() {
    return [this](const std::string& company, const TallyPeriod& p) {
      // The attempt is counted and its body kept even when reset_works is false. The guard is told
      // nothing about that failure and has to find it by reading the period again.
      ++resets;
      reset_bodies.push_back(reset_xml(company, p));
      if (reset_works) session = p;
    };
  }
};

struct GuardFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(5000.0);
  // Clears the variable so that a setting in the developer's shell cannot switch the guard off
  // during the tests.
  env::ScopedEnv on{"WEXEL_PERIOD_GUARD", std::nullopt};
  // The clock has to be declared above this member, since members are initialised in order of
  // declaration and the guard is built from it.
  PeriodGuard guard{clock};
  ScriptedTally tally;
  bool cooling = false;

  // One guarded report, as the slim voucher read makes it.
  std::optional<std::string> read(const std::string& company, const std::string& from, const std::string& to) {
    const std::string xml = report(from, to);
    auto token = guard.before(company, xml, tally.reader());
    // The report has to run between before and after, as that is when the period moves. The
    // dereference needs a report with at least one readable date.
    tally.run_report(*dated_report(xml));
    guard.after(token);
    return token;
  }
  std::vector<std::pair<std::string, std::string>> loop() {
    // One pass of the period loop. The last argument asks whether resets must wait.
    return guard.retry_pending(tally.reader(), tally.resetter(), [this] { return cooling; });
  }
};

TEST(DatedReport, Recognition) {
  struct Case { std::string xml; std::optional<PeriodWindow> window; };
  // Only data reports and named exports with a date give a window, because collections, functions
  // and imports do not count as dated reports. Dates are normalised to YYYYMMDD from three
  // spellings, so "1-Mar-2026" becomes 20260301. An end that cannot be read is left open, and if
  // neither end can be read there is no window.
  const std::vector<Case> cases = {
      {report("20250401", "20250430"), PeriodWindow{"20250401", "20250430"}},
      {report("2025-04-01", " 30-apr-2025 "), PeriodWindow{"20250401", "20250430"}},
      {report("1-Mar-2026", "18-MAR-2026"), PeriodWindow{"20260301", "20260318"}},
      {report("", "20250430"), PeriodWindow{std::nullopt, "20250430"}},
      {report("April", "20250430"), PeriodWindow{std::nullopt, "20250430"}},
      {report("April", "May"), std::nullopt},
      {report("20250401", "20250430", "Collection"), std::nullopt},
      {report("20250401", "20250430", " data "), PeriodWindow{"20250401", "20250430"}},
      {report("20250401", "20250430", "Function"), std::nullopt},
      {"<ENVELOPE><HEADER><TALLYREQUEST>Export Data</TALLYREQUEST></HEADER><BODY><EXPORTDATA><REQUESTDESC>"
       "<REPORTNAME>Day Book</REPORTNAME><STATICVARIABLES><svfromdate>20250401</svfromdate></STATICVARIABLES>"
       "</REQUESTDESC></EXPORTDATA></BODY></ENVELOPE>",
       PeriodWindow{"20250401", std::nullopt}},
      {"<ENVELOPE><HEADER><TALLYREQUEST>Export  data</TALLYREQUEST></HEADER><BODY><REPORTNAME> </REPORTNAME>"
       "<SVFROMDATE>20250401</SVFROMDATE></BODY></ENVELOPE>",
       std::nullopt},
      {"<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST><TYPE>Data</TYPE></HEADER><BODY>"
       "<SVFROMDATE>20250401</SVFROMDATE></BODY></ENVELOPE>",
       std::nullopt},
      {"<ENVELOPE><HEADER><TALLYREQUEST>EXPORT</TALLYREQUEST><TYPE>Data</TYPE></HEADER><BODY>"
       "<SVFROMDATE>20250401</SVFROMDATE></BODY></ENVELOPE>",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dated_report(c.xml), c.window) << c.xml;
}

TEST(DatedReport, MatchingAndResetReport) {
  // Only the ends that the window names are compared, so an open start matches whatever the
  // session shows.
  EXPECT_TRUE(period_matches_window(TallyPeriod{"20250401", "20260331"}, {std::nullopt, "20260331"}));
  EXPECT_FALSE(period_matches_window(TallyPeriod{"20250401", "20260331"}, {"20250401", "20250430"}));
  // An unknown period never matches, otherwise a failed read would pass for a period that is
  // already right.
  EXPECT_FALSE(period_matches_window(std::nullopt, {"20250401", std::nullopt}));
  const std::string xml = reset_xml("A & B's \"Co\"", {"20250401", "20260331"});
  // The company name goes into XML text, so the ampersand, apostrophe and quotes must be escaped.
  EXPECT_NE(xml.find("<SVCURRENTCOMPANY>A &amp; B&apos;s &quot;Co&quot;</SVCURRENTCOMPANY>"), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<SVFROMDATE TYPE=\"Date\">20250401</SVFROMDATE><SVTODATE TYPE=\"Date\">20260331</SVTODATE>"),
            std::string::npos);
  // The template is sent without line breaks or blanks between the tags.
  EXPECT_EQ(xml.find('\n'), std::string::npos);
  EXPECT_EQ(xml.find("> <"), std::string::npos);
  EXPECT_NE(xml.find("<ID>WexelPeriodSet</ID>"), std::string::npos);
  EXPECT_NE(xml.find("<XMLTAG>\"CO\"</XMLTAG>"), std::string::npos);
  // The reset report is itself a dated report of the person's own period.
  EXPECT_EQ(dated_report(xml), (PeriodWindow{"20250401", "20260331"}));
}

TEST_F(GuardFixture, BurstIsHeldAndRestoredOnceAfterTheQuietTime) {
  log::ScopedCapture capture;
  const auto token = guard.before("Shree", report("20250401", "20250430"), tally.reader());
  ASSERT_TRUE(token);
  // The hold keeps the period read before the report ran, because afterwards Tally shows only the
  // report's window.
  EXPECT_EQ(guard.held_period("Shree"), (TallyPeriod{"20250401", "20260331"}));
  tally.run_report({"20250401", "20250430"});
  // The last read has ended, but the hold stays pending, as another read of the same burst may
  // follow.
  EXPECT_EQ(guard.after(token), "PENDING");
  // The window is remembered as one of the guard's own, and the company is found in spite of
  // blanks and letter case.
  EXPECT_TRUE(guard.is_ours(" shree ", TallyPeriod{"20250401", "20250430"}));

  // Nine more reads of the burst, each within 45 s of the previous one's end.
  for (int i = 0; i < 9; ++i) {
    // A pause of 40 seconds is shorter than the quiet time, and each read starts the wait anew.
    // Ten reads therefore cost one reset instead of ten.
    clock->advance(40);
    EXPECT_TRUE(loop().empty());
    read("Shree", "2025050" + std::to_string(i % 9 + 1), "20250531");
  }
  EXPECT_EQ(tally.resets, 0);
  EXPECT_EQ(guard.held_period("Shree"), (TallyPeriod{"20250401", "20260331"}));
  // The limit is exact: at 44.9 seconds the pass does nothing, and at 45 the hold is due.
  clock->advance(44.9);
  EXPECT_TRUE(loop().empty());
  clock->advance(0.1);
  const auto acted = loop();
  ASSERT_EQ(acted.size(), 1u);
  EXPECT_EQ(acted[0], (std::pair<std::string, std::string>{"Shree", "RESTORED"}));
  EXPECT_EQ(tally.resets, 1);
  EXPECT_EQ(tally.session, (TallyPeriod{"20250401", "20260331"}));
  EXPECT_FALSE(guard.held_period("Shree"));
  // The manual clock does not move during the pass, hence 0ms.
  EXPECT_TRUE(capture->contains("PERIOD_GUARD_RESTORED company=Shree period 20250401..20260331 in 0ms"));
  EXPECT_TRUE(loop().empty());
}

TEST_F(GuardFixture, NoHoldWhenTheReportCannotMoveThePeriodOrItCannotBeRead) {
  // The report asks for exactly the period Tally already shows, so it cannot move anything and no
  // hold is needed.
  EXPECT_FALSE(guard.before("Shree", report("20250401", "20260331"), tally.reader()));
  EXPECT_FALSE(guard.before("Shree", report("20250401", "20260331", "Collection"), tally.reader()));
  EXPECT_FALSE(guard.before("  ", report("20250401", "20250430"), tally.reader()));
  EXPECT_FALSE(guard.held_period("Shree"));
  tally.reads_fail = true;
  log::ScopedCapture capture;
  // Without the old period there is nothing to put back, so no token is given. The failure goes to
  // the log and does not stop the report.
  EXPECT_FALSE(guard.before("Shree", report("20250401", "20250430"), tally.reader()));
  EXPECT_TRUE(capture->contains("PERIOD_GUARD_UNKNOWN company=Shree - the period could not be read; this report may move it"));
  const PeriodReader throwing = [](const std::string&) -> std::optional<TallyPeriod> { throw std::runtime_error("boom"); };
  EXPECT_FALSE(guard.before("Shree", report("20250401", "20250430"), throwing));
  EXPECT_TRUE(capture->contains("PERIOD_GUARD before-read failed company=Shree: boom"));
  // A missing token and one that matches no hold are both ignored, so callers can pass on whatever
  // before returned.
  EXPECT_FALSE(guard.after(std::nullopt));
  EXPECT_FALSE(guard.after(std::string("nobody")));
}

TEST_F(GuardFixture, PersonChangingThePeriodDuringABurstWins) {
  read("Shree", "20250401", "20250430");
  clock->advance(10);
  tally.session = {"20260401", "20270331"};  // the person picks next year in Tally
  log::ScopedCapture capture;
  // No read is in flight when this one starts, so a period that matches neither the held one nor a
  // window of ours must be the person's choice, and the hold moves to it.
  read("Shree", "20250501", "20250531");
  EXPECT_TRUE(capture->contains("PERIOD_GUARD_PERSON_CHANGED company=Shree 20250401..20260331 -> 20260401..20270331"));
  EXPECT_EQ(guard.held_period("Shree"), (TallyPeriod{"20260401", "20270331"}));
  clock->advance(45);
  EXPECT_EQ(loop().at(0).second, "RESTORED");
  EXPECT_EQ(tally.session, (TallyPeriod{"20260401", "20270331"}));
}

TEST_F(GuardFixture, OneDayOrOurOwnWindowIsNotAPersonsChange) {
  read("Shree", "20250401", "20250430");
  read("Shree", "20250501", "20250531");  // in flight 0 between the two: checked
  clock->advance(10);
  // A single day does not count as a person's choice, so the held year stays.
  tally.session = {"20250615", "20250615"};
  read("Shree", "20250601", "20250630");
  EXPECT_EQ(guard.held_period("Shree"), (TallyPeriod{"20250401", "20260331"}));
  tally.session = {"20250401", "20250430"};  // an earlier window of ours
  read("Shree", "20250701", "20250731");
  EXPECT_EQ(guard.held_period("Shree"), (TallyPeriod{"20250401", "20260331"}));
}

TEST_F(GuardFixture, AtResetTimeAForeignPeriodEndsTheHoldWithoutAReset) {
  read("Shree", "20250401", "20250430");
  clock->advance(45);
  tally.session = {"20230401", "20240331"};
  // The period is neither the held one nor one of ours, so a reset would undo what the person has
  // just picked. The hold ends and Tally is left alone.
  const auto acted = loop();
  EXPECT_EQ(acted.at(0).second, "PERSON_CHANGED_IT");
  EXPECT_EQ(tally.resets, 0);
  EXPECT_FALSE(guard.held_period("Shree"));

  read("Shree", "20250401", "20250430");  // the person's period is now 20230401..20240331
  clock->advance(45);
  tally.session = {"20230401", "20240331"};
  // Tally already shows the held period, so the hold ends without sending a reset.
  EXPECT_EQ(loop().at(0).second, "ALREADY_BACK");
  EXPECT_EQ(tally.resets, 0);
}

TEST_F(GuardFixture, UnprovenResetsAreRetriedThenGivenUp) {
  read("Shree", "20250401", "20250430");
  tally.reset_works = false;
  log::ScopedCapture capture;
  clock->advance(45);
  // After the reset the period is read again. It has not moved back, so the attempt is unproven
  // and the next one comes 60 seconds later.
  EXPECT_EQ(loop().at(0).second, "RETRY");
  EXPECT_TRUE(capture->contains(
      "PERIOD_GUARD_RESET_UNPROVEN company=Shree attempt=1 - retried in 60 s; the person's period "
      "20250401..20260331 is reported meanwhile"));
  // While the retries run, the held period still stands for the person's choice, although Tally
  // shows a window of ours.
  EXPECT_EQ(guard.held_period("Shree"), (TallyPeriod{"20250401", "20260331"}));
  clock->advance(59);
  EXPECT_TRUE(loop().empty());
  clock->advance(1);
  EXPECT_EQ(loop().at(0).second, "RETRY");
  clock->advance(60);
  // The third unproven attempt is the last. The hold is dropped, so a Tally that refuses the reset
  // is not asked forever.
  EXPECT_EQ(loop().at(0).second, "GAVE_UP");
  EXPECT_EQ(tally.resets, 3);
  EXPECT_FALSE(guard.held_period("Shree"));
  EXPECT_TRUE(capture->contains("PERIOD_GUARD_GAVE_UP company=Shree period 20250401..20260331"));

  // A reset that throws counts as unproven.
  tally.session = {"20250401", "20260331"};
  read("Other", "20250401", "20250430");
  clock->advance(45);
  // An empty function is allowed as the cooling check and means that nothing holds the pass back.
  const auto acted = guard.retry_pending(tally.reader(),
                                         [](const std::string&, const TallyPeriod&) { throw std::runtime_error("no answer"); },
                                         {});
  EXPECT_EQ(acted.at(0).second, "RETRY");
  EXPECT_TRUE(capture->contains("PERIOD_GUARD reset failed company=Other: no answer"));
}

TEST_F(GuardFixture, HoldReleasedByTheLoopDuringABeforeReadIsDecidedAfresh) {
  read("Shree", "20250401", "20250430");
  clock->advance(45);
  tally.session = {"20230401", "20240331"};  // the person moved it meanwhile
  bool looped = false;
  // This reader runs in the middle of before and lets a pass of the loop release the hold that
  // before has just found. The flag keeps that to the first call.
  const PeriodReader raw = [&](const std::string& company) -> std::optional<TallyPeriod> {
    if (!looped) {
      looped = true;  // the period loop runs while this read is on the wire
      EXPECT_EQ(loop().at(0).second, "PERSON_CHANGED_IT");
    }
    return tally.reader()(company);
  };
  const auto token = guard.before("Shree", report("20250501", "20250531"), tally.reader(), raw);
  ASSERT_TRUE(token);
  // The new hold keeps the person's new choice, not the released hold's old period.
  EXPECT_EQ(guard.held_period("Shree"), (TallyPeriod{"20230401", "20240331"}));
  guard.after(token);
}

TEST_F(GuardFixture, ABurstStartingDuringTheResetKeepsItsHold) {
  read("Shree", "20250401", "20250430");
  clock->advance(45);
  std::optional<std::string> token;
  const PeriodSetter reset = [&](const std::string& company, const TallyPeriod& p) {
    tally.resetter()(company, p);
    // The setter calls back into the guard, so retry_pending must not hold a plain lock around it,
    // or this call would deadlock.
    token = guard.before("Shree", report("20250501", "20250531"), tally.reader());  // a new read starts
  };
  // The reset itself succeeded, so the pass reports RESTORED. The hold must stay all the same,
  // because the new read is in flight and will move the period again.
  EXPECT_EQ(guard.retry_pending(tally.reader(), reset, {}).at(0).second, "RESTORED");
  ASSERT_TRUE(token);
  tally.run_report({"20250501", "20250531"});
  EXPECT_EQ(guard.held_period("Shree"), (TallyPeriod{"20250401", "20260331"}));
  guard.after(token);
  clock->advance(45);
  EXPECT_EQ(loop().at(0).second, "RESTORED");
  EXPECT_EQ(tally.session, (TallyPeriod{"20250401", "20260331"}));
  EXPECT_FALSE(guard.held_period("Shree"));
}

TEST_F(GuardFixture, ABurstStartingAsThePersonsChangeEndsTheHoldKeepsThePersonsPeriod) {
  read("Shree", "20250401", "20250430");
  clock->advance(45);
  tally.session = {"20230401", "20240331"};  // the person picks another year
  std::optional<std::string> token;
  // This read gives before no sight of the person's change, so the pass alone has to carry the new
  // period into the kept hold.
  const PeriodReader no_raw = [](const std::string&) -> std::optional<TallyPeriod> { return std::nullopt; };
  const PeriodReader read_during_pass = [&](const std::string& company) -> std::optional<TallyPeriod> {
    // A new read of the burst starts while the pass looks at Tally's period.
    if (!token) token = guard.before("Shree", report("20250501", "20250531"), tally.reader(), no_raw);
    return tally.reader()(company);
  };
  // The pass sees the foreign period and would normally drop the hold, but a read has started
  // meanwhile. Dropping it would leave that read's window standing in Tally.
  EXPECT_EQ(guard.retry_pending(read_during_pass, tally.resetter(), {}).at(0).second, "PERSON_CHANGED_IT");
  ASSERT_TRUE(token);
  EXPECT_EQ(tally.resets, 0);
  // The kept hold stands for the person's choice now.
  EXPECT_EQ(guard.held_period("Shree"), (TallyPeriod{"20230401", "20240331"}));
  tally.run_report({"20250501", "20250531"});
  guard.after(token);
  clock->advance(45);
  EXPECT_EQ(loop().at(0).second, "RESTORED");
  EXPECT_EQ(tally.session, (TallyPeriod{"20230401", "20240331"}));
}

TEST_F(GuardFixture, CoolingDefersADueReset) {
  read("Shree", "20250401", "20250430");
  clock->advance(100);
  cooling = true;
  // The hold is long overdue but is only put off, not lost, and is restored on the first pass
  // after cooling ends.
  EXPECT_TRUE(loop().empty());
  // A cooling check that throws counts as cooling, so in doubt no reset is sent.
  EXPECT_TRUE(guard.retry_pending(tally.reader(), tally.resetter(), [] () -> bool { throw std::runtime_error("x"); }).empty());
  cooling = false;
  EXPECT_EQ(loop().at(0).second, "RESTORED");
}

TEST_F(GuardFixture, NewHoldOnAWindowOfOursKeepsTheLastKnownPersonsPeriod) {
  read("Shree", "20250401", "20250430");
  clock->advance(45);
  tally.reset_works = false;
  // Three passes 60 seconds apart use up the attempts, which ends the hold as GAVE_UP.
  for (int i = 0; i < 3; ++i) {
    loop();
    clock->advance(60);
  }
  ASSERT_FALSE(guard.held_period("Shree"));  // gave up; Tally still shows our window
  log::ScopedCapture capture;
  tally.reset_works = true;
  // Tally still shows the window of an earlier read. Holding that as the person's period would
  // make the wrong dates permanent, so the last known choice is used instead.
  ASSERT_TRUE(guard.before("Shree", report("20250501", "20250531"), tally.reader()));
  EXPECT_TRUE(capture->contains(
      "PERIOD_GUARD_START_ON_WEXEL_WINDOW company=Shree Tally still shows 20250401..20250430 from a Wexel read - "
      "the person's 20250401..20260331 is kept"));
  EXPECT_EQ(guard.held_period("Shree"), (TallyPeriod{"20250401", "20260331"}));
}

TEST_F(GuardFixture, WindowsAreForgottenAfterHalfAnHour) {
  read("Shree", "20250401", "20250430");
  EXPECT_TRUE(guard.is_ours("Shree", TallyPeriod{"20250401", "20250430"}));
  // One second past the 1800 for which a window is remembered. After that the same dates could
  // again be a person's own choice.
  clock->advance(1801);
  EXPECT_FALSE(guard.is_ours("Shree", TallyPeriod{"20250401", "20250430"}));
}

TEST_F(GuardFixture, SwitchedOff) {
  env::ScopedEnv off("WEXEL_PERIOD_GUARD", "off");
  EXPECT_FALSE(guard.before("Shree", report("20250401", "20250430"), tally.reader()));
  // The switch is looked at before Tally is, so a guard that is off costs no extra request.
  EXPECT_EQ(tally.reads, 0);
  EXPECT_FALSE(guard.held_period("Shree"));
}

TEST_F(GuardFixture, ConcurrentReadersNeverLoseAnInFlightCount) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 200; ++i) {
        // A local reader with a fixed answer is used because ScriptedTally counts its reads in a
        // plain int, which eight threads must not change at once.
        auto token = guard.before("Shree", report("20250401", "20250430"), [](const std::string&) {
          return std::optional<TallyPeriod>(TallyPeriod{"20250401", "20260331"});
        });
        guard.after(token);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every before was matched by its after: the hold is quiet and due 45 s later.
  EXPECT_TRUE(loop().empty());
  // If one of the 1600 finished reads were still counted as in flight, the hold would never become
  // due here.
  clock->advance(45);
  // The period is moved by hand to a window of ours. Left at the held period, the pass would
  // answer ALREADY_BACK without a reset.
  tally.session = {"20250401", "20250430"};
  EXPECT_EQ(loop().at(0).second, "RESTORED");
}

}  // namespace
}  // namespace tally_agent
