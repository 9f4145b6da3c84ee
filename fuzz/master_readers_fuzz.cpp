// Readers of Tally's master answers: the lists of every master type, one master's deep
// fields and the master change counter. The first line is the company, the rest the answer.
// Only an answer that does not parse may throw, and only TallyClientError; the counter is not
// negative; records render as JSON when the answer was UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "tally_agent/tally/tally_masters.hpp"
#include "tally_agent/tally/tally_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tally_agent;
  fuzz::quiet_logs();
  const auto [company, answer, utf8] = fuzz::company_answer(data, size);
  const auto renders = [utf8 = utf8](const nlohmann::ordered_json& record) {
    fuzz::check_renders(record, utf8, "a master record renders as JSON");
  };

  // The parse steps refuse an answer that does not parse with TallyClientError (their reads
  // turn it into an empty answer); nothing else may escape them.
  try {
    for (const std::string_view tag :
         {"GROUP", "LEDGER", "UNIT", "STOCKITEM", "STOCKGROUP", "GODOWN", "VOUCHERTYPE", "CURRENCY"}) {
      for (const auto& record : TallyMasters::parse_master_list(answer, tag)) renders(record);
    }
    for (const std::string_view type : {"Ledger", "StockItem", "VoucherType", "Group"}) {
      renders(TallyMasters::parse_master_detail(answer, type, company));
    }
  } catch (const TallyClientError&) {
  }
  if (const auto counter = TallyMasters::parse_master_alter_id(std::string(answer), company)) {
    fuzz::check(*counter >= 0, "the master change counter is not negative");
  }
  return 0;
}
