// The connector process killed (SIGKILL) at each step of a POST_VOUCHER, then started again
// and handed the same command: never two Imports for one command; a step before the dispatch
// claim may post on the retry, a step after it never sends again, and the restarted
// connector's own reconciliation settles the row by reading Tally's books back. The child is
// the bridge on its own, against the fake Tally (whose books take the Imports it accepts) and
// the fake cloud; each kill point is a request the fakes hold.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally.hpp"
#include "fakes/fake_tally_books.hpp"
#include "fakes/fake_tally_voucher_readback.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/bridge/readback_wiring.hpp"
#include "tally_agent/bridge/reconciliation.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/tally_client.hpp"

extern char** environ;

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;

const FakeCompany kCompany{"Acme Traders", "guid-acme-1"};
const std::string kChild = BRIDGE_KILL_CHILD;

std::string voucher_xml() {
  return "<ENVELOPE>\n <HEADER>\n  <VERSION>1</VERSION>\n  <TALLYREQUEST>Import</TALLYREQUEST>\n  <TYPE>Data</TYPE>\n"
         "  <ID>Vouchers</ID>\n </HEADER>\n <BODY>\n  <DESC><STATICVARIABLES><SVCURRENTCOMPANY>Acme Traders"
         "</SVCURRENTCOMPANY></STATICVARIABLES></DESC>\n  <DATA><TALLYMESSAGE><VOUCHER VCHTYPE=\"Sales\">\n"
         "   <DATE>20250401</DATE>\n   <VOUCHERNUMBER>S-1001</VOUCHERNUMBER>\n"
         "   <PARTYLEDGERNAME>Cash</PARTYLEDGERNAME>\n"
         "   <ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>-250.00</AMOUNT></ALLLEDGERENTRIES.LIST>\n"
         "   <ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales</LEDGERNAME><AMOUNT>250.00</AMOUNT></ALLLEDGERENTRIES.LIST>\n"
         "  </VOUCHER></TALLYMESSAGE></DATA>\n </BODY>\n</ENVELOPE>";
}

// What the cloud says the voucher is: what a read-back compares the books with.
ordered_json payload() {
  return {{"company", kCompany.name},
          {"expected_company_guid", kCompany.guid},
          {"voucher_id", "V-1001"},
          {"posting_identity",
           {{"voucher_type", "Sales"},
            {"voucher_number", "S-1001"},
            {"voucher_date", "2025-04-01"},
            {"party_ledger", "Cash"},
            {"amount", 250}}},
          {"xml", voucher_xml()}};
}

// The fake Tally with Acme open, whose voucher book takes each Import it accepts (also one whose
// answer it then holds back) and answers the voucher read-back from it.
struct BookedTally {
  BookedTally() {
    books.set_companies({BookCompany(kCompany.name, kCompany.guid)});
    books.record_imports();
  }
  FakeTally tally;
  FakeTallyBooks books{tally};
  FakeVoucherReadback readback{tally, books};
};

class Child {
 public:
  Child(const std::filesystem::path& dir, int tally_port, const std::string& cloud_url) {
    const std::string port = std::to_string(tally_port);
    std::vector<std::string> args = {kChild, dir.string(), port, cloud_url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kChild.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() { kill(); }
  bool started() const { return pid_ > 0; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// This file's waits allow 20 s of real time.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return testing::eventually(done, limit);
}

std::optional<std::string> journal_field(const std::filesystem::path& dir, const char* field) {
  Database db(dir / "sync.db");
  const auto row = db.get_command("cmd-1");
  if (!row) return std::nullopt;
  return row->text(field);
}

std::optional<std::string> journal_state(const std::filesystem::path& dir) { return journal_field(dir, "state"); }

// Where the first run is killed: what to hold, and how to know the child is held there.
struct KillPoint {
  const char* name;
  std::function<void(FakeTally&, FakeCloud&)> hold;
  std::function<bool(FakeTally&, FakeCloud&)> reached;
  std::optional<std::string> state_at_kill;  // the journal row when killed (nothing: no row yet)
  std::size_t imports_at_kill;
  bool posts_on_retry;  // before the claim: the re-delivery posts once
};

// The GUID the books gave the one voucher they hold.
std::string tally_books_guid(const FakeTallyBooks& books) {
  const auto held = books.vouchers();
  return held.size() == 1 ? held.front().guid : std::string("(not one voucher)");
}

std::size_t company_reads(FakeTally& tally) { return tally.requests_with_id("CompanyList").size(); }

// The company-list reads of one journaled post, in order: the pinning at the claim, the
// active-company check, the in-lane check before the claim, the guarded write's check just
// before the Import, and its proof just after.
KillPoint at_company_read(const char* name, int n, std::optional<std::string> state, std::size_t imports, bool retry) {
  return KillPoint{name,
                   [n](FakeTally& t, FakeCloud&) { t.inject(Fault{FaultKind::Hang}, 1, "CompanyList", n - 1); },
                   [n](FakeTally& t, FakeCloud&) { return company_reads(t) >= static_cast<std::size_t>(n); },
                   std::move(state),
                   imports,
                   retry};
}

TEST(BridgeKilled, AtEachStepOfAPostingNeverTwoImports) {
  ASSERT_EQ(::access(kChild.c_str(), X_OK), 0) << kChild;
  const std::vector<KillPoint> points = {
      at_company_read("pinning the company", 1, std::nullopt, 0, true),
      at_company_read("checking the active company", 2, "PREPARED", 0, true),
      at_company_read("in-lane check before the claim", 3, "PREPARED", 0, true),
      at_company_read("claimed, before the Import", 4, "DISPATCHED", 0, false),
      KillPoint{"Import on the wire",
                [](FakeTally& t, FakeCloud&) { t.inject(Fault{FaultKind::Hang}, 1, "Vouchers"); },
                [](FakeTally& t, FakeCloud&) { return t.import_count() >= 1; }, "DISPATCHED", 1, false},
      at_company_read("Import answered, before its proof", 5, "DISPATCHED", 1, false),
      KillPoint{"completed, before the result reached the cloud",
                [](FakeTally&, FakeCloud& c) {
                  c.script("/api/tally/agent/commands/cmd-1/result", {ScriptedResponse::hanging()});
                },
                [](FakeTally&, FakeCloud& c) { return c.count("/api/tally/agent/commands/cmd-1/result") >= 1; },
                "COMPLETED", 1, false},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    TempDir dir("bridge-kill");
    BookedTally booked;
    FakeTally& tally = booked.tally;
    FakeCloud cloud;
    point.hold(tally, cloud);
    cloud.queue_command("cmd-1", "POST_VOUCHER", payload());

    {
      Child first(dir.path(), tally.port(), cloud.url());
      ASSERT_TRUE(first.started());
      ASSERT_TRUE(eventually([&] { return point.reached(tally, cloud); }))
          << read_file_text(dir / "child.log").value_or("(no log)");
      first.kill();
    }
    cloud.server().release_hangs();
    EXPECT_EQ(tally.import_count(), point.imports_at_kill);
    EXPECT_EQ(journal_state(dir.path()), point.state_at_kill);
    EXPECT_TRUE(cloud.results_for("cmd-1").empty() || point.state_at_kill == "COMPLETED");

    // The cloud delivers the command again to the restarted connector, whose loop start first
    // reads back what the killed one left unsettled.
    const std::size_t reported = cloud.results_for("cmd-1").size();
    cloud.queue_command("cmd-1", "POST_VOUCHER", payload());
    Child second(dir.path(), tally.port(), cloud.url());
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(eventually([&] { return cloud.results_for("cmd-1").size() > reported; }))
        << read_file_text(dir / "child.log").value_or("(no log)");
    second.kill();

    const ordered_json answer = cloud.results_for("cmd-1").back();
    EXPECT_EQ(journal_state(dir.path()), "COMPLETED") << "every row is settled";
    if (point.posts_on_retry) {
      EXPECT_EQ(answer["success"], true) << answer.dump();
      EXPECT_EQ(tally.import_count(), 1u);
      EXPECT_EQ(journal_field(dir.path(), "outcome_code"), "POSTED_NEEDS_REVIEW") << "posted, no read-back asked";
    } else if (point.state_at_kill == "COMPLETED") {
      EXPECT_EQ(answer["success"], true) << answer.dump();
      EXPECT_EQ(answer["result"]["replayed"], true);
      EXPECT_EQ(tally.import_count(), 1u);
    } else {
      // Settled by the books, never by a second send: in them it is confirmed, absent from
      // them it is safe to post again as a new intent.
      EXPECT_EQ(tally.import_count(), point.imports_at_kill) << "a step after the claim never sends again";
      EXPECT_EQ(answer["result"]["replayed"], true) << answer.dump();
      const bool in_books = point.imports_at_kill == 1;
      EXPECT_EQ(answer["success"], in_books) << answer.dump();
      EXPECT_EQ(journal_field(dir.path(), "outcome_code"), in_books ? "POSTED_CONFIRMED" : "FAILED_SAFE_TO_RETRY");
      EXPECT_FALSE(tally.requests_with_id(kVoucherReadbackId).empty()) << "proven by the read-back";
    }
    EXPECT_LE(tally.import_count(), 1u);
    EXPECT_EQ(tally.overlap_violations(), 0);
  }
}

TEST(BridgeKilled, BetweenTheImportAndItsJournalUpdateReconciliationSettlesTheRowWithoutASecondSend) {
  TempDir dir("bridge-kill-reconcile");
  BookedTally booked;
  FakeTally& tally = booked.tally;
  FakeCloud cloud;
  tally.inject(Fault{FaultKind::Hang}, 1, "Vouchers");
  cloud.queue_command("cmd-1", "POST_VOUCHER", payload());
  {
    Child first(dir.path(), tally.port(), cloud.url());
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return tally.import_count() >= 1; }));
    first.kill();
  }
  ASSERT_EQ(journal_state(dir.path()), "DISPATCHED");
  ASSERT_EQ(journal_field(dir.path(), "tally_master_id"), std::nullopt) << "Tally's answer never came";

  // A reconciliation pass with the read-back engine over Tally reads the voucher back from the
  // books and settles the row; it never sends the Import again.
  {
    auto db = std::make_shared<Database>(dir.path() / "sync.db");
    TallyRuntime runtime(dir.path(), TallyRuntimeOptions{Clocks{}, std::string("127.0.0.1")});
    runtime.port_manager.set_port(tally.port());
    TallyClientOptions options;
    GovernorSettings governor;
    governor.min_interval_s = 0;
    options.governor = governor;
    options.dump_xml = false;
    auto client = std::make_shared<TallyClient>("127.0.0.1", tally.port(), db.get(), runtime, options);
    Reconciler reconciler(ReconcilerParts{db, {}, [] { return std::string("agent-1"); }, [] { return false; }});
    reconciler.set_voucher_engine(voucher_readback_source(client));
    EXPECT_EQ(reconciler.reconcile_unresolved_post_commands().confirmed, 1);
  }
  EXPECT_EQ(journal_field(dir.path(), "outcome_code"), "POSTED_CONFIRMED");
  EXPECT_EQ(journal_field(dir.path(), "tally_guid"), tally_books_guid(booked.books));

  cloud.queue_command("cmd-1", "POST_VOUCHER", payload());
  Child second(dir.path(), tally.port(), cloud.url());
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(eventually([&] { return !cloud.results_for("cmd-1").empty(); }));
  second.kill();
  const ordered_json answer = cloud.results_for("cmd-1").back();
  EXPECT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["result"]["replayed"], true);
  EXPECT_EQ(tally.import_count(), 1u);
  EXPECT_EQ(journal_state(dir.path()), "COMPLETED");
  EXPECT_EQ(tally.overlap_violations(), 0);
}

}  // namespace
}  // namespace tally_agent::testing
