/*
 * Gathers a new version's proof of life and reduces it to a list of problem codes.
 * collect_probation_samples polls the beacon and health files into timed records,
 * summarize_probation turns those into counts, and probation_problems judges the finished
 * evidence. Crash counting and reading the installed build are separate inputs to that evidence.
 * Samples must stay in time order, since the tail check treats the last one as the newest.
 */
#include "tally_agent/update/update_probation.hpp"

#include <algorithm>
#include <set>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/file_times.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> probation_problems(const ProbationEvidence& e) {
  // Matched to PROBATION_PROBLEM_CODES by position alone, and the loop below runs over the code
  // list. A new code needs its condition at the same index here.
  const bool passed[] = {
      e.version_matches,
      e.build_matches,
      e.tree_matches,
      e.task_matches,
      e.agent_matches,
      e.device_matches,
      e.crash_dumps == 0,
      e.restart_count == 0,
      e.advancing_health >= 3,
      e.poll_attempts >= 1,
      !e.observed_seconds || *e.observed_seconds >= 300,
      e.circuit_readable,
      // Offline, heartbeats cannot succeed; the other proofs must carry the verdict then.
      !e.internet_available || e.successful_heartbeats >= 3,
  };
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < PROBATION_PROBLEM_CODES.size(); ++i) {
    if (!passed[i]) problems.emplace_back(PROBATION_PROBLEM_CODES[i]);
  }
  return problems;
}

namespace {

// Keeps out files left by an earlier process or written by another one. A missing or non-integer
// pid never matches.
bool written_by(const json& record, int pid) {
  const auto it = record.find("pid");
  return it != record.end() && it->is_number_integer() && it->get<long long>() == pid;
}

std::optional<json> non_empty_object(const fs::path& path) {
  auto record = read_json_object_file(path);
  if (!record || record->empty()) return std::nullopt;
  return record;
}

// Of the role health files, the freshest that reads as a non-empty object.
std::optional<json> freshest_role_health(const fs::path& data_dir) {
  std::optional<json> best;
  double best_time = 0;
  for (const auto name : ROLE_HEALTH_FILES) {
    const fs::path path = data_dir / name;
    const auto mtime = file_mtime_epoch(path);
    if (!mtime) continue;
    auto record = non_empty_object(path);
    if (!record) continue;
    // On equal times the file listed first in ROLE_HEALTH_FILES stays.
    if (!best || *mtime > best_time) {
      best = std::move(record);
      best_time = *mtime;
    }
  }
  return best;
}

std::string text_field(const json& record, std::string_view key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The process generation a sample belongs to: its start nonce, else its process start id.
std::string generation_of(const json& record) {
  std::string nonce = text_field(record, "start_nonce");
  return nonce.empty() ? text_field(record, "process_start_id") : nonce;
}

// A counter as a whole number (absent = 0); nothing when it is present but not one.
std::optional<long long> counter_of(const json& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  return std::nullopt;
}

// Absent, null and the number 0 all give the same key, so a counter that first appears as 0 is not
// seen as a change.
std::string value_key(const json& record, std::string_view key) {
  const auto it = record.find(key);
  return it == record.end() || it->is_null() ? "0" : it->dump();
}

// With `absent_counts` any value is compared by its JSON text: absent, 1, 2, 2 gives 3. Without it
// only non-empty strings count, so the same samples give 0.
long long distinct_count(const std::vector<TimedRecord>& samples, std::string_view key, bool absent_counts) {
  std::set<std::string> seen;
  for (const auto& s : samples) {
    if (absent_counts) {
      seen.insert(value_key(s.record, key));
    } else if (std::string v = text_field(s.record, key); !v.empty()) {
      seen.insert(std::move(v));
    }
  }
  return static_cast<long long>(seen.size());
}

}  // namespace

ProbationSamples collect_probation_samples(const fs::path& data_dir, int own_pid, const std::function<bool()>& online_probe,
                                           const Clocks& clocks, const ProbationSampling& sampling) {
  ProbationSamples out;
  // Capped so that a short awake minimum is not held up by a longer tail; the defaults give
  // min(90, 300) = 90.
  const double tail_needed = std::min(sampling.tail_s, sampling.min_awake_s);
  double last = clocks.boot->now();
  out.tail_start = last;
  while (true) {
    const double t = clocks.boot->now();
    // A step of exactly `sleep_gap_s` still counts as awake. With the defaults a 20 s step adds 20
    // to `awake_s`, while a 3600 s step adds nothing and restarts the tail.
    if (t - last > sampling.sleep_gap_s) {
      // The PC slept: that time is no observation, and the tail must be proved again after it.
      out.tail_start = t;
      ++out.sleep_gaps;
    } else {
      out.awake_s += t - last;
    }
    last = t;
    if (auto beacon = non_empty_object(data_dir / BEACON_FILE); beacon && written_by(*beacon, own_pid)) {
      out.beacons.push_back({t, std::move(*beacon)});
    }
    // The pid is checked after the freshest file is chosen. If another process wrote that one,
    // this round has no health sample, even when an older file is ours.
    if (auto health = freshest_role_health(data_dir); health && written_by(*health, own_pid)) {
      out.health.push_back({t, std::move(*health)});
    }
    // Time spent in the probe belongs to the next step. With a 20 s wait, a round that works for
    // over 40 s is counted as a sleep gap.
    if (online_probe && online_probe()) ++out.online_proofs;
    // Both conditions must hold: after a sleep at 280 awake seconds, 20 s steps go on to 380,
    // where the new tail is 100 s long.
    if (out.awake_s >= sampling.min_awake_s && t - out.tail_start >= tail_needed) break;
    // Gives up without a full tail; 12 gaps are tolerated by default and the 13th ends the
    // sampling.
    if (out.awake_s >= sampling.max_awake_s || out.sleep_gaps > sampling.max_sleep_gaps) break;
    if (clocks.sleeper->sleep_for(sampling.interval_s)) {
      out.interrupted = true;
      break;
    }
  }
  return out;
}

bool progressed_in_tail(const std::vector<TimedRecord>& samples, std::string_view counter, double tail_start,
                        double progress_age_s) {
  std::vector<const TimedRecord*> tail;
  for (const auto& s : samples) {
    if (s.t >= tail_start) tail.push_back(&s);
  }
  if (tail.size() < 2) return false;
  const TimedRecord& last = *tail.back();
  const std::string generation = generation_of(last.record);
  // Walks back from the second-newest sample; testing before decrementing keeps the unsigned index
  // from wrapping at 0.
  for (std::size_t i = tail.size() - 1; i-- > 0;) {
    const TimedRecord& earlier = *tail[i];
    // The first sample that qualifies decides alone. For samples at 0, 20, 40, 60 and 80 with an
    // age of 60, the newest is compared with the one at 20 and never with the one at 0.
    if (last.t - earlier.t < progress_age_s || generation_of(earlier.record) != generation) continue;
    const auto now_value = counter_of(last.record, counter);
    const auto then_value = counter_of(earlier.record, counter);
    // A counter that is present but not an integer proves nothing on either side. An absent one
    // reads as 0, so absent to 1 is progress.
    return now_value && then_value && *now_value > *then_value;
  }
  return false;
}

ProbationSummary summarize_probation(const ProbationSamples& samples, double progress_age_s) {
  ProbationSummary summary;
  // Each process start brings a new id, so two distinct ids mean one restart. The 0 covers an
  // empty sample list, which would give -1.
  summary.restart_count = std::max({0LL, distinct_count(samples.beacons, "start_nonce", false) - 1,
                                    distinct_count(samples.health, "process_start_id", false) - 1});
  const bool progress = progressed_in_tail(samples.beacons, "loop_sequence", samples.tail_start, progress_age_s) ||
                        progressed_in_tail(samples.health, "poll_sequence", samples.tail_start, progress_age_s) ||
                        progressed_in_tail(samples.health, "heartbeat_sequence", samples.tail_start, progress_age_s);
  // Without progress in the tail the count is forced to 0, so a loop that advanced early and then
  // hung still fails the verdict's minimum of 3.
  summary.advancing_health = progress ? distinct_count(samples.beacons, "loop_sequence", true) : 0;
  summary.successful_heartbeats = distinct_count(samples.health, "heartbeat_success_at", false);
  // The first value seen is only the baseline: 4, 5, 5 makes one poll.
  summary.poll_attempts = std::max(0LL, distinct_count(samples.health, "poll_sequence", true) - 1);
  summary.internet_available = samples.online_proofs > 0;
  summary.observed_seconds = samples.awake_s;
  return summary;
}

long long count_probation_crashes(double since, double now, const fs::path& dump_dir,
                                  const CrashEventCounter& crash_events) {
  long long count = 0;
  std::error_code ec;
  // An error while stepping ends the loop, and the dumps counted so far stand.
  for (fs::directory_iterator it(dump_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (ascii_lower(it->path().extension().string()) != ".dmp") continue;
    const auto mtime = file_mtime_epoch(it->path());
    // A dump whose time cannot be read may be this probation's: it counts.
    if (!mtime || *mtime >= since) ++count;
  }
  if (crash_events) {
    // Adds a minute of slack: since 1000 and now 1300 ask for 360000 ms. If the clock was set
    // back, the negative span is clamped and the window becomes 1000 ms.
    const double window_s = now - since + 60;
    const long long window_ms = std::max(1000LL, static_cast<long long>(std::max(0.0, window_s) * 1000));
    // Dumps and events are added without being matched, so one crash may count twice; the verdict
    // only asks whether the sum is 0. A negative answer cannot cancel dumps.
    count += std::max(0LL, crash_events(window_ms));
  }
  return count;
}

InstalledBuild read_installed_build(const fs::path& program_dir) {
  const fs::path candidates[] = {program_dir / "_internal" / "tally_agent", program_dir / "tally_agent"};
  for (const fs::path& dir : candidates) {
    std::error_code ec;
    // The first folder with a VERSION file decides. If its files cannot be read the result is
    // empty, with no try at the second folder, so version and build id come from the same place.
    if (!fs::exists(dir / "VERSION", ec)) continue;
    const auto version = read_file_text(dir / "VERSION");
    const auto info = read_json_object_file(dir / "BUILD_INFO.json");
    if (!version || !info) return {};
    const auto build = info->find("build_id");
    if (build == info->end() || !build->is_string()) return {};
    return InstalledBuild{trim_text(*version), build->get<std::string>()};
  }
  return {};
}

}  // namespace tally_agent
