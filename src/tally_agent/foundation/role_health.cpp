/*
 * Keeps a role's status as one JSON record in memory and rewrites the role's file after changes,
 * so that other processes can judge whether it is alive and working. Methods that change the
 * record hold mu_ until the write is done, so the file follows the order of the changes. init
 * chooses the file; before that, changes stay in memory. If init finds that another live process
 * owns the file, writes are held back until take_over. Credentials are scrubbed on the way to
 * disk, not in the record.
 */
#include "tally_agent/foundation/role_health.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <re2/re2.h>

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace tally_agent::role_health {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Order matters. In "Authorization: Bearer abc" the bearer rule first gives "Authorization:
// <redacted>", and the pair rule then gives "Authorization<redacted>". Run first, the pair rule
// would take "Bearer" as the value and leave "abc" in the text. The patterns are static, so they
// are compiled once.
std::string scrub_credentials(std::string_view text) {
  static const RE2 bearer("(?i)Bearer +[^ ]+");
  static const RE2 query("(?i)([?&](?:token|key|api_key|secret|password|auth)=)[^& ]+");
  static const RE2 pair(
      "(?i)(token|api[_-]?key|apikey|secret|password|passwd|pwd|authorization|auth|firm_token|"
      "agent_token)[ ]*[=:][ ]*[^ ]+");
  std::string out(text);
  RE2::GlobalReplace(&out, bearer, "<redacted>");
  RE2::GlobalReplace(&out, query, "\\1<redacted>");
  RE2::GlobalReplace(&out, pair, "\\1<redacted>");
  return out;
}

namespace {

// True when the file names a live process other than this one that runs this executable:
// the role's owner. A process whose image cannot be read counts as one (never overwrite a
// file that may be live); a pid reused by another program does not.
bool owned_by_another_live_process(const fs::path& file) {
  const auto doc = read_json_object_file(file);
  if (!doc) return false;
  const auto it = doc->find("pid");
  if (it == doc->end() || !it->is_number_integer()) return false;
  const auto pid = it->get<long long>();
  // The range is checked before the casts to int below, which could otherwise turn a large number
  // into the pid of an unrelated process.
  if (pid <= 0 || pid > INT32_MAX || pid == platform::current_pid()) return false;
  if (!platform::process_exists(static_cast<int>(pid))) return false;
  const auto image = platform::process_image_path(static_cast<int>(pid));
  return !image || *image == platform::executable_path();
}

std::string text_or_empty(const std::optional<std::string>& value) { return value.value_or(""); }

}  // namespace

RoleHealth::RoleHealth(std::string role, Clocks clocks)
    : role_(std::move(role)), clocks_(std::move(clocks)) {}

bool RoleHealth::is_initialised() const {
  std::lock_guard<std::mutex> lock(mu_);
  return target_.has_value();
}

// Works out the path from the arguments, independently of the file init chose. It needs no lock,
// as it does not touch target_ or the record. Without a data directory the result is a bare file
// name.
fs::path RoleHealth::status_path(std::optional<fs::path> data_dir,
                                 std::optional<std::string> role) const {
  const fs::path dir = data_dir ? *data_dir : app_data_dir().value_or(fs::path());
  return dir / health_file_name(role ? *role : role_);
}

// Writes UTC as an offset: a text ending in "12:00:00Z" becomes "12:00:00+00:00".
std::string RoleHealth::now_text() const {
  std::string text = time_format::utc_seconds_z(clocks_.wall->now());
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// Starts a new record, so calling it again resets the counters, phase and timestamps and makes a
// new process_start_id.
void RoleHealth::init(const InitOptions& options) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<fs::path> dir = options.data_dir ? options.data_dir : app_data_dir();
  // If no data directory is found, target_ keeps its earlier value; if it never had one, nothing
  // is written.
  if (dir) target_ = *dir / health_file_name(role_);
  ojson fresh = ojson::object();
  fresh["schema"] = 2;
  fresh["role"] = role_;
  fresh["pid"] = platform::current_pid();
  fresh["process_start_id"] = random_hex(16).value_or("");
  fresh["version"] = text_or_empty(options.version);
  fresh["build_id"] = text_or_empty(options.build_id);
  fresh["agent_id"] = text_or_empty(options.agent_id);
  fresh["device_id"] = text_or_empty(options.device_id);
  fresh["started_at"] = now_text();
  // Explicit nulls do two jobs: readers find the keys from the first write on, and the carry-over
  // loop below, which skips keys already present, cannot bring back old values.
  for (const char* key : {"heartbeat_attempt_at", "heartbeat_success_at", "poll_attempt_at",
                          "poll_success_at", "active_company", "fingerprint_status", "last_error"}) {
    fresh[key] = nullptr;
  }
  fresh["loop_sequence"] = 0;
  fresh["heartbeat_sequence"] = 0;
  fresh["poll_sequence"] = 0;
  fresh["phase"] = "STARTING";
  for (const char* key : {"last_operation", "last_operation_started_at", "last_operation_finished_at",
                          "last_operation_outcome", "memory_rss_mb", "thread_count", "handle_count"}) {
    fresh[key] = nullptr;
  }
  fresh["update_state"] = "IDLE";
  // Fields without a start value (set later by their writers) survive a re-init.
  for (auto it = record_.begin(); it != record_.end(); ++it) {
    // last_poll_claimed is such a field: poll_success sets it and the lists above do not name it.
    if (!fresh.contains(it.key())) fresh[it.key()] = it.value();
  }
  record_ = std::move(fresh);
  // Must come before the first write, which would replace the pid that this check reads.
  held_ = target_ && owned_by_another_live_process(*target_);
  write_locked();
}

// Writes at once, so the file names this process as owner before another one looks.
void RoleHealth::take_over() {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = false;
  write_locked();
}

bool RoleHealth::writes_held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

void RoleHealth::ensure_identity(std::optional<std::string> version, std::optional<std::string> agent_id,
                                 std::optional<std::string> device_id) {
  ojson changes = ojson::object();
  {
    // The lock is released before init or record is called, since both lock mu_ themselves and
    // std::mutex is not recursive.
    std::unique_lock<std::mutex> lock(mu_);
    if (!target_) {
      lock.unlock();
      InitOptions options;
      options.version = version;
      options.agent_id = agent_id;
      options.device_id = device_id;
      init(options);
      return;
    }
    const auto stored = [&](const char* key) {
      auto it = record_.find(key);
      return it != record_.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The version is filled in only while blank, but the ids are replaced whenever they differ, so
    // a later provision shows up in the status. An argument that is not given changes nothing.
    if (version && stored("version").empty()) changes["version"] = *version;
    if (agent_id && stored("agent_id") != *agent_id) changes["agent_id"] = *agent_id;
    if (device_id && stored("device_id") != *device_id) changes["device_id"] = *device_id;
  }
  if (!changes.empty()) record(changes);
}

// Merges by key: fields not named keep their values. A value that is not an object changes nothing
// but still refreshes the file's write times.
void RoleHealth::record(const ojson& fields) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) record_[it.key()] = it.value();
  }
  write_locked();
}

// The caller must hold mu_. A missing or non-numeric counter is taken as 0 and becomes 1.
void RoleHealth::raise_counter(const char* key) {
  auto it = record_.find(key);
  long long value = 0;
  if (it != record_.end() && it->is_number()) value = it->get<long long>();
  record_[key] = value + 1;
}

// Leaves the success time alone, so attempts that go on without success show as a growing gap
// between the two.
void RoleHealth::heartbeat_attempt() {
  std::lock_guard<std::mutex> lock(mu_);
  record_["heartbeat_attempt_at"] = now_text();
  raise_counter("heartbeat_sequence");
  write_locked();
}

// Also clears last_error, which poll_success does not do.
void RoleHealth::heartbeat_success(const ojson& active_company, const ojson& fingerprint_status) {
  std::lock_guard<std::mutex> lock(mu_);
  record_["heartbeat_success_at"] = now_text();
  record_["active_company"] = active_company;
  record_["fingerprint_status"] = fingerprint_status;
  record_["last_error"] = nullptr;
  write_locked();
}

void RoleHealth::poll_attempt() {
  std::lock_guard<std::mutex> lock(mu_);
  record_["poll_attempt_at"] = now_text();
  raise_counter("poll_sequence");
  write_locked();
}

void RoleHealth::poll_success(const ojson& claimed) {
  std::lock_guard<std::mutex> lock(mu_);
  record_["poll_success_at"] = now_text();
  record_["last_poll_claimed"] = claimed;
  write_locked();
}

// Without a number the counter goes up by one. With one it never moves back: stored 7 and given 5
// stays 7, given 9 becomes 9.
void RoleHealth::loop_progress(std::optional<long long> sequence) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!sequence) {
    raise_counter("loop_sequence");
  } else {
    auto it = record_.find("loop_sequence");
    long long stored = it != record_.end() && it->is_number() ? it->get<long long>() : 0;
    record_["loop_sequence"] = std::max(stored, *sequence);
  }
  write_locked();
}

void RoleHealth::set_phase(std::string_view phase) { record(ojson{{"phase", std::string(phase)}}); }

// Finish time and outcome are cleared so that the previous operation's result is not read as this
// one's; null means still running.
void RoleHealth::operation_started(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  record_["last_operation"] = std::string(name);
  record_["last_operation_started_at"] = now_text();
  record_["last_operation_finished_at"] = nullptr;
  record_["last_operation_outcome"] = nullptr;
  write_locked();
}

// The start time is left as operation_started set it, so the two times give the duration.
void RoleHealth::operation_finished(std::string_view name, std::string_view outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  record_["last_operation"] = std::string(name);
  record_["last_operation_finished_at"] = now_text();
  record_["last_operation_outcome"] = std::string(outcome);
  write_locked();
}

// A reading that is not available becomes null instead of leaving an older number that would look
// current.
void RoleHealth::runtime_metrics(std::optional<double> memory_rss_mb, std::optional<long long> thread_count,
                                 std::optional<long long> handle_count) {
  std::lock_guard<std::mutex> lock(mu_);
  record_["memory_rss_mb"] = memory_rss_mb ? ojson(*memory_rss_mb) : ojson(nullptr);
  record_["thread_count"] = thread_count ? ojson(*thread_count) : ojson(nullptr);
  record_["handle_count"] = handle_count ? ojson(*handle_count) : ojson(nullptr);
  write_locked();
}

void RoleHealth::update_state(std::string_view state) {
  record(ojson{{"update_state", std::string(state)}});
}

// The limit of 500 keeps a long message from swelling the file.
void RoleHealth::error(std::string_view message) {
  record(ojson{{"last_error", utf8_prefix(message, 500)}});
}

void RoleHealth::write() {
  std::lock_guard<std::mutex> lock(mu_);
  write_locked();
}

// Returns a copy of the record as held in memory: strings are not scrubbed, and written_at and
// monotonic are absent because they are added to the file's payload alone.
ojson RoleHealth::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return record_;
}

// The caller must hold mu_. Builds a separate payload, so scrubbing does not alter record_.
void RoleHealth::write_locked() {
  if (!target_ || held_) return;
  try {
    ojson payload = ojson::object();
    for (auto it = record_.begin(); it != record_.end(); ++it) {
      // Top-level strings are scrubbed; other values, including nested objects, are copied
      // unchanged.
      payload[it.key()] = it->is_string() ? ojson(scrub_credentials(it->get<std::string>())) : it.value();
    }
    payload["written_at"] = now_text();
    // Rounded to milliseconds: 12.34567 becomes 12346 and then 12.346.
    payload["monotonic"] = std::round(clocks_.monotonic->now() * 1000.0) / 1000.0;
    std::error_code ec;
    fs::create_directories(target_->parent_path(), ec);
    AtomicWriteOptions options;
    options.fsync = true;
    options.owner_only = true;
    atomic_write_text(*target_, json_text::indented(payload, true), options);
  } catch (...) {
    // Liveness reporting never breaks its caller; the previous file stays.
  }
}

namespace {
std::mutex g_role_mu;
// The role used when set_current_role was not called.
std::string g_role = "tray";
}  // namespace

void set_current_role(std::string_view role) {
  std::lock_guard<std::mutex> lock(g_role_mu);
  g_role = std::string(role);
}

std::string current_role() {
  std::lock_guard<std::mutex> lock(g_role_mu);
  return g_role;
}

// The role is read once, at the first call, so set_current_role has to come before it; a later
// change does not affect this object. Callers must still run init before anything reaches disk.
RoleHealth& process_role_health() {
  static RoleHealth health(current_role());
  return health;
}

}  // namespace tally_agent::role_health
