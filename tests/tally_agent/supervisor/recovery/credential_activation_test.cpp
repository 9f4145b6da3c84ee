/*
 * Swaps the agent token in a real identity.json and checks what is on disk after success, refusal,
 * failed writes and sudden death. A swap validates the token and the current file, writes a
 * candidate (.new), verifies it, keeps the old file (.previous) and then activates the candidate,
 * calling a step hook after each of the four stages. The crash tests fork a child that dies at a
 * chosen point, while the parent inspects the files left behind. The last tests cover the clean-up
 * at the next start and the log.
 */
#include "tally_agent/supervisor/recovery/credential_activation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "support/stand_in_process.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/supervisor/recovery/recovery_runner.hpp"

namespace tally_agent::recovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::TempDir;

const TokenRules kRules{"wxa_"};
// Indented by two spaces and with the token in the middle, so a changed member order shows. The
// non-ASCII note shows how the rewritten file escapes text.
const std::string kOld = R"({
  "device_id": "dev-1",
  "agent_id": "agent-1",
  "agent_token": "wxa_old_token_1234",
  "created_at": "2026-01-01T00:00:00+00:00",
  "registered_at": "2026-01-02T00:00:00+00:00",
  "note": "Śrī"
})";

// Keeps only the permission bits. A missing file gives 0, which can't be mistaken for the expected
// 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

struct Identity {
  TempDir dir;
  fs::path path = dir.path() / "identity.json";
  Identity(const std::string& text = kOld, unsigned mode = 0600) {
    // The stream is a temporary, so the text is flushed and the file closed before the mode is
    // set. chmod is not subject to the umask, so the file gets exactly the requested mode.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  std::string text() const { return read_file_text(path).value_or(""); }
  bool exists(const char* suffix) const { return fs::exists(path.string() + suffix); }
};

TEST(TokenFormat, PrefixAndLength) {
  // The length counts the prefix. "wxa_1234" has 8 characters and 4 + 252 makes 256, both
  // accepted; 7 and 257 are refused.
  EXPECT_TRUE(is_valid_operational_token("wxa_1234", kRules));
  EXPECT_TRUE(is_valid_operational_token("wxa_" + std::string(252, 'x'), kRules));
  EXPECT_FALSE(is_valid_operational_token("wxa_123", kRules));
  EXPECT_FALSE(is_valid_operational_token("wxa_" + std::string(253, 'x'), kRules));
  EXPECT_FALSE(is_valid_operational_token("abc_12345678", kRules));
  EXPECT_FALSE(is_valid_operational_token("WXA_12345678", kRules));
  // The rule's prefix must match in full: "wxa_" does not start with "wx_".
  EXPECT_FALSE(is_valid_operational_token("wxa_12345678", TokenRules{"wx_"}));
}

TEST(TokenFormat, ThePrefixIsASetting) {
  TempDir dir;
  // Removes any value set on the machine that runs the tests, which would otherwise win over the
  // default and the config file.
  env::ScopedEnv unset(std::string(TOKEN_PREFIX_ENV), std::nullopt);
  EXPECT_EQ(load_token_rules(dir.path()).prefix, "wxa_");
  std::ofstream(dir / "config.json") << R"({"operational_token_prefix":"hlv_"})";
  EXPECT_EQ(load_token_rules(dir.path()).prefix, "hlv_");
  {
    // The environment wins over config.json, which still says "hlv_". The inner block ends the
    // override before the next check.
    env::ScopedEnv set(std::string(TOKEN_PREFIX_ENV), "opt_");
    EXPECT_EQ(load_token_rules(dir.path()).prefix, "opt_");
  }
  // Upper case is not accepted in a prefix. The setting is then ignored with a log line and the
  // default is used, so a bad config does not stop token checks.
  std::ofstream(dir / "config.json") << R"({"operational_token_prefix":"HL_"})";
  log::ScopedCapture capture;
  EXPECT_EQ(load_token_rules(dir.path()).prefix, "wxa_");
  EXPECT_TRUE(capture->contains("operational_token_prefix is not a token prefix"));
}

TEST(CredentialSwap, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    std::string token;
    std::optional<std::string> expected_device;
    std::string file;
    const char* code;
  };
  // Each row is refused at a different check: token too short, too long, wrong prefix, current
  // file not JSON, and a file that belongs to another device. An unreadable identity is not
  // overwritten, although the new token itself is valid.
  const std::vector<Case> cases = {
      {"wxa_123", std::nullopt, kOld, "INVALID_TOKEN_FORMAT"},
      {"wxa_" + std::string(253, 'y'), std::nullopt, kOld, "INVALID_TOKEN_FORMAT"},
      {"zzz_12345678", std::nullopt, kOld, "INVALID_TOKEN_FORMAT"},
      {"wxa_new_token_5678", std::nullopt, "{garbled", "CURRENT_IDENTITY_UNREADABLE"},
      {"wxa_new_token_5678", std::string("dev-2"), kOld, "DEVICE_ID_MISMATCH"},
  };
  for (const auto& c : cases) {
    Identity id(c.file);
    const auto result = activate_new_credential(id.path, c.token, c.expected_device, kRules);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(id.text(), c.file);
    // All refusals come before the first write, so neither a candidate nor a backup may appear.
    EXPECT_FALSE(id.exists(".new"));
    EXPECT_FALSE(id.exists(".previous"));
  }
}

TEST(CredentialSwap, KeepsEveryOtherMemberAndTheOldFileOwnerOnly) {
  // The file starts group- and world-readable on purpose, to show that the swap tightens the mode
  // instead of copying it.
  Identity id(kOld, 0644);
  // Five hours back is far enough to tell the old file's own time from that of a copy made now.
  const auto old_time = fs::last_write_time(id.path) - std::chrono::hours(5);
  fs::last_write_time(id.path, old_time);
  std::vector<std::pair<SwapStep, std::string>> seen;
  const auto result =
      activate_new_credential(id.path, "wxa_new_token_5678", std::string("dev-1"), kRules, [&](SwapStep step) {
        std::string note;
        // The candidate's mode has to be read inside the hook, because the .new file is gone once
        // the swap is complete.
        if (step == SwapStep::CandidateWritten) {
          note = std::to_string(mode_of(id.path.string() + ".new"));
        }
        seen.emplace_back(step, note);
      });
  ASSERT_TRUE(result.ok()) << result.code;
  ASSERT_EQ(seen.size(), 4u);
  // Both sides are the decimal text of the same octal number, "384".
  EXPECT_EQ(seen[0].second, std::to_string(0600));  // owner-only before the swap
  const auto now = ordered_json::parse(id.text());
  const auto old = ordered_json::parse(kOld);
  std::vector<std::string> keys;
  for (auto it = now.begin(); it != now.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps the order of the file, so this proves that the token was replaced in place
  // and not removed and added at the end.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"device_id", "agent_id", "agent_token", "created_at", "registered_at", "note"}));
  for (auto it = old.begin(); it != old.end(); ++it) {
    if (it.key() != "agent_token") {
      EXPECT_EQ(now[it.key()], it.value()) << it.key();
    }
  }
  EXPECT_EQ(now["agent_token"], "wxa_new_token_5678");
  EXPECT_EQ(*result.identity, now);
  EXPECT_NE(id.text().find("\\u015ar\\u012b"), std::string::npos);  // ASCII-escaped, indented by 2
  // rfind from position 0 tests only the start of the text; a result of 0 means that it begins
  // this way.
  EXPECT_EQ(id.text().rfind("{\n  \"device_id\": \"dev-1\",", 0), 0u);
  EXPECT_EQ(mode_of(id.path), 0600u);
  EXPECT_FALSE(id.exists(".new"));
  const fs::path previous = id.path.string() + ".previous";
  EXPECT_EQ(read_file_text(previous), kOld);
  EXPECT_EQ(mode_of(previous), 0600u);  // the old credential stays private even if its file was not
  EXPECT_EQ(fs::last_write_time(previous), old_time);
  // The connector, reading its identity afresh, takes the new token.
  SecurityOptions options;
  options.data_dir = id.dir.path();
  options.home = id.dir.path();
  options.version = "1.0.0";
  EXPECT_EQ(Security(options).credentials().agent_token, "wxa_new_token_5678");
}

TEST(CredentialSwap, WithoutAnIdentityFileOnlyTheTokenIsWritten) {
  TempDir dir;
  const fs::path path = dir.path() / "identity.json";
  // There is no current file to compare the expected device id with, so the swap goes ahead, and
  // the id is not written into the new file.
  const auto result = activate_new_credential(path, "wxa_new_token_5678", std::string("dev-1"), kRules);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(ordered_json::parse(read_file_text(path).value()), (ordered_json{{"agent_token", "wxa_new_token_5678"}}));
  EXPECT_FALSE(fs::exists(path.string() + ".previous"));
  EXPECT_EQ(mode_of(path), 0600u);
  // An expected device id with a file that names none goes ahead too.
  Identity no_device(R"({"agent_token":"wxa_old_token_1234"})");
  EXPECT_TRUE(activate_new_credential(no_device.path, "wxa_new_token_5678", std::string("dev-1"), kRules).ok());
}

TEST(CredentialSwap, CandidateAndBackupFailuresLeaveTheActiveFileUntouched) {
  {
    Identity id;
    // A folder with something in it stands where the candidate should go. It can't be replaced by
    // a file or removed by a plain delete, and unlike a permission trick this also holds for root.
    fs::create_directories(id.path.string() + ".new/blocker");
    const auto result = activate_new_credential(id.path, "wxa_new_token_5678", std::nullopt, kRules);
    EXPECT_EQ(result.code, "TEMP_WRITE_FAILED");
    EXPECT_EQ(id.text(), kOld);
  }
  {
    Identity id;
    fs::create_directories(id.path.string() + ".previous/blocker");
    const auto result = activate_new_credential(id.path, "wxa_new_token_5678", std::nullopt, kRules);
    EXPECT_EQ(result.code, "BACKUP_FAILED");
    EXPECT_EQ(id.text(), kOld);
    // The candidate was already complete when the backup failed, so the swap has to remove it
    // itself.
    EXPECT_FALSE(id.exists(".new"));
  }
}

// A process that dies right after `step`: what it leaves must be the whole old credential or
// the whole new one, and a later swap must still work.
TEST(CredentialSwap, ACrashBetweenStepsLeavesTheOldOrTheNewCredentialWhole) {
  // The token changes only at the last step: a crash at any of the first three must leave the old
  // one active.
  const std::vector<std::pair<SwapStep, const char*>> steps = {{SwapStep::CandidateWritten, "wxa_old_token_1234"},
                                                               {SwapStep::CandidateVerified, "wxa_old_token_1234"},
                                                               {SwapStep::PreviousKept, "wxa_old_token_1234"},
                                                               {SwapStep::Activated, "wxa_new_token_5678"}};
  for (const auto& [crash_at, expected_token] : steps) {
    Identity id;
    // The child shares the temp folder with the parent. It leaves through _exit, so it runs no
    // destructors and does not delete the folder that the parent is about to inspect.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      activate_new_credential(id.path, "wxa_new_token_5678", std::string("dev-1"), kRules,
                              [crash = crash_at](SwapStep s) {
                                if (s == crash) ::_exit(0);
                              });
      ::_exit(3);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 3 means that the swap returned without reaching the step, so the row would have
    // tested nothing.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto now = read_json_object_file(id.path);
    ASSERT_TRUE(now) << "identity.json must parse whole";
    EXPECT_EQ((*now)["agent_token"], expected_token);
    EXPECT_EQ((*now)["device_id"], "dev-1");
    EXPECT_EQ((*now)["agent_id"], "agent-1");
    EXPECT_EQ((*now)["created_at"], "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(mode_of(id.path), 0600u);
    if (id.exists(".new")) {
      EXPECT_EQ(mode_of(id.path.string() + ".new"), 0600u);
    }
    // A stale candidate or backup does not stop the next swap.
    const auto again = activate_new_credential(id.path, "wxa_third_token_9", std::string("dev-1"), kRules);
    // The leftovers differ by crash point: a candidate, a backup, or both. The next swap must
    // replace them without help.
    ASSERT_TRUE(again.ok()) << again.code;
    EXPECT_EQ(read_json_object_file(id.path).value()["agent_token"], "wxa_third_token_9");
    EXPECT_FALSE(id.exists(".new"));
  }
}

// Runs `work` in a child that the kernel kills (SIGXFSZ) in the middle of its first write of
// more than a few bytes, after the temporary file was made and before it was renamed.
bool killed_mid_write(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // No file may grow past 16 bytes in the child. Going over the limit raises SIGXFSZ, whose
    // default action ends the process at once, with no chance to clean up.
    const rlimit tiny{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    work();
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  // Only death by this signal counts. A child that finishes its work exits with 0 and gives false,
  // so a test can't pass when nothing was interrupted.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

// Temporary files (".<name>.tmp.<...>") in the data directory and its recovery folder.
std::vector<std::string> temporaries(const fs::path& data) {
  std::vector<std::string> names;
  for (const fs::path& dir : {data, data / "recovery"}) {
    std::error_code ec;
    // The error code form skips a folder that does not exist, such as a recovery folder not yet
    // created, instead of throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find(".tmp.") != std::string::npos) names.push_back(name);
    }
  }
  // Directory order is unspecified, so the names are sorted to let tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CredentialSwap, WhatAKilledSwapLeftHoldsNoTokenAfterTheNextStart) {
  Identity id;
  const fs::path data = id.dir.path();
  ASSERT_TRUE(killed_mid_write(
      [&] { activate_new_credential(id.path, "wxa_never_activated_1", std::string("dev-1"), kRules); }));
  // No recovery key exists yet, so loading the identity has to create one, and the child dies
  // while writing it.
  ASSERT_TRUE(killed_mid_write([&] { (void)RecoveryIdentity::load(data, "dev-1", "agent-1"); }));
  const auto left = temporaries(data);
  ASSERT_EQ(left.size(), 2u) << "a candidate and a key that were being written";
  for (const auto& name : left) {
    const fs::path path = (name.find("recovery_key") != std::string::npos ? data / "recovery" : data) / name;
    // Even a half-written file must be owner-only, so the mode may not be left until after the
    // write.
    EXPECT_EQ(mode_of(path), 0600u) << name;
  }

  // A writer that is still at work keeps its temporary file.
  testing::StandInProcess writer;
  // The name carries the writer's pid. This process is really running, so the file must survive
  // the clean-up, while those of the two dead children go.
  const std::string live = ".identity.json.tmp." + std::to_string(writer.pid()) + ".0.1f2e3d4c";
  std::ofstream(data / live) << "{";
  // Has the temporary prefix but no pid, so it can't be tied to a dead writer and must stay.
  const std::string unrelated = ".identity.json.tmp.notes";
  std::ofstream(data / unrelated) << "kept";

  log::ScopedCapture capture;
  {
    recovery::RecoveryRunnerOptions options;
    options.data_dir = data;  // no cloud URL: the start sends nothing
    // Constructing the runner is enough to trigger the clean-up; nothing else is called on it.
    const recovery::RecoveryRunner start(options);
  }
  EXPECT_EQ(temporaries(data), (std::vector<std::string>{live, unrelated}));
  EXPECT_TRUE(capture->contains("RECOVERY: removed 2 stale temporary credential file(s)"));
  EXPECT_EQ(id.text(), kOld) << "the active credential is untouched";
  EXPECT_FALSE(id.exists(".new"));
}

TEST(CredentialSwap, TheTokenIsNeverLogged) {
  Identity id;
  log::ScopedCapture capture;
  ASSERT_TRUE(activate_new_credential(id.path, "wxa_secret_value_77", std::nullopt, kRules).ok());
  // The first call succeeds and this one is refused for its prefix, so both the success and the
  // refusal path are searched for the part the tokens share.
  activate_new_credential(id.path, "bad_secret_value_77", std::nullopt, kRules);
  for (const auto& m : capture->messages()) EXPECT_EQ(m.find("secret_value"), std::string::npos) << m;
}

}  // namespace
}  // namespace tally_agent::recovery
