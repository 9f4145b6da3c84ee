// A voucher sync run end to end: fake Tally books, fake cloud, a real store.
#include "tally_agent/sync/voucher_sync.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/sync/voucher_sync_chunk.hpp"
#include "tally_agent/sync/voucher_sync_rig.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::book_voucher;
using testing::BookVoucher;
using testing::FakeAnswer;
using testing::kCompany;
using testing::kExplicitId;
using testing::kTypeWindowId;
using testing::ScriptedResponse;
using testing::SyncRig;
namespace routes = testing::cloud_routes;

const std::vector<std::string> kEightTypes = {"Contra",  "Credit Note", "Debit Note", "Journal",
                                              "Payment", "Purchase",    "Receipt",    "Sales"};

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The window requests of one type, as (from, to) in the order they were sent.
std::vector<std::pair<std::string, std::string>> windows_read(const SyncRig& rig, const std::string& type) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rig.tally_requests(kTypeWindowId)) {
    if (r.envelope.raw.find("$VOUCHERTYPENAME = \"" + type + "\"") == std::string::npos) continue;
    out.emplace_back(r.envelope.static_variables.at("SVFROMDATE"), r.envelope.static_variables.at("SVTODATE"));
  }
  return out;
}

// The chunk id a reader of the upload can compute from what it received.
std::string recomputed_chunk_id(const ordered_json& body, const std::string& type, const std::string& date) {
  std::vector<std::string> texts;
  for (const auto& v : body["vouchers"]) texts.push_back(json_text::canonical(v));
  std::sort(texts.begin(), texts.end());
  std::string payload = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) payload += (i ? "," : "") + texts[i];
  payload += "]";
  const std::string checksum = sha256_hex(payload);
  return sha256_hex(body["company"].get<std::string>() + '\x1f' + type + '\x1f' + date + '\x1f' + checksum);
}

TEST(VoucherSyncRun, AFinancialYearOfSeveralTypesArrivesOnceInChunksNewestWindowFirst) {
  SyncRig rig;
  rig.books.set_voucher_types(kEightTypes);
  std::vector<BookVoucher> book;
  // 450 sales in the week 2025-06-10 .. 2025-06-16, listed by Tally in no particular order.
  for (int i = 0; i < 450; ++i) {
    const int alter_id = 1000 + (i * 7919) % 450;
    book.push_back(book_voucher("s-" + std::to_string(alter_id), "2025-06-" + two(10 + i % 7), "Sales", alter_id));
  }
  for (int i = 0; i < 30; ++i) {  // receipts over the whole year
    book.push_back(book_voucher("r-" + std::to_string(i), "2025-" + two(4 + i % 9) + "-" + two(1 + i % 28), "Receipt",
                                2000 + i));
  }
  for (int i = 0; i < 10; ++i) {  // payments, four of them cancelled
    BookVoucher v = book_voucher("p-" + std::to_string(i), "2025-11-" + two(3 + i), "Payment", 3000 + i);
    v.cancelled = i < 4;
    book.push_back(v);
  }
  rig.books.add_vouchers(book);
  rig.books.set_voucher_counter(kCompany, 3009);

  rig.run();
  EXPECT_EQ(rig.sync().last_sync_status(), "success");

  // Every posted voucher once; no cancelled one.
  auto guids = rig.uploaded_guids();
  EXPECT_EQ(guids.size(), 450u + 30u + 6u);
  std::sort(guids.begin(), guids.end());
  EXPECT_EQ(std::adjacent_find(guids.begin(), guids.end()), guids.end());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(std::binary_search(guids.begin(), guids.end(), "p-" + std::to_string(i)));

  // The sales week went up as 200, 200 and 50, in alter-id order, under v-sync-<chunk id>.
  const auto sent = rig.cloud.requests_to(routes::kSync);
  std::vector<std::size_t> sales_chunks;
  std::int64_t last_alter_id = 0;
  for (const auto& request : sent) {
    const auto body = *testing::FakeCloud::json_body(request);
    const std::string type = body["vouchers"][0]["voucher_type"].get<std::string>();
    std::int64_t previous = -1;
    for (const auto& v : body["vouchers"]) {
      EXPECT_GT(v["alter_id"].get<std::int64_t>(), previous);
      previous = v["alter_id"].get<std::int64_t>();
      EXPECT_EQ(v["voucher_type"], type);
    }
    EXPECT_EQ(body["sync_type"], "vouchers_batch");
    EXPECT_EQ(body["action"], "upsert");
    const std::string chunk_id = body["chunk_id"].get<std::string>();
    EXPECT_EQ(request.header("X-Idempotency-Key"), "v-sync-" + chunk_id);
    if (type == "Sales") {
      sales_chunks.push_back(body["vouchers"].size());
      EXPECT_GT(body["vouchers"][0]["alter_id"].get<std::int64_t>(), last_alter_id);
      last_alter_id = body["vouchers"].back()["alter_id"].get<std::int64_t>();
      EXPECT_EQ(chunk_id, recomputed_chunk_id(body, "Sales", "2025-06-16"));
    }
  }
  EXPECT_EQ(sales_chunks, (std::vector<std::size_t>{200, 200, 50}));

  // Newest window first: the single day 31 March, then the week before it.
  const auto sales_windows = windows_read(rig, "Sales");
  ASSERT_EQ(sales_windows.size(), 53u);
  EXPECT_EQ(sales_windows[0], std::make_pair(std::string("31-Mar-2026"), std::string("31-Mar-2026")));
  EXPECT_EQ(sales_windows[1], std::make_pair(std::string("24-Mar-2026"), std::string("30-Mar-2026")));
  EXPECT_EQ(sales_windows.back(), std::make_pair(std::string("01-Apr-2025"), std::string("07-Apr-2025")));
  // The trusted counts proved the other five types empty without a single voucher read.
  EXPECT_TRUE(windows_read(rig, "Journal").empty());

  for (const char* type : {"Sales", "Receipt", "Payment"}) {
    EXPECT_EQ(rig.backfill_from(type), "2025-04-01") << type;
    EXPECT_FALSE(rig.db().get_voucher_backfill_checkpoint(kCompany, type)) << type;
  }
  // The change counter read before the backfill: every voucher at or below it was read by
  // date, and any altered since has a higher id (the backfill's own highest, 1449, proves
  // nothing about the ids below it).
  EXPECT_EQ(rig.watermark("Sales"), 3009);
  const auto progress = rig.sync().sync_progress();
  EXPECT_EQ(progress["phase"], "complete");
  EXPECT_EQ(progress["vouchers_uploaded"], 486);
  EXPECT_EQ(progress["count_plan_trusted"], true);
  EXPECT_EQ(progress["last_chunk"]["chunk_id"].get<std::string>().size(), 12u);

  // A second run finds nothing new and sends nothing again.
  rig.run();
  EXPECT_EQ(rig.sync().last_sync_status(), "success");
  EXPECT_EQ(rig.uploaded_guids().size(), 486u);
}

// Sales numbered from `first_alter_id`, dates rising with their alter id over the 7 days from
// `first_day` (cut at 31 March, the last day of the books' year).
std::vector<BookVoucher> sales_week(int n, int first_alter_id = 1, const std::string& first_day = "2026-03-24") {
  using namespace std::chrono;
  const auto start = sys_days(*parse_iso_date(first_day));
  const auto last = sys_days(year{2026} / 3 / 31);
  std::vector<BookVoucher> out;
  for (int i = 0; i < n; ++i) {
    const auto day = std::min(last, start + days(i * 7 / n));
    out.push_back(book_voucher("s-" + std::to_string(first_alter_id + i), iso_date(year_month_day(day)), "Sales",
                               first_alter_id + i));
  }
  return out;
}

std::vector<std::string> chunk_ids_sent(const SyncRig& rig) {
  std::vector<std::string> out;
  for (const auto& body : rig.uploads()) out.push_back(body["chunk_id"].get<std::string>());
  return out;
}

TEST(VoucherSyncRun, ARefusedChunkStopsTheUploadAndTheNextRunResumesWithoutResendingAcknowledgedChunks) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  rig.books.add_vouchers(sales_week(1000));
  rig.cloud.script(routes::kSync, {ScriptedResponse::json(200, R"({"ok":true})"), ScriptedResponse::json(200, R"({"ok":true})"),
                                   ScriptedResponse::json(422, R"({"detail":"refused"})")});
  rig.run();

  // Five chunks of 200 were due; the third was refused and the fourth never sent.
  auto first = chunk_ids_sent(rig);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(rig.watermark("Sales"), 1000);  // the change counter read before the backfill began
  const auto refused = rig.db().get_voucher_sync_chunk(first[2]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text("status"), "PREPARED");
  EXPECT_EQ(refused->integer("attempts"), 1);
  EXPECT_EQ(rig.db().get_voucher_sync_chunk(first[1])->text("status"), "ACKNOWLEDGED");
  EXPECT_FALSE(rig.backfill_from("Sales"));  // the range was not read to the end
  // The window's own line follows the refusal's: uploaded, with what the cloud took.
  EXPECT_EQ(rig.sync().sync_progress()["voucher_sync"]["uploaded_count"], 400);

  rig.cloud.clear_requests();
  rig.run();
  const auto second = chunk_ids_sent(rig);
  // The refused chunk goes again under its own id; the two acknowledged ones never do.
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0], first[2]);
  for (const auto& id : second) {
    EXPECT_NE(id, first[0]);
    EXPECT_NE(id, first[1]);
  }
  EXPECT_EQ(rig.watermark("Sales"), 1000);
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-04-01");
  std::set<std::string> delivered;
  for (const auto& g : rig.uploaded_guids()) delivered.insert(g);
  EXPECT_EQ(delivered.size(), 600u);  // chunks 3 to 5 of the week; 1 and 2 were in before
}

TEST(VoucherSyncRun, AStopMidRangeAndARestartResumeFromTheCheckpoint) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  // One sale a week, dates and alter ids rising together, over the whole year.
  std::vector<BookVoucher> book;
  for (int week = 0; week < 52; ++week) {
    const int day = week * 7;  // days after 2025-04-01
    const auto date = std::chrono::sys_days(std::chrono::year{2025} / 4 / 1) + std::chrono::days(day);
    book.push_back(book_voucher("w-" + std::to_string(week), iso_date(std::chrono::year_month_day(date)), "Sales",
                                100 + week));
  }
  rig.books.add_vouchers(book);
  std::atomic<int> windows{0};
  rig.tally.on_request([&](const testing::TallyEnvelope& e) {
    if (e.id == kTypeWindowId && ++windows == 10) rig.sync().stop();
  });
  rig.run();
  EXPECT_EQ(rig.sync().last_sync_status(), "cancelled");
  EXPECT_EQ(rig.sync().sync_progress()["waiting_reason"], "CANCELLED_AT_SAFE_WINDOW_BOUNDARY");
  const auto checkpoint = rig.db().get_voucher_backfill_checkpoint(kCompany, "Sales");
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->integer("windows_done"), 10);
  const std::string next_end = *checkpoint->text("next_end");
  // The window being read when the stop came was finished and uploaded; the newest window,
  // the single day 31 March, holds no sale.
  EXPECT_EQ(rig.uploaded_guids().size(), 9u);

  rig.tally.on_request(nullptr);
  rig.tally.clear_requests();
  rig.start();  // a new connector run over the same store
  rig.run();
  EXPECT_EQ(rig.sync().last_sync_status(), "success");
  EXPECT_EQ(rig.sync().sync_progress()["resumed_from_checkpoint"], true);
  const auto resumed = windows_read(rig, "Sales");
  ASSERT_EQ(resumed.size(), 43u);
  EXPECT_EQ(resumed[0].second, TallyVouchers::format_tally_date_for_sv(next_end));
  auto all = rig.uploaded_guids();
  EXPECT_EQ(all.size(), 52u);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-04-01");
  EXPECT_FALSE(rig.db().get_voucher_backfill_checkpoint(kCompany, "Sales"));
}

TEST(VoucherSyncRun, EightEmptyWindowsEndAnUntrustedScanWithoutStampingIt) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});  // too few types for a count plan
  rig.books.add_voucher(book_voucher("old", "2025-05-02", "Sales", 7));
  rig.run();
  EXPECT_EQ(windows_read(rig, "Sales").size(), 8u);
  EXPECT_EQ(rig.tally_requests(kExplicitId).size(), 8u);          // each empty answer double-checked once
  EXPECT_EQ(rig.tally_requests(testing::kWindowId).size(), 2u);   // raw probes: two per call
  EXPECT_TRUE(rig.uploaded_guids().empty());
  EXPECT_FALSE(rig.db().get_voucher_watermark(kCompany, "Sales"));  // not stamped, not marked empty
  const auto checkpoint = rig.db().get_voucher_backfill_checkpoint(kCompany, "Sales");
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->integer("windows_done"), 8);
  EXPECT_EQ(rig.sync().sync_progress()["zero_windows"], 8);
  // The empty windows were header-only answers: a CMPINFO block and no voucher.
  EXPECT_EQ(rig.sync().sync_progress()["actual_voucher_node_count"], 0);

  // Not marked empty: the next run goes on after the eight, instead of skipping the type.
  rig.tally.clear_requests();
  rig.run();
  EXPECT_EQ(windows_read(rig, "Sales").size(), 8u);
  EXPECT_EQ(rig.db().get_voucher_backfill_checkpoint(kCompany, "Sales")->integer("windows_done"), 16);
}

TEST(VoucherSyncRun, AnUnansweredWindowEndsTheScanWithNoFallbackRead) {
  SyncRig rig;
  rig.books.set_voucher_types(kEightTypes);
  rig.books.add_vouchers(sales_week(3, 1, "2025-10-07"));
  rig.books.fail_call(kTypeWindowId, 3, FakeAnswer{500, "busy"});
  rig.run();
  EXPECT_EQ(windows_read(rig, "Sales").size(), 3u);
  EXPECT_EQ(rig.tally_requests(kExplicitId).size(), 2u);  // only for the two empty windows before it
  EXPECT_FALSE(rig.backfill_from("Sales"));
  EXPECT_EQ(rig.db().get_voucher_backfill_checkpoint(kCompany, "Sales")->integer("windows_done"), 2);
  EXPECT_EQ(rig.sync().last_sync_status(), "success");  // the run went on with the other types
}

TEST(VoucherSyncRun, ACompanySwitchMidScanBacksOff) {
  SyncRig rig;
  rig.books.set_companies({testing::BookCompany{kCompany, "guid-shree"}, testing::BookCompany{"Other Co", "guid-o"}});
  rig.books.set_voucher_types({"Sales"});
  rig.books.add_vouchers(sales_week(3, 1, "2025-04-08"));
  std::atomic<int> windows{0};
  rig.tally.on_request([&](const testing::TallyEnvelope& e) {
    if (e.id == kTypeWindowId && ++windows == 4) rig.books.set_active_probes(std::string("Other Co"), std::nullopt);
  });
  log::ScopedCapture log;
  rig.run();
  // The company is confirmed on the first window and every fifth: the fifth finds the switch.
  EXPECT_EQ(windows_read(rig, "Sales").size(), 4u);
  EXPECT_TRUE(log->contains("VoucherSync: active company changed 'Shree Traders' -> 'Other Co' mid-scan"));
  EXPECT_FALSE(rig.backfill_from("Sales"));
}

TEST(VoucherSyncRun, ACoolingPressureMeterPausesBeforeAWindowAndBeforeTheNextType) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales", "Receipt"});
  rig.books.add_vouchers(sales_week(3, 1, "2026-03-24"));
  std::atomic<int> windows{0};
  rig.tally.on_request([&](const testing::TallyEnvelope& e) {
    if (e.id == kTypeWindowId && ++windows == 2) rig.services->runtime.pressure.note_tally_away("test");
  });
  rig.run();
  EXPECT_EQ(windows_read(rig, "Sales").size(), 2u);
  EXPECT_TRUE(windows_read(rig, "Receipt").empty());
  EXPECT_EQ(rig.sync().last_sync_status(), "paused_tally_slow");
  const auto progress = rig.sync().sync_progress();
  EXPECT_EQ(progress["phase"], "paused_tally_slow");
  EXPECT_EQ(progress["waiting_reason"], "TALLY_SLOW");
  EXPECT_FALSE(rig.sync().last_sync_at());  // a pause is no success
  EXPECT_EQ(rig.uploaded_guids().size(), 3u);
}

TEST(VoucherSyncRun, ForegroundWorkWaitingForTallyEndsTheScanAtAWindowBoundary) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  rig.books.add_vouchers(sales_week(3, 1, "2026-03-31"));
  auto& scheduler = rig.services->runtime.scheduler;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> foreground;
  std::atomic<bool> started{false};
  rig.tally.on_request([&](const testing::TallyEnvelope& e) {
    // While the sync holds the wire for its first window, two posts queue behind it: the first
    // takes the wire next and holds it, the second still waits when the sync looks again.
    if (e.id != kTypeWindowId || started.exchange(true)) return;
    for (int i = 0; i < 2; ++i) {
      foreground.emplace_back([&scheduler, released, i] {
        auto grant = scheduler.acquire({priority_value(TallyIoPriority::POST_VOUCHER), "POST_VOUCHER", "post-" + std::to_string(i)});
        if (grant) released.wait();
      });
    }
    while (scheduler.waiting_count() < 2) std::this_thread::yield();
  });
  rig.sync().trigger_sync(true);
  const bool ended = rig.sync().wait_idle(30);
  release.set_value();
  for (auto& t : foreground) t.join();
  ASSERT_TRUE(ended) << "the sync waited for Tally behind the foreground work";
  EXPECT_EQ(windows_read(rig, "Sales").size(), 1u);
  EXPECT_EQ(rig.sync().sync_progress()["waiting_reason"], "FOREGROUND_WORK_WAITING");
  EXPECT_EQ(rig.uploaded_guids().size(), 3u);
  EXPECT_FALSE(rig.backfill_from("Sales"));
}

TEST(VoucherSyncRun, AWindowHoldingOnlyCancelledOptionalOrDeletedVouchersIsATrustedEmptyWindow) {
  SyncRig rig;
  rig.books.set_voucher_types(kEightTypes);
  BookVoucher cancelled = book_voucher("x-1", "2026-02-03", "Sales", 50);
  cancelled.cancelled = true;
  BookVoucher optional = book_voucher("x-2", "2026-02-04", "Sales", 51);
  optional.optional = true;
  BookVoucher deleted = book_voucher("x-3", "2026-02-05", "Sales", 52);
  deleted.deleted = true;
  rig.books.add_vouchers({cancelled, optional, deleted, book_voucher("older", "2025-05-06", "Sales", 10)});
  rig.run();
  // The sweep passes the week of voided vouchers and reaches the older posted one.
  EXPECT_EQ(windows_read(rig, "Sales").size(), 53u);
  EXPECT_EQ(rig.uploaded_guids(), (std::vector<std::string>{"older"}));
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-04-01");
  EXPECT_FALSE(rig.db().get_voucher_backfill_checkpoint(kCompany, "Sales"));
}

TEST(VoucherSyncRun, TallysRefusalOfTheExplicitDateReadNeverProvesAWindowEmpty) {
  SyncRig rig;
  rig.books.set_voucher_types(kEightTypes);
  rig.books.add_voucher(book_voucher("older", "2025-05-06", "Sales", 10));
  rig.books.fail_call(kExplicitId, 2, FakeAnswer{200, "<ENVELOPE><BODY><DATA><LINEERROR>Could not find Company "
                                                      "'Shree Traders'</LINEERROR></DATA></BODY></ENVELOPE>"});
  rig.run();
  EXPECT_EQ(windows_read(rig, "Sales").size(), 2u);
  EXPECT_TRUE(rig.uploaded_guids().empty());
  EXPECT_FALSE(rig.db().get_voucher_watermark(kCompany, "Sales"));
  EXPECT_EQ(rig.db().get_voucher_backfill_checkpoint(kCompany, "Sales")->integer("windows_done"), 1);
}

TEST(VoucherSyncRun, ACompanyNameWithControlCharactersAddsNoHeaderAndNoSuchKey) {
  const std::string name = "Shree\nX-Injected: 1\tTraders";
  SyncRig rig;
  rig.books.set_companies({testing::BookCompany{name, "guid-ctl"}});
  rig.books.set_active_probes(name, name);
  rig.books.set_voucher_types({"Sales"});
  rig.books.add_voucher(book_voucher("c-1", "2026-03-31", "Sales", 5, name));
  rig.run();
  const auto sent = rig.cloud.requests_to(routes::kSync);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].has_header("X-Injected"));
  for (const auto& [header, value] : sent[0].headers) {
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << header;
  }
  const std::string key = *sent[0].header("X-Idempotency-Key");
  EXPECT_EQ(key.size(), std::string("v-sync-").size() + 64);
  EXPECT_EQ(key.find_first_not_of("v-sync0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*testing::FakeCloud::json_body(sent[0]))["company"], name);
}

TEST(VoucherSyncRun, AnEmptyAnswerRescuedByTheExplicitDateReadIsUploadedAsAFallbackWindow) {
  SyncRig rig;
  rig.books.set_voucher_types(kEightTypes);
  rig.books.add_vouchers(sales_week(5, 1, "2026-03-24"));
  // Tally's date filter let the second window's sales slip: its answer holds none.
  rig.books.fail_call(kTypeWindowId, 2, FakeAnswer{200, testing::FakeTallyBooks::wrap_collection("")});
  rig.run();
  EXPECT_EQ(rig.uploaded_guids().size(), 5u);
  EXPECT_EQ(rig.sync().sync_progress()["fallback_windows"], 1);
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-04-01");
}

TEST(VoucherSyncRun, OldestFirstWindowsKeepNoCheckpoint) {
  Config config;
  config.voucher_sync_recent_first = false;
  SyncRig rig(config);
  rig.books.set_voucher_types({"Sales"});
  rig.books.add_vouchers(sales_week(3, 1, "2026-03-24"));
  rig.run();
  const auto windows = windows_read(rig, "Sales");
  ASSERT_EQ(windows.size(), 8u);  // eight empty weeks from April on end the untrusted scan
  EXPECT_EQ(windows.front().first, "01-Apr-2025");
  EXPECT_EQ(windows[1].first, "08-Apr-2025");
  EXPECT_FALSE(rig.db().get_voucher_backfill_checkpoint(kCompany, "Sales"));
  EXPECT_EQ(rig.sync().sync_progress()["windows_done"], 0);
}

TEST(VoucherSyncRun, WithoutAnActiveCompanyTheRunIsIdle) {
  SyncRig rig;
  rig.books.set_companies({testing::BookCompany{kCompany, "g1"}, testing::BookCompany{"Other Co", "g2"}});
  rig.books.set_active_probes(std::nullopt, std::nullopt);
  rig.run();
  EXPECT_EQ(rig.sync().last_sync_status(), "idle");
  const auto progress = rig.sync().sync_progress();
  EXPECT_EQ(progress["phase"], "planning");
  EXPECT_EQ(progress["voucher_sync"]["zero_reason"], "company_scope_unresolved");
  EXPECT_TRUE(rig.tally_requests(kTypeWindowId).empty());
  EXPECT_TRUE(rig.tally_requests("HVRVoucherTypes").empty());
}

}  // namespace
}  // namespace tally_agent
