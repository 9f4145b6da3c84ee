/*
 * Turns the timestamps, pids and counters in the role health files into lists of problem texts,
 * where an empty list means nothing was found wrong. For the live check, process_local_progress
 * picks one record, local_progress_problems judges it, and progress_of sorts the resulting texts
 * by their prefix alone, so that prefix decides between unknown and stalled. The offline verify
 * walks every record from the same read_statuses map and adds pid probes and the identity found in
 * the supervisor log. The counter checks need an earlier read_statuses result kept by the caller,
 * since nothing is remembered here between calls.
 */
#include "tally_agent/supervisor/health_verification.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <typeinfo>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/file_tail.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "platform/process.hpp"
#include "tally_agent/supervisor/role_health_reading.hpp"

namespace tally_agent::supervisor::health_verify {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

log::Logger& logger() { return log::get_logger("VedivUvavevizaSupervisor"); }

// A std::string copy of the prefix, so it can be joined with + and passed to format_message. Texts
// built from it must start with it, because is_evidence_unavailable looks only at position 0.
const std::string kUnavailable(EVIDENCE_UNAVAILABLE);

// An ISO time of the record, or nothing when absent, empty or unparseable.
std::optional<double> time_of(const json& record, const char* key) {
  // find gives end() on a JSON value that is not an object, so a malformed record reads as having
  // no time instead of throwing.
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return time_format::parse_iso(it->get<std::string>());
}

// Absent, or more than `limit` seconds old at `now`.
bool stale(const std::optional<double>& at, double now, double limit) { return !at || now - *at > limit; }

// A missing key and an explicit null look the same to callers: both come back as JSON null.
json field(const json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? json(nullptr) : *it;
}

// The "?" keeps problem texts readable when a record has no usable role; it is a label for
// messages, not a key to look records up by.
std::string role_of(const json& record) {
  const auto it = record.find("role");
  if (it != record.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return "?";
}

// Widened to long long so it compares directly with the expected pids, which callers pass in that
// type.
std::optional<long long> pid_of(const json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto pid = pid_value(field(record, "pid"));
  if (!pid) return std::nullopt;
  return static_cast<long long>(*pid);
}

// True for the placeholder that read_statuses stores for a bad file. The flag must be a real
// boolean; a text "true" does not count.
bool is_unreadable(const json& record) {
  const auto it = record.find("unreadable");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Absent, non-text and empty values all give "", which callers treat as "not stated".
std::string text_of(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The name of a failure's type as a person reads it ("std::runtime_error").
std::string error_type_name() {
  // Rethrows the exception being handled in order to learn its type, so this may be called only
  // from inside a catch block; with no active exception the bare throw ends the process.
  try {
    throw;
  } catch (const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. If demangling
    // fails, the raw type name is returned instead.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
  } catch (...) {
    return "unknown error";
  }
}

// The value after `key=` up to a blank or a vertical bar, when `key` stands as its own word.
std::optional<std::string> announced_value(const std::string& line, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  // A match in the middle of a longer word is skipped and the search goes on one character later.
  // In "user_agent=x agent=a7 | ok" the first "agent=" follows an underscore, so the answer for
  // "agent" is "a7".
  for (std::size_t at = line.find(needle); at != std::string::npos; at = line.find(needle, at + 1)) {
    if (at > 0) {
      const unsigned char before = static_cast<unsigned char>(line[at - 1]);
      if (std::isalnum(before) || before == '_') continue;
    }
    const std::size_t start = at + needle.size();
    const std::size_t end = line.find_first_of(" |", start);
    // A key directly followed by a blank or bar gives an empty text, which differs from the
    // nothing returned when the key is not found.
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return std::nullopt;
}

}  // namespace

Statuses read_statuses(const fs::path& data_dir) {
  Statuses out = Statuses::object();
  for (const auto& path : health_file_paths(data_dir)) {
    const std::string name = path.filename().string();
    const auto record = read_ordered_json_file(path);
    if (!record || !record->is_object()) {
      // Stored under the file name because no role could be read from the content. The entry stays
      // in the map so that verify can report the file.
      out[name] = Statuses{{"role", name}, {"unreadable", true}};
      continue;
    }
    const auto role = record->find("role");
    const bool has_role = role != record->end() && role->is_string() && !role->get<std::string>().empty();
    const std::string key = has_role ? role->get<std::string>() : name;
    // Two files naming the same role share one key: the later file replaces the record, while the
    // entry keeps its earlier place in the order.
    out[key] = std::move(*record);
  }
  return out;
}

std::vector<std::string> local_progress_problems(const json& record, double now, std::optional<long long> expected_pid) {
  const std::string role = role_of(record);
  // A record without a pid also fails this comparison. The mismatch is returned alone, since the
  // times of another process's record say nothing about this one, and its prefix makes progress_of
  // answer UNKNOWN rather than NOT_FRESH.
  if (expected_pid && pid_of(record) != expected_pid) {
    return {log::format_message("%s: %s status belongs to pid %s, expected %s",
                                {kUnavailable, role, field(record, "pid"), *expected_pid})};
  }
  std::vector<std::string> problems;
  // The three times are judged independently, so one record can yield up to three problems. With a
  // write 10 s ago, a heartbeat attempt 130 s ago and a poll attempt 200 s ago, only the heartbeat
  // is reported, as its limit is 120 s and the poll's is 300 s.
  if (stale(time_of(record, "written_at"), now, STALE_STATUS_SECONDS)) {
    problems.push_back(role + ": local health writer is stale");
  }
  if (stale(time_of(record, "heartbeat_attempt_at"), now, STALE_HEARTBEAT_ATTEMPT_SECONDS)) {
    problems.push_back(role + ": heartbeat loop is not attempting work");
  }
  if (stale(time_of(record, "poll_attempt_at"), now, STALE_POLL_ATTEMPT_SECONDS)) {
    problems.push_back(role + ": command poller is not attempting work");
  }
  return problems;
}

std::vector<std::string> process_local_progress(const fs::path& data_dir, long long pid, double now) {
  // A role's file stays behind when its process ends, so after a reboot a dead process's
  // stale file can carry the pid the connector now has. Each live process rewrites its own
  // file all the time: of the records naming the pid, the most recently written one is the
  // connector's (the first by file name when none is newer).
  const Statuses statuses = read_statuses(data_dir);
  std::optional<json> chosen;
  std::optional<double> chosen_at;
  for (const auto& [key, record] : statuses.items()) {
    if (pid_of(record) != pid) continue;
    const auto written = time_of(record, "written_at");
    // Keeps the current choice unless this record has a write time and is strictly newer, or the
    // choice has no time at all. For write times none, 100, 250, 250 the third record wins, and
    // the fourth loses the tie.
    if (chosen && !(written && (!chosen_at || *written > *chosen_at))) continue;
    // Copied out of the map as plain json because local_progress_problems takes that type and not
    // the ordered one.
    chosen = json(record);
    chosen_at = written;
  }
  if (chosen) return local_progress_problems(*chosen, now, pid);
  return {log::format_message("%s: no role-health status belongs to connector pid %s", {kUnavailable, pid})};
}

bool is_evidence_unavailable(std::string_view problem) { return problem.rfind(EVIDENCE_UNAVAILABLE, 0) == 0; }

Progress progress_of(const std::vector<std::string>& problems) {
  if (problems.empty()) return Progress::FRESH;
  // One real problem outweighs missing evidence: a mixed list is NOT_FRESH. The empty case must be
  // handled before this, as all_of is true for an empty list and would give UNKNOWN.
  const bool all_unavailable = std::all_of(problems.begin(), problems.end(),
                                           [](const std::string& p) { return is_evidence_unavailable(p); });
  return all_unavailable ? Progress::UNKNOWN : Progress::NOT_FRESH;
}

std::vector<std::string> supervisor_progress_problems(const fs::path& data_dir, long long pid, double now,
                                                      const ProgressCheck& check) {
  std::vector<std::string> problems;
  try {
    problems = check(data_dir, pid, now);
  } catch (...) {
    // The prefix matters here: a check that breaks must read as missing evidence, or the
    // supervisor would take its own failure for a stalled connector.
    problems = {kUnavailable + ": role-health verification failed: " + error_type_name()};
  }
  if (!problems.empty()) {
    logger().error("SUPERVISOR: local progress stale | %s", join_texts(problems, " | "));
  }
  return problems;
}

// --- Offline verifier ----------------------------------------------------------------------

std::vector<std::string> verify_status(const json& record, double now) {
  const std::string role = role_of(record);
  // Returns early because the placeholder has no times or pid, and the tests below would add
  // misleading problems about each of them.
  if (is_unreadable(record)) return {role + ": status file is unreadable"};
  std::vector<std::string> problems;
  if (stale(time_of(record, "written_at"), now, STALE_STATUS_SECONDS)) {
    problems.push_back(role + ": local health writer is stale");
  }
  const auto pid = pid_of(record);
  // The range is tested before the cast to int. Without the upper bound a pid of 4294967297 would
  // narrow to 1 and the probe would ask about a different process.
  if (!pid) {
    problems.push_back(role + ": status names no pid");
  } else if (*pid <= 0 || *pid > std::numeric_limits<int>::max() || !platform::process_exists(static_cast<int>(*pid))) {
    problems.push_back(log::format_message("%s: process %s is no longer running", {role, *pid}));
  }
  if (role == "supervisor") return problems;
  const auto started = time_of(record, "started_at");
  // A missing success is excused only while the process is young. Started 200 s ago with neither
  // success, the record gets a heartbeat problem (grace 180 s) but no poll problem (grace 420 s).
  // Without a readable start time there is no grace. Once a success exists, only its age counts.
  const auto check_success = [&](const char* key, const char* what, double grace, double limit) {
    const auto at = time_of(record, key);
    if (!at) {
      if (!started || now - *started > grace) {
        problems.push_back(log::format_message("%s: no %s success since the start", {role, what}));
      }
    } else if (now - *at > limit) {
      problems.push_back(log::format_message("%s: last %s success is %.0fs old", {role, what, now - *at}));
    }
  };
  check_success("heartbeat_success_at", "heartbeat", STARTUP_GRACE_HEARTBEAT_SECONDS, STALE_HEARTBEAT_SECONDS);
  check_success("poll_success_at", "poll", STARTUP_GRACE_POLL_SECONDS, STALE_POLL_SECONDS);
  return problems;
}

std::optional<AnnouncedIdentity> announced_identity(const fs::path& data_dir) {
  // The log rotates well below this; the tail keeps a huge foreign file from being read whole.
  constexpr std::size_t kMaxBytes = 8u << 20;
  // The line limit is set to the maximum so that only the byte limit bounds the read.
  const auto lines = read_tail_lines(data_dir / std::string(SUPERVISOR_LOG_FILE), kMaxBytes,
                                     std::numeric_limits<std::size_t>::max());
  if (!lines) return std::nullopt;
  // Walks from the newest line back, so after several supervisor starts the latest announcement
  // wins. A starting line without "agent=" is passed over in favour of an older one that has it.
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    if (it->find("SUPERVISOR: starting") == std::string::npos || it->find("agent=") == std::string::npos) continue;
    return AnnouncedIdentity{announced_value(*it, "device"), announced_value(*it, "agent")};
  }
  return std::nullopt;
}

std::vector<std::string> identity_disagreements(const Statuses& statuses, const AnnouncedIdentity& announced) {
  std::vector<std::string> problems;
  for (const auto& [key, record] : statuses.items()) {
    if (!record.is_object() || is_unreadable(json(record))) continue;
    const std::string role = role_of(json(record));
    const auto compare = [&](const char* field_name, const std::optional<std::string>& expected, const char* what) {
      const std::string value = text_of(json(record), field_name);
      // A record that states no id is not a disagreement. If the announcement lacks the id, it
      // compares as empty, so any id the record does state is reported.
      if (value.empty() || value == expected.value_or("")) return;
      problems.push_back(log::format_message("%s: %s %r differs from the supervisor's announced %s %r",
                                             {role, field_name, value, what, expected}));
    };
    compare("agent_id", announced.agent_id, "agent");
    compare("device_id", announced.device_id, "device");
  }
  return problems;
}

std::pair<bool, std::vector<std::string>> verify(const fs::path& data_dir, double now,
                                                 const std::vector<std::string>& required_roles) {
  const Statuses statuses = read_statuses(data_dir);
  std::vector<std::string> problems;
  for (const auto& role : required_roles) {
    if (!statuses.contains(role)) problems.push_back(role + ": no status file - the role is not reporting at all");
  }
  std::vector<std::string> roles;
  for (const auto& [key, record] : statuses.items()) roles.push_back(key);
  // Sorted by key so that the order of the problems does not depend on the order in which the
  // files were read.
  std::sort(roles.begin(), roles.end());
  for (const auto& role : roles) {
    // The const operator[] requires an existing key; this holds because roles was filled from the
    // same map.
    for (auto& p : verify_status(json(statuses[role]), now)) problems.push_back(std::move(p));
  }
  // With no records there is nothing to compare an identity with, so neither the log is read nor a
  // missing announcement reported.
  if (!statuses.empty()) {
    if (const auto announced = announced_identity(data_dir)) {
      for (auto& p : identity_disagreements(statuses, *announced)) problems.push_back(std::move(p));
    } else {
      problems.push_back("no identity announced: connector-supervisor.log has no \"SUPERVISOR: starting\" line with agent=");
    }
  }
  return {problems.empty(), problems};
}

std::vector<std::string> counter_progress_problems(const json& before, const json& after) {
  const auto schema_of = [](const json& r) {
    const auto s = counter_value(field(r, "schema"));
    return s.value_or(1);
  };
  // A record without a usable schema counts as 1 and is therefore not compared. The start ids are
  // checked next because counters of two different process runs are unrelated.
  if (schema_of(before) < 2 || schema_of(after) < 2) return {};
  const std::string start_before = text_of(before, "process_start_id");
  const std::string start_after = text_of(after, "process_start_id");
  if (start_before.empty() || start_after.empty() || start_before != start_after) return {};

  const std::string role = role_of(after);
  static const char* const kAll[] = {"loop_sequence", "heartbeat_sequence", "poll_sequence"};
  std::vector<std::string> problems;
  for (const char* key : kAll) {
    const auto b = counter_value(field(before, key));
    const auto a = counter_value(field(after, key));
    // Checked for all three counters before any rise is considered, so a falling poll_sequence is
    // reported even when heartbeat_sequence rose.
    if (b && a && *a < *b) {
      problems.push_back(log::format_message("%s: %s went down (%d -> %d); the counters are untrustworthy, not stalled",
                                             {role, key, *b, *a}));
    }
  }
  if (!problems.empty()) return problems;

  std::vector<const char*> watched = {"heartbeat_sequence", "poll_sequence"};
  // In the IDLE phase a loop_sequence that stands still is not held against the process, so only
  // the other two are watched. Inserting at the front keeps the message in the usual order.
  if (text_of(after, "phase") != "IDLE") watched.insert(watched.begin(), "loop_sequence");
  std::vector<std::string> names;
  bool compared = false;
  for (const char* key : watched) {
    const auto b = counter_value(field(before, key));
    const auto a = counter_value(field(after, key));
    names.emplace_back(key);
    if (!b || !a) continue;
    compared = true;
    // One rise is enough: heartbeat 10 -> 10 with poll 5 -> 6 is progress, while 10 -> 10 with 5
    // -> 5 is a stall.
    if (*a > *b) return {};
  }
  // When no watched counter was present in both records, silence is the answer, since a stall
  // cannot be concluded from absent numbers.
  if (!compared) return {};
  return {log::format_message("%s: no progress - none of %s rose", {role, join_texts(names, ", ")})};
}

std::vector<std::string> process_counter_progress(const fs::path& data_dir, long long pid, const Statuses& previous) {
  const Statuses statuses = read_statuses(data_dir);
  for (const auto& [key, record] : statuses.items()) {
    if (pid_of(record) != pid) continue;
    // A role without an earlier record has no baseline yet. The test must also come before
    // previous[key], as the const operator[] may not be used with a missing key.
    if (!previous.is_object() || !previous.contains(key)) return {};
    return counter_progress_problems(json(previous[key]), json(record));
  }
  return {};
}

}  // namespace tally_agent::supervisor::health_verify
