// Throughput of the text passes that run over whole Tally answers and requests: answer
// cleaning, request classification and the company names a request carries.
#include <benchmark/benchmark.h>

#include <string>

#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"

namespace {

// Builds one import envelope whose size grows linearly with the voucher count; the company name
// appears once, ahead of the vouchers.
std::string big_answer(std::size_t vouchers) {
  std::string xml = "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>"
                    "<REQUESTDESC><STATICVARIABLES><SVCURRENTCOMPANY>A &amp; B</SVCURRENTCOMPANY></STATICVARIABLES>"
                    "</REQUESTDESC><REQUESTDATA>";
  for (std::size_t i = 0; i < vouchers; ++i) {
    // The reference &#4; names a character XML 1.0 forbids, while &#38; and the three UTF-8 bytes
    // of the rupee sign are legal.
    xml += "<TALLYMESSAGE><VOUCHER VCHTYPE=\"Sales\"><DATE>20250401</DATE><NARRATION>Goods &#38; services "
           "\xE2\x82\xB9 100 &#4;</NARRATION><ALLLEDGERENTRIES.LIST><LEDGERNAME>Shree Traders</LEDGERNAME>"
           "<AMOUNT>-11,000.50</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER></TALLYMESSAGE>\n";
  }
  return xml + "</REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>";
}

void BM_SanitizeXml(benchmark::State& state) {
  // Built before the timed loop, so the string building stays out of the measurement.
  const std::string xml = big_answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tally_agent::sanitize_xml(xml));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
// The argument is the voucher count; if cost is linear, both sizes report similar bytes per
// second.
BENCHMARK(BM_SanitizeXml)->Arg(1000)->Arg(50000);

void BM_ClassifyAndTargets(benchmark::State& state) {
  const std::string xml = big_answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tally_agent::classify_request(xml));
    benchmark::DoNotOptimize(tally_agent::target_companies(xml));
  }
  // Each iteration counts the text once though two passes read it, so the rate is for the pair
  // together.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ClassifyAndTargets)->Arg(1000)->Arg(50000);

}  // namespace

BENCHMARK_MAIN();
