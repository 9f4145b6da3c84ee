// What the voucher sync keeps per company and voucher type beside the watermark row, in the
// store's key-value table (so no table changes and rows other versions wrote still read):
// the voucher change counter read before a never-read type's backfill began, which bounds
// what that backfill covers even when it resumes in a later run. Borrows the store; every
// call is thread-safe as the store is, and throws its errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tally_agent/store/db.hpp"

namespace tally_agent {

// The backfill one start counter belongs to: its range and window size.
struct BackfillRange {
  std::string start;
  std::string end;
  std::int64_t window_days = 0;
};

class VoucherTypeState {
 public:
  explicit VoucherTypeState(Database& db) : db_(db) {}

  // The counter stored for the backfill of exactly that range and window size; nothing when
  // none was stored for it (or it was unknown when the backfill began).
  std::optional<std::int64_t> backfill_start_counter(const std::string& company, const std::string& voucher_type,
                                                     const BackfillRange& range);
  void save_backfill_start_counter(const std::string& company, const std::string& voucher_type,
                                   const BackfillRange& range, std::optional<std::int64_t> counter);

 private:
  Database& db_;
};

}  // namespace tally_agent
