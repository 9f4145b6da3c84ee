/*
 * Loads or creates the device's signing key pair and hands out the sequence numbers its requests
 * carry. load reads the meta file, then the protected key, and accepts the two only when they
 * belong together; otherwise it generates a pair and stores both halves before building the
 * identity. next_sequence works apart from that: under its own lock it combines the counter file
 * with the last number given out in this process, and stores the successor.
 */
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"

#include <openssl/crypto.h>

#include <limits>
#include <system_error>

#include "platform/data_protection.hpp"
#include "platform/files.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"
#include "tally_agent/supervisor/recovery/recovery_verifier.hpp"

namespace tally_agent::recovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kPlainPrefix = "PLAIN:";
constexpr long long kMaxSequence = std::numeric_limits<long long>::max();

// Decimal digits only (blanks around allowed): a number, even one too large to hold.
bool is_digit_run(std::string_view text) {
  const std::string_view digits = trim_view(text);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Wipes key bytes before the string lets go of them.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// The meta file's key version: an integer, or decimal text of one; absent gives 1.
std::optional<long long> key_version_of(const json& meta) {
  const auto it = meta.find("key_version");
  if (it == meta.end()) return 1;
  // Both 3 and "3" give version 3, while 3.0 is a floating-point value in JSON terms and gives
  // nothing.
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_string()) return parse_whole_number(it->get<std::string>());
  return std::nullopt;
}

// load reads back the public key, version and installation id from here; the fingerprint is
// written for readers of the file, since the identity computes its own from the key.
bool write_meta(const fs::path& path, std::string_view public_key, long long version,
                const std::string& installation_id, std::string* error) {
  nlohmann::ordered_json meta;
  meta["public_key"] = base64_encode(public_key);
  meta["fingerprint"] = key_fingerprint(public_key);
  meta["key_version"] = version;
  meta["installation_id"] = installation_id;
  AtomicWriteOptions options;
  options.fsync = true;
  return atomic_write_text(path, json_text::spaced(meta, true), options, error);
}

}  // namespace

fs::path recovery_dir(const fs::path& data_dir) { return data_dir / std::string(RECOVERY_DIR); }

void ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return;
  fs::create_directories(dir, ec);
  platform::make_owner_only_dir(dir);
}

fs::path ensure_recovery_dir(const fs::path& data_dir) {
  const fs::path dir = recovery_dir(data_dir);
  ensure_private_dir(dir);
  return dir;
}

std::string key_fingerprint(std::string_view raw_public_key) {
  // The result is 37 characters long: 5 of prefix and 32 hex digits, which is half of the SHA-256.
  return "ED25:" + sha256_hex(raw_public_key).substr(0, 32);
}

// A failure leaves identity empty and puts the reason in error; standard exceptions are turned
// into the same form, so callers test the returned struct.
RecoveryIdentityLoad RecoveryIdentity::load(const fs::path& data_dir, std::string device_id, std::string agent_id) {
  RecoveryIdentityLoad out;
  try {
    const fs::path dir = ensure_recovery_dir(data_dir);
    const fs::path key_path = dir / std::string(RECOVERY_KEY_FILE);
    const fs::path meta_path = dir / std::string(RECOVERY_META_FILE);
    // A missing or unreadable meta file becomes an empty object. That means version 1, no
    // installation id and no public key to match, so a stored key is then replaced.
    json meta = read_json_object_file(meta_path).value_or(json::object());

    std::optional<Ed25519Signer> signer;
    std::string installation_id;
    long long version = 1;
    bool rewrite_key = false;
    // Declared outside the block because the re-store step further down needs the bytes after
    // `secret` has been wiped.
    Wiped raw_key;
    std::error_code ec;
    // Without a key file the meta values are not used: the new identity starts at version 1 with a
    // fresh installation id.
    if (fs::exists(fs::symlink_status(key_path, ec))) {
      const auto version_read = key_version_of(meta);
      // Stopping here, before the key is read or replaced, leaves both files as they were.
      if (!version_read) {
        out.error = "key_version in recovery_meta.json is not an integer";
        return out;
      }
      version = *version_read;
      const auto stored = platform::read_protected_secret(key_path);
      Wiped secret{stored.secret.value_or(std::string())};
      if (stored.failure == platform::ProtectedReadFailure::Exposed) {
        supervisor_logger().warning("RECOVERY: recovery key file refused (%s) - making a new key", stored.reason);
      }
      std::string_view raw(secret.bytes);
      if (raw.substr(0, kPlainPrefix.size()) == kPlainPrefix) {
        // An older writer's unprotected form: taken once (the file already passed the
        // owner-only check) and stored again in the protected form.
        raw.remove_prefix(kPlainPrefix.size());
        rewrite_key = true;
      }
      // `raw` only views `secret`, which is wiped at the end of this block, so the bytes are
      // copied into a holder that lives longer.
      raw_key.bytes.assign(raw);
      signer = Ed25519Signer::create(raw_key.bytes);
      // Only a public key that is the private key's own half counts: a pair that does not
      // belong together could never pass the enrolment's proof of possession.
      const auto meta_public = base64_decode(member_text(meta, "public_key"));
      if (signer && (!meta_public || *meta_public != signer->public_key())) signer.reset();
      // Read even when the signer was just dropped, so the device keeps its installation id under
      // a new key.
      installation_id = trim_text(member_text(meta, "installation_id"));
    }

    if (!signer) {
      auto pair = generate_ed25519_keypair();
      if (!pair) {
        out.error = "no Ed25519 key could be generated";
        return out;
      }
      Wiped private_key{std::move(pair->private_key)};
      if (installation_id.empty()) {
        const auto hex = random_hex(16);
        if (!hex) {
          out.error = "no secure random bytes for the installation id";
          return out;
        }
        installation_id = "INS-" + *hex;
      }
      std::string error;
      // The key goes first and the meta file second. Should the process end in between, the next
      // load finds a key that does not match the recorded public key and makes another pair,
      // instead of using a half-stored one.
      if (!platform::write_protected_secret(key_path, private_key.bytes, RECOVERY_KEY_DESCRIPTION, &error)) {
        out.error = "recovery key could not be protected: " + error;
        return out;
      }
      if (!write_meta(meta_path, pair->public_key, version, installation_id, &error)) {
        out.error = "recovery_meta.json could not be written: " + error;
        return out;
      }
      signer = Ed25519Signer::create(private_key.bytes);
      if (!signer) {
        out.error = "the new recovery key was refused";
        return out;
      }
    } else if (rewrite_key) {
      std::string error;
      // A failure is only logged because the signer is already built and the identity works for
      // this run.
      if (!platform::write_protected_secret(key_path, raw_key.bytes, RECOVERY_KEY_DESCRIPTION, &error)) {
        supervisor_logger().warning("RECOVERY: recovery key could not be stored protected: %s", error);
      }
    }
    // The constructor is private, which rules out std::make_shared. The signer is set here: each
    // path that could not provide one has returned.
    out.identity = std::shared_ptr<RecoveryIdentity>(new RecoveryIdentity(
        data_dir, std::move(device_id), std::move(agent_id), version, std::move(installation_id), std::move(*signer)));
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// The lock covers reading, raising and storing, so two threads cannot draw the same number.
std::optional<long long> RecoveryIdentity::next_sequence() {
  std::lock_guard lock(seq_mu_);
  const fs::path path = ensure_recovery_dir(data_dir_) / std::string(RECOVERY_SEQ_FILE);
  long long stored = 0;
  if (const auto text = read_file_text(path)) {
    if (const auto number = parse_whole_number(*text)) {
      // Without this case a stored number of, say, 25 digits would count as 0 after a restart, and
      // numbering would begin again at 1.
      stored = *number;
    } else if (is_digit_run(*text)) {
      stored = kMaxSequence;  // a number beyond the range stands at its top
    }
  }
  // The larger of file and memory wins. After a restart with 41 in the file and 0 in memory the
  // next number is 42; if writing 42 then fails, the file still says 41 but memory says 42, so 43
  // follows.
  const long long last = std::max(stored, last_sequence_);
  if (last >= kMaxSequence) {
    // The counter stays at its top, so later calls land here too; the flag keeps the log to one
    // line per identity.
    if (!exhausted_logged_) {
      supervisor_logger().warning("RECOVERY: sequence counter at the top of its range (%s) - nothing is signed",
                                  std::string(RECOVERY_SEQ_FILE));
      exhausted_logged_ = true;
    }
    return std::nullopt;
  }
  // Cannot overflow, as the top of the range was turned away above.
  const long long next = last + 1;
  AtomicWriteOptions options;
  options.fsync = true;
  atomic_write_text(path, std::to_string(next), options);
  last_sequence_ = next;
  return next;
}

}  // namespace tally_agent::recovery
