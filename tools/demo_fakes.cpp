// demo-fakes: the fake Tally with a small book (two companies, a few hundred vouchers) and the
// fake cloud on free loopback ports, for scripts/demo. Prints "TALLY_PORT=<port>" and
// "CLOUD_URL=<url>", queues one POST_VOUCHER command once the connector has registered, and on
// SIGINT or SIGTERM prints what reached the fake cloud.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally.hpp"
#include "fakes/fake_tally_books.hpp"

namespace {

using namespace tally_agent::testing;
namespace routes = cloud_routes;

// Ties the two ends of the demo together: main queues the command under this id, and print_summary
// looks its results up by the same id.
constexpr const char* kDemoCommand = "DEMO-POST-1";

void fill_book(FakeTallyBooks& books) {
  BookCompany shree{"Shree Traders", "{GUID-SHREE-0001}"};
  shree.gstin = "27ABCDE1234F1Z5";
  shree.state = "Maharashtra";
  BookCompany vikas{"Vikas Exports", "{GUID-VIKAS-0002}"};
  books.set_companies({shree, vikas});
  // The same company is named in the queued command and inside its voucher XML, so a rename has to
  // reach all of them.
  books.set_active_probes(std::string("Shree Traders"), std::nullopt);
  books.set_current_date("20260115");
  books.set_voucher_types({"Sales", "Purchase", "Receipt", "Payment", "Journal"});
  // Masters, so the master sync has a book to upload (an empty group list reads as a Tally crash).
  const auto named = [](const char* tag, std::initializer_list<const char*> names) {
    // Wraps each name in its own element, so GROUP with "Sales Accounts" gives <GROUP><NAME>Sales
    // Accounts</NAME></GROUP>. Names go in unescaped: one holding & or < would break the XML.
    std::string xml;
    for (const char* name : names) xml += std::string("<") + tag + "><NAME>" + name + "</NAME></" + tag + ">";
    return xml;
  };
  books.set_master_xml("HVRGroups", named("GROUP", {"Sundry Debtors", "Cash-in-Hand", "Sales Accounts"}));
  books.set_master_xml("HVRLedgers", named("LEDGER", {"Cash", "Sales Account", "Ravi Stores"}));
  books.set_master_xml("HVRStockGroups", named("STOCKGROUP", {"Grains"}));
  // Units and stock items carry a second child element, which the helper above cannot produce.
  books.set_master_xml("HVRUnits", "<UNIT><NAME>Nos</NAME><ISSIMPLEUNIT>Yes</ISSIMPLEUNIT></UNIT>");
  books.set_master_xml("HVRStockItems", "<STOCKITEM><NAME>Rice Bag</NAME><BASEUNITS>Nos</BASEUNITS></STOCKITEM>");
  books.set_master_xml("HVRGodowns", named("GODOWN", {"Main Location"}));
  books.set_master_xml("HVRVoucherTypes", named("VOUCHERTYPE", {"Sales", "Purchase", "Receipt", "Payment", "Journal"}));
  books.set_master_xml("HVRCurrencies", named("CURRENCY", {"INR"}));
  const char* types[] = {"Sales", "Purchase", "Receipt", "Payment", "Journal"};
  // Every third voucher goes to Vikas Exports, which makes 100 for it and 200 for Shree Traders.
  for (int i = 1; i <= 300; ++i) {
    const std::string company = i % 3 == 0 ? "Vikas Exports" : "Shree Traders";
    char date[16];
    // Months run from 4 to 12 and days from 1 to 28, so each date exists in its month and falls
    // before the book's current date. Voucher 300 gets 2025-07-21.
    std::snprintf(date, sizeof date, "2025-%02d-%02d", 4 + (i % 9), 1 + (i % 28));
    BookVoucher voucher(company, "{VCH-" + std::to_string(i) + "}", date, types[i % 5], std::to_string(i), i, i);
    voucher.narration = "Demo voucher " + std::to_string(i);
    // The two amounts cancel out, so each voucher balances: number 300 has -30000 and 30000.
    voucher.ledgers = {{"Cash", -100.0 * i}, {"Sales Account", 100.0 * i}};
    books.add_voucher(voucher);
  }
}

std::string demo_voucher_xml() {
  return "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>"
         "<REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>Shree Traders"
         "</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC><REQUESTDATA><TALLYMESSAGE>"
         "<VOUCHER VCHTYPE=\"Receipt\" ACTION=\"Create\"><DATE>20260115</DATE><VOUCHERTYPENAME>Receipt"
         "</VOUCHERTYPENAME><NARRATION>Queued by the demo</NARRATION></VOUCHER></TALLYMESSAGE></REQUESTDATA>"
         "</IMPORTDATA></BODY></ENVELOPE>";
}

void print_summary(const FakeCloud& cloud) {
  std::map<std::string, std::size_t> by_route;
  std::map<std::string, std::size_t> sync_by_company;
  for (const auto& request : cloud.requests()) {
    ++by_route[request.method + " " + request.path];
    if (request.path == routes::kSync) {
      const auto body = FakeCloud::json_body(request);
      // Voucher chunks name their company as "company_name", master batches as "company".
      std::string company = "?";
      // The first key holding a string wins. A body that is not a JSON object, or has neither key,
      // is counted under "?".
      for (const char* key : {"company_name", "company"}) {
        if (company == "?" && body && body->is_object() && body->contains(key) && (*body)[key].is_string()) {
          company = (*body)[key].get<std::string>();
        }
      }
      // Only the presence of master_type marks a master batch; everything else, an unreadable body
      // included, counts as vouchers.
      const std::string kind = body && body->is_object() && body->contains("master_type") ? "masters" : "vouchers";
      ++sync_by_company[company + " (" + kind + ")"];
    }
  }
  std::printf("\n== What reached the fake cloud ==\n");
  for (const auto& [route, count] : by_route) std::printf("  %5zu  %s\n", count, route.c_str());
  std::printf("\n== Uploads per company ==\n");
  if (sync_by_company.empty()) std::printf("  (none yet)\n");
  for (const auto& [company, count] : sync_by_company) std::printf("  %5zu  %s\n", count, company.c_str());
  std::printf("\n== The queued POST_VOUCHER (%s) ==\n", kDemoCommand);
  const auto results = cloud.results_for(kDemoCommand);
  if (results.empty()) std::printf("  no result reported yet\n");
  for (const auto& result : results) std::printf("  result: %s\n", result.dump().c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the servers' threads start, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  FakeTally tally;
  FakeTallyBooks books(tally);
  // The book is filled before the port is printed, so whoever reads the port finds the data in
  // place.
  fill_book(books);
  FakeCloud cloud;
  std::printf("TALLY_PORT=%d\nCLOUD_URL=%s\n", tally.port(), cloud.url().c_str());
  // Into a pipe, stdout is normally fully buffered; without the flush a waiting script would not
  // see the two lines yet.
  std::fflush(stdout);

  std::atomic<bool> done{false};
  // Polls until a registration arrives or the stop is requested. It captures main's locals by
  // reference, so it must be joined before they go out of scope.
  std::thread queuer([&] {
    while (!done.load() && cloud.count(routes::kRegister) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A stop ends the wait too, and then nothing is queued.
    if (done.load()) return;
    cloud.queue_command(kDemoCommand, "POST_VOUCHER",
                        nlohmann::ordered_json{{"company", "Shree Traders"},
                                               {"expected_company_guid", "{GUID-SHREE-0001}"},
                                               {"xml", demo_voucher_xml()}});
    std::printf("demo-fakes: queued POST_VOUCHER %s\n", kDemoCommand);
    std::fflush(stdout);
  });

  int received = 0;
  // Since both signals are blocked, one that arrives before this call stays pending and is picked
  // up here.
  sigwait(&stop_signals, &received);
  // Set before the join: if no connector ever registered, the thread would otherwise poll forever.
  // It notices within about 200 ms.
  done.store(true);
  queuer.join();
  // After the join, so the queueing message cannot land in the middle of the summary.
  print_summary(cloud);
  return 0;
}
