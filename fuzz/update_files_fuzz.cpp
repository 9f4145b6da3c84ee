// What the self-update reads from outside: the signed release manifest (a refusal is one of
// the manifest's codes; a manifest signed over its own canonical bytes passes the signature;
// what passes is an https, exactly sized and hashed upgrade), the shipped release_keys.json
// (only 32-byte keys), the update journal (a record that loads writes back and loads the same,
// and ownership is always answered) and the staged release's kept envelope checked again
// before the hand-over. The first byte picks the surface the rest becomes.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/base64.hpp"
#include "tally_agent/common/ed25519.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/update/update_journal.hpp"
#include "tally_agent/update/update_manifest.hpp"
#include "tally_agent/update/update_paths.hpp"
#include "tally_agent/update/update_staged.hpp"
#include "tally_agent/update/update_version.hpp"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using namespace tally_agent;

// The staged journal's from_version and the trust record both take this value, so they agree on
// the running version.
constexpr std::string_view kRunning = "1.4.9";
constexpr std::string_view kTerms = "2026-01";
// A fixed time makes the not-yet-valid and expired answers depend on the manifest alone.
constexpr double kNow = 1780272000.0;  // 2026-06-01T00:00:00Z

// One pair serves the whole process, so what manifest signs is checked against the matching public
// half.
const ed25519::KeyPair& release_key() {
  static const ed25519::KeyPair pair = ed25519::generate().value();
  return pair;
}

// Uppercase digits fail too: a digest must be exactly 64 lowercase hex characters.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Both manifest and staged_release judge refusals by this list, so a new verification code has to
// be added here before either accepts it.
const std::set<std::string>& manifest_codes() {
  static const std::set<std::string> codes = {
      "ENVELOPE_INVALID",          "MANIFEST_FIELDS_INVALID",   "MANIFEST_TYPES_INVALID",
      "MANIFEST_IDENTITY_MISSING", "MANIFEST_RELEASE_ID_INVALID", "MANIFEST_CHANNEL_INVALID",
      "MANIFEST_SIZE_INVALID",     "MANIFEST_SHA_INVALID",      "MANIFEST_TREE_SHA_INVALID",
      "MANIFEST_URL_INVALID",      "MANIFEST_VERSION_INVALID",  "MANIFEST_TIME_INVALID",
      "SIGNING_KEY_UNKNOWN",       "MANIFEST_FLOAT_FORBIDDEN",  "SIGNATURE_INVALID",
      "RELEASE_NOT_YET_VALID",     "RELEASE_EXPIRED",           "NON_UPGRADE_REFUSED",
      "TERMS_ACCEPTANCE_REQUIRED"};
  return codes;
}

// Takes either outcome, so the same checks serve the manifest as received and the one signed here.
void check_verified(const UpdateResult<ReleaseManifest>& verified) {
  if (!verified) {
    fuzz::check(manifest_codes().count(verified.code()) > 0, "a refusal is one of the manifest's codes", verified.code());
    return;
  }
  fuzz::check(verified->artifact_url.rfind("https://", 0) == 0, "a verified installer URL is https");
  fuzz::check(verified->artifact_size > 0, "a verified installer has a size");
  fuzz::check(is_hex64(verified->artifact_sha256) && is_hex64(verified->program_tree_sha256),
              "a verified release names its digests");
  // The comparison is strict: a release with version 1.4.9, equal to the running one, would fail
  // it.
  fuzz::check(*ReleaseVersion::parse(verified->version) > *ReleaseVersion::parse(kRunning),
              "a verified release is an upgrade");
}

// Files the release key under whatever key_id the payload claims, so that verification can get
// past the key lookup to the signature. A payload that is no object, or whose key_id is missing or
// not a string, gives an empty set, because find() then returns end() or the type test fails.
TrustedKeys keys_for(const json& payload) {
  TrustedKeys keys;
  const auto it = payload.find("key_id");
  if (it != payload.end() && it->is_string()) keys[it->get<std::string>()] = release_key().public_key;
  return keys;
}

// Runs three steps on one parsed value: canonical bytes are parsed and made canonical again, the
// value is verified as it came, and its payload is then signed and verified. Text that is not JSON
// ends the run at once.
void manifest(std::string_view text) {
  const auto parsed = parse_json(text);
  if (!parsed) return;
  const json& value = *parsed;
  if (const auto bytes = canonical_bytes(value)) {
    const auto again = parse_json(*bytes);
    // Canonical bytes that fail to parse again become a refusal, so the next check reports them
    // instead of reading a missing value.
    const auto twice = again ? canonical_bytes(*again) : UpdateResult<std::string>(update_refusal("UNREAD"));
    fuzz::check(twice && *twice == *bytes, "canonical bytes are a fixed point");
  }
  // As received: the input's own signature (which no fuzzer knows the key of).
  const json& payload = value.is_object() && value.contains("manifest") ? value["manifest"] : value;
  // Both outcomes are fine here; check_verified only asks that a refusal carries a known code and
  // a pass meets the release rules.
  check_verified(verify_signed_manifest(value, keys_for(payload), kRunning, kTerms, kNow));
  // The same manifest signed over its canonical bytes with a trusted key.
  if (!payload.is_object()) return;
  // A payload without canonical bytes has nothing to sign, so the signed half is skipped.
  const auto bytes = canonical_bytes(payload);
  if (!bytes) return;
  const json envelope = {{"manifest", payload},
                         {"signature", base64_encode(ed25519::sign(release_key().private_key, *bytes).value())}};
  // The signature and the key are right by construction, so those two codes are ruled out, while
  // others such as RELEASE_EXPIRED remain possible. A payload without a string key_id has no
  // trusted key and must therefore be refused for some other reason.
  const auto verified = verify_signed_manifest(envelope, keys_for(payload), kRunning, kTerms, kNow);
  fuzz::check(verified || (verified.code() != "SIGNATURE_INVALID" && verified.code() != "SIGNING_KEY_UNKNOWN"),
              "a manifest signed over its canonical bytes passes the signature");
  check_verified(verified);
}

void release_keys(const fs::path& dir, std::string_view text) {
  const fs::path file = dir / std::string(RELEASE_KEYS_FILE);
  fuzz::check(atomic_write_text(file, text), "the test can write release_keys.json");
  const auto keys = load_trusted_keys(file);
  if (!keys) {
    // Only these two codes are accepted, whatever the bytes in the file are.
    fuzz::check(keys.code() == "UPDATE_PUBLIC_KEYS_MISSING" || keys.code() == "UPDATE_PUBLIC_KEY_INVALID",
                "a refused key file says why", keys.code());
    return;
  }
  // A file that lists no key has to be refused, not loaded as an empty set.
  fuzz::check(!keys->empty(), "a loaded key file lists a key");
  for (const auto& [id, key] : *keys) fuzz::check(key.size() == ed25519::KEY_BYTES, "every trusted key is 32 bytes", id);
}

// Ownership and state are first asked of the raw bytes with the answers dropped, since they must
// cope with a journal that does not load. Only a journal that loads goes on to the round trip.
void journal(const fs::path& dir, std::string_view text) {
  const fs::path path = update_journal_path(dir);
  fuzz::check(atomic_write_text(path, text), "the test can write the journal");
  (void)update_owns_process(path, kNow);
  (void)update_journal_state(dir);
  const auto loaded = load_update_journal(path);
  if (!loaded) {
    // The file was written just above, so corruption is the one reason accepted for not loading
    // it.
    fuzz::check(loaded.code() == "UPDATE_JOURNAL_CORRUPT", "an unusable journal is corrupt", loaded.code());
    return;
  }
  fuzz::check(is_update_journal_state(loaded->state), "a loaded journal is in a known state", loaded->state);
  // The copy has its own folder, so the second read cannot pick up the input's bytes by mistake.
  // This function does not create that folder; persist_update_journal has to.
  const fs::path copy = dir / "copy" / "update-journal.json";
  fuzz::check(static_cast<bool>(persist_update_journal(copy, *loaded)), "a loaded journal can be written");
  const auto reread = load_update_journal(copy);
  fuzz::check(reread && *reread == *loaded, "a journal written back loads the same");
}

// The journal is made by hand in the VERIFIED state, and only the kept envelope comes from the
// input, so the refusal turns on the envelope.
void staged_release(const fs::path& dir, std::string_view text) {
  UpdateJournal journal;
  journal.release_id = "rel-fuzz";
  journal.state = "VERIFIED";
  journal.from_version = std::string(kRunning);
  // The folder name must equal the journal's release_id, or the envelope written here would not be
  // the one that belongs to the journal.
  const fs::path kept = updates_dir(dir) / "rel-fuzz" / std::string(STAGED_MANIFEST_FILE);
  fuzz::check(atomic_write_text(kept, text), "the test can write the kept envelope");
  const ReleaseTrust trust{{{"fuzz-key", release_key().public_key}}, std::string(kRunning), std::string(kTerms)};
  const auto refusal = staged_release_refusal(dir, journal, trust, kNow);
  // No input signed with the fuzzer's own key can come from outside.
  fuzz::check(refusal.has_value(), "an envelope nobody trusted signed is never installed");
  // Besides the manifest's codes, the check before hand-over may answer that the artifact on disk
  // or the running version has changed.
  fuzz::check(manifest_codes().count(*refusal) > 0 || *refusal == "ARTIFACT_CHANGED_ON_DISK" ||
                  *refusal == "RUNNING_VERSION_CHANGED",
              "the refusal is a known code", *refusal);
}

}  // namespace

// The first byte modulo 4 picks the surface: 6 gives 2, the journal. Reordering the cases or
// changing the divisor would send existing seeds to other surfaces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  fuzz::Input input(data, size);
  const std::uint8_t pick = input.byte();
  const std::string_view text = input.rest();
  const fs::path dir = fuzz::fresh_scratch("update");
  switch (pick % 4) {
    case 0: manifest(text); break;
    case 1: release_keys(dir, text); break;
    case 2: journal(dir, text); break;
    case 3: staged_release(dir, text); break;
  }
  return 0;
}
