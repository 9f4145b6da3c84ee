// The slim voucher report: the rewrite of a collection request (a read stays a read and keeps
// the request's one company), and the normalising and acceptance checks of its answer as the
// voucher window read chains them. The first byte picks which of the two the rest is.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/vouchers/slim_report.hpp"
#include "tally_agent/tally/vouchers/slim_report_scan.hpp"
#include "tally_agent/tally/vouchers/voucher_parser.hpp"

namespace vouchers = tally_agent::vouchers;

namespace {

std::size_t occurrences_any_case(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (vouchers::slim_scan::iequals(text.substr(i, word.size()), word)) ++n;
  }
  return n;
}

std::size_t first_any_case(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (vouchers::slim_scan::iequals(text.substr(i, word.size()), word)) return i;
  }
  return std::string_view::npos;
}

void request_case(std::string_view request) {
  const auto slim = vouchers::to_slim_report(request);
  if (!slim) return;
  if (tally_agent::classify_request(request) == tally_agent::RequestKind::READ) {
    fuzz::check(tally_agent::classify_request(*slim) == tally_agent::RequestKind::READ,
                "the slim report of a read is a read", *slim);
  }
  // Tally takes the company from the static variables; the report of an XML request names no
  // other one, and the one the request gives there when it gives exactly one.
  pugi::xml_document doc;
  if (!fuzz::load_strict_xml(request, doc)) return;
  const auto wanted = tally_agent::target_companies(request);
  const auto named = tally_agent::target_companies(*slim);
  for (const auto& name : named) {
    fuzz::check(std::find(wanted.begin(), wanted.end(), name) != wanted.end(),
                "the slim report names no company the request does not", name);
  }
  const std::size_t statics = first_any_case(request, "<STATICVARIABLES");
  const std::size_t company = first_any_case(request, "<SVCURRENTCOMPANY");
  const std::size_t statics_end = first_any_case(request, "</STATICVARIABLES");
  if (occurrences_any_case(request, "SVCURRENTCOMPANY") == 2 && occurrences_any_case(request, "STATICVARIABLES") == 2 &&
      statics < company && company < statics_end) {
    fuzz::check(named == wanted, "the slim report reads the company the request names", *slim);
  }
}

void answer_case(std::string_view answer) {
  const std::string normalized = vouchers::normalize(answer);
  const auto parsed = vouchers::parse_vouchers_xml(normalized, "Fuzz Co", false);
  const auto reasons = vouchers::problems(normalized, parsed.ok() ? &parsed.vouchers : nullptr);
  if (reasons.empty()) {
    fuzz::check(vouchers::slim_scan::icontains(normalized, "<ENVELOPE"), "an accepted slim answer is an envelope");
  }
  vouchers::problems(answer, nullptr);
  fuzz::check(vouchers::normalize(std::nullopt).empty(), "no answer normalises to nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  fuzz::Input input(data, size);
  if (input.byte() % 2 == 0) {
    request_case(input.rest());
  } else {
    answer_case(input.rest());
  }
  return 0;
}
