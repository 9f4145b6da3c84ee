// The slim voucher report: rewrites a dated voucher collection request into a small TDL
// report that prints only the fields the voucher parser reads, normalises its answer, checks
// it, and falls back to one full read when the answer cannot be trusted.
// Stateless functions; thread-safe. The read callables belong to the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/tally/vouchers/voucher_record.hpp"

namespace tally_agent::vouchers {

// WEXEL_SLIM_VOUCHER_READ, default on; "0", "false", "no", "off" turn it off. Read per call.
bool slim_read_enabled();

// The report request built from a dated voucher collection request, or nothing when the
// request does not have that shape (the caller then sends the request itself).
std::optional<std::string> to_slim_report(std::string_view collection_request);

// The answer with report formatting undone: AMOUNT contents trimmed, without commas, and
// "(-)" turned into a minus sign; RATE, ACTUALQTY and BILLEDQTY contents without commas.
// Empty text for nothing.
std::string normalize(std::optional<std::string_view> answer);

// Reasons to reject a normalised slim answer; empty when it may be used. `parsed` is the
// parser's result for the answer (posted vouchers only), when there is one.
std::vector<std::string> problems(std::string_view normalized_answer,
                                  const std::vector<VoucherRecord>* parsed = nullptr);

// One Tally read: the answer text, or nothing when Tally did not answer.
using TallyRead = std::function<std::optional<std::string>(const std::string& request_xml)>;

struct SlimReadResult {
  std::optional<std::string> answer;  // the text to parse, or nothing when not answered
  bool slim = false;                  // the answer is the normalised slim report
  std::vector<std::string> problems;  // why a slim answer was rejected, if it was
};

// Reads one voucher window: when slim reads are on and the request can be rewritten, sends
// the report through `send_slim` (the caller wraps it in its period guard); an unanswered
// report is returned as it is, with no full read after it; a report that fails the checks
// costs one full read of `full_request` through `send_full`. Never throws (a throwing
// callable counts as not answered).
SlimReadResult read_voucher_window(std::string_view company, const std::string& full_request,
                                   const TallyRead& send_slim, const TallyRead& send_full,
                                   const MonotonicClock& clock);

}  // namespace tally_agent::vouchers
