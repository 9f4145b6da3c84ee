/*
 * Re-sends the results of completed journal rows to the cloud. A flush lists the unacknowledged
 * rows, and for each one either builds a replay record and posts it or hands the row to the
 * caller's own function. Exceptions carry the verdict: a normal return marks the row acknowledged,
 * AckRefused marks it refused, and any other std::exception leaves it as it was for a later flush.
 */
#include "tally_agent/bridge/ack_outbox.hpp"

#include "tally_agent/bridge/bridge_http.hpp"
#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/bridge/command_reporter.hpp"
#include "tally_agent/bridge/master_write_journal.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {

namespace {

namespace mwj = master_write_journal;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

// A 4xx that says something about the row itself. An expired token, a forbidden agent, a
// request time-out and rate limiting pass, so those are tried again.
bool refused_for_good(int status) {
  return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408 && status != 429;
}

}  // namespace

CommandAckOperation result_route_ack(std::shared_ptr<BridgeHttp> http) {
  return [http = std::move(http)](const std::string& command_id, const CommandResult& record) {
    const nlohmann::ordered_json body = CommandReporter::body(http->agent_id(), record);
    std::string bytes = BridgeHttp::body_text(body);
    // The size is read before the bytes are moved into the post; after the move it would no longer
    // tell the body's length.
    const double timeout = CommandReporter::read_timeout_s(bytes.size());
    const HttpResponse answer = http->post(CommandReporter::result_path(command_id), std::move(bytes),
                                           http->headers_for(body), CommandReporter::RESULT_CONNECT_TIMEOUT_S, timeout);
    // Tested before the status, so a request without an answer ends as a plain runtime_error and
    // the flush keeps the row for another try.
    if (!answer.answered()) throw std::runtime_error("no answer: " + answer.error);
    if (answer.status >= 200 && answer.status < 300) return true;
    const std::string message = "http " + std::to_string(answer.status);
    if (refused_for_good(answer.status)) throw AckRefused(answer.status, message);
    throw std::runtime_error(message);
  };
}

CommandResult master_row_replay_record(const DbRow& row) {
  const std::string outcome = row.text("outcome_code").value_or("");
  CommandResult r;
  return r.set("success", outcome == mwj::MASTER_CONFIRMED || outcome == mwj::MASTER_ALREADY_MATCHED)
      .set("outcome_code", outcome)
      .set("tally_master_id", row.text("tally_master_id").value_or(""))
      .set("tally_guid", row.text("tally_guid").value_or(""))
      .set("replayed", true)
      .set("command_id", row.text("command_id").value_or(""));
}

AckOutbox::AckOutbox(AckOutboxParts parts) : parts_(std::move(parts)) {}

CommandResult AckOutbox::replay_record(const DbRow& row) const {
  // A voucher row without voucher_replay falls through to master_row_replay_record; master_replay
  // is consulted only for the other operation types.
  if (row.text("operation_type").value_or("") == command_journal::OP_POST_VOUCHER) {
    if (parts_.voucher_replay) return parts_.voucher_replay(row);
  } else if (parts_.master_replay) {
    return parts_.master_replay(row);
  }
  return master_row_replay_record(row);
}

void AckOutbox::default_cloud_ack(const DbRow& row) const {
  if (!parts_.ack) throw std::runtime_error("CLOUD_ACK_METHOD_UNAVAILABLE");
  // A false answer has to become an exception, because the flush takes a normal return as
  // acknowledged.
  if (!parts_.ack(row.text("command_id").value_or(""), replay_record(row))) {
    throw std::runtime_error("CLOUD_ACK_REJECTED");
  }
}

nlohmann::ordered_json AckOutbox::flush_completed_command_outbox(const AckFn& ack_fn) {
  std::lock_guard lock(flush_mu_);
  long long acked = 0;
  if (parts_.db) {
    for (const DbRow& row : parts_.db->list_unacknowledged_completed_commands(FLUSH_LIMIT)) {
      const std::string cid = row.text("command_id").value_or("");
      // AckRefused derives from std::runtime_error, so its catch must stay ahead of the
      // std::exception one, or refused rows would be sent again at later flushes.
      try {
        if (ack_fn) {
          ack_fn(row);
        } else {
          default_cloud_ack(row);
        }
      } catch (const AckRefused& refused) {
        // Repeating a request the cloud refuses for good only keeps the row unacknowledged
        // (and the connector's health degraded) for ever.
        logger().warning("CLOUD_ACK_REFUSED command_id=%s http=%d - the cloud refused this result; not retried", cid,
                         refused.http_status());
        parts_.db->mark_command_cloud_ack_refused(cid);
        continue;
      } catch (const std::exception& error) {
        logger().debug("CLOUD_ACK retry-later command_id=%s: %s", cid, error.what());
        continue;
      }
      // Counts only marks the store answers with true. Of three rows, one acknowledged, one
      // refused and one timed out, the answer is {"acked": 1}.
      if (parts_.db->mark_command_cloud_acknowledged(cid)) ++acked;
    }
  }
  return {{"acked", acked}};
}

}  // namespace tally_agent
