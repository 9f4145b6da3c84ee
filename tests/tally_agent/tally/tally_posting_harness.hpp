// The posting tests' harness: a Tally client on a fake Tally (optionally with a store in the
// temp folder) whose waits cost no time, and a TallyPosting on it whose capability records are
// only collected.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"
#include "tally_agent/tally/tally_posting.hpp"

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

struct PostingHarness {
  // With `with_store`, the client is built with a store in the temp folder. Waits move the
  // harness's manual clock, so a post right after a failed one costs no real time.
  explicit PostingHarness(bool with_store = false)
      : h(std::nullopt, false, false, HarnessClock{true, with_store}), store(h.store.get()) {}

  TallyClient& client() { return *h.client; }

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
  Database* store;
  std::mutex mu;
  std::vector<std::pair<std::string, ImportClassification>> recorded;
};

}  // namespace tally_agent::testing
