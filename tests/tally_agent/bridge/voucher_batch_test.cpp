/*
 * Checks how a batch of vouchers is posted to a fake Tally: which items are sent, what each result
 * says, and how the item buckets fold into one batch status. A test scripts the fake's answers and
 * company list, sends a payload built by item() and batch(), then compares the result with the
 * import count and the journal rows. With the journal on, an item's command id and payload decide
 * between sending, replaying and refusing, so several tests deliver one batch id twice.
 * DirectHandlers calls the batch handler without the dispatcher, and the DirectBatch test runs
 * with the journal switched off.
 */
#include "tally_agent/bridge/voucher_batch.hpp"

#include <gtest/gtest.h>

#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/bridge/voucher_post.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;

// The number goes into the XML, so two items with one voucher_id but different numbers are
// different payloads to the journal. With with_xml false the xml key is left out altogether, not
// set to an empty string.
ordered_json item(const std::string& voucher_id, const std::string& number, bool with_xml = true) {
  ordered_json i = {{"voucher_id", voucher_id}};
  if (with_xml) i["xml"] = sales_voucher(kAcme.name, true, number);
  return i;
}

// The id is used twice: as _connector_command_id, from which the item command ids are built, and
// with a "b-" prefix as batch_id. For id "cb-1" and voucher "v-1" the item's row is "cb-1:v-1", so
// batch_id plays no part in it.
ordered_json batch(const std::string& id, ordered_json vouchers, const std::string& company = kAcme.name) {
  return {{"batch_id", "b-" + id},
          {"company", company},
          {"expected_company_guid", kAcme.guid},
          {"vouchers", std::move(vouchers)},
          {"_connector_command_id", id}};
}

ImportAnswer rejected() {
  ImportAnswer a;
  a.created = 0;
  a.errors = 1;
  a.line_error = "Voucher totals do not match";
  return a;
}

// Refused with an exception Tally does not say left nothing behind: the outcome stays unknown.
ImportAnswer unproven_rejection() {
  ImportAnswer a;
  a.created = 0;
  a.exceptions = 1;
  return a;
}

// The item without XML sits in the middle to show that the batch carries on past it: v-3 is still
// sent. The needs_review bucket counts as posted, so 2 posted and 1 failed make up the total of 3,
// and the mix gives PARTIAL_SUCCESS.
TEST(JournaledBatch, ItemsGoOneAtATimeAndAMissingXmlItemIsSafeFailed) {
  BridgeHarness h;
  auto bridge = h.make();
  const CommandResult r = bridge->execute_with_deadline(
      "POST_VOUCHER_BATCH", batch("cb-1", {item("v-1", "1"), item("v-2", "2", false), item("v-3", "3")}));
  EXPECT_FALSE(r.success()) << r.json().dump();
  EXPECT_EQ(r.get("status"), "PARTIAL_SUCCESS");
  EXPECT_EQ(r.get("total"), 3);
  EXPECT_EQ(r.get("needs_review"), 2);  // the voucher read-back is off
  EXPECT_EQ(r.get("safe_failed"), 1);
  EXPECT_EQ(r.get("posted"), 2);
  EXPECT_EQ(r.get("failed"), 1);
  const ordered_json results = r.get("results");
  ASSERT_EQ(results.size(), 3u);
  // Comparing the dumped text pins the key order as well as the values, because ordered_json keeps
  // insertion order. The item has no command_id, which agrees with the missing journal row checked
  // below.
  EXPECT_EQ(results[1].dump(),
            R"({"voucher_id":"v-2","item_id":"","success":false,"error_code":"MISSING_XML","bucket":"safe_failed",)"
            R"("error_message":"Voucher XML required."})");
  EXPECT_EQ(results[0]["command_id"], "cb-1:v-1");
  EXPECT_EQ(results[2]["outcome_code"], "POSTED_NEEDS_REVIEW");
  EXPECT_EQ(h.tally.import_count(), 2u);
  EXPECT_EQ(h.tally.overlap_violations(), 0);
  EXPECT_FALSE(h.row("cb-1:v-2"));
}

// The second delivery builds the same item command ids with the same XML, so each item is answered
// from its completed row. The batch still reports COMPLETED and success, and only the replayed
// flags and the unchanged import count tell it from a first run.
TEST(JournaledBatch, ARedeliveredCompletedBatchReplaysEveryItemWithoutAnImport) {
  BridgeHarness h;
  auto bridge = h.make();
  const auto payload = batch("cb-2", {item("v-1", "1"), item("v-2", "2")});
  ASSERT_EQ(bridge->execute_command("POST_VOUCHER_BATCH", payload).get("status"), "COMPLETED");
  ASSERT_EQ(h.tally.import_count(), 2u);
  const CommandResult again = bridge->execute_command("POST_VOUCHER_BATCH", payload);
  EXPECT_TRUE(again.success()) << again.json().dump();
  EXPECT_EQ(again.get("status"), "COMPLETED");
  for (const auto& result : again.get("results")) EXPECT_EQ(result["replayed"], true);
  EXPECT_EQ(h.tally.import_count(), 2u);
}

// The first item succeeds and the second gets the answer that proves nothing, so one unknown item
// decides the status of the whole batch. An unknown item also counts as failed in the totals.
TEST(JournaledBatch, AnUnknownItemMakesThePartialUnknownStatusAndIsNotSentAgain) {
  BridgeHarness h;
  auto bridge = h.make();
  h.tally.queue_import_answer(ImportAnswer{});
  h.tally.queue_import_answer(unproven_rejection());
  const auto payload = batch("cb-3", {item("v-1", "1"), item("v-2", "2")});
  const CommandResult r = bridge->execute_command("POST_VOUCHER_BATCH", payload);
  EXPECT_EQ(r.get("status"), "PARTIAL_UNKNOWN") << r.json().dump();
  EXPECT_EQ(r.get("unknown"), 1);
  EXPECT_EQ(r.get("failed"), 1);
  EXPECT_EQ(r.get("results")[1]["bucket"], "unknown");
  const CommandResult again = bridge->execute_command("POST_VOUCHER_BATCH", payload);
  EXPECT_EQ(again.get("status"), "PARTIAL_UNKNOWN");
  // Still the two Imports of the first delivery: v-1 is replayed, and v-2 is held back because
  // sending it again could post the voucher twice.
  EXPECT_EQ(h.tally.import_count(), 2u);
}

// The batch handler on the bridge's own journal core, called as the dispatcher would inside
// the command's scope, so that its own refusals can be seen.
struct DirectHandlers {
  // Members are initialised in the order they are declared, so vouchers must stay declared above
  // batches, whose constructor is given it.
  explicit DirectHandlers(BridgeHarness& h, PlatformBridge& bridge)
      : vouchers(h.posting, h.db, h.config, bridge.journaled_writes(), nullptr),
        batches(h.posting, h.db, h.config, bridge.journaled_writes(), vouchers) {}
  VoucherPostHandler vouchers;
  VoucherBatchHandler batches;
};

// Two refusals of the whole batch. An empty list is refused with its own error code, and a batch
// for a company that is not open is refused before its items are worked through.
TEST(JournaledBatch, RefusalsBeforeDispatchJournalNothing) {
  BridgeHarness h;
  auto bridge = h.make();
  DirectHandlers handlers(h, *bridge);
  const CommandResult empty = handlers.batches.cmd_post_voucher_batch(batch("cb-4", ordered_json::array()));
  EXPECT_EQ(empty.get("status"), "FAILED_PRE_DISPATCH");
  EXPECT_EQ(empty.error_code(), "EMPTY_BATCH");
  EXPECT_EQ(empty.get("total"), 0);

  h.tally.set_companies({kOtherBooks});
  const CommandResult refused =
      handlers.batches.cmd_post_voucher_batch(batch("cb-5", {item("v-1", "1"), item("v-2", "2")}));
  EXPECT_FALSE(refused.success()) << refused.json().dump();
  EXPECT_EQ(refused.get("status"), "FAILED_PRE_DISPATCH");
  // The refused items are counted although the results array is empty, so a caller must not derive
  // the totals from the length of results.
  EXPECT_EQ(refused.get("safe_failed"), 2);
  EXPECT_EQ(refused.get("failed"), 2);
  EXPECT_TRUE(refused.get("results").empty());
  EXPECT_EQ(h.tally.import_count(), 0u);
  EXPECT_FALSE(h.row("cb-5:v-1"));
}

// This payload has neither a _connector_command_id nor a voucher_id. The batch part of the item id
// is then empty and the item's place, 0, stands in for the voucher id, which gives an id that
// starts with ":0:" and goes on after it.
TEST(JournaledBatch, ItemCommandIdsWithoutABatchIdBeginWithAColon) {
  BridgeHarness h;
  auto bridge = h.make();
  DirectHandlers handlers(h, *bridge);
  ordered_json payload = {{"company", kAcme.name},
                          {"vouchers", {{{"xml", sales_voucher(kAcme.name, true, "7")}}}}};
  const CommandResult r = handlers.batches.cmd_post_voucher_batch(payload);
  ASSERT_EQ(r.get("results").size(), 1u) << r.json().dump();
  const std::string id = r.get("results")[0]["command_id"];
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(id.rfind(":0:", 0), 0u) << id;
  EXPECT_TRUE(h.row(id));
}

// An item is judged by its own intent alone: a command id already holding another voucher
// refuses the item before anything is sent, and that refusal is never counted as posted.
TEST(JournaledBatch, AnItemRefusedBeforeSendingIsAFailureNeverPosted) {
  struct Case {
    const char* name;
    ordered_json first;   // delivered first (a whole batch)
    ordered_json second;  // then this one
    std::vector<std::string> buckets;  // of the second batch's items
    std::string status;
    std::size_t imports;  // after both
  };
  // In the first case both items map to "cb-9:v-1": number 1 is sent, number 2 finds that row with
  // another payload and is refused, hence one Import and PARTIAL_SUCCESS. In the second case the
  // only Import belongs to the earlier delivery, so the edited batch sends nothing and ends as
  // FAILED_PRE_DISPATCH.
  const std::vector<Case> cases = {
      {"two items of one voucher id with different vouchers", ordered_json::array(),
       ordered_json::array({item("v-1", "1"), item("v-1", "2")}), {"needs_review", "safe_failed"}, "PARTIAL_SUCCESS",
       1},
      {"a re-delivery with an edited voucher under the same id", ordered_json::array({item("v-1", "1")}),
       ordered_json::array({item("v-1", "1-edited")}), {"safe_failed"}, "FAILED_PRE_DISPATCH", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    auto bridge = h.make();
    // An empty first batch means there is no earlier delivery; sending it would be refused as
    // EMPTY_BATCH and fail the assertion.
    if (!c.first.empty()) {
      ASSERT_TRUE(bridge->execute_command("POST_VOUCHER_BATCH", batch("cb-9", c.first)).success());
    }
    const CommandResult r = bridge->execute_command("POST_VOUCHER_BATCH", batch("cb-9", c.second));
    EXPECT_EQ(r.get("status"), c.status) << r.json().dump();
    EXPECT_FALSE(r.success());
    const ordered_json results = r.get("results");
    ASSERT_EQ(results.size(), c.buckets.size());
    int posted = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i]["bucket"], c.buckets[i]) << results[i].dump();
      if (c.buckets[i] != "safe_failed") {
        ++posted;
        continue;
      }
      EXPECT_EQ(results[i]["success"], false);
      EXPECT_EQ(results[i]["error_code"], "PAYLOAD_HASH_MISMATCH");
      EXPECT_EQ(results[i]["nothing_sent"], true);
      EXPECT_EQ(results[i]["outcome_code"], nullptr) << "the other voucher's row is not this item's";
      EXPECT_EQ(results[i]["replayed"], false);
    }
    EXPECT_EQ(r.get("posted"), posted);
    EXPECT_EQ(h.tally.import_count(), c.imports);
    EXPECT_EQ(h.row("cb-9:v-1")->text("outcome_code"), "POSTED_NEEDS_REVIEW") << "the stored intent keeps its own";
  }
}

// Without a voucher_id, place 0 alone would give both vouchers one command id, and the second
// would be refused as a changed payload. The ids must therefore differ with the voucher's content
// as well.
TEST(JournaledBatch, AnotherVoucherInThePlaceOfAPositionalItemIsItsOwnIntent) {
  BridgeHarness h;
  auto bridge = h.make();
  // The extra pair of braces matters: it makes an array holding one object with an xml key, where
  // one pair fewer would make a bare object.
  const ordered_json first = {{{"xml", sales_voucher(kAcme.name, true, "10")}}};
  const ordered_json other = {{{"xml", sales_voucher(kAcme.name, true, "11")}}};
  const CommandResult r1 = bridge->execute_command("POST_VOUCHER_BATCH", batch("cb-p", first));
  ASSERT_EQ(r1.get("status"), "COMPLETED") << r1.json().dump();
  const CommandResult r2 = bridge->execute_command("POST_VOUCHER_BATCH", batch("cb-p", other));
  EXPECT_EQ(r2.get("status"), "COMPLETED") << r2.json().dump();
  EXPECT_EQ(r2.get("results")[0]["replayed"], false);
  EXPECT_NE(r2.get("results")[0]["command_id"], r1.get("results")[0]["command_id"]);
  EXPECT_EQ(h.tally.import_count(), 2u) << "the new voucher was sent, once";
  // The first voucher delivered again in its place replays.
  const CommandResult r3 = bridge->execute_command("POST_VOUCHER_BATCH", batch("cb-p", first));
  EXPECT_EQ(r3.get("results")[0]["replayed"], true) << r3.json().dump();
  EXPECT_EQ(h.tally.import_count(), 2u);
}

// Rows keyed by batch id and place alone, such as "cb-old:0", must still be found; otherwise a
// voucher already posted under such a row would be sent a second time.
TEST(JournaledBatch, APositionalItemStoredUnderItsPlaceAloneStillReplays) {
  BridgeHarness h;
  auto bridge = h.make();
  // The row a positional item made when its command id was the batch id and its place.
  const std::string xml = sales_voucher(kAcme.name, true, "10");
  // The stored hash covers company and xml only. It has to equal the hash the handler computes for
  // the item, or the row would not count as the same voucher.
  const ordered_json hashed = {{"company", kAcme.name}, {"xml", xml}};
  const std::string hash = command_journal::canonical_payload_hash(hashed);
  CommandIntent intent{"cb-old:0", command_journal::build_post_idempotency_key(kAcme.name, "cb-old:0", hash),
                       "POST_VOUCHER", kAcme.name, hash};
  ASSERT_TRUE(h.db->create_or_get_command(intent));
  // The row is claimed and then completed, the path of a real post, so that it holds a finished
  // outcome to replay.
  ASSERT_TRUE(h.db->claim_command_for_dispatch("cb-old:0"));
  h.db->complete_command("cb-old:0", {.outcome_code = "POSTED_NEEDS_REVIEW", .tally_master_id = "44"});
  const CommandResult r = bridge->execute_command("POST_VOUCHER_BATCH", batch("cb-old", {{{"xml", xml}}}));
  EXPECT_EQ(r.get("status"), "COMPLETED") << r.json().dump();
  EXPECT_EQ(r.get("results")[0]["replayed"], true);
  EXPECT_EQ(r.get("results")[0]["command_id"], "cb-old:0");
  EXPECT_EQ(h.tally.import_count(), 0u);
}

TEST(BatchStatus, FirstMatchWins) {
  struct Case {
    int total;
    std::map<std::string, int> buckets;
    int dispatched;
    std::string status;
  };
  // Order decides where several rules fit: one unknown item outweighs a confirmed one. Items in
  // needs_review count as done, so confirmed 1 and needs_review 1 of 2 is COMPLETED, while two
  // safe_failed items with nothing dispatched are FAILED_PRE_DISPATCH.
  const std::vector<Case> cases = {
      {0, {}, 0, "FAILED_PRE_DISPATCH"},
      {2, {{"confirmed", 1}, {"unknown", 1}}, 2, "PARTIAL_UNKNOWN"},
      {2, {{"confirmed", 1}, {"needs_review", 1}}, 2, "COMPLETED"},
      {2, {{"safe_failed", 2}}, 0, "FAILED_PRE_DISPATCH"},
      {3, {{"confirmed", 2}, {"safe_failed", 1}}, 2, "PARTIAL_SUCCESS"},
  };
  for (const auto& c : cases) EXPECT_EQ(VoucherBatchHandler::batch_status(c.total, c.buckets, c.dispatched), c.status);
}

// With the journal off the three items give one post, one rejection by Tally and one item without
// XML: posted 1, failed 2, two Imports and no journal row. The entry for the missing XML is
// shorter here, without item_id and bucket.
TEST(DirectBatch, PostsEveryVoucherOnceAndReportsEach) {
  BridgeHarness h;
  env::ScopedEnv off("DURABLE_POST_JOURNAL_ENABLED", std::string("0"));
  auto bridge = h.make();
  h.tally.queue_import_answer(ImportAnswer{});
  h.tally.queue_import_answer(rejected());
  const CommandResult r = bridge->execute_command(
      "POST_VOUCHER_BATCH", batch("db-1", {item("v-1", "1"), item("v-2", "2"), item("v-3", "3", false)}));
  EXPECT_FALSE(r.success()) << r.json().dump();
  EXPECT_EQ(r.get("posted"), 1);
  EXPECT_EQ(r.get("failed"), 2);
  const ordered_json results = r.get("results");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["success"], true);
  EXPECT_NE(results[1]["response_xml"].get<std::string>().find("Voucher totals do not match"), std::string::npos);
  EXPECT_EQ(results[2].dump(),
            R"({"voucher_id":"v-3","success":false,"error_code":"MISSING_XML","error_message":"Voucher XML required."})");
  EXPECT_EQ(h.tally.import_count(), 2u);
  EXPECT_FALSE(h.row("db-1:v-1"));
  EXPECT_EQ(bridge->execute_command("POST_VOUCHER_BATCH", batch("db-2", ordered_json::array())).error_message(),
            "No vouchers supplied in batch.");
}

}  // namespace
}  // namespace tally_agent::testing
