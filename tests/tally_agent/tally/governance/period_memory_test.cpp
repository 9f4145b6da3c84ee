/*
 * Checks how a company's period is chosen, remembered and kept on disk. person_period takes the
 * period Tally shows and Tally's current date; a one-day period equal to that date is replaced by
 * the remembered period or else the financial year, and the session is set through the setter.
 * Other periods come back unchanged and, once at least 28 days long and seen steadily for 600
 * seconds, are remembered and written as JSON. The clock is moved by hand, so the exact time
 * limits can be tested without waiting.
 */
#include "tally_agent/tally/governance/period_memory.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

using testing::TempDir;

// Binary mode keeps the bytes as written, because the tests compare the whole JSON text. A file
// that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tally's XML session as the memory sees it: one period per company, settable.
struct ScriptedSession {
  std::map<std::string, TallyPeriod> shown;
  int sets = 0;
  bool fail_set = false;
  // The returned function holds this, so the session must outlive it. The throw comes before the
  // count and the store, so a failed set changes neither sets nor shown.
  PeriodSetter setter() {
    return [this](const std::string& company, const TallyPeriod& p) {
      if (fail_set) throw std::runtime_error("Tally did not answer");
      ++sets;
      shown[company] = p;
    };
  }
  PeriodReader reader() {
    return [this](const std::string& company) -> std::optional<TallyPeriod> {
      const auto it = shown.find(company);
      if (it == shown.end()) return std::nullopt;
      return it->second;
    };
  }
};

struct MemoryFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
  env::ScopedEnv on{"WEXEL_PERIOD_MEMORY", std::nullopt};
  std::filesystem::path file() const { return dir / "period_memory.json"; }
};

TEST(PeriodHelpers, FinancialYearAndSessionDefault) {
  struct Case { const char* day; const char* from; const char* to; };
  // The year runs from 1 April to 31 March: January 2026 still belongs to the year begun in April
  // 2025, while 1 April 2026 opens the next one.
  for (const Case& c : {Case{"20260331", "20250401", "20260331"}, Case{"20251015", "20250401", "20260331"},
                        Case{"20260115", "20250401", "20260331"}, Case{"20260401", "20260401", "20270331"}}) {
    const auto fy = fy_containing(c.day);
    ASSERT_TRUE(fy) << c.day;
    EXPECT_EQ(fy->from, c.from) << c.day;
    EXPECT_EQ(fy->to, c.to) << c.day;
  }
  EXPECT_FALSE(fy_containing("2026-04-01"));
  EXPECT_FALSE(fy_containing("20261341"));
  // A session default needs a one-day period and a known current date equal to it; a day earlier,
  // or no date at all, does not qualify.
  EXPECT_TRUE(is_session_default(TallyPeriod{"20260331", "20260331"}, std::string("20260331")));
  EXPECT_FALSE(is_session_default(TallyPeriod{"20260331", "20260331"}, std::nullopt));
  EXPECT_FALSE(is_session_default(TallyPeriod{"20260330", "20260330"}, std::string("20260331")));
  EXPECT_FALSE(is_session_default(std::nullopt, std::string("20260331")));
  // Both end days count, so 1 to 27 April is 27 days. This value and the next sit on either side
  // of the 28-day limit for remembering.
  EXPECT_EQ(period_days({"20250401", "20250427"}), 27);
  EXPECT_EQ(period_days({"20250401", "20250428"}), 28);
  EXPECT_EQ(period_days({"20240201", "20240301"}), 30);  // leap year
  EXPECT_FALSE(period_days({"2025-04-01", "20250428"}));
  EXPECT_EQ(period_company_key("  Shree Traders \t"), "shree traders");
  // Lower-casing covers non-ASCII letters too: the UTF-8 bytes C3 84 become C3 A4.
  EXPECT_EQ(period_company_key("\xC3\x84RGER GmbH"), "\xC3\xA4rger gmbh");
}

TEST_F(MemoryFixture, SessionDefaultBecomesFinancialYearAndSessionIsSetAtMostEvery300s) {
  PeriodMemory memory(file(), clock);
  ScriptedSession tally;
  tally.shown["Shree"] = {"20260331", "20260331"};
  log::ScopedCapture capture;
  auto chosen = memory.person_period("Shree", TallyPeriod{"20260331", "20260331"}, std::string("20260331"),
                                     tally.setter(), tally.reader());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (TallyPeriod{"20250401", "20260331"}));
  EXPECT_EQ(tally.sets, 1);
  EXPECT_TRUE(capture->contains(
      "PERIOD_SESSION_DEFAULT company=Shree Tally session started on 20260331 (one day = its current date); "
      "set to 20250401..20260331 (financial year)"));
  EXPECT_FALSE(capture->contains("Tally now shows"));

  // At 299 seconds after the set the choice is the same but the session is left alone; one second
  // later the limit is reached and it is set again. The call in between does not restart the wait.
  clock->advance(299);
  chosen = memory.person_period("Shree", TallyPeriod{"20260331", "20260331"}, std::string("20260331"),
                                tally.setter(), tally.reader());
  EXPECT_EQ(*chosen, (TallyPeriod{"20250401", "20260331"}));
  EXPECT_EQ(tally.sets, 1);
  clock->advance(1);
  memory.person_period("Shree", TallyPeriod{"20260331", "20260331"}, std::string("20260331"), tally.setter(), {});
  EXPECT_EQ(tally.sets, 2);
  // The default day never enters the memory.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(MemoryFixture, RealPeriodIsRememberedAfterSteadyTimeAndReplacesTheDefault) {
  PeriodMemory memory(file(), clock);
  const TallyPeriod real{"20250401", "20260331"};
  // This first sighting at clock 1000 starts the wait. At 1599 the period is still a candidate; at
  // 1600 it has stood for 600 seconds and is stored.
  EXPECT_EQ(memory.person_period("Shree", real, std::string("20251015"), {}, {}), real);
  clock->advance(599);
  memory.observe("Shree", real);
  EXPECT_FALSE(memory.get("Shree"));
  clock->advance(1);
  memory.observe(" SHREE ", real);  // the same company key
  EXPECT_EQ(memory.get("shree"), real);
  EXPECT_EQ(slurp(file()), R"({"shree": ["20250401", "20260331"]})");

  // A later process reads it back and names it "remembered".
  PeriodMemory restarted(file(), clock);
  ScriptedSession tally;
  tally.shown["Shree"] = {"20250401", "20250430"};  // Tally shows something else after the set
  log::ScopedCapture capture;
  // A fixed reader is used because tally.reader() would return the period the setter has just
  // stored, and the mismatch message needs a different one.
  const auto chosen = restarted.person_period("Shree", TallyPeriod{"20260101", "20260101"}, std::string("20260101"),
                                              tally.setter(), [](const std::string&) -> std::optional<TallyPeriod> {
                                                return TallyPeriod{"20250401", "20250430"};
                                              });
  EXPECT_EQ(chosen, real);
  // The financial year of 20260101 is the same 20250401..20260331, so the returned value cannot
  // show where it came from; the word in the log does.
  EXPECT_TRUE(capture->contains("(remembered) - Tally now shows 20250401..20250430"));
}

TEST_F(MemoryFixture, ShortPeriodsAndOneDayPeriodsAreNeverRemembered) {
  PeriodMemory memory(file(), clock);
  const TallyPeriod days27{"20250401", "20250427"};
  const TallyPeriod days28{"20250401", "20250428"};
  const TallyPeriod one_day{"20250505", "20250505"};
  // The 700-second step is past the 600-second wait, so it is their length that keeps these out.
  // The one-day period differs from the current date 20250601, so it is handed back and not taken
  // for the session default.
  for (const auto& p : {days27, one_day}) {
    EXPECT_EQ(memory.person_period("A", p, std::nullopt, {}, {}), p);  // current date unknown
    clock->advance(700);
    EXPECT_EQ(memory.person_period("A", p, std::string("20250601"), {}, {}), p);
    EXPECT_FALSE(memory.get("A"));
  }
  memory.observe("A", days28);
  clock->advance(600);
  memory.observe("A", days28);
  EXPECT_EQ(memory.get("A"), days28);
  // The candidate keeps its first time: a changed period starts over.
  memory.observe("A", TallyPeriod{"20240401", "20250331"});
  clock->advance(10);
  memory.observe("A", TallyPeriod{"20240401", "20250331"});
  EXPECT_EQ(memory.get("A"), days28);
  // With no period shown there is no answer, even though one is remembered for A.
  EXPECT_FALSE(memory.person_period("A", std::nullopt, std::string("20250601"), {}, {}));
}

TEST_F(MemoryFixture, FileReadingSkipsBadMembersAndSurvivesCorruption) {
  {
    std::ofstream out(file());
    out << R"({"one": ["20250401"], "two": ["20240401", "20250331", "extra"], "three": "x", "four": [1, 2]})";
  }
  PeriodMemory memory(file(), clock);
  EXPECT_FALSE(memory.get("one"));
  EXPECT_EQ(memory.get("two"), (TallyPeriod{"20240401", "20250331"}));
  EXPECT_FALSE(memory.get("three"));
  EXPECT_FALSE(memory.get("four"));
  // remember stores at once, without the 600-second wait. The rewrite drops the members that were
  // skipped on reading and puts the new company after the existing one.
  memory.remember("Five", TallyPeriod{"20250401", "20260331"});
  EXPECT_EQ(slurp(file()), R"({"two": ["20240401", "20250331"], "five": ["20250401", "20260331"]})");

  {
    std::ofstream out(file());
    out << R"({"two": ["2024)";
  }
  log::ScopedCapture capture;
  PeriodMemory broken(file(), clock);
  EXPECT_FALSE(broken.get("two"));
  EXPECT_TRUE(capture->contains("PERIOD_MEMORY unreadable ("));
  EXPECT_TRUE(capture->contains(") - starting empty"));

  // Non-ASCII company names are escaped in the file.
  PeriodMemory fresh(dir / "other.json", clock);
  fresh.remember("\xC3\x84rger", TallyPeriod{"20250401", "20260331"});
  EXPECT_EQ(slurp(dir / "other.json"), R"({"\u00e4rger": ["20250401", "20260331"]})");
}

TEST_F(MemoryFixture, UnwritableFileKeepsMemoryAndNoFileMeansMemoryOnly) {
  log::ScopedCapture capture;
  std::filesystem::create_directories(dir / "blocked" / "period_memory.json");  // a folder stands in the way
  PeriodMemory memory(dir / "blocked" / "period_memory.json", clock);
  memory.remember("A", TallyPeriod{"20250401", "20260331"});
  EXPECT_EQ(memory.get("A"), (TallyPeriod{"20250401", "20260331"}));
  EXPECT_TRUE(capture->contains("PERIOD_MEMORY not saved ("));

  PeriodMemory nowhere(std::nullopt, clock);
  nowhere.remember("A", TallyPeriod{"20250401", "20260331"});
  EXPECT_EQ(nowhere.get("A"), (TallyPeriod{"20250401", "20260331"}));
}

TEST_F(MemoryFixture, FailingSessionSettingIsLoggedAndTheChoiceStillReturned) {
  PeriodMemory memory(file(), clock);
  ScriptedSession tally;
  tally.fail_set = true;
  log::ScopedCapture capture;
  const auto chosen = memory.person_period("A", TallyPeriod{"20260401", "20260401"}, std::string("20260401"),
                                           tally.setter(), tally.reader());
  EXPECT_EQ(chosen, (TallyPeriod{"20260401", "20270331"}));
  EXPECT_TRUE(capture->contains("PERIOD_SESSION_DEFAULT company=A could not set the session: Tally did not answer"));
}

TEST_F(MemoryFixture, SwitchedOffHandsEverythingBack) {
  // This overrides the fixture's value until the test ends. Case and surrounding spaces do not
  // matter.
  env::ScopedEnv off("WEXEL_PERIOD_MEMORY", " OFF ");
  PeriodMemory memory(file(), clock);
  ScriptedSession tally;
  const TallyPeriod day{"20260331", "20260331"};
  EXPECT_EQ(memory.person_period("A", day, std::string("20260331"), tally.setter(), {}), day);
  EXPECT_EQ(tally.sets, 0);
}

// The memory sits under every period read: a file it cannot even look at (a name the file
// system refuses, a symlink loop) reads as an empty memory, never as a failed period read.
TEST_F(MemoryFixture, AFileThatCannotBeLookedAtReadsAsEmpty) {
  std::filesystem::create_directory_symlink(dir / "loop", dir / "loop");
  // A 300-character name exceeds the 255-byte limit of common file systems, and the link that
  // points at itself cannot be resolved.
  for (const std::filesystem::path& bad : {dir / std::string(300, 'x') / "period_memory.json",
                                           dir / "loop" / "period_memory.json"}) {
    PeriodMemory memory(bad, clock);
    // The capture starts after construction yet sees the message, because the file is read on
    // first use and not in the constructor.
    log::ScopedCapture capture;
    std::optional<TallyPeriod> chosen;
    ASSERT_NO_THROW(chosen = memory.person_period("A", TallyPeriod{"20260401", "20260401"}, std::string("20260401")))
        << bad;
    EXPECT_EQ(chosen, (TallyPeriod{"20260401", "20270331"})) << bad;
    EXPECT_TRUE(capture->contains("PERIOD_MEMORY unreadable (")) << bad;
    ASSERT_NO_THROW(memory.remember("A", TallyPeriod{"20250401", "20260331"})) << bad;
    EXPECT_EQ(memory.get("A"), (TallyPeriod{"20250401", "20260331"})) << bad;
  }
}

}  // namespace
}  // namespace tally_agent
