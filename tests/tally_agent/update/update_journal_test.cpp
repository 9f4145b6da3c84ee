/*
 * Pins down the update journal: where it lies, its exact text, what counts as corrupt, which moves
 * between states are allowed, and when an update owns the process. The tests write journals with
 * in_state, or raw text with write_text, into a temporary folder and read them back through the
 * journal functions. Ownership, quarantine and most moves get their time as a number near kNow,
 * and set_mtime sets file times to match, so ages such as 30 or 91 seconds are exact whatever the
 * real clock says. Ownership rests on the state, its entry time and the lease file's age; for a
 * corrupt journal the age of the journal file takes their place.
 */
#include "tally_agent/update/update_journal.hpp"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// In whole seconds, this number is also the suffix of the quarantined file's name further down.
constexpr double kNow = 1'800'000'000.0;

// The epoch of the file clock is left to the implementation, so the epoch seconds go through
// system_clock and are converted from there.
void set_mtime(const fs::path& path, double epoch) {
  const auto sys = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(epoch)));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

// The updates folder does not exist until something is written into it, hence the create.
// Truncating keeps the tail of a longer earlier text out of the new one.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class JournalTest : public ::testing::Test {
 protected:
  TempDir data;
  // Built from data, so it has to stay declared after it.
  fs::path path = update_journal_path(data.path());

  // Writes the state directly and not by a transition, so a test can begin anywhere, even in a
  // terminal state, without walking the road to it.
  UpdateJournal in_state(const std::string& state, double entered) {
    UpdateJournal j;
    j.release_id = "rel-1";
    j.state = state;
    j.entered_at = time_format::utc_micros(entered);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(persist_update_journal(path, j));
    return j;
  }
};

TEST_F(JournalTest, LivesInTheUpdatesFolder) {
  EXPECT_EQ(path, data.path() / "updates" / "update-journal.json");
  // The updater's folder is the one the data directory names (both headers in one file).
  EXPECT_EQ(updates_dir(data.path()), data.path() / UPDATES_DIR);
}

// No file means that no update is under way and is no error. An empty file, by contrast, is
// corrupt, as a case further down shows.
TEST_F(JournalTest, MissingFileIsTheIdleDefault) {
  const auto j = load_update_journal(path);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, UpdateJournal{});
  EXPECT_EQ(j->state, "IDLE");
  EXPECT_EQ(j->schema, 1);
  EXPECT_EQ(j->attempt, 0);
  EXPECT_FALSE(j->last_error_code);
  EXPECT_EQ(update_journal_state(data.path()).value(), "IDLE");
}

TEST_F(JournalTest, FileIsSortedCompactJsonWithALineFeed) {
  UpdateJournal j;
  j.release_id = "r";
  j.attempt = 1;
  ASSERT_TRUE(persist_update_journal(path, j));
  // The whole text is compared, so a new field, a renamed key or a changed default shows up here.
  // An unset last_error_code is written as null, the unset strings as "".
  EXPECT_EQ(read_file_text(path).value(),
            "{\"artifact_path\":\"\",\"artifact_sha256\":\"\",\"attempt\":1,\"backup_path\":\"\",\"entered_at\":\"\","
            "\"expected_agent_id_hash\":\"\",\"expected_build_id\":\"\",\"expected_device_id_hash\":\"\","
            "\"expected_program_tree_sha256\":\"\",\"from_version\":\"\",\"last_error_code\":null,\"release_id\":\"r\","
            "\"schema\":1,\"state\":\"IDLE\",\"task_backup_path\":\"\",\"to_version\":\"\"}\n");
  EXPECT_EQ(load_update_journal(path).value(), j);
}

TEST_F(JournalTest, WhatIsCorruptAndWhatDefaults) {
  struct Case {
    std::string text;
    bool corrupt;
  };
  // What is absent takes its default, but what is present has to be right: an unknown key, another
  // schema number, a state outside the table or a value of the wrong JSON type makes the whole
  // file corrupt. The text "1" is not converted to the number 1.
  const std::vector<Case> cases = {
      {R"({"state":"VERIFIED","release_id":"r"})", false},  // attempt and the rest default
      {R"({"state":"VERIFIED","surprise":1})", true},
      {R"({"schema":2})", true},
      {R"({"schema":"1"})", true},
      {R"({"state":"DONE"})", true},
      {R"({"attempt":"1"})", true},
      {R"({"release_id":7})", true},
      {R"({"last_error_code":5})", true},
      {R"(["state","IDLE"])", true},
      {R"({"state":"IDLE")", true},
      {"", true},
  };
  for (const auto& c : cases) {
    write_text(path, c.text);
    const auto j = load_update_journal(path);
    EXPECT_EQ(!j, c.corrupt) << c.text;
    if (!j) {
      EXPECT_EQ(j.code(), "UPDATE_JOURNAL_CORRUPT") << c.text;
    }
  }
  write_text(path, R"({"state":"VERIFIED","release_id":"r"})");
  EXPECT_EQ(load_update_journal(path)->attempt, 0);
  EXPECT_EQ(update_journal_state(data.path()).value(), "VERIFIED");
}

TEST_F(JournalTest, TheTableOfMoves) {
  int allowed = 0;
  // Counting each pair makes a move added or dropped anywhere change the total. The total does not
  // tell which pair it was, so single moves are named below.
  for (const auto from : UPDATE_JOURNAL_STATES) {
    for (const auto to : UPDATE_JOURNAL_STATES) allowed += update_transition_allowed(from, to) ? 1 : 0;
  }
  EXPECT_EQ(allowed, 28);
  for (const auto terminal : TERMINAL_UPDATE_STATES) {
    // The inner loop includes the terminal state itself, so even staying in it is not a move.
    for (const auto to : UPDATE_JOURNAL_STATES) EXPECT_FALSE(update_transition_allowed(terminal, to)) << terminal << to;
  }
  EXPECT_FALSE(update_transition_allowed("INSTALLING", "FAILED_SAFE"));
  EXPECT_TRUE(update_transition_allowed("INSTALLING", "INSTALLED"));
  EXPECT_TRUE(update_transition_allowed("INSTALLING", "ROLLBACK_STARTED"));
  EXPECT_TRUE(update_transition_allowed("BACKED_UP", "DEFERRED_BUSY"));
  EXPECT_FALSE(update_transition_allowed("IDLE", "VERIFIED"));
  // An unknown name is answered with false and not with an error.
  EXPECT_FALSE(update_transition_allowed("NOWHERE", "IDLE"));
}

// Twelve moves, with the detour from VERIFIED to DEFERRED_BUSY and back that a busy agent causes.
TEST_F(JournalTest, TheNormalRoadIsPersistedStepByStep) {
  UpdateJournal j;
  double now = kNow;
  for (const char* state : {"OFFERED", "DOWNLOADING", "DOWNLOADED", "VERIFIED", "DEFERRED_BUSY", "VERIFIED",
                            "BACKING_UP", "BACKED_UP", "INSTALLING", "INSTALLED", "PROBATION", "COMMITTED"}) {
    // Seven seconds for each move give each state an entry time of its own, from kNow + 7 for
    // OFFERED to kNow + 84 for COMMITTED, so one carried over from the state before would be
    // noticed.
    now += 7;
    auto next = transition_update_journal(path, j, state, std::nullopt, nullptr, now);
    ASSERT_TRUE(next) << state << " " << next.code();
    EXPECT_EQ(next->state, state);
    EXPECT_EQ(next->entered_at, time_format::utc_micros(now));
    EXPECT_EQ(load_update_journal(path).value(), *next);
    // A move starts from the journal it is given, so the returned one has to be passed to the next
    // step; the old one would still name the former state.
    j = *next;
  }
  EXPECT_NE(j.entered_at.find("+00:00"), std::string::npos);
}

TEST_F(JournalTest, ATransitionSetsItsCodeAndFieldsAndClearsAnOldCode) {
  UpdateJournal j = in_state("VERIFIED", kNow);
  auto busy = transition_update_journal(path, j, "DEFERRED_BUSY", "UPDATE_DEFERRED_WRITE_RUNNING",
                                        [](UpdateJournal& r) {
                                          r.backup_path = "/saved.exe";
                                          r.state = "COMMITTED";  // the move itself decides the state
                                        },
                                        kNow + 1);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->state, "DEFERRED_BUSY");
  EXPECT_EQ(busy->last_error_code, "UPDATE_DEFERRED_WRITE_RUNNING");
  EXPECT_EQ(busy->backup_path, "/saved.exe");
  // Passing no code clears the one from the deferral, so the code in a journal belongs to its
  // present state and not to an earlier one.
  auto again = transition_update_journal(path, *busy, "VERIFIED", std::nullopt, nullptr, kNow + 2);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->last_error_code);
  EXPECT_EQ(load_update_journal(path)->last_error_code, std::nullopt);
}

TEST_F(JournalTest, ARefusedMoveNamesBothStatesAndWritesNothing) {
  for (const char* terminal : {"COMMITTED", "ROLLED_BACK", "FAILED_SAFE"}) {
    const UpdateJournal j = in_state(terminal, kNow);
    // The file's text is kept to show that a refusal does not rewrite it, not even with a new
    // entry time.
    const std::string before = read_file_text(path).value();
    const auto refused = transition_update_journal(path, j, "OFFERED", std::nullopt, nullptr, kNow + 5);
    EXPECT_EQ(refused.code(), std::string("UPDATE_TRANSITION_REFUSED:") + terminal + "->OFFERED");
    EXPECT_EQ(read_file_text(path).value(), before);
  }
  // INSTALLING is not terminal and does have moves, so this refusal concerns the single pair.
  const UpdateJournal installing = in_state("INSTALLING", kNow);
  EXPECT_EQ(transition_update_journal(path, installing, "FAILED_SAFE").code(),
            "UPDATE_TRANSITION_REFUSED:INSTALLING->FAILED_SAFE");
}

TEST_F(JournalTest, OwnershipFollowsTheEntryTimeOrTheLease) {
  const fs::path lease = path.parent_path() / "update-helper-heartbeat.json";
  // There is no lease yet, so the entry time decides: 60 seconds after entry the update still owns
  // the process, 100 seconds after it no longer does.
  in_state("INSTALLING", kNow - 60);
  EXPECT_TRUE(update_owns_process(path, kNow));
  EXPECT_FALSE(update_owns_process(path, kNow + 40));  // 100 s after entry

  // Ten seconds after entry would be enough without a lease; the lease file, 120 seconds old,
  // overrules it. Its modification time is what counts here.
  in_state("INSTALLING", kNow - 10);
  write_text(lease, "{}");
  set_mtime(lease, kNow - 120);
  EXPECT_FALSE(update_owns_process(path, kNow));  // a stale lease ends it at once
  set_mtime(lease, kNow - 30);
  // Entered 1000 seconds ago, far too long by itself; the lease, 30 seconds old, is what keeps the
  // ownership.
  in_state("PROBATION", kNow - 1000);
  EXPECT_TRUE(update_owns_process(path, kNow));  // a fresh lease extends it
  // With the lease gone the entry time counts again, and 1000 seconds are too many.
  fs::remove(lease);
  EXPECT_FALSE(update_owns_process(path, kNow));

  for (const char* state : {"VERIFIED", "DEFERRED_BUSY", "COMMITTED", "IDLE"}) {
    // Entered this very moment, so age cannot be the reason why these states own nothing.
    in_state(state, kNow);
    EXPECT_FALSE(update_owns_process(path, kNow)) << state;
  }
  for (const auto state : PROCESS_OWNING_STATES) {
    in_state(std::string(state), kNow - 5);
    EXPECT_TRUE(update_owns_process(path, kNow)) << state;
  }
  // A state entered an hour "from now" (the clock went back) holds nothing for an hour.
  in_state("INSTALLING", kNow + 3600);
  EXPECT_FALSE(update_owns_process(path, kNow));
  // An unreadable entry time holds nothing.
  write_text(path, R"({"state":"INSTALLING","entered_at":"yesterday"})");
  EXPECT_FALSE(update_owns_process(path, kNow));
  fs::remove(path);
  EXPECT_FALSE(update_owns_process(path, kNow));
}

// The entry time cannot be read from a broken journal, so the file's modification time stands in:
// at 30 seconds it still owns the process, at 91 it does not, and a time two hours ahead is not
// fresh either.
TEST_F(JournalTest, ACorruptJournalOwnsOnlyWhileItsFileIsFresh) {
  write_text(path, "{broken");
  set_mtime(path, kNow - 30);
  EXPECT_TRUE(update_owns_process(path, kNow));
  set_mtime(path, kNow - 91);
  EXPECT_FALSE(update_owns_process(path, kNow));
  set_mtime(path, kNow + 7200);
  EXPECT_FALSE(update_owns_process(path, kNow));
}

// There are three kinds of answer: an empty value when there is nothing to set aside, the new path
// when the file was moved, and an error while the corrupt file is still too recent. 600 seconds is
// too recent and 1200 is not.
TEST_F(JournalTest, QuarantineSetsAnOldCorruptJournalAside) {
  EXPECT_FALSE(quarantine_stale_corrupt_journal(path, kNow).value());  // missing
  in_state("VERIFIED", kNow);
  EXPECT_FALSE(quarantine_stale_corrupt_journal(path, kNow).value());  // loads
  EXPECT_TRUE(fs::exists(path));

  write_text(path, "not json");
  set_mtime(path, kNow - 600);
  EXPECT_EQ(quarantine_stale_corrupt_journal(path, kNow).code(), "UPDATE_JOURNAL_CORRUPT_RECENT");
  EXPECT_TRUE(fs::exists(path));

  set_mtime(path, kNow - 1200);
  const auto aside = quarantine_stale_corrupt_journal(path, kNow);
  // The result can be an error and its value can be empty, so both are checked before the path is
  // used.
  ASSERT_TRUE(aside && aside.value());
  EXPECT_EQ(*aside.value(), path.parent_path() / "update-journal.json.corrupt-1800000000");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file_text(*aside.value()).value(), "not json");
  // With the broken file moved away the next load finds none and starts from IDLE, which is how
  // the updater gets going again.
  EXPECT_EQ(update_journal_state(data.path()).value(), "IDLE");

  // A second one in the same second keeps the first copy.
  write_text(path, "also broken");
  set_mtime(path, kNow - 1200);
  // The same kNow gives the same suffix, so the plain name is already taken. Moving onto it would
  // destroy the first copy, hence the second path has to differ.
  const auto second = quarantine_stale_corrupt_journal(path, kNow);
  ASSERT_TRUE(second && second.value());
  EXPECT_NE(*second.value(), *aside.value());
  EXPECT_EQ(read_file_text(*aside.value()).value(), "not json");
  EXPECT_EQ(read_file_text(*second.value()).value(), "also broken");
}

}  // namespace
}  // namespace tally_agent
