// The cloud job lane's outside input through the job executor: a WebSocket frame (only a
// "job" frame's job record runs) or a poll answer (each record of "jobs" runs), into the real
// executor over a real store. Every record answered carries the job's request id and status
// "ok" or "error"; only the two read-only fetches reach the Tally road (the callbacks), every
// write job is refused with nothing sent; a job that comes again and is answered from the
// ledger as a duplicate runs nothing. Each input starts from an empty ledger. The first byte
// picks frame or answer.
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/job_execution.hpp"
#include "tally_agent/sync/job_records.hpp"

namespace {

using nlohmann::ordered_json;
using namespace tally_agent;
namespace records = tally_agent::job_records;

// One store for the process whose job ledger is emptied before each input, so that what one
// input leaves there never decides another's outcome (and a kept crash input replays alone).
struct Lane {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::shared_ptr<Database> db = std::make_shared<Database>(fuzz::fresh_scratch("job_lane") / "sync.db", Clocks::manual(clock));
  Config config;
  int tally_calls = 0;
  std::unique_ptr<JobExecutor> executor;

  Lane() {
    JobCallbacks callbacks;
    const auto fetch = [this](const ordered_json& payload) {
      ++tally_calls;
      fuzz::check(payload.is_object(), "a fetch is handed an object payload");
      return ordered_json{{"success", true}, {"tally_master_id", "M-1"}, {"tally_call_ms", 3}};
    };
    callbacks.fetch_statistics = fetch;
    callbacks.fetch_master_identity = fetch;
    executor = std::make_unique<JobExecutor>(config, db, std::move(callbacks), Clocks::manual(clock));
  }
};

Lane& fresh_lane() {
  static Lane lane;
  lane.db->execute("DELETE FROM local_jobs");
  return lane;
}

bool is_fetch(std::string_view action) {
  return action == records::FETCH_TALLY_STATISTICS || action == records::FETCH_MASTER_IDENTITY_SET;
}

void run(Lane& l, const ordered_json& job) {
  const records::JobFields fields = records::JobFields::read(job);
  const int calls_before = l.tally_calls;
  ordered_json answered;
  try {
    answered = l.executor->run_job(job);
  } catch (const std::exception&) {
    return;  // a store error: the job is neither run nor reported
  }
  fuzz::check(answered.is_object(), "a job is answered with a record");
  fuzz::check(records::text_field(answered, "request_id") == fields.request_id, "the record names the job");
  const std::string status = records::text_field(answered, "status");
  fuzz::check(status == "ok" || status == "error", "the status is ok or error", status);
  const bool ran = l.tally_calls > calls_before;
  fuzz::check(!ran || is_fetch(fields.action), "only a read-only fetch reaches Tally", fields.action);
  (void)answered.dump();

  // The same job again under a finished idempotency key is answered from the ledger.
  if (fields.idempotency_key.empty() || fields.request_id.empty()) return;
  const int calls_again = l.tally_calls;
  try {
    const ordered_json again = l.executor->run_job(job);
    const auto output = again.find("output");
    if (output != again.end() && output->is_object() && output->value("duplicate", false) == true) {
      fuzz::check(l.tally_calls == calls_again, "a job answered as a duplicate runs nothing");
    }
  } catch (const std::exception&) {
  }
}

void frame(Lane& l, std::string_view text) {
  const auto message = records::parse_bounded(text);
  if (!message) return;
  std::string type = records::text_field(*message, "type");
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type != "job" || !message->contains("job") || !(*message)["job"].is_object()) return;
  run(l, (*message)["job"]);
}

void poll_answer(Lane& l, std::string_view text) {
  const auto answer = records::parse_bounded(text);
  if (!answer || !answer->is_object() || !answer->contains("jobs") || !(*answer)["jobs"].is_array()) return;
  int taken = 0;
  for (const auto& job : (*answer)["jobs"]) {
    if (++taken > 8) break;  // a poll asks for one job; a few more keep each input cheap
    if (job.is_object()) run(l, job);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  fuzz::Input input(data, size);
  const std::uint8_t pick = input.byte();
  Lane& lane = fresh_lane();
  if (pick % 2 == 0) {
    frame(lane, input.rest());
  } else {
    poll_answer(lane, input.rest());
  }
  return 0;
}
