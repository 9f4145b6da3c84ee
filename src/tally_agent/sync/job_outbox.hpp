// The cloud job lane's result outbox: a job's result is stored before its first upload, so a
// crash between the two leaves a row that a later flush delivers; each upload is decided
// SENT, RETRY (with back-off) or DLQ from the cloud's answer, and the rows survive restarts.
// Owned by the JobConsumer and used by its lane thread; the store and link it borrows are
// thread-safe. Store errors rise to the caller and leave the rows for the next flush.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

class Database;
class JobLaneLink;

// 409 codes of the result upload: the cloud already holds a final answer (delivered), a
// later try may succeed, a job the cloud no longer knows (given up after three tries).
bool is_ack_409(std::string_view code);    // TERMINAL_STATE, RESULT_CONFLICT, INVALID_STATE_RESULT
bool is_retry_409(std::string_view code);  // STALE_RESULT, SESSION_MISMATCH, LOCK_OWNER_MISMATCH, LOCK_TOKEN_MISMATCH
inline constexpr std::string_view DLQ_409_JOB_NOT_FOUND = "JOB_NOT_FOUND";

inline constexpr int OUTBOX_MAX_ATTEMPTS = 10;
inline constexpr int OUTBOX_FLUSH_BATCH = 20;

struct UploadDecision {
  std::string status;                         // "SENT", "RETRY" or "DLQ"
  std::optional<std::string> code;
  std::optional<nlohmann::ordered_json> detail;
  bool operator==(const UploadDecision&) const = default;
};

class JobOutbox {
 public:
  JobOutbox(std::shared_ptr<Database> db, JobLaneLink& link, Clocks clocks = {});

  // min(base x 2^max(0, attempts), cap) seconds.
  static double backoff_sec(std::int64_t attempts, double base = 5, double cap = 600);
  // The refined code of a 409 body: `detail.error` or a `detail` text, trimmed; else "UNKNOWN".
  static std::string refined_409_code(const nlohmann::ordered_json& body);

  // At most one upload of one row's result, and what to do with the row.
  UploadDecision decide(const std::string& result_json, std::int64_t attempts);
  // Stores the result as a PENDING row, then tries its first upload at once.
  void queue_and_deliver(const nlohmann::ordered_json& result);
  // Delivers up to OUTBOX_FLUSH_BATCH due rows, oldest first; answers how many were delivered.
  int flush();
  // Rows due for upload now, counted up to `limit`.
  int due_count(int limit = 1000);

 private:
  void apply(std::int64_t id, const std::string& request_id, const UploadDecision& decision, double retry_delay_s,
             bool first_try);

  std::shared_ptr<Database> db_;
  JobLaneLink& link_;
  Clocks clocks_;
};

}  // namespace tally_agent
