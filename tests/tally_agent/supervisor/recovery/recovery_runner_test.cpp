/*
 * Drives a recovery runner tick by tick against a fake cloud and real files in a temporary folder.
 * The fixture plays the supervisor: it writes the files the runner reads and supplies the hooks
 * for a controlled restart and for the end of a repair. A test queues a command, runs one cycle,
 * in which the runner sends its heartbeat, polls, carries out the command and posts a signed
 * result, and then looks at that result, the files, the journal and the cloud's records. The first
 * cycle in most tests just enrols, so that later ones start from a known device.
 */
#include "tally_agent/supervisor/recovery/recovery_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/supervisor/recovery/recovery_channel.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"

namespace tally_agent::recovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeCloud;
using testing::ScriptedResponse;
using testing::TempDir;
namespace rr = testing::recovery_routes;

const std::string kOldToken = "wxa_old_token_1234";

void write(const fs::path& path, const json& value, unsigned mode = 0644) {
  // The temporary stream is closed at the end of this statement, so the content is flushed before
  // the mode is set.
  std::ofstream(path, std::ios::binary) << value.dump();
  ::chmod(path.c_str(), mode);
}

// Returns 0 for a file that cannot be read, which no expected mode equals; the mask drops the file
// type and keeps the permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A paired PC with its supervisor's recovery side, against the fake cloud, on one manual
// clock that the fake's verifier shares.
struct Pc {
  TempDir dir;
  FakeCloud cloud;
  // Starts at 2026-03-01T09:30:05Z and moves only when a test cycle advances it, so ages and
  // expiry times come out exact.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'772'357'405.0);
  std::unique_ptr<RecoveryRunner> runner;
  PollContext ctx;
  // Number given to the next queued command; it rises by one per command, so a later command is
  // never older than an earlier one.
  long long sequence = 1;
  std::vector<std::string> restarts;  // repair id @ the journal state at the restart
  int end_repairs = 0;
  // Set to false, it makes the restart hook refuse and leaves the old connector's beacon in place.
  bool restart_confirms = true;

  // The default is a marker, because the fake's URL is not known until the cloud member exists. An
  // empty string is passed on unchanged and gives a runner without a signed side.
  explicit Pc(std::string base_url = "use-the-fake") {
    // The lambda holds its own shared pointer to the clock. Signer and verifier must read the same
    // time, or the signed timestamps would fall outside the accepted window.
    cloud.recovery().set_clock([c = clock] { return c->now(); });
    // The identity and config files are in place before the runner is built on this folder.
    write(dir / "identity.json", {{"device_id", "dev-1"}, {"agent_id", "agent-1"}, {"agent_token", kOldToken}}, 0600);
    write(dir / "config.json", {{"wexel_url", cloud.url()}, {"node_label", "BILLING-PC"}});
    if (base_url == "use-the-fake") base_url = cloud.url();
    runner = std::make_unique<RecoveryRunner>(
        RecoveryRunnerOptions{dir.path(), base_url, "dev-1", "agent-1", "", Clocks::manual(clock)});
    ctx.supervisor_version = "0.1.0";
    ctx.instance_id = "sup-1";
    ctx.connector.process_running = true;
    // The connector before any repair: a restart has to replace this pid, nonce and loop count
    // with new ones.
    beacon(111, "old-nonce", 50);
    // Stands in for the supervisor's controlled restart. It notes the journal state at the moment
    // of the call, which shows that the journal was written before the restart and not after it.
    // The hook captures this object, so a Pc must stay where it was built.
    ctx.repair_restart = [this](const std::string& repair_id) {
      restarts.push_back(repair_id + "@" + journal_state(repair_id));
      if (!restart_confirms) return json{{"start_confirmed", false}, {"outcome", "REFUSED_LIMITER"}};
      beacon(222, "new-nonce", 1);  // the new connector's loop has turned once
      return json{{"start_confirmed", true}, {"process_identity_verified", true}};
    };
    ctx.end_repair = [this] { ++end_repairs; };
  }

  // Writes the connector's sign of life as of the current clock: a process created ten seconds ago
  // that has just reported.
  void beacon(int pid, const std::string& nonce, long long loop_sequence) {
    write(dir / "connector_freshness.json", {{"pid", pid},
                                             {"start_nonce", nonce},
                                             {"process_created_at", clock->now() - 10},
                                             {"loop_sequence", loop_sequence},
                                             {"connector_version", "1.2.3"},
                                             {"ts", utc_isoformat(clock->now())}});
  }
  // Writes the PC's own permission for a credential repair. It names one approved repair id, so a
  // test has to write it again before another repair can pass.
  void gate(const std::string& approved, const std::string& state = "MANUAL_TEST_ONLY") {
    write(dir / "self_repair_gate.json", {{"auth_only_self_repair_state", state},
                                          {"auth_only_allowed_devices", {"dev-1"}},
                                          {"auth_only_approved_repair_id", approved},
                                          {"auth_only_no_posting_confirmed", true},
                                          {"auth_only_certified_for_automatic", true}});
  }
  // Tells "none", no journal or no entry for this id, from "?", an entry without a status.
  std::string journal_state(const std::string& repair_id) const {
    const auto doc = read_json_object_file(dir / "recovery" / "repair_journal.json");
    if (!doc || !doc->contains(repair_id)) return "none";
    return (*doc)[repair_id].value("status", "?");
  }
  fs::path lock_file() const { return dir / "recovery" / "auth_only_repair.lock"; }

  // Addresses the command to this very device and installation, since a command for another one
  // would be refused before it reached the code under test.
  void queue(const std::string& id, const std::string& type, json parameters = json::object()) {
    cloud.recovery().queue_command(cloud.recovery().make_command(id, type, std::move(parameters), "dev-1",
                                                                 runner->identity()->installation_id(), sequence++));
  }
  // The mode here is the cloud's side of the permission; the gate file holds the PC's side, and
  // the two are set separately so that they can disagree.
  void queue_repair(const std::string& command_id, const std::string& repair_id,
                    const std::string& mode = "MANUAL_TEST_ONLY") {
    queue(command_id, "AUTH_ONLY_REPAIR",
          {{"repair_id", repair_id}, {"reason_code", "TOKEN_DESYNCHRONIZED"}, {"backend_mode", mode}});
  }
  // Thirty seconds pass before the tick, so successive heartbeats and polls carry different
  // timestamps. A command queued beforehand is fetched, run and answered within this one call.
  RecoveryRunner::TickReport cycle() {
    clock->advance(30);
    return runner->tick(ordered_json{{"device_id", "dev-1"}, {"ts", clock->now()}}, ctx);
  }
  // The last posted result, which must carry a valid device signature.
  testing::FakeRecoveryCloud::PostedResult last_result() {
    const auto results = cloud.recovery().results();
    EXPECT_FALSE(results.empty());
    // EXPECT_FALSE does not stop the function, and an ASSERT cannot be used where a value is
    // returned, so this return keeps back() off an empty vector.
    if (results.empty()) return {};
    EXPECT_TRUE(results.back().verified) << results.back().problem;
    return results.back();
  }
  // Picks out one route's checks in the order the cloud made them, including the ones it refused.
  std::vector<testing::FakeRecoveryCloud::SignedCheck> checks_of(std::string_view route) {
    std::vector<testing::FakeRecoveryCloud::SignedCheck> out;
    for (const auto& c : cloud.recovery().checks())
      if (c.route == route) out.push_back(c);
    return out;
  }
};

TEST(RecoveryRunner, EnrolsOnceThenSignsHeartbeatsWithRisingSequences) {
  Pc pc;
  ASSERT_TRUE(pc.runner->signs_heartbeats());
  ASSERT_TRUE(pc.runner->polls_commands());
  for (int i = 0; i < 3; ++i) {
    const auto report = pc.cycle();
    EXPECT_FALSE(report.heartbeat_error) << *report.heartbeat_error;
    EXPECT_TRUE(report.polled);
  }
  EXPECT_EQ(pc.cloud.recovery().enrol_requests(), 1);
  const auto checks = pc.cloud.recovery().checks();
  ASSERT_EQ(checks.size(), 6u);  // a heartbeat and a poll per cycle, every one accepted
  long long last = 0;
  for (const auto& c : checks) {
    EXPECT_EQ(c.code, "OK") << c.route;
    const long long seq = std::stoll(c.sequence);
    // Heartbeats and polls share one counter, so the numbers must rise across both routes, not
    // just within each.
    EXPECT_GT(seq, last);
    last = seq;
  }
  EXPECT_EQ(pc.checks_of(rr::kSignedHeartbeat).size(), 3u);

  // A cloud that dropped the key answers 401; the hook enrols once more and is heard.
  pc.cloud.recovery().forget_enrolment("dev-1");
  EXPECT_FALSE(pc.cycle().heartbeat_error);
  EXPECT_EQ(pc.cloud.recovery().enrol_requests(), 2);
  const auto heartbeats = pc.checks_of(rr::kSignedHeartbeat);
  // Three from the first cycles, then the refused one and its repeat after enrolling again.
  ASSERT_EQ(heartbeats.size(), 5u);
  EXPECT_EQ(heartbeats[3].code, "DEVICE_NOT_ENROLLED");
  EXPECT_EQ(heartbeats[4].code, "OK");

  // When enrolling fails too, the second 401 is the hook's failure: the unsigned one follows.
  pc.cloud.recovery().forget_enrolment("dev-1");
  pc.cloud.recovery().require_firm_token("firm-secret");
  // Called directly rather than through a tick, to see the text the hook returns on failure. The
  // enrol count of 3 shows that enrolling was tried once more before giving up.
  EXPECT_EQ(pc.runner->send_heartbeat(ordered_json{{"device_id", "dev-1"}}), "signed heartbeat status=401");
  EXPECT_EQ(pc.cloud.recovery().enrol_requests(), 3);
}

TEST(RecoveryRunner, WithoutABaseUrlThereIsNoSignedSide) {
  Pc pc("");
  EXPECT_FALSE(pc.runner->signs_heartbeats());
  EXPECT_FALSE(pc.runner->polls_commands());
  // A tick still runs to its end without a base URL; it reports the missing setup as a heartbeat
  // error and sends nothing.
  const auto report = pc.cycle();
  EXPECT_EQ(report.heartbeat_error, "signed heartbeat not configured");
  EXPECT_FALSE(report.polled);
  EXPECT_TRUE(pc.cloud.recovery().checks().empty());
  EXPECT_EQ(pc.cloud.recovery().enrol_requests(), 0);
}

TEST(RecoveryRunner, RemoteButtonsReachTheSupervisorsRequestFiles) {
  Pc pc;
  // A restart request adds its stop reason to this marker, so the file has to exist first.
  write(pc.dir / "run_marker.json", {{"pid", 4242}});
  std::ofstream(pc.dir / "connector.log") << "login password=hunter22 by a@b.com\n";
  pc.cycle();  // enrolled, nothing waiting

  pc.queue("b-1", "RESTART_CONNECTOR");
  pc.cycle();
  auto r = pc.last_result();
  EXPECT_EQ(r.command_id, "b-1");
  EXPECT_EQ(r.body["status"], "SUCCEEDED");
  // The outer status says that the command ran; the inner one is the button's own answer. A button
  // can thus answer ALREADY_REQUESTED inside a finished command.
  EXPECT_EQ(r.body["result"]["status"], "REQUESTED");
  const auto request = supervisor_safe_mode::peek_repair_request(pc.dir.path());
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["kind"], "REMOTE");
  EXPECT_EQ(read_json_object_file(pc.dir / "run_marker.json").value()["stop_reason"], "RESTART_REQUESTED");

  // Nobody has picked up the first request, so its file is still there when the second button is
  // pressed.
  pc.queue("b-2", "RESTART_CONNECTOR");
  pc.cycle();
  EXPECT_EQ(pc.last_result().body["result"]["status"], "ALREADY_REQUESTED");

  // The restart button leaves a resume request as well. It is taken away here so that the one
  // found after b-3 can only come from b-3.
  supervisor_safe_mode::take_resume_request(pc.dir.path());
  // Resume needs a PC in safe mode; with automatic restart already on, it would write no request.
  write(pc.dir / "supervisor_state_v2.json", {{"state", "CRASH_LOOP_SAFE_MODE"}, {"reason_code", "CRASH_LOOP"}});
  pc.queue("b-3", "RESUME_AUTO_RESTART");
  pc.cycle();
  EXPECT_EQ(pc.last_result().body["result"]["status"], "REQUESTED");
  EXPECT_TRUE(supervisor_safe_mode::take_resume_request(pc.dir.path()));

  pc.queue("b-4", "SEND_LOGS", {{"lines", 20}});
  pc.cycle();
  r = pc.last_result();
  EXPECT_EQ(r.body["result"]["lines_per_log"], 20);
  EXPECT_EQ(r.body["result"]["logs"]["connector"], (json{"login password=<removed> by <email>"}));

  // The context is handed over afresh at each tick, so this takes effect at the next poll. The
  // safe mode file from above is still there, hence automatic restart OFF.
  pc.ctx.connector.process_running = false;
  pc.queue("b-5", "CHECK_STATUS");
  pc.cycle();
  r = pc.last_result();
  EXPECT_EQ(r.body["status"], "SUCCEEDED");
  EXPECT_EQ(r.body["result"]["headline"], "NOT_RUNNING");
  EXPECT_EQ(r.body["result"]["facts"]["auto_restart"], "OFF");
}

TEST(RecoveryRunner, CredentialRepairEndToEnd) {
  Pc pc;
  // Without this approval the repair would stop at the gate and no token would be asked for.
  pc.gate("rep-1");
  pc.cycle();
  pc.queue_repair("c-1", "rep-1");
  // Opened before the repair's tick, so that it holds every line the repair logs, including a
  // leaked token if there were one.
  log::ScopedCapture capture;
  pc.cycle();

  const auto r = pc.last_result();
  EXPECT_EQ(r.body["status"], "SUCCEEDED");
  const json& result = r.body["result"];
  EXPECT_EQ(result["repair_id"], "rep-1");
  EXPECT_EQ(result["profile"], "AUTH_ONLY");
  EXPECT_EQ(result["status"], "SUCCEEDED");
  EXPECT_EQ(result["mechanism_only"], true);
  EXPECT_EQ(result["posting_protection"], "NOT_ENFORCED_TEST_STUB");
  EXPECT_EQ(result["device_id"], "dev-1");
  // The restart hook writes the new beacon at the manual clock's current time, and the clock
  // stands still during the tick, so the age is exactly zero.
  EXPECT_EQ(result["freshness_age_s"], 0.0);
  EXPECT_EQ(result["assumed_gate_inputs"], (json{{"person_present", true}, {"trigger", "manual"}}));

  // The reissue was signed in the same series as the heartbeat and the poll.
  const auto reissues = pc.checks_of(rr::kReissue);
  ASSERT_EQ(reissues.size(), 1u);
  EXPECT_EQ(reissues[0].code, "OK");
  const auto tokens = pc.cloud.recovery().issued_tokens();
  ASSERT_EQ(tokens.size(), 1u);

  // Swapped whole, owner-only, with the old credential kept beside it.
  const fs::path identity = pc.dir / "identity.json";
  EXPECT_EQ(read_json_object_file(identity).value()["agent_token"], tokens[0]);
  EXPECT_EQ(mode_of(identity), 0600u);
  const fs::path previous = pc.dir / "identity.json.previous";
  EXPECT_EQ(read_json_object_file(previous).value()["agent_token"], kOldToken);
  EXPECT_EQ(mode_of(previous), 0600u);
  // The new identity is prepared under this name and must be gone once it has taken the place of
  // the old file.
  EXPECT_FALSE(fs::exists(pc.dir / "identity.json.new"));

  // One controlled restart, verified on both sides; lock and restart authority given back.
  EXPECT_EQ(pc.restarts, (std::vector<std::string>{"rep-1@RESTARTING"}));
  EXPECT_EQ(pc.cloud.recovery().verification_requests(), (std::vector<std::string>{"rep-1"}));
  EXPECT_EQ(pc.journal_state("rep-1"), "SUCCEEDED");
  EXPECT_FALSE(fs::exists(pc.lock_file()));
  EXPECT_EQ(pc.end_repairs, 1);
  EXPECT_TRUE(capture->contains("AUTH_ONLY_REPAIR rep-1 → SUCCEEDED (posting NOT enforced; MECHANISM proof)"));
  EXPECT_TRUE(capture->contains("AUTH_ONLY: TEST_PROTECTION_ACTIVE"));
  EXPECT_TRUE(capture->contains("AUTH_ONLY: TEST_PROTECTION_RELEASED"));
  // The new token may reach identity.json but not the log.
  EXPECT_FALSE(capture->contains(tokens[0]));

  // The same repair id again answers its outcome and does nothing more.
  pc.queue_repair("c-2", "rep-1");
  pc.cycle();
  const auto again = pc.last_result();
  EXPECT_EQ(again.body["status"], "SUCCEEDED");
  EXPECT_EQ(again.body["result"]["already_ended"], true);
  // Still one token and one restart, so the answer came from the journal and no phase ran again.
  EXPECT_EQ(pc.cloud.recovery().issued_tokens().size(), 1u);
  EXPECT_EQ(pc.restarts.size(), 1u);
  EXPECT_FALSE(fs::exists(pc.lock_file()));
}

TEST(RecoveryRunner, FailedPhasesKeepTheLockAndAreRetried) {
  struct Case {
    const char* name;
    // Sets up one failure. It runs after the enrolling cycle, so that only the repair meets it.
    std::function<void(Pc&)> arrange;
    const char* outcome;
    std::size_t verification_requests;
  };
  // The cases go backwards through the phases: verification fails, then the restart, then the
  // reissue. Verification is asked for just in the first, as the others stop before it.
  const std::vector<Case> cases = {
      // A cloud that says the device is not who it claims is asked no second time.
      {"security mismatch",
       [](Pc& pc) { pc.cloud.recovery().script_verdicts({{{"status", "SECURITY_MISMATCH"}}}); },
       "PARTIAL_VERIFICATION", 1},
      {"restart refused", [](Pc& pc) { pc.restart_confirms = false; }, "PARTIAL_RESTART_FAILED", 0},
      {"reissue refused",
       [](Pc& pc) {
         ScriptedResponse refused;
         refused.body = R"({"error":"RATE_LIMITED"})";
         pc.cloud.recovery().script_reissue({refused});
       },
       "PARTIAL_REISSUE_FAILED", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pc pc;
    pc.gate("rep-1");
    pc.cycle();
    c.arrange(pc);
    pc.queue_repair("c-1", "rep-1");
    pc.cycle();
    auto r = pc.last_result();
    EXPECT_EQ(r.body["status"], "FAILED");
    EXPECT_EQ(r.body["result"]["status"], c.outcome);
    // A repair that has not ended names no device in its result; a finished one gives "dev-1".
    EXPECT_TRUE(r.body["result"]["device_id"].is_null());
    EXPECT_EQ(pc.cloud.recovery().verification_requests().size(), c.verification_requests);
    // The journal keeps the plain state PARTIAL, while the posted result names the phase that
    // failed.
    EXPECT_EQ(pc.journal_state("rep-1"), "PARTIAL");
    EXPECT_TRUE(fs::exists(pc.lock_file()));
    // Lock and restart authority stay with the unfinished repair, so that its retry can go on
    // where it stopped.
    EXPECT_EQ(pc.end_repairs, 0);

    // Another repair waits for this one.
    pc.gate("rep-2");
    // The gate now approves rep-2, so the refusal below can come only from the lock that rep-1
    // holds.
    pc.queue_repair("c-2", "rep-2");
    pc.cycle();
    EXPECT_EQ(pc.last_result().body["result"]["status"], "REPAIR_LOCK_HELD");

    // The same repair resumes from the phase that failed and ends.
    pc.gate("rep-1");
    // The scripted cloud answers were used up by the first attempt; the restart switch is the one
    // fault that has to be undone by hand.
    pc.restart_confirms = true;
    const std::size_t tokens_before = pc.cloud.recovery().issued_tokens().size();
    pc.queue_repair("c-3", "rep-1");
    pc.cycle();
    r = pc.last_result();
    EXPECT_EQ(r.body["result"]["status"], "SUCCEEDED");
    const bool credential_failed = std::string(c.outcome) == "PARTIAL_REISSUE_FAILED";
    // A retry asks for a new token only if the reissue itself had failed. After a failed restart
    // or verification the token already swapped in is kept, so the count must not move.
    EXPECT_EQ(pc.cloud.recovery().issued_tokens().size(), tokens_before + (credential_failed ? 1 : 0));
    EXPECT_FALSE(fs::exists(pc.lock_file()));
    EXPECT_EQ(pc.end_repairs, 1);
  }
}

TEST(RecoveryRunner, RefusalsBeforeTheExecutorChangeNothing) {
  Pc pc;
  pc.cycle();
  // No gate file: automatic repair is off.
  pc.queue_repair("c-1", "rep-1");
  pc.cycle();
  auto r = pc.last_result();
  EXPECT_EQ(r.body["status"], "FAILED");
  EXPECT_EQ(r.body["result"]["status"], "GATE_BLOCKED");
  EXPECT_EQ(r.body["result"]["reason"], "SELF_REPAIR_DISABLED");

  // A cloud rollout still off refuses even when the PC allows.
  pc.gate("rep-1");
  pc.queue_repair("c-2", "rep-1", "DISABLED");
  pc.cycle();
  // The gate file approves this repair, so the reason shows that the cloud's mode alone is enough
  // to stop it.
  EXPECT_EQ(pc.last_result().body["result"]["reason"], "BACKEND_GATE_DISABLED");

  // In AUTOMATIC no failed request is known, so a present token counts as valid.
  pc.gate("rep-1", "AUTOMATIC");
  pc.queue_repair("c-3", "rep-1", "AUTOMATIC");
  pc.cycle();
  r = pc.last_result();
  EXPECT_EQ(r.body["result"]["status"], "BLOCKED_NOT_NEEDED");
  EXPECT_EQ(r.body["result"]["mechanism_only"], true);
  EXPECT_FALSE(fs::exists(pc.lock_file()));
  // Three commands have been refused by now, but end_repair was called just once.
  EXPECT_EQ(pc.end_repairs, 1);

  // Without the supervisor's controlled restart there is no owner for the restart.
  pc.ctx.repair_restart = nullptr;
  // Back to an approved manual repair, so that neither the gate nor the token check can be the
  // cause of the next refusal.
  pc.gate("rep-1");
  pc.queue_repair("c-4", "rep-1");
  pc.cycle();
  EXPECT_EQ(pc.last_result().body["result"],
            (json{{"status", "NO_SUPERVISOR_RESTART_OWNER"}, {"posting_protection", "NOT_ENFORCED_TEST_STUB"}}));

  // Checked after all four commands: no reissue was sent, no restart made and the old token is
  // still in place.
  EXPECT_TRUE(pc.checks_of(rr::kReissue).empty());
  EXPECT_TRUE(pc.restarts.empty());
  EXPECT_EQ(read_json_object_file(pc.dir / "identity.json").value()["agent_token"], kOldToken);
}

}  // namespace
}  // namespace tally_agent::recovery
