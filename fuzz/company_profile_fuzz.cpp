// Readers of a company's profile answers: the profile itself and the two GSTIN probes. The
// first line is the company asked for, the rest the answer. Only an answer that does not
// parse may throw, and only TallyClientError; a GSTIN found is never blank; the profile
// renders as JSON when the answer was UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_company_profile.hpp"
#include "tally_agent/tally/tally_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tally_agent;
  fuzz::quiet_logs();
  const auto [company, answer, utf8] = fuzz::company_answer(data, size);

  try {
    fuzz::check_renders(TallyCompanyProfile::parse_company_profile(answer, company), utf8, "a profile renders as JSON");
  } catch (const TallyClientError&) {
  }
  for (const auto probe : {&TallyCompanyProfile::company_probe_result, &TallyCompanyProfile::taxunit_probe_result}) {
    try {
      const auto [gstin, status] = probe(answer, company);
      fuzz::check(!status.empty(), "a probe names its outcome");
      if (gstin) fuzz::check(!gstin->empty(), "a GSTIN found is never blank");
    } catch (const TallyClientError&) {
    }
  }
  return 0;
}
