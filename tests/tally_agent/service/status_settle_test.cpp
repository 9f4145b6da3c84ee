// A voucher post that timed out may still be running inside Tally, so the next write waits for
// proof that Tally has settled. That proof comes from the status collector's quick reads: after
// one of its collections, the next post is sent; without one, it is held and not sent.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tally_agent/service/status_collector.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/tally_posting_harness.hpp"

namespace tally_agent {
namespace {

using testing::Fault;
using testing::FaultKind;
using testing::kShree;
using testing::PostingHarness;
using testing::voucher_xml;

TEST(StatusCollectorSettle, APostAfterATimeOutIsSentOnceTheCollectorsReadsProveTallySettled) {
  for (const bool collector_ran : {true, false}) {
    SCOPED_TRACE(collector_ran ? "after a collection" : "without a collection");
    PostingHarness p;
    p.h.tally.set_companies({kShree});
    p.h.tally.inject(Fault{FaultKind::Hang}, 1, "Vouchers");
    TallyPostingOptions options;
    options.post_timeout_s = 1;
    auto posting = p.posting(std::move(options));
    const nlohmann::json payload{{"voucher_xml", voucher_xml(true, "Cash")}, {"target_company", "Shree Traders"}};
    {
      CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
      EXPECT_EQ(posting->post_voucher_for_job(payload).error_code(), "NO_RESPONSE");
    }
    ASSERT_TRUE(p.h.runtime->pressure.heavy_held());

    if (collector_ran) {
      auto client = std::shared_ptr<TallyClient>(p.h.client.get(), [](TallyClient*) {});
      PortScanOptions scan;
      scan.candidates = {};
      StatusCollectorHooks hooks;
      hooks.last_active_company = [] { return std::optional<std::string>("Shree Traders"); };
      TallyStatusCollector collector(std::make_shared<TallyClientStatusSource>(client, scan), *p.h.runtime, nullptr,
                                     hooks, Clocks::manual(p.h.monotonic));
      collector.update_once();
      EXPECT_TRUE(collector.status().reachable);
      EXPECT_FALSE(p.h.runtime->pressure.heavy_held());
    }

    const std::size_t sleeps_before = p.h.sleeper->sleeps().size();
    CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
    const CommandResult second = posting->post_voucher_for_job(payload);
    EXPECT_EQ(second.success(), collector_ran) << second.json().dump();
    EXPECT_EQ(p.h.tally.import_count(), collector_ran ? 2u : 1u);
    double waited = 0;
    const auto sleeps = p.h.sleeper->sleeps();
    for (std::size_t i = sleeps_before; i < sleeps.size(); ++i) waited += sleeps[i];
    if (collector_ran) {
      EXPECT_LT(waited, 1.0);  // no settle wait at all
    } else {
      EXPECT_GE(waited, TallyWriteSettle::WRITE_SETTLE_WAIT_S);
    }
  }
}

}  // namespace
}  // namespace tally_agent
