/*
 * Carries out one command type at a time and answers with a JSON object. run picks the handler and
 * turns a thrown std::exception into a FAILED answer, so the handlers need not catch. The status
 * path gathers facts from the health snapshot, the config, the safe-mode state and the freshness
 * file, then derives headline and text from them. Restart and resume only write requests through
 * safe_mode. The log path sends every line through redact before it is shortened. The compiled
 * patterns are the one thing kept between calls; the rest is read afresh.
 */
#include "tally_agent/supervisor/recovery/remote_buttons.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <re2/re2.h>

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/file_tail.hpp"
#include "tally_agent/common/file_times.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/log_format.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/supervisor/evidence/stop_reason.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"
#include "tally_agent/tray/state/firm_rules.hpp"
#include "tally_agent/tray/state/pc_name.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"
#include "tally_agent/tray/state/tray_status_text.hpp"

namespace tally_agent::recovery::remote_buttons {
namespace {

namespace fs = std::filesystem;
namespace safe_mode = supervisor_safe_mode;
using nlohmann::json;
using nlohmann::ordered_json;
using log::format_message;

ordered_json answer(std::string_view status, std::string_view text) {
  return {{"status", std::string(status)}, {"text", std::string(text)}};
}

// A JSON object file of another process, with or without a byte-order mark; anything else
// (missing, unreadable, not an object) reads as the empty object.
json read_object(const fs::path& path) {
  const auto text = read_file_text(path);
  if (!text) return json::object();
  auto value = parse_json(without_utf8_bom(*text));
  // A parse failure and a non-object both end as {}, so callers can look keys up without checking
  // first.
  return value && value->is_object() ? std::move(*value) : json::object();
}

// A missing key reads as JSON null, just like an explicit null, so callers test only the value's
// type.
json member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? json() : *it;
}

// The snapshot's age: now minus its modification time, never negative; nothing when the file
// cannot be examined.
std::optional<double> snapshot_age(const fs::path& path, double now) {
  const auto mtime = file_mtime_epoch(path);
  if (!mtime) return std::nullopt;
  // A file stamped 5 s ahead of `now` gives 0, not -5, and so counts as fresh.
  return std::max(0.0, now - *mtime);
}

// The empty string stands for every firm that does not count as linked; `firm_linked` and the
// status text both rest on that.
std::string firm_of(const json& config) {
  const std::string firm = tray::settings_firm(ordered_json(config));
  return tray::firm_counts_as_linked(firm) ? firm : std::string();
}

// Null when there is no result or it is empty. Only these three keys are copied, a missing one as
// null, so other contents of the result stay on the PC.
json last_repair(const fs::path& data_dir) {
  const auto result = safe_mode::peek_repair_result(data_dir);
  if (!result || !result->is_object() || result->empty()) return json();
  return {{"kind", result->value("kind", ordered_json())},
          {"outcome", result->value("outcome", ordered_json())},
          {"written_at", result->value("written_at", ordered_json())}};
}

// Nothing unless the beacon holds a finite number; a missing file takes the same path, because it
// reads as {}.
std::optional<double> process_created_at(const fs::path& data_dir) {
  const json beacon = read_object(data_dir / std::string(CONNECTOR_FRESHNESS_FILE));
  const json created = member(beacon, "process_created_at");
  if (!created.is_number()) return std::nullopt;
  const double value = created.get<double>();
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// Rules 1 to 6 of the redaction: each keeps its first group and replaces the rest.
struct Patterns {
  // Group 1 is the word and its spacing; the value needs at least 8 characters, so "Bearer
  // abcdefgh" becomes "Bearer <removed>" while "bearer token" stays as it is.
  RE2 bearer{R"((?i)(bearer\s+)[A-Za-z0-9._~+/=\-]{8,})"};
  // The optional quotes around the separator let JSON text match as well: "agent_token":
  // "abcdefgh12" keeps its key and quotes and loses only the value.
  RE2 token{R"re((?i)((?:agent_|api_|access_|refresh_|auth_)?token["']?\s*[:=]\s*["']?)[A-Za-z0-9._~+/=\-]{8,})re"};
  // The value runs to the next blank, quote, comma or semicolon, so password=ab#12;x becomes
  // password=<removed>;x.
  RE2 secret{R"re((?i)((?:password|passwd|secret|signature|api[_\-]?key)["']?\s*[:=]\s*["']?)[^\s"',;]{4,})re"};
  // Has no group, so the whole address is replaced.
  RE2 email{R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})"};
  // One or more backslashes are accepted as a separator, so paths escaped in JSON match too.
  // C:\Users\anna\logs becomes C:\Users\<user>\logs.
  RE2 windows_profile{R"re((?i)([A-Za-z]:(?:\\+|/)Users(?:\\+|/))[^\\/\s"']+)re"};
  // Also matches the tail of C:/Users/<user> left by the rule before it, and then puts the same
  // "<user>" back, so running both does no harm.
  RE2 posix_home{R"re((?i)(/(?:home|Users)/)[^/\s"']+)re"};
};

// Compiled on the first call and reused; building a RE2 for every log line would be costly.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Bytes from 0x80 up, the parts of a non-ASCII UTF-8 character, are never alphanumeric here,
// whatever the locale, so they count as a name's edge.
bool ascii_alnum(unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }

// Every stand-alone occurrence of `name` (any letter case, not touching an ASCII letter or
// digit on either side) replaced by "<user>".
std::string replace_user_name(const std::string& line, const std::string& name) {
  RE2::Options options;
  options.set_case_sensitive(false);
  // The name is matched as plain text: the dot in "j.doe" matches only a dot.
  options.set_literal(true);
  const RE2 re(name, options);
  if (!re.ok()) return line;
  std::string out;
  std::size_t pos = 0;
  const re2::StringPiece input(line);
  re2::StringPiece match;
  while (pos <= line.size() && re.Match(input, pos, line.size(), RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - line.data());
    const std::size_t end = start + match.size();
    // An empty match would leave `pos` where it is and loop for ever.
    if (match.empty()) break;
    // Looks at the full line rather than from `pos`, so a character already copied to `out` still
    // counts as a neighbour.
    const bool left_ok = start == 0 || !ascii_alnum(static_cast<unsigned char>(line[start - 1]));
    const bool right_ok = end == line.size() || !ascii_alnum(static_cast<unsigned char>(line[end]));
    if (left_ok && right_ok) {
      out.append(line, pos, start - pos);
      out += "<user>";
      pos = end;
    } else {
      // Not a whole name here: keep one character and look again from the next.
      const std::size_t step = start + 1;
      // With the name "ann" and the line "joann ann", the match at 2 touches "o", so "joa" is
      // copied and the search resumes at 3. The match at 6 is whole, and the result is "joann
      // <user>".
      out.append(line, pos, step - pos);
      pos = step;
    }
  }
  if (pos < line.size()) out.append(line, pos, std::string::npos);
  return out;
}

std::vector<std::string> tail(const fs::path& path, int lines, const std::vector<std::string>& users) {
  const auto read = read_tail_lines(path, LOG_BYTES_MAX, static_cast<std::size_t>(lines));
  if (!read) return {};
  std::vector<std::string> out;
  out.reserve(read->size());
  // Redaction must come before the cut: a value cut at the 400-character limit could become too
  // short for its pattern and remain in the text.
  for (const auto& line : *read) out.push_back(utf8_prefix(redact(line, users), LOG_LINE_MAX_CHARS));
  return out;
}

}  // namespace

// Rounds down and never says hours: 119.9 gives "1 minute", 7200 gives "120 minutes", -3 gives "0
// seconds".
std::string minutes_text(double seconds) {
  const auto whole = static_cast<long long>(std::floor(std::max(0.0, seconds)));
  const long long minutes = whole / 60;
  if (minutes >= 1) return format_message("%d minute%s", {minutes, minutes == 1 ? "" : "s"});
  return format_message("%d seconds", {whole});
}

ordered_json check_status(const fs::path& data_dir, bool connector_running, const std::string& connector_version,
                          double now) {
  const fs::path snapshot_path = data_dir / std::string(HEALTH_SNAPSHOT_FILE);
  const json snapshot = read_object(snapshot_path);
  const auto age = snapshot_age(snapshot_path, now);
  // Gates every fact taken from the snapshot's content. An age of exactly 180 s still passes; a
  // fresh snapshot left behind by a process that has ended does not, because the connector must
  // also be running.
  const bool reporting = !snapshot.empty() && age && *age <= SNAPSHOT_STALE_S && connector_running;
  const json config = read_object(data_dir / std::string(CONFIG_FILE));
  const std::string firm = firm_of(config);
  const auto safe = safe_mode::read_safe_mode(data_dir);
  // The connector process's creation time, only while it runs (0 while unknown).
  ordered_json started_fact;
  double started_at = 0;
  if (connector_running) {
    if (const auto created = process_created_at(data_dir)) {
      started_fact = *created;
      started_at = *created;
    }
  }

  // While not reporting, this and the next three facts fall back to false or empty, so old values
  // are never shown as current.
  const bool tally_connected = reporting && truthy(member(snapshot, "tally_reachable"));
  const std::string company = reporting ? value_text(member(snapshot, "active_company")) : std::string();
  const bool server_ok = reporting && ascii_upper(value_text(member(snapshot, "backend_status"))) == "OK";
  const std::string last_problem =
      reporting ? utf8_prefix(value_text(member(snapshot, "last_error")), LAST_PROBLEM_MAX_CHARS) : std::string();

  ordered_json facts;
  facts["connector_running"] = connector_running;
  facts["connector_reporting"] = reporting;
  // Given even when the connector is not reporting; null means the file could not be examined,
  // which differs from an age of 0.
  facts["snapshot_age_s"] = age ? ordered_json(static_cast<long long>(std::floor(*age))) : ordered_json();
  facts["tally_connected"] = tally_connected;
  facts["company"] = company;
  facts["server_ok"] = server_ok;
  facts["firm_linked"] = !firm.empty();
  facts["auto_restart"] = safe ? "OFF" : "ON";
  facts["auto_restart_off_reason"] = safe ? safe->reason_code : ordered_json();
  facts["last_problem"] = last_problem;
  facts["last_repair"] = ordered_json(last_repair(data_dir));
  facts["connector_started_at"] = started_fact;

  std::string headline;
  std::string text;
  // The order matters: `reporting` is also false when the connector is stopped, so the second
  // branch may say it is running only because this one came first.
  if (!connector_running) {
    headline = "NOT_RUNNING";
    text = "Wexel Connector is NOT running on this PC. The watchdog is running and will start it again by itself";
    text += safe ? " - but automatic restart is OFF: press 'Turn automatic restart back on'." : ".";
    text += "\nPress Restart to start it now.";
  } else if (!reporting) {
    headline = "NOT_REPORTING";
    text = format_message(
        "Wexel Connector is running but has not reported for %s. It may be stuck on a long job or waiting for "
        "Tally. Press Restart if this lasts more than a few minutes.",
        {age ? minutes_text(*age) : std::string("a while")});
  } else {
    tray::StatusFacts status;
    status.version = connector_version;
    status.pc_name = tray::pc_name(ordered_json(config));
    status.tally_connected = tally_connected;
    status.company = company;
    status.server_ok = server_ok;
    status.error = last_problem;
    status.firm_id = firm;
    status.safe_mode = safe;
    status.supervisor_running = true;
    text = tray::status_text(status);
    // Only the copy is trimmed, for the comparison below; the text sent keeps its ending.
    std::string trimmed = text;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
    const std::string_view working = tray::VERDICT_WORKING;
    // The headline is read off the end of the tray's text, so a change to how that text closes
    // changes the headline. It must be settled before the "Running since" line is appended.
    headline = trimmed.size() >= working.size() && trimmed.compare(trimmed.size() - working.size(), working.size(),
                                                                   working) == 0
                   ? "OK"
                   : "NEEDS_ATTENTION";
    if (started_at > 0) {
      text += format_message("\n(Running since %s - %s ago.)",
                             {time_format::local_strftime("%d-%m %H:%M", started_at), minutes_text(now - started_at)});
    }
  }
  ordered_json out;
  // Says that the check itself worked; the connector's condition is in `headline`, which may be
  // NOT_RUNNING here.
  out["status"] = "OK";
  out["headline"] = headline;
  out["text"] = text;
  out["facts"] = std::move(facts);
  return out;
}

ordered_json request_restart(const fs::path& data_dir, double now) {
  // A pending request ends the call before anything is written, so repeated presses do not stack
  // up.
  if (safe_mode::peek_repair_request(data_dir)) {
    return answer("ALREADY_REQUESTED", "A restart was already asked for; the watchdog is handling it.");
  }
  const int pid = platform::current_pid();
  // A restart asked for from afar also switches automatic restart back on, as the tray's
  // Repair does.
  safe_mode::request_resume(data_dir, now, pid);
  // This result alone decides between FAILED and REQUESTED; that of the resume request above is
  // not looked at.
  if (!safe_mode::request_repair(data_dir, now, pid, REPAIR_KIND_REMOTE)) {
    return answer("FAILED", "The watchdog could not record the request on this PC.");
  }
  // Done only once the request is stored, so a failed one leaves no stop reason behind. Without a
  // marker there is no run to label.
  if (const auto run_pid = supervisor::marker_pid(data_dir)) {
    supervisor::mark_ended_by_other(data_dir, *run_pid, std::string(STOP_REASON_RESTART_REQUESTED), now);
  }
  return answer("REQUESTED",
                "Restart asked for. The watchdog restarts the connector within about 30 seconds - after the current "
                "job, if one is running. Press 'Check status' in a minute to see it back.");
}

ordered_json request_resume(const fs::path& data_dir, double now) {
  // Read before the request is written, because its reason is quoted in the answer.
  const auto safe = safe_mode::read_safe_mode(data_dir);
  if (!safe) return answer("ALREADY_ON", "Automatic restart is already ON on this PC.");
  // A request that was not written must not be reported as asked for.
  if (!safe_mode::request_resume(data_dir, now, platform::current_pid())) {
    return answer("FAILED", "The watchdog could not record the request on this PC.");
  }
  return answer("REQUESTED", format_message("Automatic restart will be switched back on at the watchdog's next check "
                                            "(within about 30 seconds). It had been OFF because: %s",
                                            {safe_mode::plain_reason(safe->reason_code)}));
}

ordered_json send_logs(const fs::path& data_dir, std::optional<long long> lines) {
  // Clamped as long long before narrowing, so 5,000,000,000 becomes 400 instead of wrapping; 5
  // becomes 20.
  const int n = lines ? static_cast<int>(std::clamp<long long>(*lines, LOG_LINES_MIN, LOG_LINES_MAX))
                      : LOG_LINES_DEFAULT;
  // Looked up once for both logs; otherwise redact would read the environment again for each line.
  const auto users = windows_user_names();
  ordered_json logs;
  logs["connector"] = tail(data_dir / std::string(LOG_FILE), n, users);
  logs["watchdog"] = tail(data_dir / std::string(SUPERVISOR_LOG_FILE), n, users);
  ordered_json out;
  out["status"] = "OK";
  // The number of lines asked for after clamping; a short or missing log yields fewer.
  out["lines_per_log"] = n;
  out["logs"] = std::move(logs);
  out["text"] = format_message(
      "The last %d lines of the connector and watchdog logs, with tokens, passwords, e-mail addresses and Windows "
      "user names removed.",
      {n});
  return out;
}

std::vector<std::string> windows_user_names() {
  // The set sorts and drops exact repeats; "Anna" and "anna" remain two entries.
  std::set<std::string> names;
  if (auto user = env::get("USERNAME")) names.insert(*user);
  if (auto profile = env::get("USERPROFILE")) {
    std::string folder = *profile;
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    const auto cut = folder.find_last_of("\\/");
    names.insert(cut == std::string::npos ? folder : folder.substr(cut + 1));
  }
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (utf8_char_count(name) >= MIN_USER_NAME_LEN) out.push_back(name);
  }
  return out;
}

// The fixed patterns run first, the names last over their result. The profile rules have no
// minimum length, so a two-letter folder name still goes from a path. No list means the names of
// this PC; an empty list means none.
std::string redact(std::string_view line, const std::optional<std::vector<std::string>>& user_names) {
  const Patterns& p = patterns();
  std::string out(line);
  RE2::GlobalReplace(&out, p.bearer, R"(\1<removed>)");
  RE2::GlobalReplace(&out, p.token, R"(\1<removed>)");
  RE2::GlobalReplace(&out, p.secret, R"(\1<removed>)");
  RE2::GlobalReplace(&out, p.email, "<email>");
  RE2::GlobalReplace(&out, p.windows_profile, R"(\1<user>)");
  RE2::GlobalReplace(&out, p.posix_home, R"(\1<user>)");
  for (const auto& name : user_names ? *user_names : windows_user_names()) {
    // The length is checked again because a caller's own list has not been filtered.
    if (utf8_char_count(name) >= MIN_USER_NAME_LEN) out = replace_user_name(out, name);
  }
  return out;
}

ordered_json run(const std::string& type, const json& parameters, const PollContext& context, double now) {
  try {
    // Tested before the type, so without a directory even an unknown type answers UNAVAILABLE.
    if (!context.app_data_dir) {
      return answer("UNAVAILABLE", "The watchdog does not know where the connector keeps its files.");
    }
    const fs::path& dir = *context.app_data_dir;
    if (type == "CHECK_STATUS") {
      return check_status(dir, context.connector.process_running, context.connector.connector_version.value_or(""),
                          now);
    }
    if (type == "RESTART_CONNECTOR") return request_restart(dir, now);
    if (type == "RESUME_AUTO_RESTART") return request_resume(dir, now);
    if (type == "SEND_LOGS") {
      const json lines = parameters.is_object() ? member(parameters, "lines") : json();
      // Only a JSON integer counts; "50" or 50.0 falls back to the default of 200 lines.
      return send_logs(dir, lines.is_number_integer() ? std::optional<long long>(lines.get<long long>())
                                                      : std::nullopt);
    }
    return {{"status", "UNSUPPORTED"}};
  } catch (const std::exception&) {
    return answer("FAILED", "The watchdog could not carry out the request on this PC.");
  }
}

}  // namespace tally_agent::recovery::remote_buttons
