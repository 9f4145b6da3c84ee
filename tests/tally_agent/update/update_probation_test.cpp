/*
 * Tests how a freshly updated version proves itself before it may stay. Samples of the beacon and
 * health files are collected over awake time, summarised into counts, joined with evidence from
 * the installed files and the update journal, and turned into a list of problem codes. The
 * sampling tests run on a manual clock whose sleeper moves time forward and writes the files
 * between samples, so five minutes pass at once. The remaining tests cover crash counting, the
 * logon task's XML and the fingerprint of the program folder, partly on real temporary files.
 */
#include "tally_agent/update/update_probation.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// The counts sit exactly on their limits: 3 health advances, 1 poll, 300 seconds and 3 heartbeats
// pass, while the rows below show that 2, 0, 299.5 and 2 do not. Raising a limit in the verdict
// therefore breaks this baseline first.
ProbationEvidence all_good() {
  ProbationEvidence e;
  e.version_matches = e.build_matches = e.tree_matches = e.task_matches = true;
  e.agent_matches = e.device_matches = e.circuit_readable = true;
  e.advancing_health = 3;
  e.poll_attempts = 1;
  e.observed_seconds = 300;
  e.internet_available = true;
  e.successful_heartbeats = 3;
  return e;
}

TEST(ProbationVerdict, EachFailedTestAddsItsCodeInOrder) {
  EXPECT_TRUE(probation_problems(all_good()).empty());
  struct Row {
    void (*spoil)(ProbationEvidence&);
    std::string code;
  };
  // The order of the rows is part of the test, because the combined check expects the codes in
  // this sequence.
  const Row rows[] = {
      {[](ProbationEvidence& e) { e.version_matches = false; }, "VERSION_MISMATCH"},
      {[](ProbationEvidence& e) { e.build_matches = false; }, "BUILD_MISMATCH"},
      {[](ProbationEvidence& e) { e.tree_matches = false; }, "TREE_MISMATCH"},
      {[](ProbationEvidence& e) { e.task_matches = false; }, "TASK_MISMATCH"},
      {[](ProbationEvidence& e) { e.agent_matches = false; }, "AGENT_IDENTITY_CHANGED"},
      {[](ProbationEvidence& e) { e.device_matches = false; }, "DEVICE_IDENTITY_CHANGED"},
      {[](ProbationEvidence& e) { e.crash_dumps = 1; }, "CRASH_DURING_PROBATION"},
      {[](ProbationEvidence& e) { e.restart_count = 1; }, "RESTART_DURING_PROBATION"},
      {[](ProbationEvidence& e) { e.advancing_health = 2; }, "HEALTH_NOT_ADVANCING"},
      {[](ProbationEvidence& e) { e.poll_attempts = 0; }, "POLL_NOT_ADVANCING"},
      {[](ProbationEvidence& e) { e.observed_seconds = 299.5; }, "PROBATION_TOO_SHORT"},
      {[](ProbationEvidence& e) { e.circuit_readable = false; }, "CIRCUIT_UNREADABLE"},
      {[](ProbationEvidence& e) { e.successful_heartbeats = 2; }, "HEARTBEATS_INSUFFICIENT"},
  };
  ProbationEvidence everything_wrong = all_good();
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    ProbationEvidence e = all_good();
    row.spoil(e);
    EXPECT_EQ(probation_problems(e), std::vector<std::string>{row.code}) << row.code;
    // The same change is also added to one shared record, which ends up with all the faults. Its
    // result shows that the verdict reports each problem and does not stop at the first.
    row.spoil(everything_wrong);
    expected.push_back(row.code);
  }
  EXPECT_EQ(probation_problems(everything_wrong), expected);

  // Offline, heartbeats cannot succeed, so two are enough; no observation time is no shortfall.
  ProbationEvidence offline = all_good();
  offline.internet_available = false;
  offline.successful_heartbeats = 0;
  offline.observed_seconds.reset();
  EXPECT_TRUE(probation_problems(offline).empty());
}

// The pid and the nonce together mark one process generation; loop_sequence is the counter that
// has to rise within it.
TimedRecord beacon_at(double t, long long loop, const std::string& nonce = "n1") {
  return {t, json{{"pid", 7}, {"start_nonce", nonce}, {"loop_sequence", loop}}};
}
// heartbeat_at needs no real time here: the tests use it as a label, and a different label stands
// for another successful heartbeat.
TimedRecord health_at(double t, long long poll, const std::string& heartbeat_at, const std::string& start = "s1") {
  return {t, json{{"pid", 7}, {"process_start_id", start}, {"poll_sequence", poll}, {"heartbeat_success_at", heartbeat_at}}};
}

TEST(ProbationSummary, CountersThatRiseInTheTailCount) {
  ProbationSamples s;
  s.awake_s = 300;
  s.tail_start = 0;
  s.online_proofs = 1;
  s.beacons = {beacon_at(0, 10), beacon_at(100, 11), beacon_at(200, 12), beacon_at(300, 13)};
  // Polls rise from 4 to 5, which gives one attempt. Both samples carry the same heartbeat label,
  // so they count as one success, not two.
  s.health = {health_at(0, 4, "a"), health_at(300, 5, "a")};
  const auto summary = summarize_probation(s);
  EXPECT_EQ(summary.advancing_health, 4);
  EXPECT_EQ(summary.poll_attempts, 1);
  EXPECT_EQ(summary.restart_count, 0);
  EXPECT_EQ(summary.successful_heartbeats, 1);
  EXPECT_TRUE(summary.internet_available);
  EXPECT_EQ(summary.observed_seconds, 300);

  // The same counters, but the tail (after a sleep) holds no sample 60 s older than its last.
  s.tail_start = 250;
  EXPECT_EQ(summarize_probation(s).advancing_health, 0);
  // A counter that stands still proves nothing; one that is not a number neither.
  s.tail_start = 0;
  s.beacons = {beacon_at(0, 10), beacon_at(300, 10)};
  s.health = {health_at(0, 4, "a"), health_at(300, 4, "a")};
  EXPECT_EQ(summarize_probation(s).advancing_health, 0);
  // "11" would be a rise over 10 if text were converted, but a counter stored as text is not
  // accepted as progress.
  s.beacons = {beacon_at(0, 10), {300, json{{"pid", 7}, {"start_nonce", "n1"}, {"loop_sequence", "11"}}}};
  EXPECT_FALSE(progressed_in_tail(s.beacons, "loop_sequence", 0));
}

TEST(ProbationSummary, ANewProcessGenerationIsARestartAndNoProgress) {
  ProbationSamples s;
  s.awake_s = 300;
  // Going from 11 to 50 looks like a rise, but the nonce changes in between, so the two numbers
  // come from different processes and cannot be compared.
  s.beacons = {beacon_at(0, 10, "n1"), beacon_at(100, 11, "n1"), beacon_at(300, 50, "n2")};
  const auto summary = summarize_probation(s);
  EXPECT_EQ(summary.restart_count, 1);
  // The last sample's generation has no earlier sample: nothing to compare with.
  EXPECT_EQ(summary.advancing_health, 0);
  s.beacons.clear();
  // Three start ids in a row mean two restarts. Heartbeats are counted across them, so the three
  // labels give three successes.
  s.health = {health_at(0, 1, "a", "s1"), health_at(100, 2, "b", "s2"), health_at(200, 3, "c", "s3")};
  EXPECT_EQ(summarize_probation(s).restart_count, 2);
  EXPECT_EQ(summarize_probation(s).successful_heartbeats, 3);
}

// Waits by advancing the manual clock, and lets the "connector" write its files between samples.
class StepSleeper : public Sleeper {
 public:
  StepSleeper(std::shared_ptr<ManualClock> clock, std::function<void(int)> between)
      : clock_(std::move(clock)), between_(std::move(between)) {}
  // The clock moves before the callback runs, so files written there carry the new time. Returning
  // false lets the sampling continue; the first sampling test confirms that it is not taken as an
  // interruption.
  bool sleep_for(double seconds) override {
    clock_->advance(seconds + (calls_ == sleep_at_ ? extra_ : 0));
    between_(++calls_);
    return false;
  }
  void wake() override {}
  // at_call is compared with the number of waits already finished, so 10 puts the additional time
  // into the eleventh wait.
  void sleep_once(int at_call, double extra) {
    sleep_at_ = at_call;
    extra_ = extra;
  }
  int calls() const { return calls_; }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::function<void(int)> between_;
  int calls_ = 0;
  // Never equals calls_, which starts at 0 and only grows, so no long sleep happens unless a test
  // asks for one.
  int sleep_at_ = -1;
  double extra_ = 0;
};

class ProbationSamplingTest : public ::testing::Test {
 protected:
  TempDir data;
  // Shared by the sleeper, the health writer and the collector. With separate clocks, the files
  // would look stale or the waiting would never end.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);

  void write_beacon_of(int pid, long long loop, const std::string& nonce = "nonce-a") {
    supervisor::BeaconFields f;
    f.now = clock->now();
    f.pid = pid;
    f.start_nonce = nonce;
    f.sequence_number = loop;
    f.compute_boot_id = false;
    // A failed assertion here leaves only this helper, not the test that called it; the test is
    // still marked as failed.
    ASSERT_TRUE(supervisor::write_beacon(data.path() / "connector_freshness.json", supervisor::build_beacon(f)));
  }
  Clocks clocks_with(const std::shared_ptr<Sleeper>& sleeper) {
    // Replaces the sleeper alone, so that the collector's waits advance the same clock it reads
    // the time from.
    Clocks c = Clocks::manual(clock);
    c.sleeper = sleeper;
    return c;
  }
};

TEST_F(ProbationSamplingTest, OwnLiveFilesOverFiveAwakeMinutesPassTheLivenessTests) {
  role_health::RoleHealth health("run", Clocks::manual(clock));
  role_health::InitOptions options;
  options.data_dir = data.path();
  health.init(options);
  health.take_over();
  const int me = getpid();
  // Written before sampling starts, because the first sample is taken before the first wait.
  write_beacon_of(me, 0);
  auto sleeper = std::make_shared<StepSleeper>(clock, [&](int n) {
    write_beacon_of(me, n);
    health.poll_attempt();
    health.heartbeat_success(nullptr, nullptr);
  });
  int probes = 0;
  // The probe answers true on every second call, so sixteen samples give the eight online proofs
  // expected below.
  const auto samples = collect_probation_samples(data.path(), me, [&] { return ++probes % 2 == 0; },
                                                 clocks_with(sleeper));
  EXPECT_FALSE(samples.interrupted);
  EXPECT_EQ(samples.awake_s, 300);  // 15 waits of 20 s
  // Fifteen waits lie between sixteen samples: one at the start and one after each wait.
  EXPECT_EQ(samples.beacons.size(), 16u);
  EXPECT_EQ(samples.health.size(), 16u);
  EXPECT_EQ(samples.online_proofs, 8);
  const auto summary = summarize_probation(samples);
  EXPECT_EQ(summary.advancing_health, 16);
  EXPECT_EQ(summary.restart_count, 0);
  EXPECT_GE(summary.poll_attempts, 1);
  EXPECT_GE(summary.successful_heartbeats, 3);
}

TEST_F(ProbationSamplingTest, ABeaconOfAnotherProcessIsNotSampled) {
  // Any pid but our own will do. The beacon is fresh and its counter rises, so only the pid can be
  // the reason for leaving it out.
  const int other = getpid() + 1;
  auto sleeper = std::make_shared<StepSleeper>(clock, [&](int n) { write_beacon_of(other, n); });
  write_beacon_of(other, 0);
  const auto samples = collect_probation_samples(data.path(), getpid(), nullptr, clocks_with(sleeper));
  EXPECT_TRUE(samples.beacons.empty());
  EXPECT_TRUE(samples.health.empty());
  // Missing files give no progress and no polls: such a version does not stay.
  const auto summary = summarize_probation(samples);
  EXPECT_EQ(summary.advancing_health, 0);
  EXPECT_EQ(summary.poll_attempts, 0);
}

TEST_F(ProbationSamplingTest, AnHourOfSleepIsNoObservationAndTheTailIsProvedAfterWaking) {
  const int me = getpid();
  write_beacon_of(me, 0);
  auto sleeper = std::make_shared<StepSleeper>(clock, [&](int n) { write_beacon_of(me, n); });
  sleeper->sleep_once(10, 3600);  // after the tenth wait the PC slept for an hour
  const auto samples = collect_probation_samples(data.path(), me, nullptr, clocks_with(sleeper));
  EXPECT_EQ(samples.sleep_gaps, 1);
  // Ten waits of 20 s before the gap and five after it give 200 + 100 = 300 s. The wait that
  // contains the hour adds nothing, not even its own 20 s.
  EXPECT_EQ(samples.awake_s, 300);
  // 10 waits before the sleep, the jump itself, then 5 more: the tail of 90 s after waking.
  EXPECT_EQ(sleeper->calls(), 16);
  // Taking the hour away from the elapsed time must still leave the full five minutes, so the
  // sleep cannot have shortened the observation.
  EXPECT_GE(clock->now() - 1'800'000'000.0 - 3600, 300);
  EXPECT_GE(samples.beacons.back().t - samples.tail_start, 90);
  // The progress has to come from samples after waking, since the tail starts anew there.
  EXPECT_GT(summarize_probation(samples).advancing_health, 0);
}

TEST_F(ProbationSamplingTest, TooManySleepsEndTheSampling) {
  auto sleeper = std::make_shared<StepSleeper>(clock, [](int) {});
  ProbationSampling sampling;
  // No awake time is ever added in this setup, so the required duration is never reached and the
  // limit on gaps is what ends the loop.
  sampling.sleep_gap_s = 10;  // every wait of 20 s now reads as a sleep
  const auto samples = collect_probation_samples(data.path(), getpid(), nullptr, clocks_with(sleeper), sampling);
  EXPECT_EQ(samples.sleep_gaps, 13);
  EXPECT_EQ(samples.awake_s, 0);
}

TEST(ProbationCrashes, DumpsSinceTheStartAndPlatformEventsCount) {
  TempDir dumps;
  const double now = 1'800'000'000.0;
  auto dump = [&](const std::string& name, double mtime) {
    std::ofstream(dumps.path() / name) << "x";
    // The file clock may count from another epoch than the system clock, so the time has to be
    // converted and not just copied.
    const auto when = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(mtime))));
    // Set after the write, which would otherwise stamp the file with the real present time.
    fs::last_write_time(dumps.path() / name, when);
  };
  dump("old.dmp", now - 1000);
  dump("new.dmp", now - 100);
  // The upper-case extension must count too, as file names on Windows are not case-sensitive.
  dump("NEW2.DMP", now - 50);
  dump("notes.txt", now - 10);
  long long asked_window = 0;
  const auto count = count_probation_crashes(now - 200, now, dumps.path(), [&](long long window_ms) {
    asked_window = window_ms;
    return 1;
  });
  // Two dumps lie after the start at now - 200, and the platform query adds one. The older dump
  // and the text file are left out.
  EXPECT_EQ(count, 3);
  // The window covers the 200 s since the start plus a margin of 60 s: 260 s, given in
  // milliseconds.
  EXPECT_EQ(asked_window, 260000);
  EXPECT_EQ(count_probation_crashes(now, now, dumps.path() / "missing", [&](long long w) {
              asked_window = w;
              return 0;
            }),
            0);
  EXPECT_EQ(asked_window, 60000);
  EXPECT_EQ(count_probation_crashes(now + 100, now, dumps.path() / "missing",
                                    [&](long long w) { asked_window = w; return 0; }),
            0);
  // A start 100 s in the future would give -100 + 60 = -40 s; the window is held at a minimum of
  // one second.
  EXPECT_EQ(asked_window, 1000);
}

// Puts the little-endian byte-order mark first and a zero byte after each character, which is
// correct for ASCII text only.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(LogonTaskXml, OnlyAnEnabledFalseInsideSettingsDisables) {
  // The blanks, line breaks and capital letter are deliberate: the value has to be trimmed and
  // compared without regard to case.
  const std::string disabled = "<Task><Settings>\n  <Enabled> False </Enabled>\n</Settings></Task>";
  EXPECT_EQ(task_xml_disabled(utf16le(disabled)), true);
  EXPECT_EQ(task_xml_disabled(disabled), true);
  // A disabled trigger is not a disabled task, so a search for the first Enabled element would
  // answer wrongly here.
  EXPECT_EQ(task_xml_disabled("<Task><Triggers><Enabled>false</Enabled></Triggers><Settings><Enabled>true</Enabled>"
                              "</Settings></Task>"),
            false);
  // Without a Settings element the answer is unknown, which callers can tell apart from false.
  EXPECT_EQ(task_xml_disabled(utf16le("<Task><Triggers/></Task>")), std::nullopt);
  // A second byte of 0 without a byte-order mark is UTF-16 too.
  EXPECT_EQ(task_xml_disabled(utf16le(disabled).substr(2)), true);
}

class ProgramTree : public ::testing::Test {
 protected:
  TempDir program;
  void put(const std::string& relative, const std::string& content) {
    fs::create_directories((program.path() / relative).parent_path());
    std::ofstream(program.path() / relative, std::ios::binary) << content;
  }
};

TEST_F(ProgramTree, TheFingerprintIsTheDigestOfTheSortedFileList) {
  put("b.txt", "bb");
  // Written second but listed first, so the expected digest depends on sorting and not on the
  // order of creation.
  put("A/z.bin", "z");
  // This is the exact format behind the digest: relative paths with forward slashes, the content's
  // digest and the size, dumped compactly with sorted keys. Any change to it alters the
  // fingerprint of an unchanged folder, which would no longer match an expected value worked out
  // earlier.
  const json list = json::array({
      json{{"path", "A/z.bin"}, {"sha256", sha256_hex("z")}, {"size", 1}},
      json{{"path", "b.txt"}, {"sha256", sha256_hex("bb")}, {"size", 2}},
  });
  EXPECT_EQ(program_tree_sha256(program.path()), sha256_hex(list.dump()));
}

TEST_F(ProgramTree, InstallerBookkeepingAtTheTopAndGitAreLeftOut) {
  put("app", "binary");
  put("sub/data", "d");
  const auto base = program_tree_sha256(program.path()).value();
  // The uninstaller's files differ between PCs, so including them would make the same release look
  // different on each one.
  put("unins000.dat", "per-PC");
  put("UNINS000.EXE", "per-PC");
  put(".git/HEAD", "ref");
  put("sub/.git/x", "ref");
  EXPECT_EQ(program_tree_sha256(program.path()), base);
  // The exception holds for the top folder only; the same name deeper down is part of the program.
  // Git folders, by contrast, are left out at either depth tried above.
  put("sub/unins000.dat", "shipped");
  EXPECT_NE(program_tree_sha256(program.path()), base);
  // A missing folder gives no digest at all, rather than the digest of an empty list, which could
  // be mistaken for a result.
  EXPECT_EQ(program_tree_sha256(program.path() / "missing"), std::nullopt);
}

class ProbationEvidenceFiles : public ::testing::Test {
 protected:
  TempDir data;
  TempDir program;
  UpdateJournal journal;
  void SetUp() override {
    fs::create_directories(program.path() / "tally_agent");
    std::ofstream(program.path() / "tally_agent" / "VERSION") << "1.5.0\n";
    std::ofstream(program.path() / "tally_agent" / "BUILD_INFO.json") << R"({"build_id":"b-15"})";
    ASSERT_TRUE(atomic_write_text(data.path() / "identity.json", R"({"agent_id":"agent-1","device_id":"dev-1"})"));
    journal.to_version = "1.5.0";
    journal.expected_build_id = "b-15";
    // Has to come after the version and build files are written, since both are part of the tree.
    // The identity file lies in the data folder and does not affect it.
    journal.expected_program_tree_sha256 = program_tree_sha256(program.path()).value();
    // The journal holds digests of the ids, so the evidence must hash the current ids before
    // comparing them.
    journal.expected_agent_id_hash = sha256_hex("agent-1");
    journal.expected_device_id_hash = sha256_hex("dev-1");
  }
  ProbationEvidence evidence() {
    // Built anew on each call from the journal and files as they are now, so a test can change one
    // of them and ask again.
    ProbationInputs in{data.path(), program.path(), journal, {}, false, 0};
    in.summary.advancing_health = 5;
    in.summary.poll_attempts = 2;
    in.summary.observed_seconds = 300;
    auto e = assemble_probation_evidence(in);
    EXPECT_TRUE(e.ok());
    return *e;
  }
};

TEST_F(ProbationEvidenceFiles, TheInstalledReleaseUnderTheSameIdentityPasses) {
  EXPECT_TRUE(probation_problems(evidence()).empty());
}

TEST_F(ProbationEvidenceFiles, EachChangeShowsAsItsProblem) {
  std::ofstream(program.path() / "tally_agent" / "extra.dll") << "planted";
  EXPECT_EQ(probation_problems(evidence()), std::vector<std::string>{"TREE_MISMATCH"});
  // Accepts the changed tree as the expected one, so the following steps each show their own
  // problem alone.
  journal.expected_program_tree_sha256 = program_tree_sha256(program.path()).value();

  ASSERT_TRUE(atomic_write_text(data.path() / "identity.json", R"({"agent_id":"agent-2","device_id":"dev-1"})"));
  EXPECT_EQ(probation_problems(evidence()), std::vector<std::string>{"AGENT_IDENTITY_CHANGED"});
  // A missing id counts as changed while the journal still expects one.
  ASSERT_TRUE(atomic_write_text(data.path() / "identity.json", R"({"agent_id":"agent-1"})"));
  EXPECT_EQ(probation_problems(evidence()), std::vector<std::string>{"DEVICE_IDENTITY_CHANGED"});
  // With no expected digest there is nothing to compare, so the missing device id is no longer a
  // problem.
  journal.expected_device_id_hash.clear();
  EXPECT_TRUE(probation_problems(evidence()).empty());

  // The file did not exist until now and the evidence passed, so absence counts as readable; a
  // half-written file does not.
  ASSERT_TRUE(atomic_write_text(data.path() / "tally_circuit.json", "{half"));
  EXPECT_EQ(probation_problems(evidence()), std::vector<std::string>{"CIRCUIT_UNREADABLE"});
  ASSERT_TRUE(atomic_write_text(data.path() / "tally_circuit.json", "{}"));

  journal.to_version = "1.5.1";
  EXPECT_EQ(probation_problems(evidence()), std::vector<std::string>{"VERSION_MISMATCH"});
  journal.to_version = "1.5.0";
  fs::remove(program.path() / "tally_agent" / "BUILD_INFO.json");
  // Removing the build file also changes the tree, so the digest is renewed to keep TREE_MISMATCH
  // out of the result.
  journal.expected_program_tree_sha256 = program_tree_sha256(program.path()).value();
  // Without the build file neither the version nor the build can be confirmed.
  EXPECT_EQ(probation_problems(evidence()), (std::vector<std::string>{"VERSION_MISMATCH", "BUILD_MISMATCH"}));
}

TEST_F(ProbationEvidenceFiles, AnUnreadableTreeMakesTheEvidenceUnavailable) {
  // An unreadable tree fails the whole assembly with its own code. It is not reported as
  // TREE_MISMATCH, because nothing was compared.
  ProbationInputs in{data.path(), program.path() / "gone", journal, {}, false, 0};
  EXPECT_EQ(assemble_probation_evidence(in).code(), "PROBATION_UNAVAILABLE");
}

}  // namespace
}  // namespace tally_agent
