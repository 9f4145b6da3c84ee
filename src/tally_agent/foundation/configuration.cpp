/*
 * Builds the settings record in layers, each overriding the one before, and writes it back without
 * losing keys that others put in the same file. One macro field list drives output, input and
 * switch lookup, with small overloads handling each field type. Two further functions keep the
 * firm identity in step with the file while the program runs: one takes up a firm stored later,
 * the other clears a firm the cloud no longer knows.
 */
#include "tally_agent/foundation/configuration.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/config_file.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/provision.hpp"
#include "tally_agent/foundation/utils.hpp"

namespace tally_agent {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

SharedText& SharedText::operator=(const SharedText& other) {
  // get() releases the other object's mutex before set() takes this one, so the two are never held
  // together and opposite assignments in two threads cannot deadlock.
  if (this != &other) set(other.get());
  return *this;
}

SharedText& SharedText::operator=(std::string value) {
  set(std::move(value));
  return *this;
}

std::string SharedText::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

void SharedText::set(std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  value_ = std::move(value);
}

namespace {

const log::Logger& logger() { return log::get_logger(utils::kMainLoggerName); }

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> env_non_empty(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  return std::string(raw);
}

// Each setter answers false when the JSON value does not have the field's type.
bool take(const nlohmann::json& v, std::string& field) {
  if (!v.is_string()) return false;
  field = v.get<std::string>();
  return true;
}
bool take(const nlohmann::json& v, SharedText& field) {
  if (!v.is_string()) return false;
  field.set(v.get<std::string>());
  return true;
}
bool take(const nlohmann::json& v, bool& field) {
  if (!v.is_boolean()) return false;
  field = v.get<bool>();
  return true;
}
// A whole number that fits the field; anything else (a fraction, a value out of range however
// large, a number of another type) is refused before any conversion.
bool take(const nlohmann::json& v, int& field) {
  constexpr auto kMin = std::numeric_limits<int>::min();
  constexpr auto kMax = std::numeric_limits<int>::max();
  // The unsigned form first: a value above the signed 64-bit range reads as unsigned, and
  // read as signed it would wrap (18446744073709551615 would become -1).
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(kMax)) return false;
    field = static_cast<int>(n);
    return true;
  }
  // Values that read as unsigned were handled above, so this branch sees the remaining signed
  // ones, such as -5.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < kMin || n > kMax) return false;
    field = static_cast<int>(n);
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    const auto whole = whole_part(d);
    // A number written with a fraction part passes only when nothing is lost: 30.0 becomes 30,
    // while 30.5 differs from its whole part and is refused.
    if (!whole || static_cast<double>(*whole) != d || *whole < kMin || *whole > kMax) return false;
    field = static_cast<int>(*whole);
    return true;
  }
  return false;
}

ojson value_of(const std::string& v) { return v; }
ojson value_of(const SharedText& v) { return v.get(); }
ojson value_of(bool v) { return v; }
ojson value_of(int v) { return v; }

// This overload is the better match for a bool. For an int the template below matches exactly and
// wins over a conversion to bool, so a number field is never taken for a switch.
std::optional<bool> as_flag(bool v) { return v; }
template <typename T>
std::optional<bool> as_flag(const T&) {
  return std::nullopt;
}

}  // namespace

ojson Config::to_json() const {
  ojson out = ojson::object();
// The JSON key is the field's own name, so renaming a field in the list also renames its key in
// the file.
#define TALLY_AGENT_CONFIG_PUT(kind, name, value) out[#name] = value_of(name);
  TALLY_AGENT_CONFIG_FIELDS(TALLY_AGENT_CONFIG_PUT)
#undef TALLY_AGENT_CONFIG_PUT
  return out;
}

std::vector<std::string> Config::apply_json(const nlohmann::json& object) {
  std::vector<std::string> skipped;
  if (!object.is_object()) return skipped;
// A missing key leaves the field alone, and a value of the wrong type leaves it at its previous
// value and reports the key. Keys outside the field list are ignored.
#define TALLY_AGENT_CONFIG_TAKE(kind, name, value)                                   \
  if (auto it = object.find(#name); it != object.end() && !take(*it, name)) {        \
    skipped.push_back(#name);                                                        \
  }
  TALLY_AGENT_CONFIG_FIELDS(TALLY_AGENT_CONFIG_TAKE)
#undef TALLY_AGENT_CONFIG_TAKE
  return skipped;
}

bool Config::switch_enabled(std::string_view field) const {
  std::string upper(field);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Stays empty when the name matches no field or a field that is not a flag, so env::enabled can
  // tell "no value" from "false".
  std::optional<bool> own;
#define TALLY_AGENT_CONFIG_FLAG_OF(kind, name, value) \
  if (field == #name) own = as_flag(name);
  TALLY_AGENT_CONFIG_FIELDS(TALLY_AGENT_CONFIG_FLAG_OF)
#undef TALLY_AGENT_CONFIG_FLAG_OF
  return env::enabled(upper, own);
}

// For "server_mode" the variable looked up is SERVER_MODE, with or without a record.
bool feature_enabled(const Config* config, std::string_view field) {
  if (config != nullptr) return config->switch_enabled(field);
  std::string upper(field);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return env::enabled(upper, std::nullopt);
}

bool Config::save(const ConfigSaveOptions& options, std::string* error) const {
  try {
    // The record's own folder comes first, so a record loaded from a chosen folder is saved there
    // and not in the process folder.
    fs::path dir = data_dir.empty() ? app_data_dir().value_or(fs::path()) : data_dir;
    if (dir.empty()) {
      if (error) *error = "no data directory";
      return false;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path path = dir / CONFIG_FILE;

    // The file is re-read under the writers' lock: the tray's keys (a pairing's firm_id among
    // them) survive a save of this record even when they were written a moment ago.
    const ojson fields = to_json();
    const auto change = [&](ojson& existing) {
      // Starting from the record puts its fields first and lets them win. If the file holds
      // tally_port 9100 and firm_id "f7" and the record has port 9000, the result has port 9000
      // and still has firm_id. A drop key that names a field of the record has no effect, since
      // that field is already in the content.
      ojson content = fields;
      for (auto it = existing.begin(); it != existing.end(); ++it) {
        const bool dropped = std::find(options.drop_keys.begin(), options.drop_keys.end(), it.key()) !=
                             options.drop_keys.end();
        if (!dropped && !content.contains(it.key())) content[it.key()] = it.value();
      }
      existing = std::move(content);
    };
    if (!config_file::update(path, change, {}, error)) return false;
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

Config Config::load(const ConfigLoadOptions& options) {
  // Declared outside the try block so that an exception part-way still returns the record with
  // whatever was set up to then, and defaults for the rest.
  Config config;
  try {
    config.data_dir = options.data_dir.empty() ? app_data_dir().value_or(fs::path()) : options.data_dir;
    const fs::path& dir = config.data_dir;

    // 2. Provision step: an accepted payload has already been persisted and its identity written.
    std::optional<nlohmann::json> provision;
    if (!dir.empty()) {
      const auto candidates = options.provision_candidates.empty()
                                  ? provision::default_load_candidates(dir)
                                  : options.provision_candidates;
      provision = provision::load_step(dir, candidates, *options.wall);
    }

    // 3. config.json, field by field.
    if (!dir.empty()) {
      const fs::path path = dir / CONFIG_FILE;
      std::string parse_error;
      if (auto object = read_json_object_file(path, &parse_error)) {
        for (const std::string& key : config.apply_json(*object)) {
          logger().warning("CONFIG_VALUE_IGNORED | key=%s reason=wrong type", key);
        }
        // A whole number that is no TCP port would send every Tally request nowhere.
        if (config.tally_port < 1 || config.tally_port > 65535) {
          logger().warning("CONFIG_VALUE_IGNORED | key=tally_port reason=not a port (1-65535) value=%s",
                           config.tally_port);
          config.tally_port = Config{}.tally_port;
        }
        config.source_path = path.string();
      } else if (!parse_error.empty() && fs::exists(path)) {
        // A missing file is the first start, not a fault. Position only: the file may hold a
        // firm token.
        logger().warning("CONFIG_UNREADABLE | path=%s error=%s", path.string(), parse_error);
      }
    }

    // 4. Environment.
    if (auto v = env_non_empty("WEXEL_CLOUD_URL")) {
      // The environment comes after the file and so overrides it. source_path names the last layer
      // that set it: the file's path, then "ENV", then "PROVISIONED".
      config.cloud_url.set(*v);
      config.source_path = "ENV";
    }
    if (auto v = env_non_empty("WEXEL_TENANT_ID")) {
      config.tenant_id.set(*v);
    } else if (auto firm = env_non_empty("WEXEL_FIRM_ID")) {
      config.tenant_id.set(*firm);
    }
    if (auto v = env_non_empty("WEXEL_WORKSPACE_ID")) {
      config.workspace_id = *v;
      config.source_path = "ENV";
    }
    if (auto v = env_non_empty("WEXEL_SELECTED_COMPANY")) {
      config.selected_company = *v;
      config.source_path = "ENV";
    }
    if (auto v = env_non_empty("WEXEL_FIRM_TOKEN")) {
      config.firm_token = *v;
      config.source_path = "ENV";
    }

    // 5. Provision payload.
    if (provision) {
      // A missing key and a value that is not a text both give an empty string, which the lines
      // below treat as "keep the current value".
      const auto text = [&](const char* key) {
        auto it = provision->find(key);
        return it != provision->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      if (std::string url = strip_trailing_slashes(text("cloud_url")); !url.empty()) config.cloud_url.set(url);
      if (std::string tenant = trim_text(text("tenant_id")); !tenant.empty()) config.tenant_id.set(tenant);
      // The workspace is cleared and the policy set for each accepted payload, even one that names
      // neither a URL nor a tenant.
      config.workspace_id.clear();
      config.company_policy.set("connector_decides");
      config.source_path = "PROVISIONED";
      std::string error;
      // A failed save does not undo the provisioned values; they still apply to this run.
      if (!config.save({}, &error)) logger().warning("PROVISION_CONFIG_SAVE_FAILED error=%s", error);
    }

    // 6. Sync route of older installs.
    if (const std::string_view route = trim_view(config.api_sync_path); route.empty() || route == "/api/agent/sync") {
      config.api_sync_path = "/api/tally/sync";
    }

    // 7. Stale development address.
    const std::string url = strip_trailing_slashes(config.cloud_url.get());
    if (url == "http://127.0.0.1:8001" || url == "http://localhost:8001") {
      logger().warning(
          "CONFIG_STALE_URL | cloud_url=%s looks like an old dev misconfiguration. Run setup_dev.ps1 or set "
          "WEXEL_CLOUD_URL to fix. Defaulting to http://127.0.0.1:8000",
          config.cloud_url.get());
      config.cloud_url.set("http://127.0.0.1:8000");
    }

    logger().info("CONFIG_LOADED | source=%s cloud_url=%s workspace_id=%s tenant_id=%s policy=%s selected_company=%r",
                  config.source_path, config.cloud_url.get(), config.workspace_id, config.tenant_id.get(),
                  config.company_policy.get(), config.selected_company);
  } catch (const std::exception& e) {
    logger().error("CONFIG_LOAD_ERROR | %s", e.what());
  }
  // From here on no log or event line can carry the firm's credentials, whatever their form.
  event_log::register_secret(config.firm_token);
  // Registration stands after the catch block, so it also happens when the load ended early with
  // an error.
  event_log::register_secret(config.api_key);
  return config;
}

bool is_unpaired_firm(std::string_view tenant) {
  static constexpr std::string_view kUnpaired[] = {"", "default", "none", "null", "local", "unknown", "undefined"};
  // Trimming and lowering come first, so " Default " compares as "default" and a text of blanks as
  // the empty entry.
  const std::string lowered = ascii_lower(trim_view(tenant));
  return std::find(std::begin(kUnpaired), std::end(kUnpaired), lowered) != std::end(kUnpaired);
}

// Works in memory only, as the file already holds the value. A firm already in the record is never
// replaced here, and a missing, malformed or placeholder tenant_id in the file leaves the record
// unchanged.
bool adopt_stored_firm(Config& config) {
  try {
    if (!is_unpaired_firm(config.tenant_id.get()) || config.data_dir.empty()) return false;
    // load() lets these variables override the file, so the stored value must not win over them
    // here either.
    if (env_non_empty("WEXEL_TENANT_ID") || env_non_empty("WEXEL_FIRM_ID")) return false;
    const auto object = read_json_object_file(config.data_dir / CONFIG_FILE);
    if (!object) return false;
    const auto stored = object->find("tenant_id");
    if (stored == object->end() || !stored->is_string()) return false;
    const std::string firm = trim_text(stored->get<std::string>());
    if (is_unpaired_firm(firm)) return false;
    config.tenant_id.set(firm);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Acts only on status 409 with a body shaped like {"detail": {"code": "AGENT_FIRM_UNKNOWN"}};
// other conflicts leave the pairing alone. The answer is true only when the cleared firm has also
// been saved.
bool forget_firm_if_unknown(Config& config, std::optional<int> http_status, std::string_view body) {
  try {
    if (!http_status || *http_status != 409) return false;
    // No exception text: it would quote the answer's bytes into the log.
    const auto answer = parse_json(body);
    if (!answer) {
      logger().warning("FIRM_UNKNOWN_CLEAR_FAILED: %s", "answer is not JSON");
      return false;
    }
    if (!answer->is_object()) return false;
    auto detail = answer->find("detail");
    if (detail == answer->end() || !detail->is_object()) return false;
    auto code = detail->find("code");
    if (code == detail->end() || !code->is_string() || code->get<std::string>() != "AGENT_FIRM_UNKNOWN") return false;

    const std::string old = config.tenant_id.get();
    // "default" counts as unpaired, so adopt_stored_firm can fill in a new firm later. The save
    // that follows must overwrite the stored tenant_id too, or that function would read the old
    // firm back from the file.
    config.tenant_id.set("default");
    ConfigSaveOptions options;
    options.drop_keys = {"firm_id"};  // the tray's copy of the firm must go with ours
    std::string error;
    if (!config.save(options, &error)) {
      logger().warning("FIRM_UNKNOWN_CLEAR_FAILED: %s", error);
      return false;
    }
    logger().error("FIRM_UNKNOWN_CLEARED | %r is not a registered firm - cleared. Restart the connector to re-pair this PC.",
                   old);
    return true;
  } catch (const std::exception& e) {
    logger().warning("FIRM_UNKNOWN_CLEAR_FAILED: %s", e.what());
    return false;
  }
}

}  // namespace tally_agent
