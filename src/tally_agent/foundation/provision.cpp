/*
 * Turns a JSON provision into a stored identity and settings in two stages that share the data
 * directory. load_step takes the first usable candidate, copies it there and merges its
 * credentials into the identity file; import_provision_if_present then passes the values to
 * Security and Config and swaps the source for an archive without the token. The archive's digest
 * ties the stages together, since both skip a provision that matches it. The archive is written
 * after the settings are saved and the identity file has been read back, so an import that stops
 * earlier is repeated at the next start.
 */
#include "tally_agent/foundation/provision.hpp"

#include <algorithm>

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/foundation/utils.hpp"

namespace tally_agent::provision {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

const log::Logger& logger() { return log::get_logger(utils::kMainLoggerName); }

// A text value of the provision; any other JSON type reads as empty.
std::string text_of(const json& object, const char* key) {
  // find gives end() on a JSON value that is not an object, so callers need no type check first.
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// registered_email wins; user_email is read when the first is missing, not a string or blank. The
// result is trimmed and in lower case, so " Ann@Example " becomes "ann@example", and it is empty
// when neither key helps.
std::string email_of(const json& object) {
  std::string email = trim_text(text_of(object, "registered_email"));
  if (email.empty()) email = trim_text(text_of(object, "user_email"));
  return ascii_lower(email);
}

// Keeps the first of several equal paths and leaves the order alone, because the order is the
// candidates' priority. Comparison ignores ASCII case. With `resolve`, two spellings of one
// location count as equal; without it, the text alone decides. The paths returned are the ones
// given, not their resolved forms.
std::vector<fs::path> dedupe(const std::vector<fs::path>& paths, bool resolve) {
  std::vector<fs::path> out;
  std::vector<std::string> seen;
  for (const fs::path& path : paths) {
    std::error_code ec;
    // weakly_canonical accepts a path whose last parts do not exist, which is normal for
    // candidates. If resolving fails, the path as given becomes the key.
    fs::path key_path = resolve ? fs::weakly_canonical(fs::absolute(path, ec), ec) : path;
    if (ec) key_path = path;
    const std::string key = ascii_lower(key_path.string());
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(path);
  }
  return out;
}

// The folder's error code is not examined: if the folder cannot be made, the write below fails and
// its result is what the caller sees.
bool write_owner_only(const fs::path& path, const std::string& text, std::string* error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  AtomicWriteOptions options;
  options.fsync = true;
  options.owner_only = true;
  return atomic_write_text(path, text, options, error);
}

// The digest kept by the last import, or "" when there is none.
std::string archived_digest(const fs::path& data_dir) {
  auto archive = read_json_object_file(data_dir / PROVISION_CONSUMED_FILE);
  return archive ? text_of(*archive, "consumed_digest") : std::string();
}

// `report` is off for the import: the settings load of the same start has already looked at
// every file the import sees and said so once.
bool already_consumed(const json& object, const fs::path& data_dir, const fs::path& path, bool report) {
  const std::string seen = archived_digest(data_dir);
  // An empty digest means there is no usable archive, so nothing counts as consumed. The archive
  // holds one digest, that of the latest import.
  if (seen.empty() || seen != consumed_digest(object)) return false;
  if (report) logger().info("PROVISION_ALREADY_CONSUMED path=%s", path.string());
  return true;
}

// True when the provision may still be applied; logs why not.
bool not_expired(const json& object, const fs::path& path, const WallClock& wall) {
  // A missing, null or blank expiry means no limit, while a value that is present but cannot be
  // understood refuses the provision.
  auto it = object.find("package_expires_at");
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) {
    logger().error("PROVISION_EXPIRY_INVALID path=%s error=%s", path.string(), "not a text");
    return false;
  }
  const std::string expires = trim_text(it->get<std::string>());
  if (expires.empty()) return true;
  const std::optional<double> at = time_format::parse_iso(expires);
  if (!at) {
    logger().error("PROVISION_EXPIRY_INVALID path=%s error=%s", path.string(), "not an ISO 8601 time");
    return false;
  }
  // The comparison is strict: with an expiry of 1000.0, a clock at 1000.0 still accepts and one at
  // 1000.5 refuses.
  if (*at < wall.now()) {
    logger().error("PROVISION_EXPIRED path=%s expires_at=%s", path.string(), expires);
    return false;
  }
  return true;
}

// Merges the provision into the identity file, so fields it does not name survive. Failures are
// logged and not returned; the import finds them later by reading the file back in
// identity_file_holds.
void write_identity(const fs::path& data_dir, const json& provision, const WallClock& wall) {
  try {
    const fs::path path = data_dir / IDENTITY_FILE;
    std::string parse_error;
    ojson identity = ojson::object();
    if (auto existing = read_ordered_json_file(path, &parse_error); existing && existing->is_object()) {
      // symlink_status does not follow links, so a dangling link at this path also counts as an
      // existing file and is moved aside.
      identity = std::move(*existing);
    } else if (std::error_code ec; fs::exists(fs::symlink_status(path, ec))) {
      // Never overwrite an identity file that cannot be read: it may hold the only credentials.
      if (!move_aside(path, "unreadable-" + time_format::utc_compact(wall.now()))) {
        logger().error("PROVISION_IDENTITY_IMPORT_FAILED error=%s", "unreadable identity file could not be moved aside");
        return;
      }
    }
    // A device id that is already there is kept, so a new provision does not turn the machine into
    // a new device. One is made when the value is missing, not a string or blank, which includes
    // the case where the old file was just moved aside.
    auto device = identity.find("device_id");
    if (device == identity.end() || !device->is_string() || trim_view(device->get<std::string>()).empty()) {
      const auto made = random_uuid();
      if (!made) {
        logger().error("PROVISION_IDENTITY_IMPORT_FAILED error=%s", "no device id could be made");
        return;
      }
      identity["device_id"] = *made;
    }
    // Both keys are dropped from the merged content; the email is stored below as
    // registered_email.
    identity.erase("agent_instance_id");
    identity.erase("user_email");
    const std::string agent_id = trim_text(text_of(provision, "agent_id"));
    // A missing agent id is stored as null. The token needs no such case, because load_step has
    // already refused a blank one.
    identity["agent_id"] = agent_id.empty() ? ojson(nullptr) : ojson(agent_id);
    identity["agent_token"] = trim_text(text_of(provision, "agent_token"));
    const std::string email = email_of(provision);
    identity["registered_email"] = email;
    // Text is kept as it stands and a number becomes its JSON text, so 1700 is stored as "1700".
    // With any other type, or no issue time, the current time is used.
    auto issued = provision.find("issued_at");
    if (issued != provision.end() && issued->is_string()) {
      identity["provisioned_at"] = issued->get<std::string>();
    } else if (issued != provision.end() && issued->is_number()) {
      identity["provisioned_at"] = issued->dump();
    } else {
      identity["provisioned_at"] = time_format::utc_micros(wall.now());
    }
    std::string error;
    if (!write_owner_only(path, json_text::indented(identity, false), &error)) {
      logger().error("PROVISION_IDENTITY_IMPORT_FAILED error=%s", error);
      return;
    }
    logger().info("PROVISION_IMPORTED | registered_email=%s agent_id=%s", email, agent_id);
  } catch (const std::exception& e) {
    logger().error("PROVISION_IDENTITY_IMPORT_FAILED error=%s", e.what());
  }
}

// Reads the file from disk instead of asking Security, whose in-memory credentials would not prove
// that the write succeeded. Both sides are trimmed, and an unreadable file or an empty directory
// counts as not holding them.
bool identity_file_holds(const fs::path& identity_dir, const std::string& agent_id, const std::string& token) {
  if (identity_dir.empty()) return false;
  auto identity = read_json_object_file(identity_dir / IDENTITY_FILE);
  return identity && trim_text(text_of(*identity, "agent_id")) == agent_id &&
         trim_text(text_of(*identity, "agent_token")) == token;
}

}  // namespace

// The newlines keep the parts apart: without them, "ab" with "c" would hash like "a" with "bc".
// Other fields do not count, so a file that differs only in its cloud URL is still seen as
// consumed; a new issued_at makes it a new provision. The token must still be in the object when
// this is called.
std::string consumed_digest(const json& provision) {
  return sha256_hex(trim_text(text_of(provision, "agent_id")) + "\n" + trim_text(text_of(provision, "agent_token")) + "\n" +
                    (provision.contains("issued_at") ? json_text::canonical(provision["issued_at"]) : std::string()));
}

// With the data directory last, a newly delivered file is found before the copy that an earlier
// load left there.
std::vector<fs::path> default_load_candidates(const fs::path& data_dir) {
  std::error_code ec;
  return {fs::current_path(ec) / PROVISION_FILE, platform::executable_path().parent_path() / PROVISION_FILE,
          data_dir / PROVISION_FILE};
}

// With the data directory first, the import picks up the copy that load_step has just made.
// Changing this order changes which file is archived and removed.
std::vector<fs::path> default_import_candidates(const fs::path& data_dir) {
  std::error_code ec;
  return {data_dir / PROVISION_FILE, fs::current_path(ec) / PROVISION_FILE,
          platform::executable_path().parent_path() / PROVISION_FILE};
}

// A candidate that is unreadable, has no token, has expired or was consumed is passed over for the
// next one. Once one is accepted, a failed copy or identity write is logged and the object is
// still returned, so the running service can use it.
std::optional<json> load_step(const fs::path& data_dir, const std::vector<fs::path>& candidates,
                              const WallClock& wall) {
  try {
    for (const fs::path& path : dedupe(candidates, false)) {
      std::error_code ec;
      if (!fs::exists(path, ec)) continue;
      std::string parse_error;
      auto object = read_json_file(path, &parse_error);
      if (!object) {
        // Position only: the file holds an agent token.
        logger().warning("PROVISION_LOAD_FAILED path=%s error=%s", path.string(),
                         parse_error.empty() ? std::string("unreadable") : parse_error);
        continue;
      }
      // Passed over without a log line. A missing agent id is not checked here, whereas the import
      // insists on both.
      if (!object->is_object() || trim_text(text_of(*object, "agent_token")).empty()) continue;
      if (!not_expired(*object, path, wall)) continue;
      if (already_consumed(*object, data_dir, path, true)) continue;

      // If the accepted file already is the data directory's copy, this rewrites it in place with
      // owner-only access.
      const fs::path copy = data_dir / PROVISION_FILE;
      std::string error;
      if (!write_owner_only(copy, json_text::indented(*object, false), &error)) {
        logger().warning("PROVISION_PERSIST_FAILED path=%s error=%s", copy.string(), error);
      }
      write_identity(data_dir, *object, wall);
      return object;
    }
  } catch (const std::exception& e) {
    logger().warning("PROVISION_LOAD_FAILED path=%s error=%s", data_dir.string(), e.what());
  }
  return std::nullopt;
}

// Applies the first usable candidate, then archives it. `imported` is also true when the values
// were applied but the file had to be kept; it stays false when no candidate was usable or the
// agent fields were missing.
ImportOutcome import_provision_if_present(Config& settings, Security& security, const WallClock& wall,
                                          std::vector<fs::path> candidates) {
  ImportOutcome outcome;
  try {
    const fs::path data_dir = settings.data_dir.empty() ? security.data_dir() : settings.data_dir;
    if (candidates.empty()) candidates = default_import_candidates(data_dir);
    std::optional<json> taken;
    fs::path source;
    // Paths are resolved here, so a working folder that is also the data directory does not get
    // the same file examined twice.
    for (const fs::path& path : dedupe(candidates, true)) {
      std::error_code ec;
      if (!fs::exists(path, ec)) continue;
      std::string parse_error;
      auto object = read_json_file(path, &parse_error);
      if (!object || !object->is_object()) {
        logger().warning("PROVISION_FILE_INVALID path=%s error=%s", path.string(),
                         parse_error.empty() ? std::string("not a JSON object") : parse_error);
        continue;
      }
      // A provision applied before, or one past its expiry, must not change the identity again.
      if (already_consumed(*object, data_dir, path, false) || !not_expired(*object, path, wall)) continue;
      taken = std::move(object);
      source = path;
      break;
    }
    if (!taken) return outcome;

    const std::string agent_id = trim_text(text_of(*taken, "agent_id"));
    const std::string agent_token = trim_text(text_of(*taken, "agent_token"));
    // The choice is already made at this point: a file without id or token ends the import, stays
    // where it is, and later candidates are not tried.
    if (agent_id.empty() || agent_token.empty()) {
      logger().error("PROVISION_FILE_MISSING_AGENT_FIELDS path=%s", source.string());
      return outcome;
    }
    bool changed = false;
    const AgentCredentials current = security.credentials();
    // Credentials that are not set compare as empty text, so a first provision always counts as a
    // change.
    if (current.agent_id.value_or("") != agent_id || current.agent_token.value_or("") != agent_token) {
      security.save_server_identity(agent_id, agent_token);
      changed = true;
    }
    // Trailing slashes are removed from both URLs before comparing, so "host/api/" and "host/api"
    // are no change and cause no save.
    std::string url = trim_text(text_of(*taken, "cloud_url"));
    while (!url.empty() && url.back() == '/') url.pop_back();
    std::string current_url = settings.cloud_url.get();
    while (!current_url.empty() && current_url.back() == '/') current_url.pop_back();
    if (!url.empty() && url != current_url) {
      settings.cloud_url.set(url);
      changed = true;
    }
    // Not compared with the current policy: a non-blank one counts as a change and leads to a
    // save.
    if (const std::string policy = trim_text(text_of(*taken, "company_policy")); !policy.empty()) {
      settings.company_policy.set(policy);
      changed = true;
    }
    const std::string email = email_of(*taken);
    if (!email.empty()) atomic_write_text(data_dir / REGISTERED_EMAIL_FILE, email);
    if (changed) {
      std::string error;
      if (!settings.save({}, &error)) {
        // The file is the only record of what the settings should hold: archiving it now
        // would lose the cloud URL and policy for good, so the next start applies it again.
        outcome.settings_save_error = error;
        // The new values are already set in memory, so this counts as imported although the file
        // stays.
        outcome.imported = true;
        logger().warning("PROVISION_FILE_KEPT path=%s error=settings not saved: %s", source.string(), error);
        return outcome;
      }
    }

    // The file is the last copy of the token until identity.json holds it; a failed identity
    // write leaves it in memory only, and archiving now would lose it at the next start.
    if (!identity_file_holds(security.data_dir(), agent_id, agent_token)) {
      outcome.imported = true;
      logger().warning("PROVISION_FILE_KEPT path=%s error=%s", source.string(), "identity not stored on disk");
      return outcome;
    }

    // The token is erased from a copy because the digest on the next lines still needs it from
    // `taken`.
    json archive = *taken;
    archive.erase("agent_token");
    archive["consumed_digest"] = consumed_digest(*taken);
    std::string error;
    // The archive goes first. If the process stops before the source is removed, the digest makes
    // the next start skip the leftover; in the other order, a failed archive write would leave no
    // record of the import.
    if (write_owner_only(data_dir / PROVISION_CONSUMED_FILE, json_text::indented(archive, false), &error)) {
      std::error_code ec;
      // remove returns false without an error when the file is already gone, which is no failure.
      // Copies in other candidate folders stay, and the digest identifies them.
      if (!fs::remove(source, ec) && ec) {
        logger().warning("PROVISION_FILE_ARCHIVE_FAILED path=%s error=%s", source.string(), ec.message());
      }
    } else {
      logger().warning("PROVISION_FILE_ARCHIVE_FAILED path=%s error=%s", source.string(), error);
    }
    logger().info("PROVISION_IMPORTED agent_id=%s email=%s source=%s", agent_id.substr(0, 12),
                  email.empty() ? std::string("-") : email, source.string());
    outcome.imported = true;
  } catch (const std::exception& e) {
    logger().warning("PROVISION_FILE_INVALID path=%s error=%s", "-", e.what());
  }
  return outcome;
}

// Does nothing when the archive is missing, unreadable or has no token, so it can be called
// repeatedly. False covers both nothing to do and a failed write; the log tells them apart.
bool sanitize_consumed_provision(const fs::path& data_dir) {
  try {
    const fs::path path = data_dir / PROVISION_CONSUMED_FILE;
    auto archive = read_ordered_json_file(path);
    if (!archive || !archive->is_object() || !archive->contains("agent_token")) return false;
    archive->erase("agent_token");
    std::string error;
    if (!write_owner_only(path, json_text::indented(*archive, false), &error)) {
      logger().warning("PROVISION_CONSUMED_SANITIZE_FAILED error=%s", error);
      return false;
    }
    logger().info("PROVISION_CONSUMED_SANITIZED | removed stale agent_token from archive");
    return true;
  } catch (const std::exception& e) {
    logger().warning("PROVISION_CONSUMED_SANITIZE_FAILED error=%s", e.what());
    return false;
  }
}

}  // namespace tally_agent::provision
