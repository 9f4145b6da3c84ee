// Masters cache, sync state, voucher hashes, runs, audit and statistics.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/store/db.hpp"

namespace tally_agent {
namespace {

using testing::TempDir;

// Each test gets its own folder and store file, so rows from one test cannot reach another. The
// manual clock starts at 1,800,000,000 seconds, which is 2027-01-15T08:00:00 UTC, and moves only
// on advance(), so stored times can be compared as exact strings.
class MastersStoreTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, and db_ uses both dir_ and clock_, so it has
  // to stay last. Destruction runs the other way: the store goes before its folder.
  MastersStoreTest() : clock_(std::make_shared<ManualClock>(1'800'000'000.0)), db_(dir_ / "sync.db", Clocks::manual(clock_)) {}

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  Database db_;
};

TEST_F(MastersStoreTest, NormalisedNames) {
  // The literals are split after \x9f and \xa0 because the following e and b are hex digits and
  // would be read as part of the escape. The cases cover a sharp s folding to SS, and tabs, outer
  // spaces and a no-break space all being dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Nos Box", "NOSBOX"}, {"  nos\tbox ", "NOSBOX"}, {"stra\xc3\x9f" "e", "STRASSE"},
      {"a\xc2\xa0" "b", "AB"}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Database::normalize_name(in), want) << in;
}

TEST_F(MastersStoreTest, StockItemsShareOneRowPerNormalisedName) {
  // Both spellings of the rod normalise to STEELROD, so the second batch updates the first row.
  // The name keeps its first spelling, trimmed, while unit and guid take the newer values.
  db_.upsert_stock_items("Acme", {{"  Steel Rod ", std::string(" Nos "), std::string("g1")},
                                  {"Loose Item", std::nullopt, std::nullopt},
                                  {"   ", std::string("Nos"), std::nullopt}});
  db_.upsert_stock_items("Acme", {{"STEEL  rod", std::string("Kg"), std::string("g2")}});
  auto rod = db_.get_stock_item("Acme", "STEELROD");
  ASSERT_TRUE(rod);
  EXPECT_EQ(rod->text("name"), "Steel Rod");
  EXPECT_EQ(rod->text("base_unit"), "Kg");
  EXPECT_EQ(rod->text("base_unit_norm"), "KG");
  EXPECT_EQ(rod->text("guid"), "g2");
  auto loose = db_.get_stock_item("Acme", "LOOSEITEM");
  // A missing unit is stored as empty text in base_unit but as NULL in base_unit_norm, so the two
  // columns have to be tested differently.
  EXPECT_EQ(loose->text("base_unit"), "");
  EXPECT_TRUE(loose->is_null("base_unit_norm"));
  // Four entries went in over two batches, but the blank name is skipped and the two rods share a
  // row, which leaves two.
  EXPECT_EQ(db_.query("SELECT count(*) AS n FROM stock_items")[0].integer("n"), 2);
  EXPECT_FALSE(db_.get_stock_item("Other", "STEELROD"));

  // Units follow the same rule: "nos" finds the row of "Nos", keeps that name, and replaces
  // is_simple and guid.
  db_.upsert_units("Acme", {{"Nos", true, std::nullopt}, {"Box of 10 Nos", false, std::string("u2")}});
  db_.upsert_units("Acme", {{"nos", false, std::string("u1")}});
  auto nos = db_.get_unit("Acme", "NOS");
  EXPECT_EQ(nos->text("name"), "Nos");
  EXPECT_EQ(nos->integer("is_simple"), 0);
  EXPECT_EQ(nos->text("guid"), "u1");
}

TEST_F(MastersStoreTest, SyncStateAndKeyValues) {
  // A company with no row answers alter id 0, while its times answer as absent.
  EXPECT_EQ(db_.get_last_alter_id("Acme"), 0);
  EXPECT_FALSE(db_.get_last_deletion_scan("Acme"));
  db_.set_last_deletion_scan("Acme");
  EXPECT_EQ(db_.get_last_deletion_scan("Acme"), "2027-01-15T08:00:00+00:00");
  EXPECT_FALSE(db_.get_last_master_sync("Acme"));  // row exists without a master-sync time
  // Storing a new alter id updates the row in place and must not wipe the deletion-scan time
  // already in it.
  db_.update_sync_state("Acme", 420, 77);
  EXPECT_EQ(db_.get_last_alter_id("Acme"), 420);
  EXPECT_EQ(db_.get_last_deletion_scan("Acme"), "2027-01-15T08:00:00+00:00");
  // A whole second is written without a fraction, but 2.5 seconds later the time carries six
  // digits, as in 02.500000.
  clock_->advance(2.5);
  db_.set_last_master_sync("Acme");
  EXPECT_EQ(db_.get_last_master_sync("Acme"), "2027-01-15T08:00:02.500000+00:00");

  EXPECT_FALSE(db_.get_sync_state("k"));
  db_.set_sync_state("k", "v1");
  db_.set_sync_state("k", "v2");
  EXPECT_EQ(db_.get_sync_state("k"), "v2");
}

TEST_F(MastersStoreTest, VoucherHashesAndDeletion) {
  // A guid that was not stored yet counts as changed, so a first sync is not skipped.
  EXPECT_TRUE(db_.is_voucher_changed("g1", "h"));
  // The party's outer blanks are trimmed and each inner run of spaces and tabs becomes one space.
  db_.mark_voucher_synced({.guid = "g1", .company = "Acme", .hash = "h1", .alter_id = 5, .number = "S/1",
                           .type = "Sales", .date = "20260401", .party = "  Shree \t  Traders  ", .amount = 1500.5});
  EXPECT_FALSE(db_.is_voucher_changed("g1", "h1"));
  EXPECT_TRUE(db_.is_voucher_changed("g1", "h2"));
  auto row = db_.query("SELECT * FROM voucher_sync WHERE guid = 'g1'")[0];
  EXPECT_EQ(row.text("party"), "Shree Traders");
  EXPECT_EQ(row.real("amount"), 1500.5);
  // A party of blanks only is stored as NULL, and the fields left out here arrive as zero.
  db_.mark_voucher_synced({.guid = "g2", .company = "Acme", .hash = "h", .party = "   "});
  row = db_.query("SELECT * FROM voucher_sync WHERE guid = 'g2'")[0];
  EXPECT_TRUE(row.is_null("party"));
  EXPECT_EQ(row.integer("alter_id"), 0);
  EXPECT_EQ(row.real("amount"), 0.0);

  // A deleted voucher drops out of the known guids and the counts. Syncing the same guid again, as
  // done below, brings it back with the new hash.
  db_.mark_voucher_deleted("g1");
  EXPECT_EQ(db_.get_known_guids("Acme"), (std::set<std::string>{"g2"}));
  EXPECT_EQ(db_.get_stats().synced_vouchers, 1);
  EXPECT_EQ(db_.get_stats().companies, 1);
  db_.mark_voucher_synced({.guid = "g1", .company = "Acme", .hash = "h3"});
  EXPECT_EQ(db_.get_known_guids("Acme"), (std::set<std::string>{"g1", "g2"}));
  EXPECT_EQ(db_.get_voucher_hash("g1"), "h3");
  EXPECT_FALSE(db_.get_voucher_hash("absent"));
}

// Names and keys from Tally and the cloud reach SQLite as values only: text that looks like SQL
// is stored and found again as it is, and the tables stay whole.
TEST_F(MastersStoreTest, HostileTextsAreStoredAsPlainValues) {
  // The last text needs its length of 10 spelled out, since building it from the bare literal
  // would stop at the NUL and lose "inside".
  const std::vector<std::string> texts = {"x'); DROP TABLE command_journal; --", "a' OR '1'='1", "\"quoted\" ; --",
                                          "?", "%s %d", std::string("nul\0inside", 10)};
  int n = 0;
  for (const auto& text : texts) {
    // The command id stays plain and differs in each round, so each text gets a journal row of its
    // own.
    const std::string id = "cmd-" + std::to_string(n++);
    db_.set_sync_state(text, text);
    EXPECT_EQ(db_.get_sync_state(text), text);
    db_.set_voucher_watermark(text, text, "2026-04-01", 1);
    EXPECT_TRUE(db_.get_voucher_watermark(text, text)) << text;
    db_.upsert_stock_items(text, {{"Item " + text, std::string("Nos"), std::nullopt}});
    EXPECT_EQ(db_.get_stock_item(text, Database::normalize_name("Item " + text))->text("name"), "Item " + text);
    CommandIntent intent{.command_id = id, .idempotency_key = text, .operation_type = "POST_VOUCHER",
                         .company_name = text, .payload_hash = text};
    EXPECT_EQ(db_.create_or_get_command(intent)->text("company_name"), text);
    EXPECT_EQ(db_.quarantine_command(id, text)->text("quarantine_reason"), text);
    EXPECT_EQ(db_.list_unresolved_commands(text, {text}).size(), 0u);
  }
  // One row per text shows that the table still exists and that no command was merged with another
  // or lost.
  EXPECT_EQ(db_.query("SELECT count(*) AS n FROM command_journal")[0].integer("n"),
            static_cast<std::int64_t>(texts.size()));
  EXPECT_EQ(db_.list_quarantined_commands().size(), texts.size());
}

TEST_F(MastersStoreTest, RunsAuditAndSummary) {
  // An empty store still answers all the keys, with JSON nulls for the missing times. Comparing
  // the dump pins the key order too.
  auto summary = db_.get_status_summary();
  EXPECT_EQ(summary.dump(),
            R"({"companies":[],"total_vouchers":0,"total_queued":0,"last_sync":null,"last_master_sync":null})");

  auto run = db_.start_sync_run("Acme", "voucher");
  db_.finish_sync_run(run, "success", 12);
  auto row = db_.query("SELECT * FROM voucher_sync_runs WHERE id = ?", {run})[0];
  EXPECT_EQ(row.text("status"), "success");
  EXPECT_EQ(row.integer("vouchers_found"), 12);

  // The short call relies on the defaults 200 and "voucher". A batch counts as successful when
  // nothing failed, so the second one, with 2 of 10 failed, is logged with success 0.
  db_.log_sync_batch("Acme", 10, 10, 0);
  db_.log_sync_batch("Acme", 10, 8, 2, 207, "master");
  auto audit = db_.query("SELECT * FROM audit_log ORDER BY id");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].text("event"), "sync_batch_voucher");
  EXPECT_EQ(audit[0].integer("success"), 1);
  EXPECT_EQ(audit[0].text("details"),
            R"({"fetched": 10, "posted": 10, "failed": 0, "response_code": 200, "sync_type": "voucher"})");
  EXPECT_EQ(audit[1].text("event"), "sync_batch_master");
  EXPECT_EQ(audit[1].integer("success"), 0);

  // Beta syncs at 08:00:00 and Acme a minute later, so the overall last_sync must be Acme's. The
  // third argument is the voucher count: 5 and 7 add up to the 12 checked below.
  db_.update_sync_state("Beta", 1, 5);
  clock_->advance(60);
  db_.update_sync_state("Acme", 9, 7);
  // Only Beta gets a master-sync time, so Acme's stays null while the overall value is taken from
  // Beta.
  db_.set_last_master_sync("Beta");
  db_.queue_failed_sync("Acme", "g", DbJson::object());
  summary = db_.get_status_summary();
  ASSERT_EQ(summary["companies"].size(), 2u);
  EXPECT_EQ(summary["companies"][0]["name"], "Acme");
  EXPECT_EQ(summary["companies"][0]["voucher_count"], 7);
  EXPECT_TRUE(summary["companies"][0]["last_master_sync"].is_null());
  EXPECT_EQ(summary["total_vouchers"], 12);
  EXPECT_EQ(summary["total_queued"], 1);
  EXPECT_EQ(summary["last_sync"], summary["companies"][0]["last_sync"]);
  EXPECT_EQ(summary["last_master_sync"], "2027-01-15T08:01:00+00:00");
}

}  // namespace
}  // namespace tally_agent
