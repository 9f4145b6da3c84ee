// The posting tests' harness: a Tally client on a fake Tally (optionally with a store in the
// temp folder) whose waits cost no time, and a TallyPosting on it whose capability records are
// only collected.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tally_agent/db.hpp"
#include "tally_agent/tally_client_fixture.hpp"
#include "tally_agent/tally_posting.hpp"

namespace tally_agent::testing {

inline const FakeCompany kShree{"Shree Traders", "guid-shree-1"};
inline const FakeCompany kOther{"Other Books", "guid-other-2"};

inline std::vector<std::string> trace(const FakeTally& tally) {
  std::vector<std::string> ids;
  for (const auto& r : tally.requests()) ids.push_back(r.envelope.is_import() ? "Import" : r.envelope.id);
  return ids;
}

// A sales voucher Import; `party` goes into PARTYLEDGERNAME and the party's ledger line.
inline std::string voucher_xml(bool names_company, const std::string& party, const std::string& inventory = "") {
  const std::string company = names_company ? "<SVCURRENTCOMPANY>Shree Traders</SVCURRENTCOMPANY>" : "";
  return "<ENVELOPE>\n <HEADER>\n  <VERSION>1</VERSION>\n  <TALLYREQUEST>Import</TALLYREQUEST>\n  <TYPE>Data</TYPE>\n"
         "  <ID>Vouchers</ID>\n </HEADER>\n <BODY>\n  <DESC><STATICVARIABLES>" + company +
         "</STATICVARIABLES></DESC>\n  <DATA><TALLYMESSAGE><VOUCHER VCHTYPE=\"Sales\" ACTION=\"Create\">\n"
         "   <DATE>20250401</DATE>\n   <PARTYLEDGERNAME>" + party + "</PARTYLEDGERNAME>\n"
         "   <ALLLEDGERENTRIES.LIST>\n    <LEDGERNAME>" + party + "</LEDGERNAME>\n"
         "    <ISPARTYLEDGER>Yes</ISPARTYLEDGER>\n    <AMOUNT>-100.00</AMOUNT>\n   </ALLLEDGERENTRIES.LIST>\n"
         "   <ALLLEDGERENTRIES.LIST>\n    <LEDGERNAME>Sales</LEDGERNAME>\n    <ISPARTYLEDGER>No</ISPARTYLEDGER>\n"
         "    <AMOUNT>100.00</AMOUNT>\n   </ALLLEDGERENTRIES.LIST>\n" + inventory +
         "  </VOUCHER></TALLYMESSAGE></DATA>\n </BODY>\n</ENVELOPE>";
}

inline std::string inventory_line(const std::string& item, const std::string& qty, const std::string& rate = "") {
  std::string line = "   <ALLINVENTORYENTRIES.LIST>\n    <STOCKITEMNAME>" + item + "</STOCKITEMNAME>\n";
  if (!qty.empty()) line += "    <ACTUALQTY>" + qty + "</ACTUALQTY>\n";
  if (!rate.empty()) line += "    <RATE>" + rate + "</RATE>\n";
  return line + "   </ALLINVENTORYENTRIES.LIST>\n";
}

// Records every sleep like the client harness's sleeper and moves a manual monotonic clock
// by it, so a wait that polls the clock (the settle wait after a failed write) ends at once.
class AdvancingSleeper : public Sleeper {
 public:
  AdvancingSleeper(std::shared_ptr<RecordingSleeper> record, std::shared_ptr<ManualClock> clock)
      : record_(std::move(record)), clock_(std::move(clock)) {}
  bool sleep_for(double seconds) override {
    if (seconds > 0) clock_->advance(seconds);
    return record_->sleep_for(seconds);
  }
  void wake() override { record_->wake(); }

 private:
  std::shared_ptr<RecordingSleeper> record_;
  std::shared_ptr<ManualClock> clock_;
};

struct PostingHarness {
  // With `with_store`, the client is built with a store in the temp folder.
  explicit PostingHarness(bool with_store = false) {
    if (with_store) store = std::make_unique<Database>(h.dir.path() / "sync.db");
    Clocks clocks;
    clocks.monotonic = monotonic;
    clocks.boot = monotonic;
    clocks.sleeper = std::make_shared<AdvancingSleeper>(h.sleeper, monotonic);
    // The runtime's pressure memory and the client's settle wait must share one clock, or a
    // wait that ends on one still finds the other's hold.
    runtime = std::make_unique<TallyRuntime>(h.dir.path(), TallyRuntimeOptions{clocks, std::string("127.0.0.1")});
    runtime->TALLY_PORT_MANAGER.set_port(h.tally.port());
    TallyClientOptions options;
    options.clocks = clocks;
    options.telemetry = &h.telemetry;
    GovernorSettings governor;
    governor.min_interval_s = 0;
    governor.post_fail_cooldown_s = 0;
    options.governor = governor;
    options.dump_xml = false;
    own_client = std::make_unique<TallyClient>("127.0.0.1", h.tally.port(), store.get(), *runtime, options);
  }

  TallyClient& client() { return *own_client; }

  std::unique_ptr<TallyPosting> posting(TallyPostingOptions options = {}) {
    if (!options.record_post_capability) {
      options.record_post_capability = [this](const std::string& company, const ImportClassification& result) {
        std::lock_guard<std::mutex> lock(mu);
        recorded.emplace_back(company, result);
      };
    }
    return std::make_unique<TallyPosting>(client(), std::move(options));
  }

  ClientHarness h;
  std::shared_ptr<ManualClock> monotonic = std::make_shared<ManualClock>(1000.0);
  std::unique_ptr<TallyRuntime> runtime;
  std::unique_ptr<Database> store;
  std::unique_ptr<TallyClient> own_client;
  std::mutex mu;
  std::vector<std::pair<std::string, ImportClassification>> recorded;
};

}  // namespace tally_agent::testing
