#include "tally_agent/bridge/voucher_batch.hpp"

#include <gtest/gtest.h>

#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/bridge/voucher_post.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;

ordered_json item(const std::string& voucher_id, const std::string& number, bool with_xml = true) {
  ordered_json i = {{"voucher_id", voucher_id}};
  if (with_xml) i["xml"] = sales_voucher(kAcme.name, true, number);
  return i;
}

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
  EXPECT_EQ(results[1].dump(),
            R"({"voucher_id":"v-2","item_id":"","success":false,"error_code":"MISSING_XML","bucket":"safe_failed",)"
            R"("error_message":"Voucher XML required."})");
  EXPECT_EQ(results[0]["command_id"], "cb-1:v-1");
  EXPECT_EQ(results[2]["outcome_code"], "POSTED_NEEDS_REVIEW");
  EXPECT_EQ(h.tally.import_count(), 2u);
  EXPECT_EQ(h.tally.overlap_violations(), 0);
  EXPECT_FALSE(h.row("cb-1:v-2"));
}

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

TEST(JournaledBatch, AnUnknownItemMakesThePartialUnknownStatusAndIsNotSentAgain) {
  BridgeHarness h;
  auto bridge = h.make();
  h.tally.queue_import_answer(ImportAnswer{});
  h.tally.queue_import_answer(rejected());
  const auto payload = batch("cb-3", {item("v-1", "1"), item("v-2", "2")});
  const CommandResult r = bridge->execute_command("POST_VOUCHER_BATCH", payload);
  EXPECT_EQ(r.get("status"), "PARTIAL_UNKNOWN") << r.json().dump();
  EXPECT_EQ(r.get("unknown"), 1);
  EXPECT_EQ(r.get("failed"), 1);
  EXPECT_EQ(r.get("results")[1]["bucket"], "unknown");
  const CommandResult again = bridge->execute_command("POST_VOUCHER_BATCH", payload);
  EXPECT_EQ(again.get("status"), "PARTIAL_UNKNOWN");
  EXPECT_EQ(h.tally.import_count(), 2u);
}

// The batch handler on the bridge's own journal core, called as the dispatcher would inside
// the command's scope, so that its own refusals can be seen.
struct DirectHandlers {
  explicit DirectHandlers(BridgeHarness& h, PlatformBridge& bridge)
      : vouchers(h.posting, h.db, h.config, bridge.journaled_writes(), nullptr),
        batches(h.posting, h.db, h.config, bridge.journaled_writes(), vouchers) {}
  VoucherPostHandler vouchers;
  VoucherBatchHandler batches;
};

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
  EXPECT_EQ(refused.get("safe_failed"), 2);
  EXPECT_EQ(refused.get("failed"), 2);
  EXPECT_TRUE(refused.get("results").empty());
  EXPECT_EQ(h.tally.import_count(), 0u);
  EXPECT_FALSE(h.row("cb-5:v-1"));
}

TEST(JournaledBatch, ItemCommandIdsWithoutABatchIdBeginWithAColon) {
  BridgeHarness h;
  auto bridge = h.make();
  DirectHandlers handlers(h, *bridge);
  ordered_json payload = {{"company", kAcme.name},
                          {"vouchers", {{{"xml", sales_voucher(kAcme.name, true, "7")}}}}};
  const CommandResult r = handlers.batches.cmd_post_voucher_batch(payload);
  ASSERT_EQ(r.get("results").size(), 1u) << r.json().dump();
  EXPECT_EQ(r.get("results")[0]["command_id"], ":0");
  EXPECT_TRUE(h.row(":0"));
}

TEST(BatchStatus, FirstMatchWins) {
  struct Case {
    int total;
    std::map<std::string, int> buckets;
    int dispatched;
    std::string status;
  };
  const std::vector<Case> cases = {
      {0, {}, 0, "FAILED_PRE_DISPATCH"},
      {2, {{"confirmed", 1}, {"unknown", 1}}, 2, "PARTIAL_UNKNOWN"},
      {2, {{"confirmed", 1}, {"needs_review", 1}}, 2, "COMPLETED"},
      {2, {{"safe_failed", 2}}, 0, "FAILED_PRE_DISPATCH"},
      {3, {{"confirmed", 2}, {"safe_failed", 1}}, 2, "PARTIAL_SUCCESS"},
  };
  for (const auto& c : cases) EXPECT_EQ(VoucherBatchHandler::batch_status(c.total, c.buckets, c.dispatched), c.status);
}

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
