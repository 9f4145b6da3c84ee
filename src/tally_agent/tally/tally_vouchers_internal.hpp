// Request arguments and answer checks shared by the voucher reads and the voucher counts.
// Pure helpers; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_read_xml.hpp"

namespace tally_agent::vouchers_detail {

// One attempt at background priority, no retry after a time-out.
RequestArgs background_args(int timeout, std::optional<std::string> op_name);
// Not answered, or answered with blank text.
bool blank(const std::optional<std::string>& answer);

}  // namespace tally_agent::vouchers_detail
