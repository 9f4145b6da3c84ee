// Counts the voucher elements of a raw Tally voucher export without parsing it, so a caller
// can tell an answer without vouchers from one whose vouchers the parser dropped or that
// does not parse at all. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tally_agent::vouchers {

// Opening VOUCHER tags (any case; the name followed by a blank, ">" or "/"), outside every
// CMPINFO block, whose voucher-count element would otherwise be counted. Empty text gives 0.
std::size_t count_actual_voucher_nodes(std::string_view raw_xml);

// The text with every CMPINFO block removed: from an opening CMPINFO tag (any case, blanks
// allowed after "<") through the nearest following closing tag, across lines. An opening
// tag without a closing one stays.
std::string remove_cmpinfo_blocks(std::string_view text);

}  // namespace tally_agent::vouchers
