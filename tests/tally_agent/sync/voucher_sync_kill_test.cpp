// A connector killed with SIGKILL in the middle of a voucher upload, then started again over
// the same store: nothing is lost and no chunk the cloud acknowledged is sent again.
#include "tally_agent/sync/voucher_sync.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>

#include <gtest/gtest.h>

#include "tally_agent/sync/voucher_sync_rig.hpp"

extern char** environ;

namespace tally_agent {
namespace {

using testing::book_voucher;
using testing::kCompany;
using testing::ScriptedResponse;
namespace routes = testing::cloud_routes;

TEST(VoucherSyncKill, AKillMidUploadAndARestartLoseNothingAndResendNoAcknowledgedChunk) {
  testing::TempDir dir{"voucher-sync-kill"};
  testing::FakeTally tally;
  testing::FakeTallyBooks books{tally};
  testing::FakeCloud cloud;
  books.set_companies({testing::BookCompany{kCompany, testing::kCompanyGuid}});
  books.set_active_probes(std::string(kCompany), std::string(kCompany));
  books.set_voucher_types({"Sales"});
  std::vector<testing::BookVoucher> book;
  for (int i = 1; i <= 450; ++i) book.push_back(book_voucher("k-" + std::to_string(i), "2026-03-31", "Sales", i));
  books.add_vouchers(book);
  books.set_voucher_counter(kCompany, 450);
  // The first chunk is taken; the second is never answered while the child lives.
  cloud.script(routes::kSync, {ScriptedResponse::json(200, R"({"ok":true})"), ScriptedResponse::hanging()});

  const std::string data_dir = dir.path().string();
  const std::string port = std::to_string(tally.port());
  const std::string url = cloud.url();
  char* const args[] = {const_cast<char*>(VOUCHER_SYNC_CHILD), const_cast<char*>(data_dir.c_str()),
                        const_cast<char*>(port.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, VOUCHER_SYNC_CHILD, nullptr, nullptr, args, environ), 0);
  const bool in_flight = cloud.wait_for(routes::kSync, 2, std::chrono::seconds(60));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(in_flight) << "the child never reached its second upload";
  EXPECT_TRUE(WIFSIGNALED(status));
  cloud.server().release_hangs();

  const auto before = cloud.requests_to(routes::kSync);
  ASSERT_EQ(before.size(), 2u);
  const std::string acknowledged = (*testing::FakeCloud::json_body(before[0]))["chunk_id"].get<std::string>();
  const std::string in_the_air = (*testing::FakeCloud::json_body(before[1]))["chunk_id"].get<std::string>();
  cloud.clear_requests();

  {
    // The restart: a new connector over the same data folder.
    testing::SyncEnv env;
    auto clock = std::make_shared<ManualClock>(testing::kToday);
    testing::SyncServices services(dir.path(), tally.port(), cloud.url(), clock, Config{});
    EXPECT_EQ(services.db->get_voucher_sync_chunk(acknowledged)->text("status"), "ACKNOWLEDGED");
    EXPECT_EQ(services.db->get_voucher_sync_chunk(in_the_air)->text("status"), "PREPARED");
    // The first acknowledged chunk raised the watermark to the change counter read before the
    // backfill; the history stays open until the backfill is read to its end.
    ASSERT_TRUE(services.db->get_voucher_watermark(kCompany, "Sales"));
    EXPECT_EQ(services.db->get_voucher_watermark(kCompany, "Sales")->integer("last_alter_id"), 450);
    EXPECT_FALSE(services.db->get_voucher_watermark(kCompany, "Sales")->text("backfill_from"));
    services.sync.trigger_sync(true);
    ASSERT_TRUE(services.sync.wait_idle(120));
    EXPECT_EQ(services.sync.last_sync_status(), "success");
    EXPECT_EQ(services.db->get_voucher_watermark(kCompany, "Sales")->integer("last_alter_id"), 450);
    EXPECT_EQ(services.db->get_voucher_sync_chunk(in_the_air)->text("status"), "ACKNOWLEDGED");
    EXPECT_EQ(services.db->get_voucher_watermark(kCompany, "Sales")->text("backfill_from"), "2025-04-01");
  }

  std::set<std::string> delivered;
  const auto first_body = *testing::FakeCloud::json_body(before[0]);
  for (const auto& v : first_body["vouchers"]) delivered.insert(v["guid"]);
  bool resent_in_the_air = false;
  for (const auto& request : cloud.requests_to(routes::kSync)) {
    const auto body = *testing::FakeCloud::json_body(request);
    const std::string id = body["chunk_id"].get<std::string>();
    EXPECT_NE(id, acknowledged);
    EXPECT_EQ(request.header("X-Idempotency-Key"), "v-sync-" + id);
    if (id == in_the_air) resent_in_the_air = true;
    for (const auto& v : body["vouchers"]) delivered.insert(v["guid"]);
  }
  EXPECT_TRUE(resent_in_the_air);  // the same id, so the cloud can tell it is the same chunk
  EXPECT_EQ(delivered.size(), 450u);
}

}  // namespace
}  // namespace tally_agent
