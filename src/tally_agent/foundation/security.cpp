#include "tally_agent/foundation/security.hpp"

#include <system_error>

#include "platform/host.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/utils.hpp"

namespace tally_agent {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const log::Logger& logger() { return log::get_logger(utils::kMainLoggerName); }

// A stored text that counts as present ("None" is what an older writer left for absent).
std::optional<std::string> present_text(const ojson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty() || value == "None") return std::nullopt;
  return value;
}

std::string first8(const std::string& text) { return text.substr(0, 8); }

bool has_device_id(const ojson& identity) {
  const auto device = present_text(identity, "device_id");
  return device && !trim_view(*device).empty();
}

// A device id written as text, blank or not: the object is an identity whose id can be mended
// without losing its agent id and token.
bool device_id_is_text(const ojson& identity) {
  const auto it = identity.find("device_id");
  return it != identity.end() && it->is_string();
}

}  // namespace

Security::Security(SecurityOptions options)
    : data_dir_(options.data_dir.empty() ? app_data_dir().value_or(fs::path()) : options.data_dir),
      home_(options.home.empty() ? platform::home_dir() : options.home),
      wall_(std::move(options.wall)),
      version_(options.version.empty() ? build_version() : options.version),
      health_(options.health) {
  std::lock_guard<std::mutex> lock(mu_);
  std::error_code ec;
  if (!data_dir_.empty()) fs::create_directories(data_dir_, ec);
  load_identity();
  load_master_key();
  const std::string user = platform::user_name();
  logger().info("IDENTITY_BOOTSTRAP app_data_dir=%s identity_file=%s device_id=%s has_agent_id=%s user=%s",
                data_dir_.string(), (data_dir_ / IDENTITY_FILE).string(), device_id_,
                agent_.agent_id.has_value(), user.empty() ? std::string("unknown") : user);
}

ojson Security::fresh_identity(std::optional<std::string> device_id) const {
  ojson identity = ojson::object();
  // Without secure random bytes there is no id: it stays blank, and the identity in memory only.
  identity["device_id"] = device_id ? *device_id : random_uuid().value_or("");
  identity["agent_id"] = nullptr;
  identity["agent_token"] = nullptr;
  identity["created_at"] = time_format::utc_micros(wall_->now());
  return identity;
}

void Security::load_identity() {
  if (data_dir_.empty()) {
    // Without a data directory nothing may land in the working folder: memory only.
    identity_ = fresh_identity();
    save_identity_locked();
    adopt_agent_locked();
    return;
  }
  const fs::path path = data_dir_ / IDENTITY_FILE;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)) && migrate_legacy()) {
    // A migrated object with a blank device id keeps its agent id and token: only the id is
    // mended below. One whose device id is not text at all cannot be this installation's
    // identity (the legacy copy stays where it is).
    if (!device_id_is_text(identity_)) {
      logger().warning("IDENTITY_INVALID | Loaded identity file was missing device_id. Generating fresh.");
      identity_ = fresh_identity();
      logger().info("IDENTITY_BOOTSTRAP | Generated new device ID: %s...",
                    first8(identity_["device_id"].get<std::string>()));
      save_identity_locked();
    }
  } else {
    load_identity_file(path);
  }
  if (!has_device_id(identity_)) {
    if (const auto fixed = random_uuid()) {
      identity_["device_id"] = *fixed;
      save_identity_locked();
      logger().warning("IDENTITY_FIXED | device_id was blank, generated new: %s...", first8(*fixed));
    }
  }
  adopt_agent_locked();
}

void Security::load_identity_file(const fs::path& path) {
  std::error_code ec;
  std::string parse_error;
  auto loaded = read_ordered_json_file(path, &parse_error);
  const bool exists = fs::exists(fs::symlink_status(path, ec));
  if (loaded && loaded->is_object() && has_device_id(*loaded)) {
    identity_ = std::move(*loaded);
    return;
  }
  if (exists && !(loaded && loaded->is_object())) {
    // Position only: the file holds the agent token.
    logger().error("Failed to load identity file: %s",
                   parse_error.empty() ? std::string("not a JSON object") : parse_error);
  } else {
    logger().warning("IDENTITY_INVALID | Loaded identity file was missing device_id. Generating fresh.");
  }
  if (exists) {
    // The old file may be the only copy of the agent credentials: keep it beside.
    const std::string suffix = "unreadable-" + time_format::utc_compact(wall_->now());
    if (auto moved = move_aside(path, suffix)) {
      logger().warning("IDENTITY_MOVED_ASIDE | path=%s", moved->filename().string());
    }
  }
  identity_ = fresh_identity();
  logger().info("IDENTITY_BOOTSTRAP | Generated new device ID: %s...",
                first8(identity_["device_id"].get<std::string>()));
  save_identity_locked();
}

void Security::adopt_agent_locked() {
  device_id_ = present_text(identity_, "device_id").value_or(std::string());
  AgentCredentials agent;
  agent.agent_id = present_text(identity_, "agent_id");
  agent.agent_token = present_text(identity_, "agent_token");
  if (agent.agent_token) event_log::register_secret(*agent.agent_token);
  if (!identity_.contains("agent_id") && !identity_.contains("agent_token")) {
    agent.agent_id = present_text(identity_, "agent_instance_id");
  }
  agent_ = std::move(agent);
}

bool Security::migrate_legacy() {
  for (const fs::path& folder : {home_ / ".wexel-tally-connector", home_ / ".wexel-tally-agent"}) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    if (fs::equivalent(folder, data_dir_, ec)) continue;  // on Linux the last-resort data dir
    logger().info("Checking legacy migration path: %s", folder.string());
    const fs::path legacy = folder / IDENTITY_FILE;
    if (fs::exists(legacy, ec)) {
      std::string parse_error;
      auto object = read_ordered_json_file(legacy, &parse_error);
      if (object && object->is_object() && object->contains("device_id")) {
        logger().info("Found legacy identity.json in %s, migrating...", folder.string());
        identity_ = std::move(*object);
        // One with a blank device id is saved once the id is mended.
        if (has_device_id(identity_)) save_identity_locked();
        const fs::path key = folder / MASTER_KEY_FILE;
        if (auto bytes = read_file_text(key)) {
          // Written owner-only from the first byte (a plain copy would keep the old mode).
          AtomicWriteOptions options;
          options.fsync = true;
          options.owner_only = true;
          const fs::path copy = data_dir_ / MASTER_KEY_FILE;
          if (atomic_write_text(copy, *bytes, options)) fs::last_write_time(copy, fs::last_write_time(key, ec), ec);
        }
        return true;
      }
      if (!object) {
        logger().warning("Failed to read legacy identity at %s: %s", folder.string(),
                         parse_error.empty() ? std::string("unreadable") : parse_error);
      }
    }
    if (auto text = read_file_text(folder / "device.id")) {
      const std::string device_id = trim_text(*text);
      if (!device_id.empty()) {
        logger().info("Recovered device_id from legacy file in %s", folder.string());
        identity_ = fresh_identity(device_id);
        save_identity_locked();
        return true;
      }
    }
  }
  return false;
}

void Security::save_identity_locked() {
  if (data_dir_.empty()) {
    logger().error("IDENTITY_SAVE_CRITICAL: Persistence failed - identity is in-memory only. error=%s",
                   "no data directory");
    return;
  }
  if (!has_device_id(identity_)) {
    // A file without a device id would read as broken at the next start; that start tries again.
    logger().error("IDENTITY_SAVE_CRITICAL: Persistence failed - identity is in-memory only. error=%s",
                   "no device id could be made");
    return;
  }
  AtomicWriteOptions options;
  options.fsync = true;
  options.owner_only = true;  // 0600 from creation: the file holds the agent token
  std::string error;
  const fs::path path = data_dir_ / IDENTITY_FILE;
  if (atomic_write_text(path, json_text::indented(identity_, false), options, &error)) {
    logger().debug("ACL_HARDENED path=%s user=%s", path.filename().string(), platform::user_name());
  } else {
    logger().error("IDENTITY_SAVE_CRITICAL: Persistence failed - identity is in-memory only. error=%s", error);
  }
}

void Security::load_master_key() {
  const fs::path path = data_dir_ / MASTER_KEY_FILE;
  if (auto bytes = data_dir_.empty() ? std::nullopt : read_file_text(path)) {
    if (bytes->size() >= 32) {
      master_key_ = std::move(*bytes);
      return;
    }
    if (!bytes->empty()) logger().warning("MASTER_KEY_TOO_SHORT len=%d — regenerating", bytes->size());
  }
  unsigned char key[32] = {};
  if (!secure_random_bytes(key, sizeof key)) {
    // Never a key anyone could guess: nothing is kept, and the next start makes one.
    logger().error("Failed to write master key file: %s", "no secure random bytes");
    master_key_.clear();
    return;
  }
  master_key_.assign(reinterpret_cast<const char*>(key), sizeof key);
  if (data_dir_.empty()) {
    logger().error("Failed to write master key file: %s", "no data directory");
    return;
  }
  AtomicWriteOptions options;
  options.fsync = true;
  options.owner_only = true;
  std::string error;
  if (atomic_write_text(path, master_key_, options, &error)) {
    logger().info("Created and hardened master key");
  } else {
    logger().error("Failed to write master key file: %s", error);
  }
}

std::string Security::device_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return device_id_;
}

AgentCredentials Security::credentials() const {
  std::lock_guard<std::mutex> lock(mu_);
  return agent_;
}

ojson Security::identity() const {
  std::lock_guard<std::mutex> lock(mu_);
  return identity_;
}

void Security::save_server_identity(std::string_view agent_id, std::string_view agent_token,
                                    std::source_location caller) {
  const std::string new_id = trim_text(agent_id);
  const std::string new_token = trim_text(agent_token);
  std::optional<std::string> old_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old_id = agent_.agent_id;
    identity_["agent_id"] = new_id;
    identity_["agent_token"] = new_token;
    identity_["registered_at"] = time_format::utc_micros(wall_->now());
    agent_.agent_id = new_id.empty() ? std::nullopt : std::optional<std::string>(new_id);
    agent_.agent_token = new_token.empty() ? std::nullopt : std::optional<std::string>(new_token);
    event_log::register_secret(new_token);
    save_identity_locked();
  }
  if (old_id && !new_id.empty() && *old_id != new_id) {
    std::string site = std::string(caller.file_name()) + ":" + std::to_string(caller.line()) + " " +
                       caller.function_name();
    if (site.size() > 400) site = site.substr(site.size() - 400);
    logger().warning(
        "IDENTITY_CHANGED | agent_id %r -> %r | this machine is now a different agent to the server | called from: %s",
        *old_id, new_id, site);
    try {
      ojson change;
      change["identity_changed_from"] = *old_id;
      change["identity_changed_to"] = new_id;
      // The health record's time form: to the second with the offset written out.
      std::string at = time_format::utc_seconds_z(wall_->now());
      if (!at.empty() && at.back() == 'Z') at.replace(at.size() - 1, 1, "+00:00");
      change["identity_changed_at"] = at;
      (health_ ? *health_ : role_health::process_role_health()).record(change);
    } catch (...) {
      // Liveness notes never stop an identity update.
    }
  }
  logger().info("Saved server identity: instance=%s...", first8(new_id));
}

std::string Security::get_stable_identity() {
  std::lock_guard<std::mutex> lock(mu_);
  if (agent_.agent_id && !trim_view(*agent_.agent_id).empty()) return trim_text(*agent_.agent_id);
  if (!trim_view(device_id_).empty()) return trim_text(device_id_);
  const auto repaired = random_uuid();
  if (!repaired) return device_id_;
  device_id_ = *repaired;
  identity_["device_id"] = device_id_;
  save_identity_locked();
  logger().error("IDENTITY_REPAIR | agent_id and device_id were both blank. Forced recovery: %s", first8(device_id_));
  return device_id_;
}

}  // namespace tally_agent
