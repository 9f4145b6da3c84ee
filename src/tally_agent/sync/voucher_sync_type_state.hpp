// What the voucher sync keeps per company and voucher type beside the watermark row, in the
// store's key-value table (so no table changes and rows other versions wrote still read):
// the voucher change counter read before a never-read type's backfill began, which bounds
// what that backfill covers even when it resumes in a later run; and an open repair of a type
// the cloud holds too few of, whose tag gives the repair's uploads idempotency keys of their
// own. Borrows the store; every call is thread-safe as the store is, and throws its errors.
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

  // The tag of the type's open repair, or nothing when none is open.
  std::optional<std::string> repair_tag(const std::string& company, const std::string& voucher_type);
  // Opens a repair with a new tag (replacing an open one); answers the tag.
  std::string open_repair(const std::string& company, const std::string& voucher_type);
  void close_repair(const std::string& company, const std::string& voucher_type);

 private:
  Database& db_;
};

}  // namespace tally_agent
