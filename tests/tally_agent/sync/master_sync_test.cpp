/*
 * Runs the master sync end to end against a fake Tally and a fake cloud, then checks what was
 * read, uploaded, logged and remembered. Each test builds its own MasterBooks with one scripted
 * list per kind of master, starts a run, and reads the outcome from the requests both fakes
 * recorded. Time is a manual clock, so throttle, suspension and the age of an earlier read are
 * crossed by advancing it, and the exact number of seconds matters. A run that is suspended,
 * cooling or without a company has to end before the governor is asked, and the governor has to
 * answer before the first master list is read.
 */
#include "tally_agent/sync/master_sync.hpp"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/sync/company_sync_harness.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::CompanySyncHarness;
using testing::FakeCloud;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::named;
namespace routes = testing::cloud_routes;

// Names as they appear in the upload's master_type, in upload order. Tests compare whole vectors
// with it, so a kind sent twice, left out or moved fails them.
const std::vector<std::string> kAllTypes = {"groups", "stock_groups", "ledgers", "units",
                                            "stock_items", "godowns", "voucher_types", "currencies"};

// Gives every kind at least one master, so an untouched fixture uploads all of kAllTypes. A test
// that needs a kind to be empty overwrites that one list with "".
struct MasterBooks : CompanySyncHarness {
  MasterBooks() {
    books.set_master_xml("HVRGroups", named("GROUP", {"Sundry Debtors", "Cash-in-Hand"}));
    books.set_master_xml("HVRStockGroups", named("STOCKGROUP", {"Grains"}));
    books.set_master_xml("HVRLedgers", named("LEDGER", {"Ravi", "Cash", "Sales"}));
    // The two units differ on purpose: one is simple and has a GUID, the other is compound and has
    // none. The cache test expects is_simple 1 and 0 from them.
    books.set_master_xml("HVRUnits", "<UNIT><NAME>Nos</NAME><ISSIMPLEUNIT>Yes</ISSIMPLEUNIT><GUID>u1</GUID></UNIT>"
                                     "<UNIT><NAME>Box of 10</NAME><ISSIMPLEUNIT>No</ISSIMPLEUNIT></UNIT>");
    // The blanks around Rice Bag must be gone from the cached name, and Loose Salt has no
    // BASEUNITS, which covers the path for an item without a base unit.
    books.set_master_xml("HVRStockItems",
                         "<STOCKITEM><NAME> Rice Bag </NAME><BASEUNITS>Nos</BASEUNITS><GUID>s1</GUID></STOCKITEM>"
                         "<STOCKITEM><NAME>Loose Salt</NAME></STOCKITEM>");
    books.set_master_xml("HVRGodowns", named("GODOWN", {"Main Location"}));
    books.set_master_xml("HVRVoucherTypes", named("VOUCHERTYPE", {"Sales", "Receipt"}));
    books.set_master_xml("HVRCurrencies", named("CURRENCY", {"INR"}));
  }
  // Counts master list requests alone. The company probes a run also sends to Tally have other
  // ids, so a run can talk to Tally and still count zero here.
  std::size_t master_reads() const {
    std::size_t n = 0;
    // rfind with position 0 can match only at the start, so this is a prefix test and not a
    // search.
    for (const auto& request : h.tally.requests()) n += request.envelope.id.rfind("HVR", 0) == 0 ? 1 : 0;
    return n;
  }
  // Reads the guard's state from disk and not from memory. The fallback text makes an absent file
  // show up as such in a failed comparison.
  std::string guard_text() const {
    return read_file_text(h.dir.path() / "master_sync_guard.json").value_or("<missing>");
  }
  // Replaces the whole company list with one company that carries this change counter; nullopt
  // means that Tally reports none.
  void set_counter(std::optional<std::int64_t> counter) {
    testing::BookCompany company{kCompany, "{G-1}"};
    company.alt_mst_id = counter;
    books.set_companies({company});
  }
};

TEST(MasterSync, GovernorFirstThenEveryKindInItsOrderAndTheRunCompletes) {
  MasterBooks b;
  // Starts at -1 so that a governor that was never asked cannot pass for one asked after zero
  // reads. It is atomic because the fake server's responder writes it while the test's own thread
  // reads it.
  std::atomic<int> master_reads_at_check{-1};
  b.cloud.server().set_responder("POST", std::string(routes::kGovernorCheck), [&](const RecordedRequest&) {
    master_reads_at_check = static_cast<int>(b.master_reads());
    return ScriptedResponse::json(200, R"({"hard_blocks": [], "actions_taken": ["rebuilt ledger index"]})");
  });
  log::ScopedCapture capture;
  EXPECT_TRUE(b.run_masters());

  EXPECT_EQ(master_reads_at_check.load(), 0);
  EXPECT_EQ(b.cloud.count(routes::kGovernorCheck), 1u);
  EXPECT_EQ((*FakeCloud::json_body(b.cloud.requests_to(routes::kGovernorCheck)[0]))["company"], "Shree Traders");
  EXPECT_EQ(b.uploaded_types(), kAllTypes);
  // The first upload is the groups list, since uploads follow kAllTypes.
  const auto first = FakeCloud::json_body(b.cloud.requests_to(routes::kSync)[0]);
  EXPECT_EQ((*first)["company"], "Shree Traders");
  EXPECT_EQ((*first)["items"], (ordered_json::array({{{"name", "Sundry Debtors"}, {"parent", nullptr},
                                                       {"guid", "Sundry Debtors-guid"}},
                                                      {{"name", "Cash-in-Hand"}, {"parent", nullptr},
                                                       {"guid", "Cash-in-Hand-guid"}}})));
  // A missing header becomes "", in which the prefix is not found, so the check covers presence as
  // well as the start of the key.
  EXPECT_EQ(b.cloud.requests_to(routes::kSync)[0].header("X-Idempotency-Key").value_or("").rfind("m-sync-groups-", 0),
            0u);
  EXPECT_TRUE(capture->contains("MasterSync: Governor performed repairs: [\"rebuilt ledger index\"]"));
  EXPECT_TRUE(capture->contains("MasterSync: Synced 3 ledgers"));
  EXPECT_TRUE(capture->contains("MasterSync: Synced 2 voucher types"));
  // The length is 0s because nothing moves the manual clock during a run without retries.
  EXPECT_TRUE(capture->contains("MasterSync: Full sync completed for 'Shree Traders' in 0s"));
  EXPECT_TRUE(b.master_sync().initial_sync_done());
  EXPECT_DOUBLE_EQ(b.master_sync().last_sync_time(), b.clock->now());
}

// For kinds other than groups an empty list is a normal answer: its upload is skipped and the run
// still counts as complete. Empty groups are treated as a failure, as the guard test shows.
TEST(MasterSync, AKindWithoutMastersIsNotSentAndTheRunStillCompletes) {
  MasterBooks b;
  b.books.set_master_xml("HVRGodowns", "");
  b.run_masters();
  std::vector<std::string> expected = kAllTypes;
  expected.erase(std::find(expected.begin(), expected.end(), "godowns"));
  EXPECT_EQ(b.uploaded_types(), expected);
  EXPECT_TRUE(b.master_sync().initial_sync_done());
}

// Only an answer with non-empty hard_blocks stops the run, whether they come as an array or as an
// object. An error status or an unreadable body lets it go on, so an unreachable governor cannot
// hold up the masters.
TEST(MasterSync, GovernorAnswers) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    // Drives three checks at once: masters read, masters uploaded, and the initial sync marked
    // done. All three hold or none does.
    bool proceeds;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"one hard block", ScriptedResponse::json(200, R"({"hard_blocks": ["BOOKS_LOCKED"]})"), false,
       "MasterSync: Governor hard blocks found! Sync aborted: [\"BOOKS_LOCKED\"]"},
      {"blocks as a record", ScriptedResponse::json(200, R"({"hard_blocks": {"x": 1}})"), false,
       "MasterSync: Governor hard blocks found! Sync aborted: {\"x\": 1}"},
      {"empty blocks", ScriptedResponse::json(200, R"({"hard_blocks": [], "actions_taken": []})"), true,
       "MasterSync: Full sync completed"},
      {"no answer counts as checked", ScriptedResponse::json(500, R"({"detail": "down"})"), true,
       "MasterSync: Full sync completed"},
      {"not JSON", ScriptedResponse::text(200, "<html>"), true, "MasterSync: Full sync completed"},
  };
  for (const auto& c : cases) {
    MasterBooks b;
    b.cloud.set_answer(routes::kGovernorCheck, c.answer);
    log::ScopedCapture capture;
    b.run_masters();
    EXPECT_TRUE(capture->contains(c.line)) << c.name;
    EXPECT_EQ(b.master_reads() > 0, c.proceeds) << c.name;
    EXPECT_EQ(b.uploaded_types().empty(), !c.proceeds) << c.name;
    EXPECT_EQ(b.master_sync().initial_sync_done(), c.proceeds) << c.name;
  }
}

// Follows the guard through its whole cycle: first failure, suspension, failed probe, recovery.
// The suspension lasts 1800 s the first time and 3600 s the second.
TEST(MasterSync, EmptyGroupsTripTheGuardAndTheCooldownDoubles) {
  MasterBooks b;
  b.books.set_master_xml("HVRGroups", "");
  log::ScopedCapture capture;
  b.run_masters();
  EXPECT_TRUE(capture->contains(
      "MasterSync: get_groups returned nothing \u2014 likely a Tally crash; guarded (fails=1 suspended_for=1800s)"));
  // The clock starts at 1800000000, so the first suspension ends at 1800001800. The stored
  // cooldown is already 3600, because it is the length for the next failure and not for the one
  // just recorded. The text is compared byte for byte, including key order and indentation.
  EXPECT_EQ(b.guard_text(),
            "{\n  \"fails\": 1,\n  \"suspended_until\": 1800001800.0,\n  \"cooldown\": 3600.0,\n"
            "  \"reason\": \"get_groups returned nothing (likely Tally MAV)\",\n  \"saved_at\": 1800000000.0\n}");
  // The run ends at the empty groups, so none of the later kinds is requested from a Tally that
  // may be down.
  EXPECT_EQ(b.tally_reads("HVRLedgers"), 0u);
  EXPECT_TRUE(b.uploaded_types().empty());
  EXPECT_FALSE(b.master_sync().initial_sync_done());

  // While suspended even a forced run sends nothing to Tally.
  b.h.tally.clear_requests();
  // One second short of the 1800, hence "suspended 1s" in the log line.
  b.clock->advance(1799);
  b.run_masters(true);
  EXPECT_TRUE(b.h.tally.requests().empty());
  EXPECT_TRUE(capture->contains("MasterSync: suspended 1s (get_groups returned nothing (likely Tally MAV)) "
                                "\u2014 skipping to protect Tally"));

  // Once it ran out, one probe: empty again doubles the suspension.
  b.clock->advance(1);
  b.run_masters(true);
  EXPECT_EQ(b.tally_reads("HVRGroups"), 1u);
  // The wait used is the 3600 stored by the first failure, and the cooldown doubles again to 7200
  // for a third.
  EXPECT_DOUBLE_EQ(b.master_sync().guard().suspended_until(), b.clock->now() + 3600);
  EXPECT_DOUBLE_EQ(b.master_sync().guard().cooldown(), 7200);

  // A group list clears the guard and the run completes.
  b.clock->advance(3600);
  b.books.set_master_xml("HVRGroups", named("GROUP", {"Primary"}));
  b.run_masters(true);
  // Position 4 is right after the opening brace, the line break and two spaces, so "fails" is the
  // first key and back at zero.
  EXPECT_EQ(b.guard_text().find("\"fails\": 0,"), 4u);
  // Success also puts the cooldown back to its starting 1800, so a later failure does not inherit
  // the doubled value.
  EXPECT_DOUBLE_EQ(b.master_sync().guard().cooldown(), 1800);
  EXPECT_TRUE(b.master_sync().initial_sync_done());
}

// The guard takes its state from the file, so restarting the agent does not lift a suspension, and
// neither does forcing the run. With the clock at 1800000000 the seeded end is 900 s away, and the
// seeded reason is repeated in the log.
TEST(MasterSync, ASeededSuspensionSurvivesARestart) {
  MasterBooks b;
  ASSERT_TRUE(atomic_write_text(b.h.dir.path() / "master_sync_guard.json",
                                R"({"fails": 2, "suspended_until": 1800000900.0, "cooldown": 7200.0, "reason": "seeded"})"));
  log::ScopedCapture capture;
  b.run_masters(true);
  EXPECT_TRUE(b.h.tally.requests().empty());
  EXPECT_EQ(b.cloud.count(routes::kGovernorCheck), 0u);
  EXPECT_TRUE(capture->contains("MasterSync: suspended 900s (seeded)"));
}

// A completed run records company, change counter and time of the read. A later unforced run may
// skip the read only if company and counter both match and the record is younger than an hour.
TEST(MasterSync, AnUnchangedCounterSkipsTheReadForAnHour) {
  MasterBooks b;
  b.run_masters();
  EXPECT_EQ(b.tally_reads("HVRGroups"), 1u);
  EXPECT_TRUE(b.master_sync().masters_unchanged("Shree Traders", 41));
  EXPECT_FALSE(b.master_sync().masters_unchanged("Shree Traders", 42));
  // An unknown counter proves nothing, so it never counts as unchanged.
  EXPECT_FALSE(b.master_sync().masters_unchanged("Shree Traders", std::nullopt));
  EXPECT_FALSE(b.master_sync().masters_unchanged("Other", 41));

  log::ScopedCapture capture;
  // 59 minutes is past the throttle but still inside the hour. The run is accepted and ends
  // without a read or a governor check.
  b.clock->advance(59 * 60);
  b.run_masters();
  EXPECT_EQ(b.tally_reads("HVRGroups"), 1u);
  EXPECT_EQ(b.cloud.count(routes::kGovernorCheck), 1u);
  // A skipped read still counts as a sync, so the throttle starts again from here.
  EXPECT_DOUBLE_EQ(b.master_sync().last_sync_time(), b.clock->now());
  EXPECT_TRUE(capture->contains("MasterSync: masters unchanged for 'Shree Traders' (Tally change counter 41) - no re-read"));

  // The recorded read is now 60 minutes old: read in full.
  b.clock->advance(60);
  b.run_masters();
  EXPECT_EQ(b.tally_reads("HVRGroups"), 2u);

  // A forced run reads whatever the counter; a changed or unknown counter reads in full.
  b.clock->advance(61);
  b.run_masters(true);
  EXPECT_EQ(b.tally_reads("HVRGroups"), 3u);
  b.clock->advance(61);
  b.set_counter(42);
  b.run_masters();
  EXPECT_EQ(b.tally_reads("HVRGroups"), 4u);
  b.clock->advance(61);
  b.set_counter(std::nullopt);
  b.run_masters();
  EXPECT_EQ(b.tally_reads("HVRGroups"), 5u);
}

// Only a run whose uploads all succeeded may leave a record. Otherwise the unchanged counter would
// make the next run skip masters the cloud never received.
TEST(MasterSync, FailedUploadsLeaveTheRunIncompleteSoTheNextRunReadsAgain) {
  MasterBooks b;
  std::atomic<bool> fail_ledgers{true};
  b.cloud.server().set_responder("POST", std::string(routes::kSync), [&](const RecordedRequest& request) {
    const auto body = FakeCloud::json_body(request);
    // Ledgers alone are refused, so the test can tell one failed kind from a run that broke off.
    if (fail_ledgers && body && (*body)["master_type"] == "ledgers") return ScriptedResponse::json(503, "{}");
    return ScriptedResponse::json(200, R"({"ok": true})");
  });
  log::ScopedCapture capture;
  b.run_masters();
  EXPECT_EQ(b.uploaded_types().back(), "currencies");  // the kinds after it still go
  EXPECT_FALSE(b.master_sync().initial_sync_done());
  EXPECT_FALSE(b.master_sync().masters_unchanged("Shree Traders", 41));
  EXPECT_TRUE(capture->contains("MasterSync: Upload of 3 ledgers failed"));
  // (The cloud client's retry pauses moved the manual clock, so the run's length is not 0 s.)
  EXPECT_TRUE(capture->contains("MasterSync: Full sync for 'Shree Traders' finished in "));
  // The line is checked in two halves because the seconds between them depend on the retry pauses.
  EXPECT_TRUE(capture->contains("s with failed uploads [\"ledgers\"] - the next run reads the masters again"));
  EXPECT_FALSE(capture->contains("MasterSync: Full sync completed"));

  // Same counter a minute later: read and uploaded again, and now it counts.
  fail_ledgers = false;
  b.clock->advance(61);
  b.run_masters();
  // The counter still matches, yet the second read happens, because the failed run left no record
  // to match it with.
  EXPECT_EQ(b.tally_reads("HVRGroups"), 2u);
  EXPECT_TRUE(b.master_sync().initial_sync_done());
  EXPECT_TRUE(b.master_sync().masters_unchanged("Shree Traders", 41));

  // A forced run whose upload fails drops the earlier record too.
  fail_ledgers = true;
  b.clock->advance(61);
  b.run_masters(true);
  EXPECT_FALSE(b.master_sync().masters_unchanged("Shree Traders", 41));
}

// Rows are looked up by a normalised key in capitals without blanks: "Box of 10" is found as
// BOXOF10 and " Rice Bag " as RICEBAG. The name column keeps the readable spelling.
TEST(MasterSync, UnitsAndStockItemsAreCachedInTheStore) {
  MasterBooks b;
  b.run_masters();
  const auto nos = b.db->get_unit("Shree Traders", "NOS");
  ASSERT_TRUE(nos);
  EXPECT_EQ(nos->text("name"), "Nos");
  EXPECT_EQ(nos->integer("is_simple"), 1);
  EXPECT_EQ(nos->text("guid"), "u1");
  const auto box = b.db->get_unit("Shree Traders", "BOXOF10");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->integer("is_simple"), 0);
  const auto rice = b.db->get_stock_item("Shree Traders", "RICEBAG");
  ASSERT_TRUE(rice);
  EXPECT_EQ(rice->text("name"), "Rice Bag");
  EXPECT_EQ(rice->text("base_unit"), "Nos");
  EXPECT_EQ(rice->text("base_unit_norm"), "NOS");
  const auto salt = b.db->get_stock_item("Shree Traders", "LOOSESALT");
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->text("base_unit"), "");
  // Without a base unit the name is an empty text but its normalised form is null, so code reading
  // the row has to handle both.
  EXPECT_EQ(salt->text("base_unit_norm"), std::nullopt);

  // An empty list on a later run leaves the cached rows alone.
  b.books.set_master_xml("HVRUnits", "");
  b.clock->advance(61);
  b.run_masters(true);
  EXPECT_TRUE(b.db->get_unit("Shree Traders", "NOS"));
}

// The local cache is secondary to the upload. Dropping one table makes only the unit cache fail,
// while stock items are still cached and all kinds still go to the cloud.
TEST(MasterSync, AFailingCacheNeverStopsTheRun) {
  MasterBooks b;
  b.db->execute("DROP TABLE units");
  log::ScopedCapture capture;
  b.run_masters();
  EXPECT_TRUE(capture->contains("MasterSync: Local unit cache failed: "));
  EXPECT_TRUE(b.db->get_stock_item("Shree Traders", "RICEBAG"));
  EXPECT_EQ(b.uploaded_types(), kAllTypes);
  EXPECT_TRUE(b.master_sync().initial_sync_done());
}

// Two separate refusals: a run in progress turns away even a forced trigger, while the 60 s
// throttle turns away only unforced ones.
TEST(MasterSync, OneRunAtATimeAndUnforcedTriggersAreThrottled) {
  MasterBooks b;
  // The hanging governor keeps the first run alive for as long as the test needs it.
  b.cloud.set_answer(routes::kGovernorCheck, ScriptedResponse::hanging());
  // Triggered directly because the next checks need the run still in flight.
  EXPECT_TRUE(b.master_sync().trigger_sync());
  ASSERT_TRUE(b.cloud.wait_for(routes::kGovernorCheck, 1));
  log::ScopedCapture capture;
  EXPECT_FALSE(b.master_sync().trigger_sync(true));
  EXPECT_TRUE(b.master_sync().running());
  EXPECT_TRUE(capture->contains("MasterSync: Sync already in progress, skipping trigger."));
  b.cloud.server().release_hangs();
  ASSERT_TRUE(b.master_sync().wait_idle(60));
  EXPECT_EQ(b.cloud.count(routes::kGovernorCheck), 1u);

  // One second short of the throttle's 60.
  b.clock->advance(59);
  EXPECT_FALSE(b.run_masters());
  EXPECT_TRUE(capture->contains("MasterSync: Sync throttled, skipping trigger."));
  EXPECT_TRUE(b.run_masters(true));
  // stop() sets the last sync time back to 0, which is why the unforced run right after it is
  // accepted without any advance of the clock.
  b.master_sync().stop();
  EXPECT_EQ(b.master_sync().last_sync_time(), 0.0);
  EXPECT_TRUE(b.run_masters());
}

// Cooling puts off an unforced run before the governor is asked or a master is read. A forced run
// goes ahead, unlike under the guard's suspension, which forcing does not lift.
TEST(MasterSync, CoolingTallyWaitsUnlessForced) {
  MasterBooks b;
  // A company switch is enough to start the cooling.
  b.h.runtime->pressure.note_company_switch("Shree Traders");
  ASSERT_TRUE(b.h.runtime->pressure.cooling());
  log::ScopedCapture capture;
  b.run_masters();
  EXPECT_EQ(b.master_reads(), 0u);
  EXPECT_EQ(b.cloud.count(routes::kGovernorCheck), 0u);
  EXPECT_TRUE(capture->contains("MasterSync: Tally is slow - the full re-read waits "));
  b.run_masters(true);
  EXPECT_EQ(b.uploaded_types(), kAllTypes);
}

// With no company open the run ends without a governor check and leaves the last sync time at 0,
// so the attempt is not taken for a sync.
TEST(MasterSync, NoActiveCompanyReadsNoMasters) {
  MasterBooks b;
  b.books.set_companies({});
  log::ScopedCapture capture;
  b.run_masters();
  EXPECT_TRUE(capture->contains("MasterSync: No active company found, cannot sync masters."));
  EXPECT_EQ(b.master_reads(), 0u);
  EXPECT_EQ(b.cloud.count(routes::kGovernorCheck), 0u);
  EXPECT_FALSE(b.master_sync().initial_sync_done());
  EXPECT_EQ(b.master_sync().last_sync_time(), 0.0);
}

}  // namespace
}  // namespace tally_agent
