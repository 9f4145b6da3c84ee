#include "tally_agent/foundation/role_health.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"

namespace tally_agent::role_health {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

class RoleHealthTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  RoleHealth health{"run", Clocks::manual(clock)};

  ojson file() const {
    auto text = read_file_text(tmp / "health-run.json");
    return text ? ojson::parse(*text) : ojson();
  }
  void init() {
    InitOptions options;
    options.version = "1.2.3";
    options.data_dir = tmp.path();
    health.init(options);
  }
};

TEST_F(RoleHealthTest, InitWritesTheStartRecordInOrderOwnerOnly) {
  EXPECT_FALSE(health.is_initialised());
  health.heartbeat_attempt();  // memory only before init
  EXPECT_FALSE(fs::exists(tmp / "health-run.json"));
  init();
  ASSERT_TRUE(health.is_initialised());
  const ojson f = file();
  std::vector<std::string> keys;
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "schema", "role", "pid", "process_start_id", "version", "build_id", "agent_id", "device_id",
      "started_at", "heartbeat_attempt_at", "heartbeat_success_at", "poll_attempt_at",
      "poll_success_at", "active_company", "fingerprint_status", "last_error", "loop_sequence",
      "heartbeat_sequence", "poll_sequence", "phase", "last_operation", "last_operation_started_at",
      "last_operation_finished_at", "last_operation_outcome", "memory_rss_mb", "thread_count",
      "handle_count", "update_state", "written_at", "monotonic"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(f["schema"], 2);
  EXPECT_EQ(f["role"], "run");
  EXPECT_EQ(f["version"], "1.2.3");
  EXPECT_EQ(f["heartbeat_sequence"], 0);
  EXPECT_EQ(f["phase"], "STARTING");
  EXPECT_EQ(f["started_at"], "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(f["process_start_id"].get<std::string>().size(), 16u);
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "health-run.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(health.status_path(tmp.path(), std::string("supervisor")), tmp / "health-supervisor.json");
}

TEST_F(RoleHealthTest, OperationsSetTheirFieldsAndCountersOnlyRise) {
  init();
  health.heartbeat_attempt();
  clock->advance(5);
  health.heartbeat_attempt();
  health.error("upload failed");
  EXPECT_EQ(file()["last_error"], "upload failed");
  health.heartbeat_success(ojson("Shree Traders"), ojson("MATCH"));
  health.poll_attempt();
  health.poll_success(ojson(3));
  health.loop_progress();
  health.loop_progress(7);
  health.loop_progress(5);
  health.operation_finished("sync", "ok");
  health.operation_started("post");
  health.runtime_metrics(12.5, 9, std::nullopt);
  health.set_phase("SYNCING");
  health.update_state("DOWNLOADING");
  const ojson f = file();
  EXPECT_EQ(f["heartbeat_sequence"], 2);
  EXPECT_EQ(f["heartbeat_attempt_at"], "2027-01-15T08:00:05+00:00");
  EXPECT_EQ(f["last_error"], nullptr);
  EXPECT_EQ(f["active_company"], "Shree Traders");
  EXPECT_EQ(f["poll_sequence"], 1);
  EXPECT_EQ(f["last_poll_claimed"], 3);
  EXPECT_EQ(f["loop_sequence"], 7);
  EXPECT_EQ(f["last_operation"], "post");
  EXPECT_EQ(f["last_operation_finished_at"], nullptr);
  EXPECT_EQ(f["last_operation_outcome"], nullptr);
  EXPECT_EQ(f["memory_rss_mb"], 12.5);
  EXPECT_EQ(f["handle_count"], nullptr);
  EXPECT_EQ(f["phase"], "SYNCING");
  EXPECT_EQ(f["update_state"], "DOWNLOADING");
  EXPECT_EQ(std::prev(f.end()).key(), "monotonic");

  health.error(std::string(600, 'x'));
  EXPECT_EQ(file()["last_error"].get<std::string>().size(), 500u);
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xE2\x82\xB9";  // rupee sign, 3 bytes
  health.error(wide);
  EXPECT_EQ(file()["last_error"].get<std::string>(), wide.substr(0, 1500));
}

TEST_F(RoleHealthTest, EnsureIdentityInitialisesOnceThenChangesOnlyWhatDiffers) {
  health.ensure_identity(std::string("1.0"), std::string("agent-1"), std::string("dev-1"));
  // Without a process data directory nothing could be written yet.
  EXPECT_FALSE(health.is_initialised());
  InitOptions options;
  options.data_dir = tmp.path();
  health.init(options);
  health.ensure_identity(std::string("1.0"), std::string("agent-1"), std::string("dev-1"));
  health.heartbeat_attempt();
  const std::string start_id = file()["process_start_id"];
  health.ensure_identity(std::string("2.0"), std::string("agent-2"), std::nullopt);
  ojson f = file();
  EXPECT_EQ(f["version"], "1.0");
  EXPECT_EQ(f["agent_id"], "agent-2");
  EXPECT_EQ(f["device_id"], "dev-1");
  EXPECT_EQ(f["heartbeat_sequence"], 1);
  EXPECT_EQ(f["process_start_id"], start_id);
}

TEST_F(RoleHealthTest, ScrubberActsInOrderOnEachOthersOutput) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"Authorization: Bearer abc.def", "Authorization<redacted>"},
      {"GET https://h/x?token=abc&page=2 failed", "GET https://h/x?token<redacted> failed"},
      {"GET https://h/x?key=abc&page=2 failed", "GET https://h/x?key=<redacted>&page=2 failed"},
      {"agent_token = s3cr3t next", "agent_token<redacted> next"},
      {"API-KEY:zzz", "API-KEY<redacted>"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_credentials(c.in), c.out) << c.in;
  init();
  health.error("POST failed with agent_token=abcdef");
  EXPECT_EQ(file()["last_error"], "POST failed with agent_token<redacted>");
  EXPECT_EQ(health.snapshot()["last_error"], "POST failed with agent_token=abcdef");
}

// A second start that the single-instance lock will refuse leaves the running owner's file as
// it found it: the supervisor reads the owner's pid and start id there.
TEST_F(RoleHealthTest, AFileOfAnotherLiveProcessOfThisProgramIsLeftAloneUntilTakenOver) {
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t owner = ::fork();
  if (owner == 0) {
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(release[0], &byte, 1);
    ::_exit(0);
  }
  const std::string live = R"({"schema": 2, "role": "run", "pid": )" + std::to_string(owner) +
                           R"(, "process_start_id": "0123456789abcdef"})";
  std::ofstream(tmp / "health-run.json") << live;

  init();
  health.heartbeat_attempt();
  health.error("refused");
  EXPECT_TRUE(health.writes_held());
  EXPECT_EQ(*read_file_text(tmp / "health-run.json"), live);

  health.take_over();  // now the lock is ours
  EXPECT_FALSE(health.writes_held());
  const ojson f = file();
  EXPECT_EQ(f["pid"], ::getpid());
  EXPECT_EQ(f["heartbeat_sequence"], 1);
  EXPECT_EQ(f["last_error"], "refused");

  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ::waitpid(owner, nullptr, 0);
  ::close(release[0]);
  ::close(release[1]);
}

TEST_F(RoleHealthTest, AFileOfADeadOrForeignProcessIsReplacedAtOnce) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // A live process of another program holds a reused pid: not the role's owner.
  const pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && platform::process_image_path(other) == platform::executable_path(); ++i) ::usleep(2000);
  for (const std::string& pid : {std::to_string(gone), std::to_string(other), std::string("\"x\""),
                                 std::to_string(::getpid())}) {
    std::ofstream(tmp / "health-run.json", std::ios::trunc) << R"({"role": "run", "pid": )" + pid + "}";
    init();
    EXPECT_FALSE(health.writes_held()) << pid;
    EXPECT_EQ(file()["pid"], ::getpid()) << pid;
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST_F(RoleHealthTest, UnwritableFolderRaisesNothingAndLeavesNoTemporaryFile) {
  std::ofstream(tmp / "afile") << "x";
  InitOptions options;
  options.data_dir = tmp / "afile" / "sub";
  health.init(options);
  health.heartbeat_attempt();
  EXPECT_EQ(health.snapshot()["heartbeat_sequence"], 1);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"afile"});
}

TEST_F(RoleHealthTest, ConcurrentAttemptsNeverLoseACount) {
  init();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        if (t % 2 == 0) health.heartbeat_attempt(); else health.poll_attempt();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const ojson f = file();
  EXPECT_EQ(f["heartbeat_sequence"], 50);
  EXPECT_EQ(f["poll_sequence"], 50);
}

}  // namespace
}  // namespace tally_agent::role_health
