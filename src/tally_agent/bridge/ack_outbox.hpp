// The acknowledgement outbox: completed journal rows whose result may never have reached the
// cloud (the connector stopped after Tally completed the write, an upload gave up) are told to
// the cloud again, until the cloud has taken each once. Only the acknowledgement is retried,
// never the write. The acknowledgement re-posts the row's replay record to the command's own
// result route: a 2xx answer acknowledges the row, a 4xx answer (other than 401, 403, 408 and
// 429, which speak of this connector or of load, not of the row) sets the row apart for good
// with a log line, and anything else leaves the row for the next flush. Owned by the bridge;
// flushes may be asked for on the loop thread and the stopping thread at once: they run one
// at a time, so a row the first acknowledges is no longer listed by the second.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

class BridgeHttp;

// Raised by an acknowledgement the cloud refused for good (a 4xx answer): not retried.
class AckRefused : public std::runtime_error {
 public:
  AckRefused(int http_status, const std::string& message) : std::runtime_error(message), status_(http_status) {}
  int http_status() const { return status_; }

 private:
  int status_;
};

// Tells the cloud about one command's result. Returns normally when acknowledged, answers
// false for a rejection to be retried, raises AckRefused for a refusal for good and anything
// else for a try that should be repeated.
using CommandAckOperation = std::function<bool(const std::string& command_id, const CommandResult& record)>;
// A caller's own acknowledgement of a row: raises when it failed.
using AckFn = std::function<void(const DbRow& row)>;
// The record that answers a completed row again.
using ReplayRecordFn = std::function<CommandResult(const DbRow& row)>;

// The acknowledgement over the bridge's cloud requests: one POST of the result upload's body
// to the command's result route, no retries of its own.
CommandAckOperation result_route_ack(std::shared_ptr<BridgeHttp> http);

// The replay record of a completed master row: success for MASTER_CONFIRMED and
// MASTER_ALREADY_MATCHED, the outcome, the stored ids, `replayed` true and `command_id`.
CommandResult master_row_replay_record(const DbRow& row);

struct AckOutboxParts {
  std::shared_ptr<Database> db;   // absent: a flush acknowledges nothing
  CommandAckOperation ack;        // absent: the cloud has no acknowledgement; nothing is sent
  ReplayRecordFn voucher_replay;  // POST_VOUCHER rows
  ReplayRecordFn master_replay;   // master rows; absent: master_row_replay_record
};

class AckOutbox {
 public:
  static constexpr int FLUSH_LIMIT = 100;

  explicit AckOutbox(AckOutboxParts parts);

  // One flush over at most 100 unacknowledged COMPLETED rows, oldest first: {"acked": n}.
  nlohmann::ordered_json flush_completed_command_outbox(const AckFn& ack_fn = {});
  // The acknowledgement used without an `ack_fn`: fails with "CLOUD_ACK_METHOD_UNAVAILABLE"
  // before anything is sent when the cloud offers none, with "CLOUD_ACK_REJECTED" when it
  // answered false.
  void default_cloud_ack(const DbRow& row) const;
  // The record a row is acknowledged with.
  CommandResult replay_record(const DbRow& row) const;

 private:
  AckOutboxParts parts_;
  // Held for a whole flush: two flushes listing the same rows would each send them.
  std::mutex flush_mu_;
};

}  // namespace tally_agent
