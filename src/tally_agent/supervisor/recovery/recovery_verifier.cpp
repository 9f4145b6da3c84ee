/*
 * Decides whether a signed request or a command may be accepted, and keeps the state that this
 * needs. verify_signed_request() checks the signature, then ReplayGuard checks time, nonce and
 * sequence, in that order, and records the request once the checks have passed. validate_command()
 * is a separate, stateless check of a command's type, addressee, parameters and expiry.
 * IdempotencyJournal remembers work by key, so a repeated request finds its earlier record. The
 * sequence guard and the journal can be saved and restored as JSON, and a restore either replaces
 * the whole state or leaves it alone.
 */
#include "tally_agent/supervisor/recovery/recovery_verifier.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tally_agent/common/text.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"

namespace tally_agent::recovery::verifier {
namespace {

using nlohmann::json;

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its very end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1, not 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps in unsigned arithmetic and wraps back in the sum: March gives 0, January 10. 1
  // March is therefore day 0 and 1 January day 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 to 1970-01-01. That date has year 1969, era 4, yoe 369 and doy 306, so doe
  // is 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A cursor over the text. A read that fails leaves the position where it was, so the parser can
// try one form and then another.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  // The end reads as '\0', which lets take() and the sign test look ahead without a bounds check
  // of their own.
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly `n` digits.
  std::optional<int> digits(int n) {
    if (i_ + static_cast<std::size_t>(n) > s_.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s_[i_ + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<std::size_t>(n);
    return v;
  }
  // One or more digits as a fraction of one.
  std::optional<double> fraction() {
    // Each digit weighs a tenth of the one before it: "25" gives 2 * 0.1 + 5 * 0.01 = 0.25.
    double v = 0, scale = 0.1;
    std::size_t start = i_;
    while (!done() && s_[i_] >= '0' && s_[i_] <= '9') {
      v += (s_[i_] - '0') * scale;
      scale /= 10;
      ++i_;
    }
    if (i_ == start) return std::nullopt;
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Takes a date alone or a date with hours and minutes; seconds, fraction and zone are optional.
// Without a zone the fields are counted as if they were UTC and has_zone keeps its default, so the
// caller has to test that flag before relying on the instant.
std::optional<IsoInstant> parse_iso_instant(std::string_view text) {
  Reader r(text);
  const auto year = r.digits(4);
  if (!year || !r.take('-')) return std::nullopt;
  const auto month = r.digits(2);
  if (!month || !r.take('-')) return std::nullopt;
  const auto day = r.digits(2);
  if (!day || *month < 1 || *month > 12) return std::nullopt;
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int last_day = month_days[*month - 1] + (*month == 2 && leap(*year) ? 1 : 0);
  if (*day < 1 || *day > last_day) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  double frac = 0;
  IsoInstant out;
  if (!r.done()) {
    if (!r.take('T') && !r.take(' ')) return std::nullopt;
    const auto h = r.digits(2);
    if (!h || !r.take(':')) return std::nullopt;
    const auto m = r.digits(2);
    if (!m) return std::nullopt;
    hour = *h;
    minute = *m;
    if (r.take(':')) {
      const auto s = r.digits(2);
      if (!s) return std::nullopt;
      second = *s;
      if (r.take('.') || r.take(',')) {
        const auto f = r.fraction();
        if (!f) return std::nullopt;
        frac = *f;
      }
    }
    // A leap second written as :60 and the hour 24 are refused.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (r.take('Z')) {
      out.has_zone = true;
    } else if (r.peek() == '+' || r.peek() == '-') {
      const int sign = r.peek() == '-' ? -1 : 1;
      r.take(r.peek());
      const auto oh = r.digits(2);
      if (!oh) return std::nullopt;
      int om = 0;
      if (r.take(':')) {
        const auto m2 = r.digits(2);
        if (!m2) return std::nullopt;
        om = *m2;
      } else if (!r.done()) {
        const auto m2 = r.digits(2);
        if (!m2) return std::nullopt;
        om = *m2;
      }
      if (*oh > 23 || om > 59) return std::nullopt;
      out.has_zone = true;
      // A zone ahead of UTC is subtracted: 12:00+02:00 starts from -7200 seconds and comes out as
      // 10:00 UTC.
      out.epoch_seconds = -sign * (*oh * 3600.0 + om * 60.0);
    }
    // Leftover characters make the whole text invalid, so a good prefix is not enough.
    if (!r.done()) return std::nullopt;
  }
  // Added to the zone offset that may already be stored here; a plain assignment would lose it.
  out.epoch_seconds +=
      static_cast<double>(days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day))) *
          86400.0 +
      hour * 3600.0 + minute * 60.0 + second + frac;
  return out;
}

TimestampValidation validate_timestamp(std::string_view value, double now, double max_past_s, double max_future_s) {
  TimestampValidation out;
  const auto instant = parse_iso_instant(trim_text(value));
  if (!instant) {
    out.code = std::string(codes::MALFORMED_TIMESTAMP);
    return out;
  }
  if (!instant->has_zone) {
    out.code = std::string(codes::TIMEZONE_REQUIRED);
    return out;
  }
  // Positive for the past, negative for the future. Both limits are inclusive: with max_past_s =
  // 60 an age of exactly 60 passes and 60.5 is too old.
  const double age = now - instant->epoch_seconds;
  out.age_seconds = age;
  if (age > max_past_s) {
    out.code = std::string(codes::TIMESTAMP_TOO_OLD);
  } else if (age < -max_future_s) {
    out.code = std::string(codes::TIMESTAMP_TOO_FAR_IN_FUTURE);
  } else {
    out.accepted = true;
    out.code = std::string(codes::OK);
  }
  return out;
}

// Expects the caller to hold mu_. An entry exactly NONCE_MEMORY_S old is still kept.
void NonceGuard::prune_locked(double now) {
  std::erase_if(first_seen_, [now](const auto& entry) { return entry.second < now - NONCE_MEMORY_S; });
}

bool NonceGuard::seen(const std::string& nonce, double now) {
  std::lock_guard lock(mu_);
  prune_locked(now);
  return first_seen_.count(nonce) > 0;
}

void NonceGuard::remember(const std::string& nonce, double now) {
  std::lock_guard lock(mu_);
  prune_locked(now);
  first_seen_[nonce] = now;
}

// Tests and records under one lock, so two threads offering the same nonce can't both get true.
bool NonceGuard::accept(const std::string& nonce, double now) {
  std::lock_guard lock(mu_);
  prune_locked(now);
  if (!valid(nonce) || first_seen_.count(nonce) > 0) return false;
  first_seen_[nonce] = now;
  return true;
}

// Numbers must rise but may skip. After 7, another 7 is refused and 9 is newer; once 9 is
// accepted, 8 is refused. An unknown key takes any number from 0 up.
bool SequenceGuard::is_newer(const std::string& key, std::optional<long long> sequence) const {
  if (!sequence || *sequence < 0) return false;
  const auto it = last_.find(key);
  return it == last_.end() || *sequence > it->second;
}

bool SequenceGuard::accept(const std::string& key, std::optional<long long> sequence) {
  if (!is_newer(key, sequence)) return false;
  last_[key] = *sequence;
  return true;
}

json SequenceGuard::snapshot() const {
  json out = json::object();
  for (const auto& [key, value] : last_) out[key] = value;
  return out;
}

// Fills a separate map first, so one bad entry leaves the current numbers untouched. Success
// replaces the old map and does not merge with it.
bool SequenceGuard::restore(const json& state) {
  if (!state.is_object()) return false;
  std::map<std::string, long long> next;
  for (auto it = state.begin(); it != state.end(); ++it) {
    if (!it.value().is_number_integer()) return false;
    next[it.key()] = it.value().get<long long>();
  }
  last_ = std::move(next);
  return true;
}

std::string ReplayGuard::check(const std::string& identity_key, std::string_view timestamp, const std::string& nonce,
                               std::optional<long long> sequence, double now) {
  const auto ts = validate_timestamp(timestamp, now);
  if (!ts.accepted) return ts.code;
  if (!NonceGuard::valid(nonce) || nonces_.seen(nonce, now)) return std::string(codes::NONCE_REPLAY_OR_INVALID);
  if (!sequences_.is_newer(identity_key, sequence)) return std::string(codes::SEQUENCE_REPLAY_OR_ROLLBACK);
  // Both guards change only after the last check has passed, so a request refused for its sequence
  // does not use up its nonce.
  nonces_.remember(nonce, now);
  sequences_.accept(identity_key, sequence);
  return std::string(codes::OK);
}

VerificationResult verify_signed_request(const CanonicalRequest& request, std::string_view signature,
                                         const Ed25519Verifier& verifier, ReplayGuard& replay, double now) {
  VerificationResult out;
  // The signature comes first because the replay state is keyed by fields of the request itself: a
  // request with a bad signature must not spend a nonce or raise the sequence of the device it
  // names.
  if (!verifier.verify(request.serialize(), signature)) {
    out.code = std::string(codes::INVALID_SIGNATURE);
    return out;
  }
  out.code = replay.check(request.device_id + ":" + request.installation_id, request.timestamp, request.nonce,
                          request.sequence, now);
  out.accepted = out.code == codes::OK;
  return out;
}

// An empty list is a known command without parameters, while a name missing from the table is
// unsupported. The lists say what may be present, not what must be. The std::less<> comparator
// allows lookups by string_view.
const std::map<std::string, std::vector<std::string>, std::less<>>& allowed_parameters() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"PING_SUPERVISOR", {}},
      {"CHECK_CONNECTOR_PROCESS", {}},
      {"START_CONNECTOR", {}},
      {"RESTART_CONNECTOR", {"reason_code"}},
      {"COLLECT_SUPERVISOR_DIAGNOSTICS", {"diagnostic_profile"}},
      {"ROTATE_RECOVERY_KEY", {"new_public_key"}},
      {"DOWNLOAD_SIGNED_CONNECTOR_UPDATE", {"release_id", "expected_current_version"}},
  };
  return table;
}

// These names are tested before the per-command list, so adding one of them to
// allowed_parameters() would still not let it through.
const std::vector<std::string>& forbidden_parameter_keys() {
  static const std::vector<std::string> keys = {"cmd",          "url",          "path",           "shell",
                                                "delete",       "script",       "executable",     "powershell",
                                                "command_line", "registry_key", "executable_path"};
  return keys;
}

std::optional<std::string> validate_command(const json& command, std::string_view expected_device_id,
                                            const std::optional<std::string>& expected_installation_id, double now) {
  if (!command.is_object()) return std::string(codes::INVALID_PAYLOAD);
  std::string type = member_text(command, "command_type");
  if (type.empty()) type = member_text(command, "command");
  const auto& table = allowed_parameters();
  const auto allowed = table.find(type);
  if (allowed == table.end()) return std::string(codes::UNSUPPORTED_COMMAND);
  if (member_text(command, "command_id").empty() || member_text(command, "device_id").empty()) {
    return std::string(codes::INVALID_PAYLOAD);
  }
  if (member_text(command, "device_id") != expected_device_id) return std::string(codes::WRONG_DEVICE);
  // Compared only when the caller expects an installation and the command names one; a command
  // without the member passes.
  if (expected_installation_id && command.contains("installation_id") &&
      member_text(command, "installation_id") != *expected_installation_id) {
    return std::string(codes::WRONG_INSTALLATION);
  }
  // Absent and null parameters both become an empty object, so a command without parameters needs
  // no special case below.
  json parameters = command.value("parameters", json());
  if (parameters.is_null()) parameters = json::object();
  if (!parameters.is_object()) return std::string(codes::INVALID_PARAMETERS);
  const auto& forbidden = forbidden_parameter_keys();
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    if (std::find(forbidden.begin(), forbidden.end(), it.key()) != forbidden.end()) {
      return std::string(codes::INVALID_PARAMETERS);
    }
    if (std::find(allowed->second.begin(), allowed->second.end(), it.key()) == allowed->second.end()) {
      return std::string(codes::INVALID_PARAMETERS);
    }
  }
  const std::string expires = member_text(command, "expires_at");
  if (!expires.empty()) {
    // With no past allowance a command is still good at its expiry second and expired after it. An
    // expiry beyond the future limit is not treated as an error here, and an absent one means no
    // expiry. A bare number such as 1700000000 is malformed, since it is not an ISO date.
    const auto ts = validate_timestamp(expires, now, 0, 1'000'000'000);
    if (ts.code == codes::MALFORMED_TIMESTAMP || ts.code == codes::TIMEZONE_REQUIRED) {
      return std::string(codes::INVALID_PAYLOAD);
    }
    if (ts.code == codes::TIMESTAMP_TOO_OLD) return std::string(codes::COMMAND_EXPIRED);
  }
  return std::nullopt;
}

std::string_view status_name(IdempotencyStatus status) {
  switch (status) {
    case IdempotencyStatus::STARTED: return "STARTED";
    case IdempotencyStatus::SUCCEEDED: return "SUCCEEDED";
    case IdempotencyStatus::FAILED: return "FAILED";
  }
  return "STARTED";
}

// The same key with the same hash returns the stored record with is_new unset, so the caller can
// see a repeat and its result. The same key with another hash is a conflict and returns no record.
IdempotencyBegin IdempotencyJournal::begin(const std::string& key, const std::string& request_hash) {
  IdempotencyBegin out;
  const auto it = records_.find(key);
  if (it != records_.end()) {
    if (it->second.request_hash != request_hash) {
      out.error = std::string(codes::IDEMPOTENCY_CONFLICT);
      return out;
    }
    out.record = it->second;
    return out;
  }
  IdempotencyRecord record{key, request_hash, IdempotencyStatus::STARTED, std::nullopt};
  // Stored as STARTED before the work is done, so a repeat that arrives before complete() finds it
  // and is not new.
  records_[key] = record;
  out.record = std::move(record);
  out.is_new = true;
  return out;
}

// Needs an earlier begin() or a restored record for the key. The present status is not checked, so
// a second call overwrites the first outcome.
bool IdempotencyJournal::complete(const std::string& key, bool succeeded, std::optional<json> result) {
  const auto it = records_.find(key);
  if (it == records_.end()) return false;
  it->second.status = succeeded ? IdempotencyStatus::SUCCEEDED : IdempotencyStatus::FAILED;
  it->second.result = std::move(result);
  return true;
}

json IdempotencyJournal::snapshot() const {
  json out = json::object();
  for (const auto& [key, record] : records_) {
    // A record without a result is written as null, which restore() reads back as no result.
    out[key] = {{"request_hash", record.request_hash},
                {"status", std::string(status_name(record.status))},
                {"result", record.result ? *record.result : json()}};
  }
  return out;
}

// Checks the records into a separate map and swaps it in at the end, so an unknown status or a
// wrong type leaves the journal as it was. A missing status counts as STARTED and a missing hash
// as empty text.
bool IdempotencyJournal::restore(const json& state) {
  if (!state.is_object()) return false;
  std::map<std::string, IdempotencyRecord> next;
  for (auto it = state.begin(); it != state.end(); ++it) {
    const json& item = it.value();
    if (!item.is_object()) return false;
    IdempotencyRecord record;
    record.key = it.key();
    const json hash = item.value("request_hash", json(""));
    const json status = item.value("status", json("STARTED"));
    if (!hash.is_string() || !status.is_string()) return false;
    record.request_hash = hash.get<std::string>();
    const std::string s = status.get<std::string>();
    if (s == "STARTED") {
      record.status = IdempotencyStatus::STARTED;
    } else if (s == "SUCCEEDED") {
      record.status = IdempotencyStatus::SUCCEEDED;
    } else if (s == "FAILED") {
      record.status = IdempotencyStatus::FAILED;
    } else {
      return false;
    }
    const json result = item.value("result", json());
    if (!result.is_null()) {
      if (!result.is_object()) return false;
      record.result = result;
    }
    next[record.key] = std::move(record);
  }
  records_ = std::move(next);
  return true;
}

}  // namespace tally_agent::recovery::verifier
