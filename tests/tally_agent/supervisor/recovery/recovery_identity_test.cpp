/*
 * Runs a recovery identity against real files in a fresh temporary directory, covering its
 * creation, reload, replacement, refusal and sequence counter. The usual pattern is to load once
 * so the files exist, damage or edit them under the recovery folder, then load again and compare
 * with the object still held from before. A second load stands in for a process restart, because
 * the key, meta and counter files are what carries state from one identity object to the next.
 * Cases that expect a failed load call the loader directly, since the shared helper records a
 * failure when no identity comes back.
 */
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/supervisor/recovery/recovery_signed_request.hpp"

namespace tally_agent::recovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// Returns 0 when stat fails, so a missing file shows up as a failed mode comparison. The mask
// drops the file type bits: a regular file's 0100600 becomes 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The temporary stream closes at the end of its statement, so the bytes are on file before the
// mode changes. The explicit chmod is needed because opening an existing file keeps its old mode
// and a new one is subject to the umask.
void write_bytes(const fs::path& p, std::string_view bytes, unsigned mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}

json meta_of(const fs::path& data) { return read_json_object_file(data / "recovery" / "recovery_meta.json").value(); }

// Uses the same two ids on each call, so a difference between two loads comes from the files. A
// failure is recorded but does not stop the test; the caller then holds a null pointer.
std::shared_ptr<RecoveryIdentity> load(const fs::path& data) {
  auto loaded = RecoveryIdentity::load(data, "dev-1", "agent-1");
  EXPECT_TRUE(loaded.identity) << loaded.error;
  return loaded.identity;
}

TEST(RecoveryIdentity, FirstStartCreatesOwnerOnlyKeyAndMeta) {
  TempDir dir;
  const auto id = load(dir.path());
  ASSERT_TRUE(id);
  const fs::path rec = dir.path() / "recovery";
  EXPECT_EQ(mode_of(rec), 0700u);
  EXPECT_EQ(mode_of(rec / "recovery_key.dpapi"), 0600u);
  // Exactly 32 bytes leaves no room for a prefix or wrapper around an Ed25519 seed.
  EXPECT_EQ(fs::file_size(rec / "recovery_key.dpapi"), 32u);
  const auto text = read_file_text(rec / "recovery_meta.json").value();
  EXPECT_EQ(text.find("PLAIN"), std::string::npos);
  const json meta = meta_of(dir.path());
  // Key order and the ", " / ": " separators of the plain JSON form.
  EXPECT_EQ(text.rfind("{\"public_key\": \"", 0), 0u) << text;
  EXPECT_NE(text.find("\", \"fingerprint\": \"ED25:"), std::string::npos);
  EXPECT_EQ(meta["public_key"], base64_encode(id->public_key()));
  EXPECT_EQ(meta["fingerprint"], id->fingerprint());
  EXPECT_EQ(meta["key_version"], 1);
  const std::string ins = meta["installation_id"];
  // The 4 characters of "INS-" plus 16 lowercase hex digits make 20; the digit search below starts
  // at index 4 to skip the prefix.
  EXPECT_EQ(ins.size(), 20u);
  EXPECT_EQ(ins.rfind("INS-", 0), 0u);
  EXPECT_EQ(ins.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(id->installation_id(), ins);
  // The hash covers the raw public key bytes, not their base64 form, and 32 hex digits keep the
  // first 16 bytes of the digest.
  EXPECT_EQ(id->fingerprint(), "ED25:" + sha256_hex(id->public_key()).substr(0, 32));

  // Building a signed request uses up a sequence number and stores it, so the reloaded identity
  // below continues from 1 and hands out 2.
  ManualClock clock;
  const auto built = signed_poll_headers(*id, clock);
  ASSERT_TRUE(built.request);
  EXPECT_EQ(built.request->canonical.sequence, 1);
  EXPECT_EQ(read_file_text(rec / "recovery_seq"), "1");

  // A second start loads the same identity.
  const auto again = load(dir.path());
  EXPECT_EQ(again->public_key(), id->public_key());
  EXPECT_EQ(again->installation_id(), id->installation_id());
  EXPECT_EQ(again->next_sequence(), 2);
}

TEST(RecoveryIdentity, SignaturesVerifyWithThePublishedKey) {
  TempDir dir;
  const auto id = load(dir.path());
  // The verifier takes its key from the meta file instead of the identity object, which ties the
  // published key to the private key that signs.
  const auto verifier =
      Ed25519Verifier::create(base64_decode(meta_of(dir.path())["public_key"].get<std::string>()).value());
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verifier->verify("hello", id->sign("hello").value()));
}

// Losing either file replaces both the key and the installation id, unlike a key file that is
// present but unusable, where the id survives.
TEST(RecoveryIdentity, AHalfMissingMakesANewPairAndInstallation) {
  TempDir dir;
  const auto first = load(dir.path());
  const fs::path rec = dir.path() / "recovery";
  {
    // Key file without a meta file.
    fs::remove(rec / "recovery_meta.json");
    const auto id = load(dir.path());
    EXPECT_NE(id->public_key(), first->public_key());
    EXPECT_NE(id->installation_id(), first->installation_id());
  }
  {
    // Meta file without a key file.
    const auto before = meta_of(dir.path());
    fs::remove(rec / "recovery_key.dpapi");
    const auto id = load(dir.path());
    EXPECT_NE(base64_encode(id->public_key()), before["public_key"]);
    EXPECT_NE(id->installation_id(), before["installation_id"]);
  }
}

// With the meta file intact, a rejected key is replaced under the same installation id, and the
// meta file must then publish the new public key.
TEST(RecoveryIdentity, AnUnusableKeyKeepsTheInstallationId) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& rec)> damage;
  };
  // The last case has the right length and mode, so it can be rejected only by comparing its
  // public half with the one in the meta file.
  const std::vector<Case> cases = {
      {"readable by others", [](const fs::path& rec) { ::chmod((rec / "recovery_key.dpapi").c_str(), 0644); }},
      {"wrong length", [](const fs::path& rec) { write_bytes(rec / "recovery_key.dpapi", "short", 0600); }},
      {"empty", [](const fs::path& rec) { write_bytes(rec / "recovery_key.dpapi", "", 0600); }},
      {"not the meta key's half",
       [](const fs::path& rec) { write_bytes(rec / "recovery_key.dpapi", std::string(32, 'x'), 0600); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto first = load(dir.path());
    c.damage(dir.path() / "recovery");
    // Capturing starts after the first load, so the messages belong to the load that meets the
    // damage.
    log::ScopedCapture capture;
    const auto id = load(dir.path());
    ASSERT_TRUE(id) << c.name;
    EXPECT_NE(id->public_key(), first->public_key()) << c.name;
    EXPECT_EQ(id->installation_id(), first->installation_id()) << c.name;
    EXPECT_EQ(mode_of(dir.path() / "recovery" / "recovery_key.dpapi"), 0600u) << c.name;
    EXPECT_EQ(meta_of(dir.path())["public_key"], base64_encode(id->public_key())) << c.name;
    if (std::string(c.name) == "readable by others") {
      EXPECT_TRUE(capture->contains("RECOVERY: recovery key file refused (group or others may access it)"));
    }
  }
}

TEST(RecoveryIdentity, APlainKeyFileIsTakenOnceAndStoredProtected) {
  TempDir dir;
  const auto first = load(dir.path());
  const auto pair = generate_ed25519_keypair().value();
  const fs::path rec = dir.path() / "recovery";
  write_bytes(rec / "recovery_key.dpapi", "PLAIN:" + pair.private_key, 0600);
  json meta = meta_of(dir.path());
  // The meta file must name the same public key, or the planted key would be replaced as a
  // mismatch.
  meta["public_key"] = base64_encode(pair.public_key);
  std::ofstream(rec / "recovery_meta.json") << meta.dump();
  const auto id = load(dir.path());
  EXPECT_EQ(id->public_key(), pair.public_key);
  EXPECT_EQ(id->installation_id(), first->installation_id());
  const auto stored = read_file_text(rec / "recovery_key.dpapi").value();
  EXPECT_EQ(stored.size(), 32u);
  EXPECT_EQ(stored.find("PLAIN:"), std::string::npos);
  // A plain file others may read is refused like any other.
  write_bytes(rec / "recovery_key.dpapi", "PLAIN:" + pair.private_key, 0644);
  // The meta file still matches this pair, which leaves the 0644 mode as the reason for refusal.
  EXPECT_NE(load(dir.path())->public_key(), pair.public_key);
}

TEST(RecoveryIdentity, KeyVersionIsKeptAndMustBeAnInteger) {
  TempDir dir;
  load(dir.path());
  const fs::path meta_path = dir.path() / "recovery" / "recovery_meta.json";
  json meta = meta_of(dir.path());
  // 3 differs from the initial 1, so a load that reset the version would be noticed.
  meta["key_version"] = 3;
  std::ofstream(meta_path) << meta.dump();
  EXPECT_EQ(load(dir.path())->key_version(), 3);
  // A wrong type fails the whole load with an error naming the field; it does not fall back to a
  // default or a new identity.
  meta["key_version"] = "three";
  std::ofstream(meta_path) << meta.dump();
  const auto failed = RecoveryIdentity::load(dir.path(), "dev-1", "agent-1");
  EXPECT_FALSE(failed.identity);
  EXPECT_NE(failed.error.find("key_version"), std::string::npos);
}

TEST(RecoveryIdentity, FailsWhenTheKeyCannotBeStored) {
  TempDir dir;
  // A file where the folder should be: nothing can be written under it.
  std::ofstream(dir.path() / "recovery") << "x";
  const auto loaded = RecoveryIdentity::load(dir.path(), "dev-1", "agent-1");
  EXPECT_FALSE(loaded.identity);
  EXPECT_FALSE(loaded.error.empty());
}

TEST(RecoveryIdentity, NoInstallationIdWithoutSecureRandomBytes) {
  TempDir dir;
  // Must stay alive across the load, which has to fail without leaving a meta file behind.
  ScopedSecureRandomFailure no_random;
  const auto loaded = RecoveryIdentity::load(dir.path(), "dev-1", "agent-1");
  EXPECT_FALSE(loaded.identity);
  EXPECT_NE(loaded.error.find("secure random"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "recovery" / "recovery_meta.json"));
}

TEST(RecoveryIdentity, SequenceRisesAcrossGarbledAndUnwritableFiles) {
  TempDir dir;
  const auto id = load(dir.path());
  EXPECT_EQ(id->next_sequence(), 1);
  EXPECT_EQ(id->next_sequence(), 2);
  const fs::path seq = dir.path() / "recovery" / "recovery_seq";
  std::ofstream(seq) << "garbage";
  // A garbled file counts as 0, but this process never hands out a number twice.
  EXPECT_EQ(id->next_sequence(), 3);
  // The next number is one above the larger of the stored and the remembered value: 41 on disk
  // beats 3 in memory, giving 42.
  std::ofstream(seq) << "41";
  EXPECT_EQ(id->next_sequence(), 42);
  EXPECT_EQ(read_file_text(seq), "42");
  // A failing write (a folder where the file should be) still rises within the process.
  fs::remove(seq);
  // With nothing readable on disk, the remembered 42 carries on to 43 and 44.
  fs::create_directory(seq);
  EXPECT_EQ(id->next_sequence(), 43);
  EXPECT_EQ(id->next_sequence(), 44);
  // A new process over a fresh counter file starts from what is on disk.
  fs::remove(seq);
  // The remembered value belongs to the object, so a new identity with no counter file begins at
  // 1.
  const auto other = load(dir.path());
  EXPECT_EQ(other->next_sequence(), 1);
}

// A counter at the top of its range is never wrapped into negative numbers: nothing more is
// signed, the file keeps its value, and the heartbeat's builder says why.
TEST(RecoveryIdentity, ACounterAtTheTopOfItsRangeSignsNothing) {
  const fs::path seq_name = fs::path("recovery") / "recovery_seq";
  struct Case {
    const char* stored;
    std::optional<long long> first;  // the number handed out before the counter is spent
  };
  // One below the maximum still yields the maximum once. Surrounding whitespace is tolerated, and
  // a value too large for the type counts as spent; treating it as garbled would restart the
  // numbering at 1.
  for (const Case& c : {Case{"9223372036854775806", 9223372036854775807LL}, Case{"9223372036854775807", std::nullopt},
                        Case{" 9223372036854775807\n", std::nullopt}, Case{"99999999999999999999", std::nullopt}}) {
    TempDir dir;
    const auto id = load(dir.path());
    std::ofstream(dir.path() / seq_name) << c.stored;
    log::ScopedCapture capture;
    EXPECT_EQ(id->next_sequence(), c.first) << c.stored;
    // Read after the first call because in the first case that call stores the maximum; later
    // refusals must leave the text untouched.
    const std::string after = read_file_text(dir.path() / seq_name).value_or("");
    EXPECT_EQ(id->next_sequence(), std::nullopt) << c.stored;
    EXPECT_EQ(read_file_text(dir.path() / seq_name).value_or(""), after) << c.stored << ": the file is left as it is";
    ManualClock clock;
    const auto built = build_signed_heartbeat(*id, json::object(), clock);
    EXPECT_FALSE(built.request) << c.stored;
    EXPECT_EQ(built.failure, "SequenceExhausted") << c.stored;
    // Collected before the fresh load below. By now this identity has refused two or three times,
    // counting the heartbeat, yet must have logged a single line.
    const auto lines = capture->messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& m) {
                              return m.find("RECOVERY: sequence counter at the top of its range") != std::string::npos;
                            }),
              1)
        << c.stored << ": said once";
    // A fresh process over the same file refuses as well.
    EXPECT_EQ(load(dir.path())->next_sequence(), std::nullopt) << c.stored;
  }
}

}  // namespace
}  // namespace tally_agent::recovery
