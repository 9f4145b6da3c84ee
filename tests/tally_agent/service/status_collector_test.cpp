#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_tally_books.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/service/status_collector.hpp"
#include "tally_agent/service/truth_contract.hpp"
#include "tally_agent/service/wake_event.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::BookCompany;
using testing::ClientHarness;
using testing::FakeTallyBooks;
using testing::HarnessClock;

constexpr const char* kShree = "Shree Traders";
constexpr const char* kOther = "Other Books";

// The real source, with a capability read that can be made to fail with a given text (the
// way a crashing Tally's failure reaches the collector) and a count of what was asked.
class CountingSource : public TallyClientStatusSource {
 public:
  using TallyClientStatusSource::TallyClientStatusSource;
  std::optional<CompanyCapabilities> capabilities(const std::string& company) override {
    ++capability_reads;
    if (capability_failure) throw std::runtime_error(*capability_failure);
    return TallyClientStatusSource::capabilities(company);
  }
  bool is_running() override {
    ++probes;
    return TallyClientStatusSource::is_running();
  }
  std::optional<std::string> capability_failure;
  std::atomic<int> capability_reads{0};
  std::atomic<int> probes{0};
};

struct CollectorHarness {
  CollectorHarness() : h(std::nullopt, false, false, HarnessClock{true, false}) {
    BookCompany shree{kShree, "guid-shree"};
    BookCompany other{kOther, "guid-other"};
    books.set_companies({shree, other});
    books.set_active_probes(std::string(kShree), std::nullopt);
    client = std::shared_ptr<TallyClient>(h.client.get(), [](TallyClient*) {});
    PortScanOptions scan;
    scan.candidates = {};  // never the fixed ports
    source = std::make_shared<CountingSource>(client, scan);
    StatusCollectorHooks hooks;
    hooks.last_active_company = [this] { return tick_company; };
    hooks.mark_initial_sync_complete = [this] { ++context_resolved; };
    hooks.company_switched = [this] {
      ++switches;
      heartbeat_wake.set();
    };
    collector = std::make_unique<TallyStatusCollector>(source, *h.runtime, &config, hooks, Clocks::manual(h.monotonic));
  }

  std::size_t reads(const std::string& id) const { return h.tally.requests_with_id(id).size(); }
  void advance(double seconds) { h.monotonic->advance(seconds); }

  ClientHarness h;
  FakeTallyBooks books{h.tally};
  Config config;
  std::shared_ptr<TallyClient> client;
  std::shared_ptr<CountingSource> source;
  std::optional<std::string> tick_company;
  std::atomic<int> context_resolved{0};
  std::atomic<int> switches{0};
  WakeEvent heartbeat_wake;
  std::unique_ptr<TallyStatusCollector> collector;
};

TEST(StatusCollector, HealthyCollectionReadsListAndCapabilitiesAtMostOncePerMinute) {
  CollectorHarness c;
  c.tick_company = kShree;
  const TallyStatusRecord first = c.collector->collect_status();
  EXPECT_TRUE(first.reachable);
  EXPECT_EQ(first.active_company, std::optional<std::string>(kShree));
  EXPECT_FALSE(first.error.has_value());
  ASSERT_TRUE(first.period.has_value());
  EXPECT_EQ((*first.period)["from"], "2025-04-01");
  EXPECT_EQ((*first.period)["to"], "2026-03-31");
  EXPECT_EQ((*first.period)["locked"], false);
  EXPECT_EQ(first.features["gst_enabled"], true);
  EXPECT_EQ(first.features["billwise_enabled"], false);
  EXPECT_EQ(first.caps["name"], kShree);
  ASSERT_EQ(first.all_companies.size(), 2u);
  EXPECT_EQ(first.all_companies[1].guid, "guid-other");
  EXPECT_EQ(first.posting_capability, "UNKNOWN");
  EXPECT_FALSE(first.posting_last_result.has_value());
  EXPECT_EQ(c.context_resolved.load(), 1);
  EXPECT_EQ(c.reads("CompanyList"), 1u);
  EXPECT_EQ(c.reads("WexelCompanyCaps"), 1u);

  c.advance(30);
  const TallyStatusRecord second = c.collector->collect_status();
  EXPECT_EQ(second.active_company, std::optional<std::string>(kShree));
  EXPECT_EQ(second.caps, first.caps);
  EXPECT_EQ(c.reads("CompanyList"), 1u);
  EXPECT_EQ(c.reads("WexelCompanyCaps"), 1u);
  EXPECT_EQ(c.reads("Company"), 2u);  // the active-company probe runs on every collection

  c.advance(31);
  c.collector->collect_status();
  EXPECT_EQ(c.reads("CompanyList"), 2u);
  EXPECT_EQ(c.reads("WexelCompanyCaps"), 2u);
}

TEST(StatusCollector, PostingCapabilityRecordIsReported) {
  CollectorHarness c;
  c.tick_company = kShree;
  TallyCompanies companies(*c.client);
  ordered_json all = {{"SHREETRADERS",
                       {{"company_name", kShree},
                        {"state", "BLOCKED"},
                        {"last_result_code", "LINEERROR"},
                        {"updated_at", "2026-01-01T00:00:00.000000+00:00"}}}};
  companies.save_company_capabilities(all);
  const TallyStatusRecord record = c.collector->collect_status();
  EXPECT_EQ(record.posting_capability, "BLOCKED");
  ASSERT_TRUE(record.posting_last_result.has_value());
  EXPECT_EQ(*record.posting_last_result,
            (ordered_json{{"code", "LINEERROR"}, {"message", ""}, {"at", "2026-01-01T00:00:00.000000+00:00"}}));
}

TEST(StatusCollector, TallyClosedBetweenCollectionsIsDelayedFirstThenGoneAndTheContextSticksOnlyMeanwhile) {
  CollectorHarness c;
  c.tick_company = kShree;
  c.collector->update_once();
  ASSERT_EQ(c.collector->status().active_company, std::optional<std::string>(kShree));

  c.h.tally.stop_listening();
  c.advance(5);
  c.collector->update_once();
  TallyStatusRecord delayed = c.collector->status();
  EXPECT_TRUE(delayed.reachable);
  EXPECT_EQ(delayed.error, std::optional<std::string>("Tally probe delayed (Bihar load)"));
  EXPECT_EQ(delayed.active_company, std::optional<std::string>(kShree));  // sticky
  EXPECT_TRUE(delayed.period.has_value());
  EXPECT_EQ(delayed.caps["name"], kShree);

  c.advance(5);
  c.collector->update_once();
  const TallyStatusRecord gone = c.collector->status();
  EXPECT_FALSE(gone.reachable);
  EXPECT_EQ(gone.error, std::optional<std::string>("Tally not running"));
  EXPECT_FALSE(gone.active_company.has_value());
  EXPECT_EQ(c.switches.load(), 0);

  // Back again: one answering probe resets the count of misses.
  c.h.tally.resume_listening();
  c.advance(25);  // past the crash breaker's hold after the refused connections
  const TallyStatusRecord back = c.collector->collect_status();
  EXPECT_TRUE(back.reachable);
  EXPECT_FALSE(back.error.has_value()) << back.error.value_or("");
}

TEST(StatusCollector, ACompanyLostWhileTallyAnswersKeepsTheContextWithoutASwitch) {
  CollectorHarness c;
  c.tick_company = kShree;
  c.collector->update_once();
  const TallyStatusRecord before = c.collector->status();
  // Both probes now answer nothing and two companies are open: no active company is named.
  c.books.set_active_probes(std::nullopt, std::nullopt);
  c.advance(5);
  c.collector->update_once();
  const TallyStatusRecord after = c.collector->status();
  EXPECT_TRUE(after.reachable);
  EXPECT_EQ(after.active_company, std::optional<std::string>(kShree));
  EXPECT_EQ(after.period, before.period);
  EXPECT_EQ(after.caps, before.caps);
  EXPECT_EQ(c.switches.load(), 0);
  EXPECT_FALSE(c.heartbeat_wake.is_set());
}

// A company closed in Tally while Tally answers: the last one is kept through a short grace
// of collections (a slow company read), then the status says no company, and nothing built
// from it claims a context or that posting is possible.
TEST(StatusCollector, ACompanyClosedWhileTallyAnswersIsDroppedAfterAShortGrace) {
  CollectorHarness c;
  c.tick_company = kShree;
  c.collector->update_once();
  ASSERT_EQ(c.collector->status().active_company, std::optional<std::string>(kShree));
  ASSERT_TRUE(build_heartbeat_truth(c.collector->status(), c.config)["can_post"].get<bool>());

  c.books.set_active_probes(std::nullopt, std::nullopt);
  for (int i = 1; i <= TallyStatusCollector::STICKY_MAX_COLLECTIONS; ++i) {
    c.advance(5);
    c.collector->update_once();
    EXPECT_EQ(c.collector->status().active_company, std::optional<std::string>(kShree)) << "collection " << i;
  }
  c.advance(5);
  c.collector->update_once();
  const TallyStatusRecord closed = c.collector->status();
  EXPECT_TRUE(closed.reachable);
  EXPECT_FALSE(closed.active_company.has_value());
  EXPECT_FALSE(closed.period.has_value());
  EXPECT_TRUE(closed.caps.empty());
  const ordered_json truth = build_heartbeat_truth(closed, c.config);
  EXPECT_EQ(truth["state"], "CONNECTED_NO_CONTEXT");
  EXPECT_FALSE(truth["can_post"].get<bool>());
  EXPECT_EQ(c.switches.load(), 0);

  // It stays dropped, and a company opened again is taken at once.
  c.advance(5);
  c.collector->update_once();
  EXPECT_FALSE(c.collector->status().active_company.has_value());
  c.books.set_active_probes(std::string(kShree), std::nullopt);
  c.advance(5);
  c.collector->update_once();
  EXPECT_EQ(c.collector->status().active_company, std::optional<std::string>(kShree));
}

TEST(StatusCollector, ASwitchWakesTheHeartbeatOnceThenStabilisesUntilTheTickSeesIt) {
  CollectorHarness c;
  c.tick_company = kShree;
  c.collector->update_once();
  log::ScopedCapture capture;

  c.books.set_active_probes(std::string(kOther), std::nullopt);
  c.advance(5);
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = c.heartbeat_wake.wait(30); });
  c.collector->update_once();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(c.switches.load(), 1);
  int switch_lines = 0;
  for (const auto& m : capture->messages()) {
    if (m.rfind("COMPANY_SWITCH_DETECTED: 'Shree Traders' -> 'Other Books'", 0) == 0) ++switch_lines;
  }
  EXPECT_EQ(switch_lines, 1);
  TallyStatusRecord record = c.collector->status();
  EXPECT_EQ(record.active_company, std::optional<std::string>(kOther));
  EXPECT_EQ(record.error_code, std::optional<std::string>("TALLY_STABILIZING"));
  EXPECT_EQ(record.error, std::optional<std::string>("Company was just opened. Waiting for Tally to stabilize."));

  // The tick has not seen the new company yet: still stabilising 10 s later, no new switch.
  c.advance(10);
  c.collector->update_once();
  EXPECT_EQ(c.collector->status().error_code, std::optional<std::string>("TALLY_STABILIZING"));
  EXPECT_EQ(c.switches.load(), 1);

  // 15 s after the grace began the capabilities are read regardless.
  c.advance(6);
  capture->clear();
  c.collector->update_once();
  EXPECT_TRUE(capture->contains("STABILIZE_CAP_EXCEEDED active='Other Books'"));
  record = c.collector->status();
  EXPECT_NE(record.error_code, std::optional<std::string>("TALLY_STABILIZING"));
}

TEST(StatusCollector, TheGraceEndsOnceTheTickHasSeenTheCompany) {
  CollectorHarness c;
  const TallyStatusRecord first = c.collector->collect_status();  // the tick has seen nothing yet
  EXPECT_EQ(first.error_code, std::optional<std::string>("TALLY_STABILIZING"));
  EXPECT_EQ(first.active_company, std::optional<std::string>(kShree));
  EXPECT_EQ(c.reads("WexelCompanyCaps"), 0u);

  c.tick_company = kShree;
  c.advance(3);
  EXPECT_EQ(c.collector->collect_status().error_code, std::optional<std::string>("TALLY_STABILIZING"));
  c.advance(3);  // 5 s since the company last differed from the tick's
  const TallyStatusRecord settled = c.collector->collect_status();
  EXPECT_FALSE(settled.error_code.has_value());
  EXPECT_TRUE(settled.period.has_value());
}

TEST(StatusCollector, ACrashSignatureInTheCapabilityReadCoolsDownFor120sWithoutAskingTally) {
  CollectorHarness c;
  c.tick_company = kShree;
  c.source->capability_failure = "Tally.exe: Memory ACCESS Violation at 0x0040";
  log::ScopedCapture capture;
  const TallyStatusRecord crash = c.collector->collect_status();
  EXPECT_FALSE(crash.reachable);
  EXPECT_EQ(crash.error_code, std::optional<std::string>("TALLY_INTERNAL_CRASH"));
  EXPECT_EQ(crash.error, std::optional<std::string>("Tally Internal Crash (c0000005) - Check TDL/Add-ons or Config"));
  EXPECT_EQ(crash.active_company, std::optional<std::string>(kShree));  // a crash record keeps it
  EXPECT_FALSE(crash.last_request_id.has_value());
  EXPECT_TRUE(capture->contains("CRASH DETECTED during caps fetch: Tally.exe: Memory ACCESS Violation at 0x0040."));

  const std::size_t requests = c.h.tally.requests().size();
  const int probes = c.source->probes.load();
  c.source->capability_failure.reset();
  c.advance(30);
  TallyStatusRecord cooling = c.collector->collect_status();
  EXPECT_EQ(cooling.error, std::optional<std::string>("Tally crashed (cooldown: 90s remaining)"));
  EXPECT_EQ(cooling.error_code, std::optional<std::string>("TALLY_INTERNAL_CRASH"));
  EXPECT_EQ(cooling.latency_ms, 0);
  c.advance(89);
  cooling = c.collector->collect_status();
  EXPECT_EQ(cooling.error, std::optional<std::string>("Tally crashed (cooldown: 1s remaining)"));
  EXPECT_EQ(c.h.tally.requests().size(), requests);
  EXPECT_EQ(c.source->probes.load(), probes);

  c.advance(2);
  const TallyStatusRecord after = c.collector->collect_status();
  EXPECT_TRUE(after.reachable);
  EXPECT_GT(c.source->probes.load(), probes);
}

TEST(StatusCollector, AnOrdinaryCapabilityFailureIsLoggedAndTheCollectionGoesOn) {
  CollectorHarness c;
  c.tick_company = kShree;
  c.source->capability_failure = "answer could not be decoded";
  log::ScopedCapture capture;
  const TallyStatusRecord record = c.collector->collect_status();
  EXPECT_TRUE(record.reachable);
  EXPECT_FALSE(record.error.has_value());
  EXPECT_EQ(record.active_company, std::optional<std::string>(kShree));
  EXPECT_TRUE(record.caps.empty());
  EXPECT_TRUE(capture->contains("Could not fetch company caps: answer could not be decoded"));
}

TEST(StatusCollector, CapabilitiesWithoutAPeriodStartAreUsedButNotCached) {
  CollectorHarness c;
  c.tick_company = kShree;
  BookCompany undated{kShree, "guid-shree"};
  undated.books_from = "";
  undated.starting_from = "";
  c.books.set_companies({undated});
  const TallyStatusRecord first = c.collector->collect_status();
  EXPECT_EQ(first.caps["context_status"], "PARTIAL");
  EXPECT_FALSE(first.period.has_value());
  EXPECT_EQ(c.context_resolved.load(), 0);  // no date: no context
  c.advance(5);
  c.collector->collect_status();
  EXPECT_EQ(c.reads("WexelCompanyCaps"), 2u);
  EXPECT_FALSE(c.collector->fresh_cached_caps(kShree).has_value());
}

TEST(StatusCollector, WhileWarmingOnlyCachedDataIsUsed) {
  CollectorHarness c;
  c.tick_company = kShree;
  c.collector->collect_status();
  c.h.runtime->pressure.note_tally_away("test");  // Tally went away: a warm-up follows
  c.advance(120);  // both caches are stale now
  const TallyStatusRecord warming = c.collector->collect_status();
  EXPECT_EQ(c.reads("CompanyList"), 1u);
  EXPECT_EQ(c.reads("WexelCompanyCaps"), 1u);
  EXPECT_EQ(warming.all_companies.size(), 2u);
  EXPECT_EQ(warming.caps["name"], kShree);
}

TEST(StatusCollector, WorkerPublishesAndEndsOnStop) {
  CollectorHarness c;
  c.tick_company = kShree;
  StopEvent stop;
  std::thread worker([&] { c.collector->run_status_worker(stop); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!c.collector->status().reachable && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.set();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(2));
  EXPECT_TRUE(c.collector->status().reachable);
  EXPECT_EQ(c.collector->cached_companies().size(), 2u);
}

TEST(StatusCollector, CrashSignaturesAndCapabilitySanitising) {
  struct Case {
    const char* text;
    bool crash;
  };
  const Case cases[] = {{"", false},
                        {"Exception C0000005", true},
                        {"a memory access violation", true},
                        {"Software Exception in Tally", true},
                        {"Internal Error. Contact Tally Solutions", true},
                        {"please contact tally solutions", true},
                        {"connection refused", false}};
  for (const auto& c : cases) EXPECT_EQ(TallyStatusCollector::detect_tally_internal_crash(c.text), c.crash) << c.text;

  ordered_json text_flag = {{"name", "A"}, {"can_import_vouchers", "true"}};
  EXPECT_EQ(TallyStatusCollector::sanitize_caps(text_flag)["can_import_vouchers"], false);
  ordered_json real_flag = {{"can_import_vouchers", true}};
  EXPECT_EQ(TallyStatusCollector::sanitize_caps(real_flag)["can_import_vouchers"], true);
  ordered_json not_a_record = "caps";
  EXPECT_EQ(TallyStatusCollector::sanitize_caps(not_a_record), (ordered_json{{"can_import_vouchers", false}}));
}

}  // namespace
}  // namespace tally_agent
