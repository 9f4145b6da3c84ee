/*
 * Replaces the connector's token on disk so that a crash at any step leaves a complete identity
 * file. load_token_rules settles which prefix a token must carry, and activate_new_credential
 * checks the token against it before touching a file. The new identity then passes through a
 * candidate beside the active file, which is read back and compared before the old content is
 * copied aside and the rename makes it active. A refusal is returned as a code, not thrown. The
 * cleanup at the end deals with temporaries left by writers that were killed.
 */
#include "tally_agent/supervisor/recovery/credential_activation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"

namespace tally_agent::recovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Plain byte comparisons, independent of the locale: "abc_" passes, while "Abc_", "ab1_" and
// "abcd_" do not.
bool prefix_shape(std::string_view p) {
  if (p.size() != 4 || p[3] != '_') return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (p[i] < 'a' || p[i] > 'z') return false;
  }
  return true;
}

ordered_json member_or_null(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? ordered_json() : *it;
}

// Appends to the whole name and does not replace the extension: identity.json becomes
// identity.json.new, not identity.new. The result stays in the same directory, which the final
// rename needs in order to be atomic.
fs::path sibling(const fs::path& path, std::string_view suffix) {
  return fs::path(path.string() + std::string(suffix));
}

// Leaves `identity` empty, which is what makes ok() false.
CredentialActivation refused(std::string_view code) {
  CredentialActivation out;
  out.code = std::string(code);
  return out;
}

// The error code overload keeps a failed removal from throwing and hiding the refusal that the
// caller is about to return.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// An owner-only copy of `from`, with its access and modification times.
bool keep_previous(const fs::path& from, const fs::path& to) {
  const auto bytes = read_file_text(from);
  if (!bytes) return false;
  AtomicWriteOptions options;
  options.fsync = true;
  options.owner_only = true;
  if (!atomic_write_text(to, *bytes, options)) return false;
  struct stat st {};
  // The times are a best effort: the copy counts as kept even when they cannot be read or set.
  if (::stat(from.c_str(), &st) == 0) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  }
  return true;
}

}  // namespace

TokenRules load_token_rules(const fs::path& data_dir) {
  TokenRules rules{std::string(event_log::kAgentTokenPrefixLetters) + "_"};
  std::optional<std::string> chosen = env::get(TOKEN_PREFIX_ENV);
  std::string source(TOKEN_PREFIX_ENV);
  // config.json is consulted only when the variable gives no value. A malformed variable therefore
  // leads to the default prefix, not to the setting in the file.
  if (!chosen) {
    if (const auto config = read_json_object_file(data_dir / "config.json")) {
      const auto it = config->find(TOKEN_PREFIX_SETTING);
      if (it != config->end() && it->is_string()) {
        chosen = it->get<std::string>();
        source = std::string(TOKEN_PREFIX_SETTING);
      }
    }
  }
  if (chosen) {
    const std::string value = trim_text(*chosen);
    if (prefix_shape(value)) {
      rules.prefix = value;
    } else {
      supervisor_logger().warning("AUTH_ONLY: %s is not a token prefix (three lower-case letters and _): %r; using %r",
                                  source, value, rules.prefix);
    }
  }
  return rules;
}

bool is_valid_operational_token(std::string_view token, const TokenRules& rules) {
  // The length counts the prefix and both limits are allowed: with prefix "abc_", "abc_123" (7) is
  // refused and "abc_1234" (8) passes. The shape is checked again because rules built by hand
  // could hold an empty prefix, which would match any token.
  return prefix_shape(rules.prefix) && token.size() >= MIN_TOKEN_LEN && token.size() <= MAX_TOKEN_LEN &&
         token.substr(0, rules.prefix.size()) == rules.prefix;
}

CredentialActivation activate_new_credential(const fs::path& identity_path, std::string_view new_token,
                                             const std::optional<std::string>& expected_device_id,
                                             const TokenRules& rules, const SwapObserver& observer) {
  namespace c = activation_codes;
  try {
    if (!is_valid_operational_token(new_token, rules)) return refused(c::INVALID_TOKEN_FORMAT);
    // Registered with the event log before the first file operation, so the steps that handle the
    // token come after it.
    event_log::register_secret(new_token);

    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing. The read below
    // then fails and the swap is refused, instead of treating the device as having no identity.
    const bool exists = fs::exists(fs::symlink_status(identity_path, ec));
    ordered_json current = ordered_json::object();
    if (exists) {
      auto loaded = read_ordered_json_file(identity_path);
      // Going on without the old content would write an identity that has lost its device id and
      // other members.
      if (!loaded) return refused(c::CURRENT_IDENTITY_UNREADABLE);
      if (loaded->is_object()) current = std::move(*loaded);
    }
    const std::string device_id = member_text(current, "device_id");
    const ordered_json agent_id = member_or_null(current, "agent_id");
    // Compared only when both ids are known: an identity without a device id, or a caller that
    // expects none, passes.
    if (expected_device_id && !device_id.empty() && device_id != *expected_device_id) {
      return refused(c::DEVICE_ID_MISMATCH);
    }

    // Starts from the full current object, so members unknown to this code survive and keep their
    // order; only `agent_token` changes.
    ordered_json next = current;
    next["agent_token"] = std::string(new_token);

    const fs::path candidate = sibling(identity_path, ".new");
    AtomicWriteOptions options;
    options.fsync = true;
    options.owner_only = true;  // 0600 from creation: the candidate holds the token
    if (!atomic_write_text(candidate, json_text::indented(next, true), options)) {
      remove_quietly(candidate);
      return refused(c::TEMP_WRITE_FAILED);
    }
    if (observer) observer(SwapStep::CandidateWritten);

    // Read from the file, not from memory, so a damaged or incomplete write is found while the old
    // identity is still active.
    const auto readback = read_ordered_json_file(candidate);
    if (!readback || !readback->is_object()) {
      remove_quietly(candidate);
      return refused(c::TEMP_VERIFY_UNREADABLE);
    }
    // Besides the new token, the device id and agent id must equal the old ones: the swap may
    // change the credential but not whose it is.
    if (member_or_null(*readback, "agent_token") != ordered_json(std::string(new_token)) ||
        member_text(*readback, "device_id") != device_id || member_or_null(*readback, "agent_id") != agent_id) {
      remove_quietly(candidate);
      return refused(c::TEMP_VERIFY_MISMATCH);
    }
    if (observer) observer(SwapStep::CandidateVerified);

    // A first identity has no predecessor, so there is nothing to copy. Otherwise the copy must
    // exist before the rename, which discards the old content.
    if (exists) {
      if (!keep_previous(identity_path, sibling(identity_path, ".previous"))) {
        remove_quietly(candidate);
        return refused(c::BACKUP_FAILED);
      }
      if (observer) observer(SwapStep::PreviousKept);
    }

    if (::rename(candidate.c_str(), identity_path.c_str()) != 0) return refused(c::ACTIVATE_RENAME_FAILED);
    // The rename is an entry in the directory, so the directory is synced too; without that a
    // power loss could bring the old file back.
    fsync_directory(identity_path.parent_path());
    if (observer) observer(SwapStep::Activated);

    CredentialActivation out;
    out.identity = std::move(next);
    return out;
  } catch (const std::exception&) {
    return refused(c::TEMP_WRITE_FAILED);
  }
}

std::size_t remove_stale_credential_temporaries(const fs::path& data_dir) {
  // With an empty directory the names below would be relative and the cleanup would work in the
  // process's current directory.
  if (data_dir.empty()) return 0;
  const fs::path identity = data_dir / std::string(IDENTITY_FILE);
  std::size_t removed = 0;
  for (const fs::path& target : {identity, sibling(identity, ".new"), sibling(identity, ".previous"),
                                 recovery_dir(data_dir) / std::string(RECOVERY_KEY_FILE)}) {
    removed += remove_stale_temporaries(target);
  }
  if (removed > 0) supervisor_logger().info("RECOVERY: removed %d stale temporary credential file(s)", removed);
  return removed;
}

}  // namespace tally_agent::recovery
