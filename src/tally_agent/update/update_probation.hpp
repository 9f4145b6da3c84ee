// Probation of a freshly installed version: for five awake minutes the new version samples its
// own liveness files (the freshness beacon and the role health files), counts crashes, and
// checks that the installed program is exactly the signed release under the same identity and
// still starts at logon. `probation_problems` is a pure verdict over the evidence: an empty
// list lets the update stay, anything else rolls it back. Nothing here touches Tally or writes
// a file. The pure functions are thread-safe; one sampling runs on one thread.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/update/update_journal.hpp"
#include "tally_agent/update/update_result.hpp"

namespace tally_agent {

inline constexpr std::array<std::string_view, 13> PROBATION_PROBLEM_CODES = {
    "VERSION_MISMATCH",        "BUILD_MISMATCH",           "TREE_MISMATCH",        "TASK_MISMATCH",
    "AGENT_IDENTITY_CHANGED",  "DEVICE_IDENTITY_CHANGED",  "CRASH_DURING_PROBATION",
    "RESTART_DURING_PROBATION", "HEALTH_NOT_ADVANCING",    "POLL_NOT_ADVANCING",   "PROBATION_TOO_SHORT",
    "CIRCUIT_UNREADABLE",      "HEARTBEATS_INSUFFICIENT"};
inline constexpr std::string_view PROBATION_UNAVAILABLE = "PROBATION_UNAVAILABLE";

inline constexpr std::string_view BEACON_FILE = "connector_freshness.json";
inline constexpr std::array<std::string_view, 2> ROLE_HEALTH_FILES = {"health-tray.json", "health-run.json"};
inline constexpr std::array<std::string_view, 2> TALLY_BREAKER_FILES = {"tally_circuit.json",
                                                                        "tally_global_breaker.json"};
// Crash dumps of the connector's processes, `*.dmp`, in this folder of the data directory.
inline constexpr std::string_view CRASH_DUMP_DIR = "connector-crashdumps";

struct ProbationEvidence {
  bool version_matches = false;
  bool build_matches = false;
  bool tree_matches = false;
  bool task_matches = false;
  bool agent_matches = false;
  bool device_matches = false;
  long long crash_dumps = 0;
  long long restart_count = 0;
  long long advancing_health = 0;
  bool internet_available = false;
  long long successful_heartbeats = 0;
  long long poll_attempts = 0;
  bool circuit_readable = false;
  std::optional<double> observed_seconds;
};

// The problem codes in PROBATION_PROBLEM_CODES order; empty when the update may stay.
std::vector<std::string> probation_problems(const ProbationEvidence& evidence);

struct ProbationSampling {
  double min_awake_s = 300;
  double max_awake_s = 1800;
  int max_sleep_gaps = 12;
  double interval_s = 20;
  double sleep_gap_s = 60;   // a jump of more than this between samples is a sleep
  double tail_s = 90;        // the closing stretch that must show progress (at most min_awake_s)
  double progress_age_s = 60;  // progress is proved against a sample at least this much older
};

struct TimedRecord {
  double t = 0;  // the sampling clock
  nlohmann::json record;
};

struct ProbationSamples {
  std::vector<TimedRecord> beacons;
  std::vector<TimedRecord> health;
  long long online_proofs = 0;
  double awake_s = 0;
  double tail_start = 0;
  int sleep_gaps = 0;
  bool interrupted = false;  // the sleeper was woken: the process is stopping
};

// Samples until the awake minimum and the tail are both observed, or the awake maximum or the
// gap limit is reached. Time comes from the boot clock (it counts suspend, so a sleep shows as
// a jump); waits go through the sleeper, and a woken sleeper ends the sampling as interrupted.
// Only records written by `own_pid` are kept. The online probe answers whether the cloud's
// host answered.
ProbationSamples collect_probation_samples(const std::filesystem::path& data_dir, int own_pid,
                                           const std::function<bool()>& online_probe, const Clocks& clocks,
                                           const ProbationSampling& sampling = {});

struct ProbationSummary {
  long long restart_count = 0;
  long long advancing_health = 0;
  long long successful_heartbeats = 0;
  long long poll_attempts = 0;
  bool internet_available = false;
  double observed_seconds = 0;
};

// Whether `counter` rose in the tail, against the latest earlier tail sample of the same
// process generation at least `progress_age_s` older.
bool progressed_in_tail(const std::vector<TimedRecord>& samples, std::string_view counter, double tail_start,
                        double progress_age_s = 60);

ProbationSummary summarize_probation(const ProbationSamples& samples, double progress_age_s = 60);

// The platform's count of connector crashes recorded since `since` (epoch seconds), for the
// window it is given in milliseconds; nothing counts 0.
using CrashEventCounter = std::function<long long(long long window_ms)>;

// Crash dumps (`*.dmp`) in `dump_dir` modified at or after `since` (a file whose time cannot be
// read counts too; an unreadable folder counts nothing), plus the crash events of the window
// max(1000, (now - since + 60 s) in ms). Never fails.
long long count_probation_crashes(double since, double now, const std::filesystem::path& dump_dir,
                                  const CrashEventCounter& crash_events = nullptr);

// Whether the first <Settings> element of a logon task's XML holds <Enabled>false</Enabled>
// (any case, blanks allowed); nothing when the XML has no <Settings> element. The bytes are
// UTF-16 when they begin with a byte-order mark or their second byte is 0, else UTF-8.
std::optional<bool> task_xml_disabled(std::string_view raw_xml);

// The installed program's version and build id, from VERSION and BUILD_INFO.json in the first
// of `_internal/tally_agent` and `tally_agent` under the program folder that holds VERSION;
// both empty when either cannot be read.
struct InstalledBuild {
  std::string version;
  std::string build_id;
};
InstalledBuild read_installed_build(const std::filesystem::path& program_dir);

struct ProbationInputs {
  std::filesystem::path data_dir;
  std::filesystem::path program_dir;
  UpdateJournal journal;
  ProbationSummary summary;
  bool task_disabled = true;
  long long crash_count = 0;
};

// The evidence for the verdict; PROBATION_UNAVAILABLE when the program tree cannot be read.
UpdateResult<ProbationEvidence> assemble_probation_evidence(const ProbationInputs& inputs);

// The fingerprint a signed release binds: SHA-256 hex of the JSON list (sorted keys, ASCII) of
// {path, sha256, size} of every file below `program_dir`, ordered by path component by
// component without regard to case; paths inside a `.git` folder and files directly in the
// folder whose name begins with "unins" (the installer's per-PC bookkeeping) are left out.
// Nothing when the tree cannot be read.
std::optional<std::string> program_tree_sha256(const std::filesystem::path& program_dir);

}  // namespace tally_agent
