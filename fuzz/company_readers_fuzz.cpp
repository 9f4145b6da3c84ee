// Readers of Tally's company answers: the open-company list of the write guard and its
// before-write decision, the capabilities read, the change counters, the session period and
// the RESULT probe. The first line is the company asked for, the rest the answer. None of them
// throws; a decision to write names the one open company of that name, with the expected
// GUID; a counter is a whole number that is not negative; a record renders as JSON when the
// answer was UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "tally_agent/common/company_key.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_periods.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tally_agent;
  fuzz::quiet_logs();
  const auto [company, answer, utf8] = fuzz::company_answer(data, size);

  const auto loaded = loaded_companies(answer);
  if (loaded) {
    for (const auto& entry : *loaded) fuzz::check(!entry.name.empty(), "an open company has a name");
    for (const std::string_view expected : {"guid-1", "GUID-1"}) {
      const auto decision = decide_before_write(company, loaded, expected);
      if (!decision.guid) continue;
      int named = 0;
      for (const auto& entry : *loaded) {
        if (canonicalize_company(entry.name) == canonicalize_company(company)) ++named;
      }
      fuzz::check(named == 1, "a write goes only where exactly one open company has the name");
      fuzz::check(decide_after_write(company, *decision.guid, loaded) == AfterWriteVerdict::SAME,
                  "the same list read after the write proves the same company");
    }
  }

  if (const auto caps = TallyCompanies::parse_company_caps_xml(answer, company)) {
    fuzz::check_renders(*caps, utf8, "capabilities render as JSON");
  }
  for (const std::string_view field : {"ALTMSTID", "ALTVCHID"}) {
    if (const auto counter = TallyCompanies::parse_company_counter(std::string(answer), company, field)) {
      fuzz::check(*counter >= 0, "a change counter is not negative");
    }
  }
  const auto period = TallyPeriods::parse_current_period_xml(answer, company);
  const auto any_period = TallyPeriods::parse_current_period_xml(answer, std::nullopt);
  (void)period;
  (void)any_period;
  TallyClient::parse_result_text(answer);
  return 0;
}
