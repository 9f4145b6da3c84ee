// POST_VOUCHER: the journaled flow that reaches Tally at most once per intent, however often
// the cloud re-delivers the command and whatever crashes in between, and the direct post used
// while the post journal is off. Owned by the bridge; runs on a `cmd` worker inside the
// command's company scope; every call is thread-safe and answers a result record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

class JournaledWrites;
class TallyPosting;
struct Config;

// Runs the VERIFY_VOUCHER read-back with the payload given; absent while none is wired.
using VoucherVerifier = std::function<std::optional<CommandResult>(const nlohmann::ordered_json& payload)>;

class VoucherPostHandler {
 public:
  VoucherPostHandler(std::shared_ptr<TallyPosting> posting, std::shared_ptr<Database> db, std::shared_ptr<Config> config,
                     JournaledWrites& journal, VoucherVerifier verifier);

  // Journaled when the post journal is on (and a store is given), else direct.
  CommandResult cmd_post_voucher(const nlohmann::ordered_json& payload);
  CommandResult post_voucher_journaled(const nlohmann::ordered_json& payload);
  CommandResult cmd_post_voucher_raw(const nlohmann::ordered_json& payload);

  // The post key of a journaled POST_VOUCHER payload: the intent it is, whichever row its
  // command id names.
  static std::string intent_key(const nlohmann::ordered_json& payload);

  // The answer a completed row gives again: success (only POSTED_CONFIRMED and
  // POSTED_NEEDS_REVIEW), the stored ids, `replayed` true and `command_id`.
  static CommandResult journal_result_to_response(const DbRow& row);

 private:
  std::shared_ptr<TallyPosting> posting_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Config> config_;
  JournaledWrites& journal_;
  VoucherVerifier verifier_;
};

}  // namespace tally_agent
