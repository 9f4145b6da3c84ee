// The cloud job lane's outside input through the job executor: a WebSocket frame (only a
// "job" frame's job record runs) or a poll answer (each record of "jobs" runs), into the real
// executor over a real store. Every record answered carries the job's request id and status
// "ok" or "error"; only the two read-only fetches reach the Tally road (the callbacks), every
// write job is refused with nothing sent; a job delivered again under a finished idempotency
// key is answered from the ledger without running. The first byte picks frame or answer.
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

struct Lane {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::shared_ptr<Database> db =
      std::make_shared<Database>(fuzz::scratch_dir() / "job_lane" / "sync.db", Clocks::manual(clock));
  Config config;
  int tally_calls = 0;
  std::unique_ptr<JobExecutor> executor;

  Lane() {
    std::error_code ec;
    std::filesystem::create_directories(fuzz::scratch_dir() / "job_lane", ec);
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

Lane& lane() {
  static Lane instance;
  return instance;
}

bool is_fetch(std::string_view action) {
  return action == records::FETCH_TALLY_STATISTICS || action == records::FETCH_MASTER_IDENTITY_SET;
}

void run(const ordered_json& job) {
  Lane& l = lane();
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
    if (output != again.end() && output->is_object() && output->contains("duplicate")) {
      fuzz::check(l.tally_calls == calls_again, "a duplicate runs nothing");
    }
  } catch (const std::exception&) {
  }
}

void frame(std::string_view text) {
  const auto message = records::parse_bounded(text);
  if (!message) return;
  std::string type = records::text_field(*message, "type");
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type != "job" || !message->contains("job") || !(*message)["job"].is_object()) return;
  run((*message)["job"]);
}

void poll_answer(std::string_view text) {
  const auto answer = records::parse_bounded(text);
  if (!answer || !answer->is_object() || !answer->contains("jobs") || !(*answer)["jobs"].is_array()) return;
  int taken = 0;
  for (const auto& job : (*answer)["jobs"]) {
    if (++taken > 8) break;  // a poll asks for one job; a few more keep each input cheap
    if (job.is_object()) run(job);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  fuzz::Input input(data, size);
  const std::uint8_t pick = input.byte();
  if (pick % 2 == 0) {
    frame(input.rest());
  } else {
    poll_answer(input.rest());
  }
  return 0;
}
