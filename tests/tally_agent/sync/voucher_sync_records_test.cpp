// The voucher sync's progress and diagnostic records as the heartbeat sends them.
#include "tally_agent/sync/voucher_sync_records.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
namespace records = voucher_sync_records;

TEST(VoucherSyncRecords, TheDiagnosticMergeMirrorsItsCountsIntoTheProgressRecord) {
  ordered_json p = records::initial_progress();
  records::merge_diagnostic(p, {{"status", "zero_window_probe"}, {"raw_xml_len", 412}, {"actual_voucher_node_count", 0},
                                {"parsed_count", nullptr}, {"zero_reason", "no_voucher_nodes"}});
  EXPECT_EQ(p["voucher_sync"]["status"], "zero_window_probe");
  EXPECT_EQ(p["voucher_sync"]["period_mismatch"], false);  // untouched keys stay
  EXPECT_EQ(p["last_raw_xml_len"], 412);
  EXPECT_EQ(p["actual_voucher_node_count"], 0);
  EXPECT_EQ(p["last_raw_has_voucher"], false);
  EXPECT_EQ(p["last_window_count"], 0);  // null parsed count as 0
  EXPECT_EQ(p["zero_reason"], "no_voucher_nodes");

  records::merge_diagnostic(p, {{"actual_voucher_node_count", 3}, {"parsed_count", 3}});
  EXPECT_EQ(p["last_raw_has_voucher"], true);
  EXPECT_EQ(p["last_window_count"], 3);
  EXPECT_EQ(p["last_raw_xml_len"], 412);  // not in this patch

  ordered_json lost = {{"phase", "idle"}};  // no diagnostic record yet: a fresh one is taken
  records::merge_diagnostic(lost, {{"status", "failed"}});
  EXPECT_EQ(lost["voucher_sync"]["status"], "failed");
  EXPECT_TRUE(lost["voucher_sync"].contains("voucher_window"));
}

TEST(VoucherSyncRecords, ARunStartResetsItsCountersAndKeepsTheRest) {
  ordered_json p = records::initial_progress();
  p["vouchers_uploaded"] = 40;
  p["last_chunk"] = {{"chunk_id", "abc"}};
  p["fallback_ranges"] = 2;
  p["last_batch_size"] = 7;
  p["bootstrap_percent"] = 50.0;
  records::reset_for_run(p, "0123456789abcdef0123456789abcdef", "2026-01-05T12:00:00");
  EXPECT_EQ(p["run_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(p["phase"], "planning");
  EXPECT_EQ(p["started_at"], "2026-01-05T12:00:00");
  EXPECT_EQ(p["last_progress_at"], "2026-01-05T12:00:00");
  EXPECT_EQ(p["vouchers_uploaded"], 0);
  EXPECT_TRUE(p["last_chunk"].is_null());
  EXPECT_EQ(p["bootstrap_percent"].dump(), "0.0");
  EXPECT_EQ(p["fallback_ranges"], 2);
  EXPECT_EQ(p["last_batch_size"], 7);
  EXPECT_EQ(p.begin().key(), "run_id");  // the key order is the wire order
}

TEST(VoucherSyncRecords, BootstrapPercentIsRoundedToTwoDecimals) {
  EXPECT_DOUBLE_EQ(records::bootstrap_percent(1, 3), 33.33);
  EXPECT_DOUBLE_EQ(records::bootstrap_percent(2, 3), 66.67);
  EXPECT_DOUBLE_EQ(records::bootstrap_percent(53, 53), 100.0);
  EXPECT_DOUBLE_EQ(records::bootstrap_percent(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(records::bootstrap_percent(1, 0), 100.0);  // a planned count of 0 counts as 1
  EXPECT_EQ(records::bootstrap_percent(1, 800), 0.12);  // 0.125 exactly: the tie goes to the even digit
}

}  // namespace
}  // namespace tally_agent
