/*
 * Converts between the lane's JSON and its own types in both directions. Incoming text goes
 * through parse_bounded(), and JobFields::read() picks out a job's fields without failing on
 * missing or oddly typed ones. The result builders start from the same three identifying keys and
 * append the rest in order, which the ordered JSON type preserves. No state is shared apart from
 * one constant list.
 */
#include "tally_agent/sync/job_records.hpp"

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/utf8.hpp"

namespace tally_agent::job_records {
namespace {

Json head(const JobFields& job) {
  return Json{{"request_id", job.request_id}, {"idempotency_key", job.idempotency_key}, {"lock_token", job.lock_token}};
}

Json timings_json(const Timings& t) { return Json{{"total_ms", t.total_ms}, {"tally_call_ms", t.tally_call_ms}}; }

}  // namespace

const Json& agent_capabilities() {
  // Built on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const Json caps = Json::array({"VOUCHER_POST", "MASTER_EXPORT", "MASTER_CREATE"});
  return caps;
}

std::string text_of(const Json& value) {
  if (value.is_null()) return {};
  // Strings are returned before the JSON form is tried, which would wrap them in quotes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return json_text::compact(value);
}

std::string text_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it == object.end() ? std::string() : text_of(*it);
}

JobFields JobFields::read(const Json& job) {
  JobFields f;
  f.request_id = text_field(job, "request_id");
  f.idempotency_key = text_field(job, "idempotency_key");
  f.lock_token = text_field(job, "lock_token");
  f.action = text_field(job, "action");
  if (f.action.empty()) f.action = std::string(DEFAULT_ACTION);
  if (job.is_object()) {
    const auto it = job.find("payload");
    // A payload of another type, such as a list or null, is dropped and the default empty object
    // stays.
    if (it != job.end() && it->is_object()) f.payload = *it;
  }
  f.firm_id = text_field(job, "firm_id");
  f.company_id = text_field(job, "company_id");
  f.payload_hash = text_field(job, "payload_hash");
  return f;
}

Json success_output(const std::string& tally_master_id, const std::string& tally_voucher_id, bool repair_completed) {
  return Json{{"tally_master_id", tally_master_id},
              {"tally_voucher_id", tally_voucher_id},
              {"duplicate", false},
              {"repair_completed", repair_completed}};
}

Json success_record(const JobFields& job, const Json& output, const Timings& timings, double now_epoch) {
  Json r = head(job);
  r["status"] = "ok";
  r["output"] = output;
  r["timings"] = timings_json(timings);
  r["agent_time_utc"] = agent_time_utc(now_epoch);
  return r;
}

Json failure_record(const JobFields& job, const Json& error, const Timings& timings, double now_epoch) {
  Json r = head(job);
  r["status"] = "error";
  r["error"] = error;
  r["timings"] = timings_json(timings);
  r["agent_time_utc"] = agent_time_utc(now_epoch);
  return r;
}

Json duplicate_record(const JobFields& job, bool done, const Json& tally_master_id, double now_epoch) {
  Json r = head(job);
  // A duplicate of a job that is not done reports "error" but has no "error" member; the reader
  // has to look at output.duplicate.
  r["status"] = done ? "ok" : "error";
  r["output"] = Json{{"tally_master_id", tally_master_id}, {"duplicate", true}};
  r["timings"] = timings_json(Timings{});
  r["agent_time_utc"] = agent_time_utc(now_epoch);
  return r;
}

std::optional<Json> parse_bounded(std::string_view text, int max_depth) {
  bool too_deep = false;
  // The flag stays set once the limit is passed, so the callback rejects all that follows. It is
  // also tested after parsing, because rejecting an inner value can still leave a valid outer one.
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t, Json&) {
    if (depth > max_depth) too_deep = true;
    return !too_deep;
  };
  // With exceptions off, malformed text comes back as a discarded value, which the next line turns
  // into nothing.
  Json parsed = Json::parse(text, watch, /*allow_exceptions=*/false);
  if (too_deep || parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string first_characters(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Steps by whole code points, so the cut never splits a character: two characters of "aéb" give
  // "aé", which is three bytes.
  for (std::size_t count = 0; count < n && i < text.size(); ++count) next_code_point(text, i);
  return std::string(text.substr(0, i));
}

std::string agent_time_utc(double now_epoch) {
  std::string text = time_format::utc_micros(now_epoch);
  static constexpr std::string_view kZeroFraction = ".000000+";
  // Erases all but the final "+" of the match: "12:00:00.000000+00:00" becomes "12:00:00+00:00". A
  // fraction that is not zero doesn't match and stays.
  if (const auto at = text.find(kZeroFraction); at != std::string::npos) text.erase(at, kZeroFraction.size() - 1);
  return text;
}

}  // namespace tally_agent::job_records
