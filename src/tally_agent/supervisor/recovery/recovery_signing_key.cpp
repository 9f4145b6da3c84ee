/*
 * Obtains the key that commands are verified with by fetching it and comparing it with a copy kept
 * on disk. trusted_key() fetches first, then reads the pin through pinned(), and either confirms
 * the match, refuses a different key or writes the first pin. The downloaded answer and the pin
 * file hold the key under the same member and pass through the same decoder, so one rule decides
 * what counts as a key in both.
 */
#include "tally_agent/supervisor/recovery/recovery_signing_key.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"

namespace tally_agent::recovery {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// White space around the text is dropped before decoding, and a missing `public_key` reads as an
// empty text, which ends in nothing. Creating a verifier as a trial also turns away 32 bytes that
// Ed25519Verifier won't take as a key.
std::optional<std::string> decode_key(const json& holder) {
  const auto raw = base64_decode(trim_text(member_text(holder, "public_key")));
  if (!raw || raw->size() != ED25519_KEY_BYTES || !Ed25519Verifier::create(*raw)) return std::nullopt;
  return raw;
}

}  // namespace

std::optional<std::string> fetch_backend_public_key(RecoveryLink& link) {
  try {
    if (!link.configured()) return std::nullopt;
    if (!secure_or_loopback_url(link.url(routes::COMMAND_SIGNING_KEY))) {
      supervisor_logger().warning("RECOVERY_CMD: command-signing key not fetched - %s is not https", link.base_url());
      return std::nullopt;
    }
    const auto response = link.send("GET", routes::COMMAND_SIGNING_KEY, {});
    if (!response.answered() || response.status != 200) return std::nullopt;
    const auto answer = parse_json(response.body);
    if (!answer || !answer->is_object()) return std::nullopt;
    return decode_key(*answer);
  } catch (...) {
    return std::nullopt;
  }
}

SigningKeyPin::SigningKeyPin(const fs::path& data_dir)
    : path_(recovery_dir(data_dir) / std::string(SIGNING_KEY_PIN_FILE)) {}

std::optional<std::string> SigningKeyPin::pinned() const {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as an
  // existing pin and goes on to the read below.
  if (!fs::exists(fs::symlink_status(path_, ec))) return std::nullopt;
  const auto doc = read_json_object_file(path_);
  if (doc) {
    if (auto key = decode_key(*doc)) return key;
  }
  // Renaming keeps the bad content for inspection and frees the path, so trusted_key() can write a
  // new pin within the same call.
  if (const auto moved = move_aside(path_, "unreadable-" + time_format::utc_compact(time_format::now_epoch()))) {
    supervisor_logger().warning("RECOVERY_CMD: pinned command-signing key unreadable - kept as %s",
                                moved->filename().string());
  }
  return std::nullopt;
}

std::optional<std::string> SigningKeyPin::trusted_key(RecoveryLink& link) {
  const auto fetched = fetch_backend_public_key(link);
  // A pin alone is not enough: when the fetch fails the answer is nothing, even with a good pin on
  // disk.
  if (!fetched) return std::nullopt;
  const auto pin = pinned();
  if (pin) {
    if (*pin == *fetched) return fetched;
    supervisor_logger().warning(
        "RECOVERY_CMD: command-signing key %s differs from the pinned key %s - refused (remove %s at this PC to "
        "accept a new key)",
        key_fingerprint(*fetched), key_fingerprint(*pin), path_.filename().string());
    return std::nullopt;
  }
  nlohmann::ordered_json doc;
  doc["public_key"] = base64_encode(*fetched);
  doc["fingerprint"] = key_fingerprint(*fetched);
  doc["pinned_at"] = utc_isoformat(link.now());
  ensure_private_dir(path_.parent_path());
  AtomicWriteOptions options;
  options.fsync = true;
  options.owner_only = true;
  std::string error;
  if (!atomic_write_text(path_, json_text::indented(doc, true), options, &error)) {
    // Without a pin on disk the key is still used this process; the next process pins it.
    supervisor_logger().warning("RECOVERY_CMD: command-signing key could not be pinned: %s", error);
  } else {
    supervisor_logger().info("RECOVERY_CMD: command-signing key %s pinned", key_fingerprint(*fetched));
  }
  return fetched;
}

}  // namespace tally_agent::recovery
