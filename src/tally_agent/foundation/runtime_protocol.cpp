#include "tally_agent/foundation/runtime_protocol.hpp"

#include <openssl/rand.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "platform/host.hpp"
#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Only a whole number of 0 or more counts as a stored generation.
std::optional<std::int64_t> stored_generation(const std::filesystem::path& file) {
  auto doc = read_json_object_file(file);
  if (!doc) return std::nullopt;
  auto it = doc->find("generation");
  if (it == doc->end()) return std::nullopt;
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 ? std::optional(v) : std::nullopt;
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && d >= 0 && d == std::floor(d) && d < 9.0e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool blank_value(const ordered_json& body, std::string_view key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

std::mutex& default_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<std::filesystem::path>& default_dir() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

std::filesystem::path fallback_data_dir() {
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (const char* v = std::getenv(name); v && *v) return std::filesystem::path(v) / "VedivUvaveviza";
  }
  return platform::home_dir() / "VedivUvaveviza";
}

}  // namespace

std::string random_uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

RuntimeProtocol::RuntimeProtocol(std::filesystem::path generation_file, std::shared_ptr<WallClock> wall)
    : file_(std::move(generation_file)), wall_(wall ? std::move(wall) : system_wall_clock()) {}

std::int64_t RuntimeProtocol::load_or_bump_generation(const std::filesystem::path& file, double now_epoch_seconds) {
  const auto previous = stored_generation(file);
  const auto floor_now = static_cast<std::int64_t>(std::floor(now_epoch_seconds));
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
  if (!file.parent_path().empty()) std::filesystem::create_directories(file.parent_path(), ec);
  if (!atomic_write_text(file, json_text::indented(doc), {}, &error)) {
    logger().warning("GENERATION_PERSIST_FAILED | path=%s err=%s (using %s in-memory)", file.string(), error, current);
  }
  logger().info("CONNECTOR_GENERATION | previous=%s current=%s path=%s", previous, current, file.string());
  return current;
}

void RuntimeProtocol::ensure_ids_locked(bool force) {
  if (!generation_ || force) generation_ = load_or_bump_generation(file_, wall_->now());
  if (!session_id_ || force) session_id_ = random_uuid4();
}

ProtocolIds RuntimeProtocol::init(bool force) {
  std::lock_guard lock(mu_);
  ensure_ids_locked(force);
  return {*generation_, *session_id_};
}

std::int64_t RuntimeProtocol::generation() { return init().connector_generation; }

std::string RuntimeProtocol::session_id() { return init().runtime_session_id; }

std::string RuntimeProtocol::derive_company_state(const std::optional<std::string>& active_company,
                                                  std::optional<bool> reachable) {
  if (active_company && !trimmed(*active_company).empty()) return std::string(kCompanyStateOpen);
  if (reachable == true) return std::string(kCompanyStateNoneOpen);
  return std::string(kCompanyStateUnknown);
}

std::string RuntimeProtocol::publish_company(const std::optional<std::string>& active_company,
                                             std::optional<bool> reachable) {
  std::string state = derive_company_state(active_company, reachable);
  std::optional<std::string> company;
  if (active_company) {
    std::string t = trimmed(*active_company);
    if (!t.empty()) company = std::move(t);
  }
  const std::string at = time_format::utc_seconds_z(wall_->now());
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
  ensure_ids_locked(false);
  ordered_json out = ordered_json::object();
  out["company_state"] = company_state_;
  out["connector_generation"] = *generation_;
  out["runtime_session_id"] = *session_id_;
  out["active_company"] = active_company_ ? ordered_json(*active_company_) : ordered_json(nullptr);
  out["company_state_at"] = published_at_ ? ordered_json(*published_at_) : ordered_json(nullptr);
  return out;
}

ordered_json RuntimeProtocol::with_protocol_fields(const std::optional<ordered_json>& body) {
  ordered_json out = body && !body->is_null() ? *body : ordered_json::object();
  if (!out.is_object()) return out;
  const ordered_json fields = protocol_fields();
  for (const auto& [key, value] : fields.items()) {
    if (blank_value(out, key)) out[key] = value;
  }
  return out;
}

void RuntimeProtocol::reset() {
  std::lock_guard lock(mu_);
  generation_.reset();
  session_id_.reset();
  company_state_ = std::string(kCompanyStateUnknown);
  active_company_.reset();
  reachable_.reset();
  published_at_.reset();
}

void set_process_data_dir(const std::filesystem::path& data_dir) {
  std::lock_guard lock(default_mu());
  default_dir() = data_dir;
}

RuntimeProtocol& process_runtime_protocol() {
  static RuntimeProtocol* instance = [] {
    std::lock_guard lock(default_mu());
    const std::filesystem::path dir = default_dir().value_or(app_data_dir().value_or(fallback_data_dir()));
    return new RuntimeProtocol(dir / std::string(kGenerationFileName));
  }();
  return *instance;
}

}  // namespace tally_agent
