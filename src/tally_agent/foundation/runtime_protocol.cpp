/*
 * Builds the protocol fields from two independent sources. The generation and session id are made
 * lazily: the first call that needs them reads the generation file, writes a higher number back
 * and draws a random id, and later calls reuse both from memory. The company part starts as
 * UNKNOWN and changes through publish_company and reset. protocol_fields joins the two under one
 * lock, and with_protocol_fields fills the gaps of a message body from that result.
 */
#include "tally_agent/foundation/runtime_protocol.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/host.hpp"
#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// Only a whole number of 0 or more counts as a stored generation.
std::optional<std::int64_t> stored_generation(const std::filesystem::path& file) {
  auto doc = read_json_object_file(file);
  if (!doc) return std::nullopt;
  auto it = doc->find("generation");
  if (it == doc->end()) return std::nullopt;
  // Must come before the signed test: is_number_integer() is also true for unsigned numbers, and a
  // value above the int64 maximum has to count as none instead of turning negative.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 ? std::optional(v) : std::nullopt;
  }
  // A float counts only when it is whole: 12.0 gives 12, while 12.5 fails the comparison and gives
  // nothing.
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (const auto whole = whole_part(d); whole && *whole >= 0 && static_cast<double>(*whole) == d) return whole;
  }
  return std::nullopt;
}

// Blank means missing, null or "". A string of spaces, 0 and false are values and stay.
bool blank_value(const ordered_json& body, std::string_view key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

std::filesystem::path fallback_data_dir() {
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (const char* v = std::getenv(name); v && *v) return std::filesystem::path(v) / "VedivUvaveviza";
  }
  return platform::home_dir() / "VedivUvaveviza";
}

}  // namespace

RuntimeProtocol::RuntimeProtocol(std::filesystem::path generation_file, std::shared_ptr<WallClock> wall)
    : file_(std::move(generation_file)), wall_(wall ? std::move(wall) : system_wall_clock()) {}

// The clock lets the number rise even when the file was lost, and the stored value keeps it rising
// when the clock went back. With 41 stored and the clock at 1000.9 the result is 1000; with 1005
// stored it is 1006.
std::int64_t RuntimeProtocol::load_or_bump_generation(const std::filesystem::path& file, double now_epoch_seconds) {
  const auto previous = stored_generation(file);
  const std::int64_t floor_now = clamped_whole_part(std::floor(now_epoch_seconds));
  // A damaged file may hold the largest integer: the next one would overflow.
  const std::int64_t prev = previous.value_or(0);
  const std::int64_t next = prev == std::numeric_limits<std::int64_t>::max() ? prev : prev + 1;
  const std::int64_t current = std::max(next, floor_now);

  ordered_json doc;
  doc["generation"] = current;
  doc["written_at"] = time_format::utc_seconds_z(now_epoch_seconds);
  doc["pid"] = platform::current_pid();
  std::string error;
  std::error_code ec;
  // The error code is not looked at because a directory that could not be made shows up as a
  // failed write just below, which is logged.
  if (!file.parent_path().empty()) std::filesystem::create_directories(file.parent_path(), ec);
  if (!atomic_write_text(file, json_text::indented(doc), {}, &error)) {
    logger().warning("GENERATION_PERSIST_FAILED | path=%s err=%s (using %s in-memory)", file.string(), error, current);
  }
  logger().info("CONNECTOR_GENERATION | previous=%s current=%s path=%s", previous, current, file.string());
  return current;
}

// The caller must hold mu_. The file is read and written under that lock, so threads racing for
// the first id share one bump.
void RuntimeProtocol::ensure_ids_locked(bool force) {
  if (!generation_ || force) generation_ = load_or_bump_generation(file_, wall_->now());
  // Without secure random bytes there is no session id yet: "" until a later call makes one.
  if (!session_id_ || force) session_id_ = random_uuid();
}

ProtocolIds RuntimeProtocol::init(bool force) {
  std::lock_guard lock(mu_);
  ensure_ids_locked(force);
  return {*generation_, session_id_.value_or("")};
}

// Takes mu_ through init(), so it must not be called with the lock held: the mutex is not
// recursive.
std::int64_t RuntimeProtocol::generation() { return init().connector_generation; }

std::string RuntimeProtocol::session_id() { return init().runtime_session_id; }

std::string RuntimeProtocol::derive_company_state(const std::optional<std::string>& active_company,
                                                  std::optional<bool> reachable) {
  if (active_company && !trim_text(*active_company).empty()) return std::string(kCompanyStateOpen);
  // An unknown reachability (nullopt) compares unequal to true, so it ends as UNKNOWN just like
  // false.
  if (reachable == true) return std::string(kCompanyStateNoneOpen);
  return std::string(kCompanyStateUnknown);
}

std::string RuntimeProtocol::publish_company(const std::optional<std::string>& active_company,
                                             std::optional<bool> reachable) {
  std::string state = derive_company_state(active_company, reachable);
  std::optional<std::string> company;
  if (active_company) {
    std::string t = trim_text(*active_company);
    if (!t.empty()) company = std::move(t);
  }
  const std::string at = time_format::utc_seconds_z(wall_->now());
  // All four values change under one lock, so protocol_fields() cannot pair a new state with an
  // old company or time.
  std::lock_guard lock(mu_);
  company_state_ = state;
  active_company_ = std::move(company);
  reachable_ = reachable;
  published_at_ = at;
  return state;
}

std::string RuntimeProtocol::company_state() const {
  std::lock_guard lock(mu_);
  return company_state_;
}

std::optional<std::string> RuntimeProtocol::active_company() const {
  std::lock_guard lock(mu_);
  return active_company_;
}

ordered_json RuntimeProtocol::protocol_fields() {
  std::lock_guard lock(mu_);
  // Uses the locked helper because init() would lock mu_ a second time.
  ensure_ids_locked(false);
  ordered_json out = ordered_json::object();
  out["company_state"] = company_state_;
  out["connector_generation"] = *generation_;
  out["runtime_session_id"] = session_id_.value_or("");
  out["active_company"] = active_company_ ? ordered_json(*active_company_) : ordered_json(nullptr);
  out["company_state_at"] = published_at_ ? ordered_json(*published_at_) : ordered_json(nullptr);
  return out;
}

ordered_json RuntimeProtocol::with_protocol_fields(const std::optional<ordered_json>& body) {
  ordered_json out = body && !body->is_null() ? *body : ordered_json::object();
  // Returns before protocol_fields(), so a body such as an array does not cause a generation bump.
  if (!out.is_object()) return out;
  // Kept in a named variable because items() only refers to the object, which must outlive the
  // loop.
  const ordered_json fields = protocol_fields();
  for (const auto& [key, value] : fields.items()) {
    if (blank_value(out, key)) out[key] = value;
  }
  return out;
}

// The next call that needs the ids bumps the file again and draws a new session id.
void RuntimeProtocol::reset() {
  std::lock_guard lock(mu_);
  generation_.reset();
  session_id_.reset();
  company_state_ = std::string(kCompanyStateUnknown);
  active_company_.reset();
  reachable_.reset();
  published_at_.reset();
}

RuntimeProtocol& process_runtime_protocol() {
  // Built once, at the first call, which also fixes the directory. It is never deleted, so code
  // running during process exit can still use it.
  static RuntimeProtocol* instance = [] {
    const std::filesystem::path dir = app_data_dir().value_or(fallback_data_dir());
    return new RuntimeProtocol(dir / std::string(kGenerationFileName));
  }();
  return *instance;
}

}  // namespace tally_agent
