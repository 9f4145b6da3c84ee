#include "tally_agent/tally/proxy/tally_proxy_handler.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_tally_books.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/proxy/proxy_fixture.hpp"

namespace tally_agent {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::Fault;
using testing::FaultKind;
using testing::foreign_read;
using testing::ProxyHarness;
using testing::ProxySetup;

TEST(TallyProxyForward, PassesStatusAndBodyBytesOnAndNoneOfTheCallersHeaders) {
  log::ScopedCapture capture;
  ProxyHarness p;
  const std::string bytes = "<ENVELOPE>\x93" "Caf\xE9\x94</ENVELOPE>";  // windows-1252, passed on as is
  p.h.tally.on_id("ProxyRead", [&](const testing::TallyEnvelope&) { return FakeAnswer{200, bytes, "text/xml"}; });
  p.h.tally.on_id("Broken", [](const testing::TallyEnvelope&) { return FakeAnswer{500, "<ERR>no</ERR>"}; });

  const std::string request = foreign_read("ProxyRead");
  auto res = p.post(request, {{"Authorization", "Bearer secret"}, {"X-Custom", "1"}, {"Cookie", "a=b"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, bytes);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/xml");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));  // a program sends no Origin

  auto failed = p.post(foreign_read("Broken"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "<ERR>no</ERR>");

  const auto seen = p.h.tally.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].envelope.raw, request);
  EXPECT_EQ(seen[0].headers.at("content-type"), "text/xml; charset=utf-8");
  for (const char* name : {"authorization", "x-custom", "cookie", "x-wexel-checked-write"}) {
    EXPECT_EQ(seen[0].headers.count(name), 0u) << name;
  }
  EXPECT_EQ(p.handler->snapshot().forwarded, 2);
  EXPECT_TRUE(capture->contains("PROXY_FORWARD ms="));
  EXPECT_TRUE(capture->contains(" request=ProxyRead port=" + std::to_string(p.port()) + " bytes=" +
                                std::to_string(bytes.size()) + " target=" + p.h.runtime->port_manager.get_url() +
                                " status=200"));
}

TEST(TallyProxyForward, AnEmptyPostIsNotATallyRequestAndIsForwarded) {
  ProxyHarness p;
  auto res = p.post("");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(p.h.tally.requests().size(), 1u);
  EXPECT_EQ(p.h.tally.requests()[0].envelope.raw, "");
}

TEST(TallyProxyForward, WritesWithoutTheCheckedWriteTokenAreRefusedAndNothingReachesTally) {
  log::ScopedCapture capture;
  ProxyHarness p;
  const auto envelope = [](const std::string& tally_request) {
    return "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>" + tally_request +
           "</TALLYREQUEST><TYPE>Data</TYPE><ID>Vouchers</ID></HEADER><BODY><DATA><TALLYMESSAGE>"
           "<VOUCHER/></TALLYMESSAGE></DATA></BODY></ENVELOPE>";
  };
  const std::vector<std::string> writes = {
      envelope("Import"),
      envelope("import data"),
      envelope("<![CDATA[Import]]>"),         // hidden in CDATA
      envelope("<!-- x -->Import"),           // behind a comment
      envelope("Export</TALLYREQUEST><TALLYREQUEST>Import"),
      envelope("Execute"),                    // neither import nor export
      envelope(""),
  };
  for (const auto& write : writes) {
    for (const httplib::Headers& headers :
         {httplib::Headers{}, httplib::Headers{{"X-Wexel-Checked-Write", "0123456789abcdef"}},
          httplib::Headers{{"X-Wexel-Checked-Write", process_write_token() + "0"}}}) {
      auto res = p.post(write, headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << write;
      EXPECT_EQ(res->reason, "Writes are not accepted through the local proxy; nothing was sent to Tally");
      EXPECT_EQ(res->get_header_value("Connection"), "close");
    }
  }
  EXPECT_TRUE(p.h.tally.requests().empty());
  EXPECT_EQ(p.handler->snapshot().refused.at("write"), static_cast<long long>(writes.size() * 3));
  EXPECT_TRUE(capture->contains(
      "PROXY_WRITE_REFUSED client=127.0.0.1 \u2014 writes must go through WEXEL's checked posting path"));

  // The connector's own token lets the import through (the header itself is not passed on).
  auto checked = p.post(envelope("Import"), {{"X-Wexel-Checked-Write", process_write_token()}});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 200);
  ASSERT_EQ(p.h.tally.import_count(), 1u);
  EXPECT_EQ(p.h.tally.requests()[0].headers.count("x-wexel-checked-write"), 0u);
}

TEST(TallyProxyForward, ATargetThatIsTheConnectorItselfIsBlocked) {
  log::ScopedCapture capture;
  ProxyHarness p;
  // The port manager points at a port the connector answers on itself.
  p.h.runtime->port_manager.own_ports().add(p.h.tally.port());
  auto res = p.post(foreign_read("List"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 508);
  EXPECT_EQ(res->reason, "Proxy self-loop blocked");
  EXPECT_TRUE(p.h.tally.requests().empty());
  EXPECT_TRUE(capture->contains("PROXY_SELF_LOOP_BLOCKED target=" + p.h.runtime->port_manager.get_url()));
  EXPECT_TRUE(p.handler->snapshot().refused.empty());  // not counted
}

TEST(TallyProxyForward, ACompanyThatIsNotOpenIsRefusedOnceTheOpenCompaniesAreKnown) {
  log::ScopedCapture capture;
  ProxyHarness p;
  const std::string request = foreign_read("Ledgers", std::string("Other Co"));
  // No company list cached yet: not refused for the company.
  auto early = p.post(request);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 200);

  p.handler->configure({.loaded_companies = [] { return std::vector<json>{json{{"name", "Shree Traders"}}}; }});
  auto res = p.post(request);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->reason, "Company 'Other Co' is not open in Tally - nothing was sent");
  EXPECT_EQ(res->body, "Company 'Other Co' is not open in Tally - nothing was sent");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  EXPECT_FALSE(res->has_header("Retry-After"));
  auto open = p.post(foreign_read("Ledgers", std::string("shree  TRADERS")));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200);

  EXPECT_EQ(p.h.tally.requests().size(), 2u);
  EXPECT_EQ(p.handler->snapshot().refused.at("company_not_open"), 1);
  EXPECT_TRUE(capture->contains("PROXY_REFUSED why=company_not_open request=Ledgers port=" +
                                std::to_string(p.port()) + " client=127.0.0.1:"));
}

TEST(TallyProxyForward, TheCrashBreakerHoldsForeignRequestsToo) {
  log::ScopedCapture capture;
  ProxyHarness p;
  p.h.runtime->global_breaker.record_crash("[WinError 10054] An existing connection was forcibly closed by the remote host");
  auto res = p.post(foreign_read("List"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->reason, "Tally recovering (crash cooldown) - nothing was sent");
  EXPECT_EQ(res->get_header_value("Retry-After"), "60");
  EXPECT_TRUE(p.h.tally.requests().empty());
  EXPECT_EQ(p.handler->snapshot().refused.at("crash_cooldown"), 1);
  EXPECT_TRUE(capture->contains("PROXY_BLOCKED_BREAKER_OPEN target="));
}

TEST(TallyProxyForward, ACrashWhileWaitingInTheQueueStopsTheForeignRequestUnsent) {
  ProxyHarness p;
  auto lease = p.h.runtime->scheduler.acquire({.priority = 0, .operation = "IMPORT"});
  ASSERT_TRUE(lease);
  int status = 0;
  std::string reason, retry_after;
  std::thread foreign([&] {
    auto res = p.post(foreign_read("List"));
    if (!res) return;
    status = res->status;
    reason = res->reason;
    retry_after = res->get_header_value("Retry-After");
  });
  for (int i = 0; i < 2000 && p.h.runtime->scheduler.waiting_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(p.h.runtime->scheduler.waiting_count(), 1);
  // The connector's own request on the wire ends with a crash signature.
  p.h.runtime->global_breaker.record_crash("[WinError 10054] An existing connection was forcibly closed by the remote host");
  lease.release();
  foreign.join();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(reason, "Tally recovering (crash cooldown) - nothing was sent");
  EXPECT_EQ(retry_after, "60");
  EXPECT_TRUE(p.h.tally.requests().empty());
}

TEST(TallyProxyForward, ACrashSignatureOnTheWireTripsTheBreakerForEveryone) {
  log::ScopedCapture capture;
  ProxyHarness p;
  p.h.tally.inject(Fault{FaultKind::ResetMidBody});
  auto res = p.post(foreign_read("List"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->reason, "Proxy forwarding failed");
  EXPECT_FALSE(p.h.runtime->global_breaker.allow());
  EXPECT_TRUE(capture->contains("PROXY_BREAKER_TRIP \u2014 crash signature ([WinError 10054]"));
  EXPECT_TRUE(capture->contains("Tally Proxy forwarding failed"));
  // The connector's own requests are held as well, and the next foreign one is refused unsent.
  EXPECT_FALSE(p.h.client->request(testing::export_envelope("Own")));
  auto next = p.post(foreign_read("List"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 503);
  EXPECT_EQ(p.h.tally.requests().size(), 1u);
}

TEST(TallyProxyForward, ATimedOutForwardLeavesTallyUnsettledAndLaterRequestsWait) {
  ProxyHarness p(ProxySetup{.forward_timeout_s = 1});
  p.h.tally.inject(Fault{FaultKind::Hang});
  auto res = p.post(foreign_read("Slow"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(p.h.runtime->pressure.heavy_held());
  EXPECT_TRUE(p.h.runtime->global_breaker.allow());  // a time-out is no crash signature
  auto next = p.post(foreign_read("List"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 503);
  EXPECT_EQ(next->reason, "Tally is still busy with an earlier request - nothing was sent, try again shortly");
  EXPECT_EQ(next->get_header_value("Retry-After"), "30");
  EXPECT_EQ(p.handler->snapshot().refused.at("tally_busy"), 1);
  EXPECT_EQ(p.h.tally.requests().size(), 1u);
}

TEST(TallyProxyForward, ASlowOrStartingTallyRefusesForeignRequests) {
  ProxyHarness p;
  p.h.runtime->pressure.note_tally_away("test");
  auto res = p.post(foreign_read("List"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->reason, "Tally is slow or still starting - nothing was sent, try again later");
  EXPECT_EQ(res->get_header_value("Retry-After"), "30");
  EXPECT_TRUE(p.h.tally.requests().empty());
}

TEST(TallyProxyForward, ATurnThatDoesNotComeInTimeIsRefusedAsQueued) {
  ProxyHarness p(ProxySetup{.pacer = ForeignPacerSettings{0, 0, 0, 0.3}});
  auto held = p.handler->pacer().turn();  // another program's request is past the pacer
  ASSERT_TRUE(held);
  auto res = p.post(foreign_read("List"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->reason, "Other programs' requests are queued - nothing was sent, try again");
  EXPECT_EQ(res->get_header_value("Retry-After"), "30");
  EXPECT_EQ(p.handler->snapshot().refused.at("queue_full"), 1);
  EXPECT_TRUE(p.h.tally.requests().empty());
}

TEST(TallyProxyForward, TheConnectorHoldingTallyTooLongEndsAForeignRequestUnsent) {
  for (const std::optional<std::string>& scheduler : {std::optional<std::string>(), std::optional<std::string>("off")}) {
    log::ScopedCapture capture;
    ProxyHarness p(ProxySetup{.scheduler = scheduler, .pacer = ForeignPacerSettings{0.1, 1.0, 0.25, 60}, .gate_wait_s = 0.3});
    std::optional<TallyIoScheduler::Grant> lease;
    std::optional<TallyIoSemaphore::Slot> slot;
    if (p.h.runtime->scheduler_enabled) {
      lease.emplace(p.h.runtime->scheduler.acquire({.priority = 0, .operation = "IMPORT"}));
    } else {
      slot = p.h.runtime->global_io.acquire();
    }
    auto res = p.post(foreign_read("List"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->reason, "Tally busy - try again shortly");
    EXPECT_TRUE(capture->contains("PROXY_BLOCKED_GATE_BUSY target="));
    EXPECT_TRUE(p.h.tally.requests().empty());
    // Its busy time was the queue wait: the pause after it is that long, capped.
    const double now = p.h.runtime->clocks().monotonic->now();
    EXPECT_GT(p.handler->pacer().next_allowed() - now, 0.1);
    EXPECT_LE(p.handler->pacer().next_allowed() - now, 0.25);
  }
}

TEST(TallyProxyForward, DatedReportsOfOtherProgramsAreHeldByThePeriodGuard) {
  ProxyHarness p;
  testing::FakeTallyBooks books(p.h.tally);
  books.set_companies({testing::BookCompany{"Shree Traders", "g1"}});
  const std::string dates =
      "<SVFROMDATE TYPE=\"Date\">20250501</SVFROMDATE><SVTODATE TYPE=\"Date\">20250531</SVTODATE>";
  // Without a client in the context the guard stays out of the way.
  ASSERT_TRUE(p.post(foreign_read("Day Book", std::string("Shree Traders"), dates)));
  EXPECT_FALSE(p.h.runtime->period_guard.held_period("Shree Traders"));

  p.handler->configure({.client = p.shared_client(),
                        .active_company = [] { return std::optional<std::string>("Shree Traders"); }});
  p.h.tally.clear_requests();
  auto res = p.post(foreign_read("Day Book", std::nullopt, dates));  // names no company: the active one
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The person's period was read before the report went out and is held until the burst ends.
  const auto seen = p.h.tally.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().envelope.id, "Day Book");
  EXPECT_EQ(p.h.tally.requests_with_id("WexelCurrentPeriod").size(), seen.size() - 1);
  EXPECT_EQ(p.h.runtime->period_guard.held_period("Shree Traders"),
            (std::optional<TallyPeriod>(TallyPeriod{"20250401", "20260331"})));

  // A report without dates is not guarded.
  p.h.tally.clear_requests();
  ASSERT_TRUE(p.post(foreign_read("Trial Balance", std::string("Shree Traders"))));
  EXPECT_EQ(p.h.tally.requests().size(), 1u);
}

TEST(TallyProxyForward, CountersOnlyRiseAndShowAsOneRecord) {
  ProxyHarness p;
  ASSERT_TRUE(p.post(foreign_read("List")));
  p.h.runtime->global_breaker.record_crash("[WinError 10061] No connection could be made because the target machine actively refused it");
  ASSERT_TRUE(p.post(foreign_read("List")));
  EXPECT_EQ(p.handler->snapshot().to_json().dump(), R"({"forwarded":1,"refused":{"crash_cooldown":1}})");
}

}  // namespace
}  // namespace tally_agent
