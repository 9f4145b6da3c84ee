/*
 * Reduces the connector's local files to flags. Two JSON files are read for the presence of
 * certain keys, and other files are only looked for by name. All flags are worked out first and
 * then written twice, grouped by subject and flat under `selector_input`, from the same variables
 * so that the two views agree.
 */
#include "tally_agent/supervisor/recovery/repair_diagnostics.hpp"

#include <system_error>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"

namespace tally_agent::recovery {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// False for a missing key, null, an object, an array or text of blanks only; a number counts
// through its text form.
bool non_blank(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null() || it->is_structured()) return false;
  return !trim_text(value_text(*it)).empty();
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code form does not throw on a file system error; the file then reads as absent.
  return fs::exists(path, ec);
}

bool last_good_config(const fs::path& data_dir) {
  std::error_code ec;
  // A missing or unreadable folder sets `ec`, which ends the loop with false instead of an
  // exception.
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A prefix test on the name alone: "config.json.bak" and "config.json.bak.1" both count.
    if (it->path().filename().string().rfind("config.json.bak", 0) == 0) return true;
  }
  return false;
}

}  // namespace

ordered_json collect_local_state_diagnostics(const fs::path& data_dir, std::optional<int> last_http_status) {
  const json identity = read_json_object_file(data_dir / std::string(IDENTITY_FILE)).value_or(json::object());
  const json config = read_json_object_file(data_dir / std::string(CONFIG_FILE)).value_or(json::object());

  const bool identity_present = !identity.empty();
  const bool device_valid = non_blank(identity, "device_id");
  const bool recovery_valid = file_exists(recovery_dir(data_dir) / std::string(RECOVERY_META_FILE));
  const bool credential_present = non_blank(identity, "agent_token");
  // The 0 stands in for "no status given". Only 401 speaks against the credential; a 500 leaves it
  // valid.
  const bool credential_valid = credential_present && last_http_status.value_or(0) != 401;
  const bool pairing_present = non_blank(identity, "agent_id") && credential_present;
  // Builds on the flags above: agent_id, agent_token and device_id must all be non-blank.
  const bool pairing_valid = pairing_present && device_valid;
  bool config_valid = false;
  if (!config.empty()) {
    for (const char* key : {"wexel_url", "cloud_url", "node_label"}) {
      const auto it = config.find(key);
      // One truthy value among the three keys is enough.
      if (it != config.end() && truthy(*it)) config_valid = true;
    }
  }
  const bool last_good = last_good_config(data_dir);
  const bool cache = file_exists(data_dir / std::string(DB_FILE));
  // Null, not 0, when the caller gave no status.
  const json status = last_http_status ? json(*last_http_status) : json();

  ordered_json report;
  report["device_identity"] = {{"present", identity_present}, {"checksum_valid", device_valid}};
  report["recovery_identity"] = {{"valid", recovery_valid}};
  report["operational_auth"] = {
      {"credential_present", credential_present}, {"credential_valid", credential_valid}, {"last_http_status", status}};
  report["pairing"] = {{"state_present", pairing_present}, {"checksum_valid", pairing_valid}};
  report["configuration"] = {{"valid", config_valid}, {"last_good_available", last_good}};
  report["cache"] = {{"healthy", cache}};
  // Repeats the flags under flat names; a flag changed above must keep feeding both places.
  report["selector_input"] = {
      {"device_identity_valid", device_valid},
      {"recovery_identity_valid", recovery_valid},
      {"operational_credential_valid", credential_valid},
      {"operational_last_http_status", status},
      {"pairing_checksum_valid", pairing_valid},
      {"configuration_valid", config_valid},
      {"last_good_config_available", last_good},
      {"cache_healthy", cache},
  };
  return report;
}

}  // namespace tally_agent::recovery
