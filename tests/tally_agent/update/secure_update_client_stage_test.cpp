/*
 * Stages a signed release from the fake cloud and judges the outcome by three things: the returned
 * code, the files below the data directory's updates folder, and the journal on disk. A test first
 * calls offer(), which signs a manifest for some installer bytes and takes it through check(). It
 * may then call serve() to put other bytes behind the same route, so that the signed size and
 * digest no longer fit what arrives. The journal tests plant a record before staging and look at
 * whether it was kept or replaced.
 */
#include "tally_agent/update/secure_update_client.hpp"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/update/update_client_harness.hpp"
#include "tally_agent/update/update_journal.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedResponse;

// Byte i is (i * 131 + 7) % 256, so the run starts 7, 138, 13. As 131 is odd, any 256 bytes in a
// row hold every value once, zero bytes and line ends included, which would expose text-mode
// writing or C-string handling.
std::string pattern_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
  return bytes;
}

class StageTest : public testing::UpdateClientHarness {
 protected:
  fs::path journal_path() const { return update_journal_path(data.path()); }
  // Loads the file anew on each call, so copies taken before and after a stage() can be compared.
  UpdateJournal journal() const { return load_update_journal(journal_path()).value(); }
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> parts;
    std::error_code ec;
    // The error_code overload turns a missing updates folder into an empty walk instead of an
    // exception, so a test that never got as far as a download can still ask.
    for (const auto& e : fs::recursive_directory_iterator(data.path() / "updates", ec)) {
      if (e.path().extension() == ".part") parts.push_back(e.path());
    }
    return parts;
  }
  std::size_t downloads(const std::string& release_id = "rel-150") {
    return cloud.server().count("GET", "/api/connector/releases/" + release_id + "/installer");
  }
  // Changes only the download answer. The manifest that offer() returned keeps its size and
  // digest, which is how the mismatches below are made.
  void serve(const std::string& bytes, const std::string& release_id = "rel-150") {
    cloud.set_answer("/api/connector/releases/" + release_id + "/installer",
                     ScriptedResponse::text(200, bytes, "application/octet-stream"));
  }
};

TEST_F(StageTest, ExactSizeAndDigestAreStagedAndTheJournalIsVerified) {
  // The 17 extra bytes make the last block a partial one, 3145745 bytes in all.
  const std::string installer = pattern_bytes(3 * 1024 * 1024 + 17);  // several 1 MiB blocks
  const ReleaseManifest m = offer(installer);
  const auto staged = client()->stage(m);
  ASSERT_TRUE(staged) << staged.code();
  EXPECT_EQ(*staged, release_folder() / "VedivUvavevizaSetup.exe");
  EXPECT_EQ(read_file_text(*staged).value(), installer);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(downloads(), 1u);

  const UpdateJournal j = journal();
  EXPECT_EQ(j.state, "VERIFIED");
  EXPECT_EQ(j.release_id, "rel-150");
  EXPECT_EQ(j.from_version, "1.4.9");
  EXPECT_EQ(j.to_version, "1.5.0");
  EXPECT_EQ(j.expected_build_id, "build-1.5.0");
  EXPECT_EQ(j.artifact_sha256, m.artifact_sha256);
  EXPECT_EQ(j.expected_program_tree_sha256, m.program_tree_sha256);
  EXPECT_EQ(j.artifact_path, staged->string());
  EXPECT_EQ(j.attempt, 1);
  // The journal holds hashes of the two ids, not the ids themselves.
  EXPECT_EQ(j.expected_agent_id_hash, sha256_hex("agent-1"));
  EXPECT_EQ(j.expected_device_id_hash, sha256_hex("device-1"));
  EXPECT_FALSE(j.last_error_code);

  // The download carried the client's credentials and went to the pinned route.
  const auto got = cloud.server().requests_to("GET", "/api/connector/releases/rel-150/installer");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer wxa_secret_token");
}

TEST_F(StageTest, NoDeviceIdMeansAnEmptyDeviceHash) {
  auto s = settings();
  s.device_id.clear();
  const ReleaseManifest m = offer("installer");
  ASSERT_TRUE(client(s)->stage(m));
  // The field is the empty string itself, not the digest of an empty string.
  EXPECT_EQ(journal().expected_device_id_hash, "");
}

TEST_F(StageTest, OneByteMoreStopsTheDownloadAndLeavesNoPartFile) {
  const std::string installer = pattern_bytes(2 * 1024 * 1024);
  const ReleaseManifest m = offer(installer);
  // The signed size is 2097152 bytes, an exact number of 1 MiB blocks, so the surplus byte comes
  // only after the last expected block is full.
  serve(installer + "X");
  EXPECT_EQ(client()->stage(m).code(), "ARTIFACT_SIZE_MISMATCH");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(release_folder() / "VedivUvavevizaSetup.exe"));
  // A failed download leaves the journal in DOWNLOADING, a state from which stage() may begin
  // again; the last step of this test relies on that.
  EXPECT_EQ(journal().state, "DOWNLOADING");

  // The download stops at the first byte too many: a sender that then stalls is not waited for.
  cloud.set_answer("/api/connector/releases/rel-150/installer",
                   ScriptedResponse::text(200, installer + "X", "application/octet-stream").then_stall());
  // Real time is needed here, because the harness clock is a ManualClock that does not move by
  // itself.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client()->stage(m).code(), "ARTIFACT_SIZE_MISMATCH");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));  // the stall time is 5 s
  EXPECT_TRUE(leftovers().empty());
  cloud.server().release_hangs();

  // A body far larger than the signed size is not read to its end either.
  serve(installer + std::string(8 * 1024 * 1024, 'Z'));
  EXPECT_EQ(client()->stage(m).code(), "ARTIFACT_SIZE_MISMATCH");
  EXPECT_TRUE(leftovers().empty());

  // The next check starts afresh and stages the right bytes.
  serve(installer);
  ASSERT_TRUE(client()->stage(m));
  EXPECT_EQ(journal().state, "VERIFIED");
}

TEST_F(StageTest, AShortOrChangedInstallerNeverTakesTheInstallersName) {
  const std::string installer = "the real installer";
  const ReleaseManifest m = offer(installer);
  struct Case {
    std::string served;
    const char* code;
  };
  // The first body has 17 of the 18 signed bytes, so its size gives it away. The second has all 18
  // with one letter changed, so only the digest can tell.
  const std::vector<Case> cases = {
      {installer.substr(1), "ARTIFACT_SIZE_MISMATCH"},
      {"the real installeR", "ARTIFACT_SHA_MISMATCH"},
  };
  for (const auto& c : cases) {
    serve(c.served);
    EXPECT_EQ(client()->stage(m).code(), c.code);
    EXPECT_FALSE(fs::exists(release_folder() / "VedivUvavevizaSetup.exe"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(journal().state, "DOWNLOADING");
  }
}

TEST_F(StageTest, DownloadAnswersThatAreNotTheInstaller) {
  const ReleaseManifest m = offer("installer");
  struct Case {
    ScriptedResponse answer;
    const char* code;
  };
  // The 203 answer carries the right bytes and still fails: a success status other than 200 has
  // its own code, while 404 falls under the general HTTP error. The dropped connection has no
  // status at all.
  const std::vector<Case> cases = {
      {ScriptedResponse::json(404, R"({"detail":"gone"})"), "UPDATE_HTTP_ERROR"},
      {ScriptedResponse::json(203, "installer"), "ARTIFACT_HTTP_ERROR"},
      {ScriptedResponse::json(302, "").with_header("Location", cloud.url() + "/mirror"), "UPDATE_REDIRECT_REFUSED"},
      {ScriptedResponse::dropped(), "UPDATE_NETWORK_ERROR"},
  };
  for (const auto& c : cases) {
    cloud.set_answer("/api/connector/releases/rel-150/installer", c.answer);
    EXPECT_EQ(client()->stage(m).code(), c.code) << c.answer.status;
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(release_folder() / "VedivUvavevizaSetup.exe"));
  }
  // The redirect target is on the same cloud, so a followed redirect would show up in this count.
  EXPECT_EQ(cloud.server().count("*", "/mirror"), 0u);
}

TEST_F(StageTest, AnotherReleaseInFlightIsNotTouched) {
  UpdateJournal other;
  other.release_id = "rel-140";
  other.state = "INSTALLING";
  other.to_version = "1.4.0";
  // INSTALLING belongs to a release that is already being put in place, unlike the states that
  // SettledOrUnfinishedRecordsStartAfresh overwrites.
  ASSERT_TRUE(persist_update_journal(journal_path(), other));
  const ReleaseManifest m = offer("installer");
  EXPECT_EQ(client()->stage(m).code(), "ANOTHER_UPDATE_IN_PROGRESS");
  // Compares the whole record, so a change to any compared field would fail, not just one to the
  // state.
  EXPECT_EQ(journal(), other);
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(StageTest, AStagedReleaseKeepsItsInstaller) {
  const ReleaseManifest m = offer("installer");
  ASSERT_TRUE(client()->stage(m));
  const UpdateJournal staged = journal();
  // A second staging of the same release (two checks at once) downloads nothing over it.
  serve("tampered!");
  const auto again = client()->stage(m);
  // The refusal comes from the journal's transition rule, before any request: the download count
  // below stays at 1 and the file keeps its first bytes.
  EXPECT_EQ(again.code(), "UPDATE_TRANSITION_REFUSED:VERIFIED->DOWNLOADING");
  EXPECT_EQ(journal(), staged);
  EXPECT_EQ(read_file_text(release_folder() / "VedivUvavevizaSetup.exe").value(), "installer");
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(StageTest, SettledOrUnfinishedRecordsStartAfresh) {
  for (const char* state : {"COMMITTED", "FAILED_SAFE", "ROLLED_BACK", "DOWNLOADING", "DOWNLOADED", "OFFERED"}) {
    UpdateJournal old;
    old.release_id = "rel-100";
    old.state = state;
    old.attempt = 3;
    old.last_error_code = "SOMETHING";
    // Each pass must plant its record again, since the pass before left the journal at VERIFIED,
    // from which a new staging is refused.
    ASSERT_TRUE(persist_update_journal(journal_path(), old));
    const ReleaseManifest m = offer("installer");
    ASSERT_TRUE(client()->stage(m)) << state;
    const UpdateJournal j = journal();
    EXPECT_EQ(j.state, "VERIFIED") << state;
    EXPECT_EQ(j.release_id, "rel-150");
    // The planted attempt was 3 and carried an error code; a fresh record counts from 1 and has
    // none.
    EXPECT_EQ(j.attempt, 1);
    EXPECT_FALSE(j.last_error_code);
  }
}

TEST_F(StageTest, ACorruptJournalStopsStaging) {
  fs::create_directories(journal_path().parent_path());
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // stage() reads it.
  std::ofstream(journal_path()) << "{half";
  const ReleaseManifest m = offer("installer");
  EXPECT_EQ(client()->stage(m).code(), "UPDATE_JOURNAL_CORRUPT");
  EXPECT_EQ(downloads(), 0u);
  // The unreadable journal is left as found rather than replaced by a new record.
  EXPECT_EQ(read_file_text(journal_path()).value(), "{half");
}

}  // namespace
}  // namespace tally_agent
