// POST_VOUCHER_BATCH: many vouchers for one company in one command, sent to Tally strictly one
// after another on the batch's worker. With the post journal on every item is a journaled post
// of its own (its own intent, company check, lane dispatch and read-back, at batch priority),
// so a re-delivered batch sends only the items not yet sent; with it off each voucher is
// posted once directly. Either way the answer holds one record per item. Owned by the bridge;
// thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

class JournaledWrites;
class TallyPosting;
class VoucherPostHandler;
struct Config;

namespace batch_bucket {
inline constexpr const char* CONFIRMED = "confirmed";
inline constexpr const char* NEEDS_REVIEW = "needs_review";
inline constexpr const char* SAFE_FAILED = "safe_failed";
inline constexpr const char* UNKNOWN = "unknown";
}  // namespace batch_bucket

class VoucherBatchHandler {
 public:
  VoucherBatchHandler(std::shared_ptr<TallyPosting> posting, std::shared_ptr<Database> db,
                      std::shared_ptr<Config> config, JournaledWrites& journal, VoucherPostHandler& vouchers);

  // Journaled when the post journal is on (and a store is given), else direct.
  CommandResult cmd_post_voucher_batch(const nlohmann::ordered_json& payload);
  CommandResult post_voucher_batch_journaled(const nlohmann::ordered_json& payload);
  CommandResult cmd_post_voucher_batch_raw(const nlohmann::ordered_json& payload);

  // The bucket of one item from its answer and its journal row (first match wins).
  static std::string classify_batch_item(const CommandResult& answer, const std::optional<DbRow>& row);
  // COMPLETED, PARTIAL_SUCCESS, PARTIAL_UNKNOWN or FAILED_PRE_DISPATCH.
  static std::string batch_status(int total, const std::map<std::string, int>& buckets, int dispatched);

 private:
  std::shared_ptr<TallyPosting> posting_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Config> config_;
  JournaledWrites& journal_;
  VoucherPostHandler& vouchers_;
};

}  // namespace tally_agent
