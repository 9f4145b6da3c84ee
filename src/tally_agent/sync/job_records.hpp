// The records of the cloud job lane as they travel: a job as the cloud sends it, the three
// result records (success, failure, duplicate) in their fixed key order, the time stamp they
// carry, and the text form of a JSON value as the lane reads one. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent::job_records {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view FETCH_TALLY_STATISTICS = "FETCH_TALLY_STATISTICS";
inline constexpr std::string_view FETCH_MASTER_IDENTITY_SET = "FETCH_MASTER_IDENTITY_SET";
inline constexpr std::string_view DEFAULT_ACTION = "VOUCHER_POST";

// ["VOUCHER_POST", "MASTER_EXPORT", "MASTER_CREATE"]: what the lane announces it takes.
const Json& agent_capabilities();

// The lane's text of a value: a text as it is, a number or list in its JSON form, a boolean
// as "True"/"False", null or a missing value as "".
std::string text_of(const Json& value);
// text_of(object[key]); "" when the object lacks the key or is no object.
std::string text_field(const Json& object, std::string_view key);

// The fields of a job record the lane reads; missing ones take their defaults.
struct JobFields {
  std::string request_id;
  std::string idempotency_key;
  std::string lock_token;
  std::string action;  // DEFAULT_ACTION when missing or empty
  Json payload = Json::object();  // an object; anything else counts as empty
  std::string firm_id;
  std::string company_id;
  std::string payload_hash;

  static JobFields read(const Json& job);
};

struct Timings {
  Json total_ms = 0;
  Json tally_call_ms = 0;
};

// {request_id, idempotency_key, lock_token, status "ok", output {tally_master_id,
// tally_voucher_id, duplicate false, repair_completed}, timings, agent_time_utc}.
Json success_record(const JobFields& job, const Json& output, const Timings& timings, double now_epoch);
// The output record of a success (also what the ledger keeps of a done job).
Json success_output(const std::string& tally_master_id, const std::string& tally_voucher_id, bool repair_completed);
// {request_id, idempotency_key, lock_token, status "error", error, timings, agent_time_utc}.
Json failure_record(const JobFields& job, const Json& error, const Timings& timings, double now_epoch);
// {request_id, idempotency_key, lock_token, status "ok" or "error", output {tally_master_id,
// duplicate true}, timings {0, 0}, agent_time_utc}.
Json duplicate_record(const JobFields& job, bool done, const Json& tally_master_id, double now_epoch);

// A JSON text from outside (a cloud answer) parsed, or nothing when it does not parse or
// nests deeper than `max_depth`, so that no later step recurses without bound.
std::optional<Json> parse_bounded(std::string_view text, int max_depth = 64);

// The first `n` characters (code points) of a text.
std::string first_characters(std::string_view text, std::size_t n);

// UTC ISO 8601 with microseconds (left out when zero) and "+00:00".
std::string agent_time_utc(double now_epoch);

}  // namespace tally_agent::job_records
