// The fake Tally's answer to the voucher read-back: the filtered collection export looked up
// in the books' vouchers by the formula's GUID and master id clauses and its type-and-number
// clause, for the company the request names, within the request's SVFROMDATE-SVTODATE window
// when it has one, with the books' CMPINFO header. Queued raw answers (a failed or unhealthy
// read) go first. Install once per fake, after the books; every call is thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "fakes/fake_tally.hpp"
#include "fakes/fake_tally_books.hpp"

namespace tally_agent::testing {

inline constexpr const char* kVoucherReadbackId = "Wexel Voucher Readback Collection";

class FakeVoucherReadback {
 public:
  FakeVoucherReadback(FakeTally& tally, FakeTallyBooks& books);

  void queue_answer(FakeAnswer answer);
  // The formula of the last read-back request (empty before one came).
  std::string last_formula() const;

 private:
  FakeAnswer answer(const TallyEnvelope& envelope);

  FakeTallyBooks& books_;
  mutable std::mutex mu_;
  std::deque<FakeAnswer> queued_;
  std::string last_formula_;
};

}  // namespace tally_agent::testing
