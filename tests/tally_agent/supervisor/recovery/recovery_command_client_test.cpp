/*
 * Runs the command side of the recovery channel from end to end: a poll fetches a signed command
 * from the fake cloud, the command is checked and journaled, a handler runs it, and a signed
 * result is posted back. Each call of the hook is one such cycle, and building another hook on the
 * same directory stands for a restarted supervisor process. The files under "recovery" carry the
 * state across restarts: the pinned signing key, the command journal and the highest sequence
 * seen. Most tests queue a command, call the hook, and then compare how often a handler ran, what
 * the cloud received and what is on disk. Later tests call the handlers and the journal directly.
 */
#include "tally_agent/supervisor/recovery/recovery_command_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/supervisor/recovery/recovery_client.hpp"
#include "tally_agent/supervisor/recovery/recovery_command_envelope.hpp"

namespace tally_agent::recovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeCloud;
using testing::ScriptedResponse;
using testing::TempDir;
namespace rr = testing::recovery_routes;

// A supervisor's recovery side against the fake cloud: enrolled, on one manual clock that the
// fake's verifier shares, with hooks that count what they run.
struct Supervisor {
  TempDir dir;
  FakeCloud cloud;
  // This start time is 2026-03-01T09:30:05 UTC, the moment the ping's local_time is compared with.
  // Time moves only when a test advances the clock.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'772'357'405.0);
  std::shared_ptr<RecoveryLink> link = std::make_shared<RecoveryLink>(cloud.url(), Clocks::manual(clock));
  std::shared_ptr<RecoveryIdentity> identity = RecoveryIdentity::load(dir.path(), "dev-1", "agent-1").identity;
  int buttons_run = 0;
  int repairs_run = 0;
  json button_answer = {{"status", "OK"}, {"text", "done"}};
  CommandHandlers handlers;
  PollContext ctx;
  // Feeds command() with 1, 2, 3 and so on. A test may set it by hand to make commands whose
  // numbers are out of order.
  long long next_sequence = 1;

  Supervisor() {
    // The clock must be shared before enrolling and polling, because the fake judges request times
    // by it. The lambda holds its own shared pointer, so the clock lives as long as the fake may
    // ask for it.
    cloud.recovery().set_clock([c = clock] { return c->now(); });
    // A constructor cannot use ASSERT_TRUE, since that macro returns a value-less result from the
    // function, so a failed enrolment is recorded and the test goes on.
    EXPECT_TRUE(enrol(*link, *identity, ""));
    // The lambda keeps the address of this object, so a Supervisor must stay in place while a hook
    // can still run. In return, a test can change button_answer and the next run sees it.
    handlers.remote_buttons = [this](const std::string&, const json&, const PollContext&) {
      ++buttons_run;
      return button_answer;
    };
    ctx.supervisor_version = "9.9.9";
    ctx.instance_id = "sup-1";
  }

  // Each call builds a poller that has nothing in memory from an earlier one, so what it knows of
  // past commands and the pinned key must come from disk.
  CommandPollHook hook() { return build_command_poller(link, identity, handlers).value(); }

  // The fake signs the command as it makes it. Changing a field afterwards therefore breaks the
  // signature unless the test signs the command again.
  json command(const std::string& id, const std::string& type, json parameters = json::object()) {
    return cloud.recovery().make_command(id, type, std::move(parameters), identity->device_id(),
                                         identity->installation_id(), next_sequence++);
  }
  std::size_t results() { return cloud.recovery().results().size(); }
};

TEST(CommandQueue, APingIsAnsweredWithASignedResult) {
  Supervisor s;
  s.cloud.recovery().queue_command(s.command("c-1", "PING_SUPERVISOR"));
  log::ScopedCapture capture;
  auto hook = s.hook();
  // This first cycle also fetches and pins the cloud's signing key, since no command can be
  // checked without it.
  hook(s.ctx);
  const auto results = s.cloud.recovery().results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].verified) << results[0].problem;
  EXPECT_EQ(results[0].command_id, "c-1");
  EXPECT_EQ(results[0].body["status"], "SUCCEEDED");
  EXPECT_EQ(results[0].body["result"], (json{{"supervisor_version", "9.9.9"},
                                             {"supervisor_instance_id", "sup-1"},
                                             {"status", "ALIVE"},
                                             {"local_time", "2026-03-01T09:30:05+00:00"}}));
  EXPECT_TRUE(capture->contains("RECOVERY_CMD: executed PING_SUPERVISOR (c-1) → SUCCEEDED"));
  // The poll was signed and accepted, and the key was pinned owner-only.
  const auto checks = s.cloud.recovery().checks();
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.back().route, rr::kCommandsNext);
  EXPECT_EQ(checks.back().code, "OK");
  const fs::path pin = s.dir.path() / "recovery" / "command_signing_key.json";
  struct stat st {};
  ASSERT_EQ(::stat(pin.c_str(), &st), 0);
  // The mask keeps just the permission bits: 0600 lets the owner read and write and gives the
  // group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_json_object_file(pin).value()["public_key"], base64_encode(s.cloud.recovery().signing_public_key()));
  const auto journal = read_json_object_file(s.dir.path() / "recovery" / "command_journal.json").value();
  EXPECT_EQ(journal["c-1"]["status"], "SUCCEEDED");
  // The journal row holds the same hash that was posted, which ties the record on disk to the
  // answer the cloud got.
  EXPECT_EQ(journal["c-1"]["result_hash"], results[0].body["result_hash"]);
  // Nothing waiting: a poll and nothing else.
  hook(s.ctx);
  EXPECT_EQ(s.results(), 1u);
}

TEST(CommandQueue, RefusedCommandsGetNoAnswerAndRunNothing) {
  struct Case {
    const char* name;
    std::function<json(Supervisor&)> make;
    const char* log_part;
  };
  // The cases fall into two kinds. A command altered after signing must fail at the signature,
  // while one that is altered and then signed again, or made faulty from the start, gets past the
  // signature and must be stopped by the later check named in its log line.
  const std::vector<Case> cases = {
      {"tampered parameters",
       [](Supervisor& s) {
         json c = s.command("t-1", "SEND_LOGS", {{"lines", 20}});
         c["parameters"]["lines"] = 400;
         return c;
       },
       "backend signature invalid for t-1"},
      {"tampered type",
       [](Supervisor& s) {
         json c = s.command("t-2", "CHECK_STATUS");
         c["command_type"] = "RESTART_CONNECTOR";
         return c;
       },
       "backend signature invalid for t-2"},
      {"line break moving the envelope's lines",
       [](Supervisor& s) {
         json c = s.command("t-3", "CHECK_STATUS");
         // The envelope is signed as lines of text, so a line break inside the id would push the
         // following fields down a line and let two different commands share one text. It is
         // refused although the cloud's own key is asked to sign it.
         c["command_id"] = "t-3\ndev-1";
         return s.cloud.recovery().sign(c);
       },
       "backend signature invalid for t-3"},
      {"signed by another key",
       [](Supervisor& s) {
         json c = s.command("t-4", "CHECK_STATUS");
         const auto other = generate_ed25519_keypair().value();
         // The signature is well formed and covers the right envelope. Only the key is wrong, so
         // this case fails only if the check really uses the pinned key.
         c["signature"] = base64_encode(
             Ed25519Signer::create(other.private_key)->sign(serialize_command_envelope(c).value()).value());
         return c;
       },
       "backend signature invalid for t-4"},
      {"expired",
       [](Supervisor& s) {
         json c = s.command("e-1", "CHECK_STATUS");
         // One second before the shared clock's present is already too late.
         c["expires_at"] = utc_isoformat(s.clock->now() - 1);
         return s.cloud.recovery().sign(c);
       },
       "e-1 rejected: EXPIRED"},
      {"wrong device",
       [](Supervisor& s) {
         json c = s.command("w-1", "CHECK_STATUS");
         c["device_id"] = "dev-2";
         return s.cloud.recovery().sign(c);
       },
       "w-1 rejected: WRONG_DEVICE"},
      {"no installation id",
       [](Supervisor& s) {
         json c = s.command("w-2", "CHECK_STATUS");
         // A missing installation id counts as a wrong one, not as a command meant for any
         // installation.
         c.erase("installation_id");
         return s.cloud.recovery().sign(c);
       },
       "w-2 rejected: WRONG_INSTALLATION"},
      {"sequence 0",
       [](Supervisor& s) {
         json c = s.command("q-0", "CHECK_STATUS");
         // Even a supervisor that has seen no command yet refuses 0, so numbering has to start
         // above it.
         c["sequence"] = 0;
         return s.cloud.recovery().sign(c);
       },
       "q-0 rejected: SEQUENCE_REPLAY_OR_ROLLBACK"},
      {"no command id",
       [](Supervisor& s) {
         // Without an id there is nothing to journal the command under and no path to answer it
         // on.
         json c = s.command("", "CHECK_STATUS");
         return c;
       },
       "rejected: INVALID_PAYLOAD"},
      {"unsupported type", [](Supervisor& s) { return s.command("u-1", "DELETE_EVERYTHING"); },
       "u-1 rejected: UNSUPPORTED_COMMAND"},
      {"lines 19",
       [](Supervisor& s) {
         // Just below the lower limit. Together with 401 here and the accepted 20 and 400 in the
         // next test, this fixes the range as 20 to 400, both ends included.
         return s.command("l-19", "SEND_LOGS", {{"lines", 19}});
       },
       "l-19 rejected: INVALID_PARAMETERS"},
      {"lines 401",
       [](Supervisor& s) {
         return s.command("l-401", "SEND_LOGS", {{"lines", 401}});
       },
       "l-401 rejected: INVALID_PARAMETERS"},
      {"lines true",
       [](Supervisor& s) {
         // A JSON true must not pass as a number, so the type is checked and not just the range.
         return s.command("l-t", "SEND_LOGS", {{"lines", true}});
       },
       "l-t rejected: INVALID_PARAMETERS"},
      {"check status with a parameter",
       [](Supervisor& s) {
         // CHECK_STATUS takes no parameters, and an unexpected one is refused instead of being
         // ignored.
         return s.command("p-1", "CHECK_STATUS", {{"verbose", 1}});
       },
       "p-1 rejected: INVALID_PARAMETERS"},
      {"unknown profile",
       [](Supervisor& s) {
         return s.command("p-2", "COLLECT_SUPERVISOR_DIAGNOSTICS", {{"diagnostic_profile", "ALL"}});
       },
       "p-2 rejected: INVALID_PARAMETERS"},
  };
  for (const auto& c : cases) {
    // A new supervisor for each case keeps the sequence mark and the journal of one case from
    // deciding the next.
    Supervisor s;
    auto hook = s.hook();
    s.cloud.recovery().queue_command(c.make(s));
    log::ScopedCapture capture;
    hook(s.ctx);
    // An empty queue shows that the command was handed out. Without this line, a poll that never
    // happened would also satisfy the zero counts below.
    EXPECT_EQ(s.cloud.recovery().queued(), 0u) << c.name;  // it was delivered
    EXPECT_EQ(s.results(), 0u) << c.name;
    EXPECT_EQ(s.cloud.count(rr::kCommandResult), 0u) << c.name;
    EXPECT_EQ(s.buttons_run, 0) << c.name;
    EXPECT_TRUE(capture->contains(c.log_part)) << c.name;
    // No journal file means the refusal came before journaling, so a refused command cannot later
    // be answered from the journal as if it had run.
    EXPECT_FALSE(fs::exists(s.dir.path() / "recovery" / "command_journal.json")) << c.name;
  }
}

TEST(CommandQueue, EdgeParametersStillRun) {
  Supervisor s;
  auto hook = s.hook();
  for (const json& lines : {json(20), json(400)}) {
    // The ids become l-20 and l-400. They must differ, because a repeated id would be answered
    // from the journal without running.
    s.cloud.recovery().queue_command(s.command("l-" + lines.dump(), "SEND_LOGS", {{"lines", lines}}));
    hook(s.ctx);
  }
  s.cloud.recovery().queue_command(
      s.command("d-1", "COLLECT_SUPERVISOR_DIAGNOSTICS", {{"diagnostic_profile", nullptr}}));
  hook(s.ctx);
  EXPECT_EQ(s.buttons_run, 2);
  const auto results = s.cloud.recovery().results();
  ASSERT_EQ(results.size(), 3u);
  // A null profile is read as if none had been given and falls back to BASIC.
  EXPECT_EQ(results[2].body["result"]["profile"], "BASIC");
}

TEST(CommandQueue, AnOldSignedCommandCannotBePlayedAgain) {
  Supervisor s;
  auto hook = s.hook();
  s.next_sequence = 5;
  // Made with number 5 but held back. Once number 9 has run, this command still has a good
  // signature and no journal row, so its sequence alone can stop it.
  const json old = s.command("r-5", "CHECK_STATUS");
  s.next_sequence = 9;
  s.cloud.recovery().queue_command(s.command("r-9", "CHECK_STATUS"));
  hook(s.ctx);
  EXPECT_EQ(s.buttons_run, 1);
  log::ScopedCapture capture;
  s.cloud.recovery().queue_command(old);
  hook(s.ctx);
  EXPECT_EQ(s.buttons_run, 1);
  EXPECT_EQ(s.results(), 1u);
  EXPECT_TRUE(capture->contains("r-5 rejected: SEQUENCE_REPLAY_OR_ROLLBACK"));
  // The high-water mark survives a new supervisor process.
  Supervisor* same = &s;
  auto second = build_command_poller(same->link, same->identity, same->handlers).value();
  // The same old command again, now to a poller that has not seen number 9 itself. It is refused
  // only if the mark was kept outside the first poller.
  s.cloud.recovery().queue_command(old);
  second(s.ctx);
  EXPECT_EQ(s.buttons_run, 1);
}

TEST(CommandQueue, AJournaledCommandIsAnsweredAgainWithoutRunning) {
  Supervisor s;
  auto hook = s.hook();
  const json command = s.command("j-1", "CHECK_STATUS");
  s.cloud.recovery().queue_command(command);
  hook(s.ctx);
  EXPECT_EQ(s.buttons_run, 1);
  // Delivered again an hour later, long expired.
  s.clock->advance(3600);
  s.cloud.recovery().queue_command(command);
  auto restarted = build_command_poller(s.link, s.identity, s.handlers).value();
  restarted(s.ctx);
  EXPECT_EQ(s.buttons_run, 1);
  const auto results = s.cloud.recovery().results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[1].verified);
  EXPECT_EQ(results[1].body["status"], "SUCCEEDED");
  // The answer from the journal repeats the status but not the original result, so it carries an
  // empty object and the hash of that empty object.
  EXPECT_EQ(results[1].body["result"], json::object());
  EXPECT_EQ(results[1].body["result_hash"], hash_json_body(json::object()).value());
}

// Whoever answers the result POST cannot turn one captured signed command into many runs: the
// command is journaled before it runs, and every re-delivery is answered from the journal.
TEST(CommandQueue, AResultTheCloudRefusesCannotMakeACommandRunTwice) {
  Supervisor s;
  json captured = s.command("x-1", "RESTART_CONNECTOR");
  // With no expiry field the command passes the time check at whatever date it returns. It needs a
  // new signature because the envelope has changed.
  captured.erase("expires_at");  // valid for ever
  captured = s.cloud.recovery().sign(captured);
  // The cloud receives the result but answers 500, so from the supervisor's side the command looks
  // unreported after each delivery.
  s.cloud.set_answer(rr::kCommandResult, ScriptedResponse::json(500, R"({"detail":"try again"})"));
  log::ScopedCapture capture;
  auto hook = s.hook();
  // The loop runs for 0, 30, 60, 90 and 120, five deliveries, and the clock moves 30 days before
  // each one.
  for (int day = 0; day < 150; day += 30) {
    s.clock->advance(30 * 86400.0);
    s.cloud.recovery().queue_command(captured);
    hook(s.ctx);
    // The swap comes after the third delivery, so the last two are handled by a poller that knows
    // the command only from disk.
    if (day == 60) hook = s.hook();  // a new supervisor process in between
  }
  EXPECT_EQ(s.buttons_run, 1) << "one restart request, however often the command came back";
  EXPECT_TRUE(capture->contains("RECOVERY_CMD: result POST for x-1 rejected: HTTP 500 {\"detail\":\"try again\"}"));
  const auto posted = s.cloud.requests_to(testing::cloud_routes::kSupervisor);
  std::vector<json> answers;
  for (const auto& r : posted) {
    // The result path contains the command id, so the requests are taken by their common prefix
    // and then narrowed to POSTs on a result path. Polls would otherwise be counted too.
    if (r.method == "POST" && r.path.find("/result") != std::string::npos) answers.push_back(json::parse(r.body));
  }
  ASSERT_EQ(answers.size(), 5u) << "every delivery was answered";
  // Only the first answer carries what the button returned, because only the first came from a
  // run.
  EXPECT_EQ(answers[0]["result"], s.button_answer);
  for (std::size_t i = 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i]["status"], "SUCCEEDED") << i;
    EXPECT_EQ(answers[i]["result"], json::object()) << i << ": from the journal, not from a new run";
  }
  const auto journal = read_json_object_file(s.dir.path() / "recovery" / "command_journal.json").value();
  EXPECT_EQ(journal["x-1"]["status"], "SUCCEEDED");
  // The sequence file holds the highest number as plain decimal text, here the captured command's
  // own number, and the repeated deliveries leave it unchanged.
  EXPECT_EQ(read_file_text(s.dir.path() / "recovery" / "command_sequence"),
            std::to_string(captured["sequence"].get<long long>()));
}

// A command whose handler never finished (the supervisor ended inside it) is answered as
// failed when it comes back, and is not started again.
TEST(CommandQueue, ACommandCutOffInItsHandlerIsNotStartedAgain) {
  Supervisor s;
  s.handlers.repair_runner = [&s](const json&, const PollContext&) -> std::pair<std::string, json> {
    ++s.repairs_run;
    // The throw stands in for a process that ends in the middle of a repair. The hook lets no
    // exception out, so the test can go on to look at what was left behind.
    throw std::runtime_error("the supervisor ended here");
  };
  const json command = s.command("a-9", "AUTH_ONLY_REPAIR", {{"repair_id", "R-9"}});
  s.cloud.recovery().queue_command(command);
  s.hook()(s.ctx);
  EXPECT_EQ(s.repairs_run, 1);
  EXPECT_EQ(s.results(), 0u);
  // STARTED is written before the handler is entered, and it stays there because nothing came back
  // to replace it.
  EXPECT_EQ(read_json_object_file(s.dir.path() / "recovery" / "command_journal.json").value()["a-9"]["status"],
            "STARTED");
  s.cloud.recovery().queue_command(command);
  s.hook()(s.ctx);
  EXPECT_EQ(s.repairs_run, 1);
  const auto results = s.cloud.recovery().results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].verified) << results[0].problem;
  // Nobody can tell how far the repair got, so the answer is FAILED with an empty result. It is
  // still signed and posted, which lets the cloud close the command.
  EXPECT_EQ(results[0].body["status"], "FAILED");
  EXPECT_EQ(results[0].body["result"], json::object());
}

// Nothing runs unless the journal could say so first.
TEST(CommandQueue, ACommandRunsOnlyOnceItIsJournaled) {
  Supervisor s;
  auto hook = s.hook();
  s.cloud.recovery().queue_command(s.command("p-1", "PING_SUPERVISOR"));
  hook(s.ctx);  // journal loaded, one command answered
  const fs::path journal_path = s.dir.path() / "recovery" / "command_journal.json";
  fs::remove(journal_path);
  fs::create_directory(journal_path);  // nothing can be written in its place
  log::ScopedCapture capture;
  s.cloud.recovery().queue_command(s.command("r-1", "RESTART_CONNECTOR"));
  hook(s.ctx);
  EXPECT_EQ(s.buttons_run, 0);
  // The one result is the ping's. Nothing is posted for r-1, since it neither ran nor has a
  // journal row to answer from.
  EXPECT_EQ(s.results(), 1u);
  EXPECT_TRUE(capture->contains("RECOVERY_CMD: r-1 not run: the command journal could not be written"));
}

TEST(CommandQueue, CloudIdsArePercentEncodedInTheResultPath) {
  Supervisor s;
  auto hook = s.hook();
  // The id holds characters that each mean something in a URL: slashes and dots that walk up the
  // path, a query mark, a fragment mark and a blank. Unencoded, the result would be posted to some
  // other route.
  const std::string id = "../../enrol?x=1#y z/..";
  s.cloud.recovery().queue_command(s.command(id, "PING_SUPERVISOR"));
  hook(s.ctx);
  const auto results = s.cloud.recovery().results();
  ASSERT_EQ(results.size(), 1u);
  // The fake gets back exactly the id that was sent, so the encoding loses nothing.
  EXPECT_EQ(results[0].command_id, id);
  EXPECT_TRUE(results[0].verified) << results[0].problem;
  const auto posted = s.cloud.requests_to(testing::cloud_routes::kSupervisor);
  // The raw path is compared because the decoded one would hide whether the dots and slashes were
  // encoded. Each dot becomes %2E and each slash %2F, which keeps the whole id in a single path
  // segment.
  EXPECT_EQ(posted.back().raw_path,
            "/api/connector/supervisor/commands/%2E%2E%2F%2E%2E%2Fenrol%3Fx%3D1%23y%20z%2F%2E%2E/result");
  EXPECT_EQ(routes::repair_verification("a/b"), "/api/connector/supervisor/repairs/a%2Fb/verification");
}

TEST(SigningKey, ARotatedKeyIsRefused) {
  Supervisor s;
  {
    auto hook = s.hook();
    s.cloud.recovery().queue_command(s.command("k-1", "PING_SUPERVISOR"));
    hook(s.ctx);
    ASSERT_EQ(s.results(), 1u);
    // The pin on disk still holds the first key after this, and so does the running hook.
    s.cloud.recovery().rotate_signing_key();
    // This process holds the old key: commands signed with the new one fail verification.
    s.cloud.recovery().queue_command(s.command("k-2", "PING_SUPERVISOR"));
    log::ScopedCapture capture;
    hook(s.ctx);
    EXPECT_TRUE(capture->contains("backend signature invalid for k-2"));
  }
  // A new supervisor process fetches the new key, which differs from the pin: refused, and
  // no command is even asked for.
  auto hook = s.hook();
  s.cloud.recovery().queue_command(s.command("k-3", "PING_SUPERVISOR"));
  // Taken before the two calls below, so an unchanged count shows that both stopped at the key,
  // ahead of the poll.
  const auto polls_before = s.cloud.count(rr::kCommandsNext);
  log::ScopedCapture capture;
  hook(s.ctx);
  hook(s.ctx);
  EXPECT_EQ(s.cloud.count(rr::kCommandsNext), polls_before);
  EXPECT_EQ(s.results(), 1u);
  EXPECT_TRUE(capture->contains("differs from the pinned key"));
  // Only a person removing the pin at the PC lets the new key in.
  fs::remove(s.dir.path() / "recovery" / "command_signing_key.json");
  // The same hook recovers without a restart, so the refusal was not remembered. Command k-3 was
  // never handed out and is still queued, and it becomes the second result.
  hook(s.ctx);
  EXPECT_EQ(s.results(), 2u);
}

TEST(SigningKey, NoValidKeyIsKeptAndItIsFetchedAgain) {
  Supervisor s;
  auto hook = s.hook();
  // Three bad answers are lined up, one for each cycle: no key at all, a key that decodes to 5
  // bytes where 32 are needed, and a server error.
  s.cloud.script(rr::kSigningKey,
                 {ScriptedResponse::json(200, R"({"ok":true})"),
                  ScriptedResponse::json(200, R"({"public_key":"c2hvcnQ="})"), ScriptedResponse::json(503, "{}")});
  s.cloud.recovery().queue_command(s.command("n-1", "PING_SUPERVISOR"));
  for (int i = 0; i < 3; ++i) hook(s.ctx);
  // Without a key there is no way to check a command, so none is asked for.
  EXPECT_EQ(s.cloud.count(rr::kCommandsNext), 0u);
  EXPECT_FALSE(fs::exists(s.dir.path() / "recovery" / "command_signing_key.json"));
  hook(s.ctx);
  // Three failed fetches and one good one make four. The fourth cycle goes on to poll and answer
  // n-1 at once.
  EXPECT_EQ(s.cloud.count(rr::kSigningKey), 4u);
  EXPECT_EQ(s.results(), 1u);
}

TEST(SigningKey, FetchedOnlyOverHttpsOrLoopback) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The host is judged as a whole: 127.example.com starts like a loopback address but is an
  // ordinary name. The scheme counts as well, so ftp is refused even on loopback, and text that
  // does not parse as a URL gives false.
  for (const Case& c :
       {Case{"https://api.wexel.app/x", true}, Case{"http://127.0.0.1:1/x", true}, Case{"http://localhost:1/x", true},
        Case{"http://[::1]:1/x", true}, Case{"http://api.wexel.app/x", false}, Case{"http://127.example.com/x", false},
        Case{"ftp://127.0.0.1/x", false}, Case{"not a url", false}, Case{"", false}}) {
    EXPECT_EQ(secure_or_loopback_url(c.url), c.ok) << c.url;
  }
}

TEST(CommandQueue, APollThatCannotBeSignedAsksWithTheDeviceIdAlone) {
  Supervisor s;
  auto hook = s.hook();
  hook(s.ctx);  // key fetched and pinned
  s.cloud.recovery().queue_command(s.command("u-1", "PING_SUPERVISOR"));
  // Drops the poll of the first cycle from the record, so the single request counted below is the
  // unsigned one.
  s.cloud.clear_requests();
  log::ScopedCapture capture;
  {
    // The failure lasts until the end of this block. Signing needs a fresh nonce, so without
    // random bytes no signed request can be built.
    ScopedSecureRandomFailure no_random;  // no nonce can be made
    hook(s.ctx);
  }
  EXPECT_TRUE(capture->contains("RECOVERY_CMD: poll could not be signed (RandomUnavailable) - asking unsigned"));
  const auto polls = s.cloud.requests_to(rr::kCommandsNext);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].header("X-Ostrell-Device-ID"), "dev-1");
  // Neither a signature nor a sequence is sent, so the request does not look like a signed one
  // with parts missing.
  EXPECT_FALSE(polls[0].has_header("X-Ostrell-Signature"));
  EXPECT_FALSE(polls[0].has_header("X-Ostrell-Sequence"));
  // The fake cloud refuses an unsigned poll, so nothing was handed out or run.
  EXPECT_EQ(s.cloud.recovery().queued(), 1u);
  EXPECT_EQ(s.results(), 0u);
}

TEST(CommandQueue, RepairCommandsGoToTheRunner) {
  Supervisor s;
  auto hook = s.hook();
  s.cloud.recovery().queue_command(s.command("a-1", "AUTH_ONLY_REPAIR", {{"repair_id", "R-1"}}));
  hook(s.ctx);
  auto results = s.cloud.recovery().results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body["status"], "FAILED");
  // With no runner set, the command still passes the checks and is answered, so the cloud learns
  // that this supervisor does not do repairs instead of waiting.
  EXPECT_EQ(results[0].body["result"], (json{{"status", "SELF_REPAIR_NOT_ENABLED"}}));

  s.handlers.repair_runner = [&s](const json& command, const PollContext& ctx) {
    ++s.repairs_run;
    EXPECT_EQ(command["parameters"]["repair_id"], "R-2");
    EXPECT_EQ(ctx.instance_id, "sup-1");
    // The runner returns a pair: the first part becomes the command's posted status and the second
    // the result body.
    return std::pair<std::string, json>{"SUCCEEDED", {{"repair_id", "R-2"}, {"status", "SUCCEEDED"}}};
  };
  // A new hook is built after the runner has been set, as the first one was made without it.
  auto with_runner = s.hook();
  s.cloud.recovery().queue_command(s.command("a-2", "AUTH_ONLY_REPAIR", {{"repair_id", "R-2"}}));
  with_runner(s.ctx);
  EXPECT_EQ(s.repairs_run, 1);
  results = s.cloud.recovery().results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].body["status"], "SUCCEEDED");
}

TEST(CommandQueue, AResultThatCannotBeHashedIsAPollError) {
  Supervisor s;
  // NaN has no canonical JSON form, so the result gets no hash and cannot be signed.
  s.button_answer = {{"status", "OK"}, {"value", std::nan("")}};
  auto hook = s.hook();
  s.cloud.recovery().queue_command(s.command("nan-1", "CHECK_STATUS"));
  log::ScopedCapture capture;
  hook(s.ctx);
  // The handler did run, but nothing is posted, and the log names the stage and the command so the
  // failure can be traced.
  EXPECT_EQ(s.cloud.count(rr::kCommandResult), 0u);
  EXPECT_TRUE(capture->contains("RECOVERY_CMD: poll error at stage=SIGN cmd=nan-1:"));
}

TEST(Handlers, FactsOfTheConnectorAndTheSupervisor) {
  TempDir dir;
  // The connector's version and instance id are read from this file in the app data directory. The
  // process facts come from the context set below.
  atomic_write_text(dir / "connector_freshness.json",
                    R"({"connector_version":"2.4.0","instance_id":"inst-7","loop_sequence":4})");
  Supervisor s;
  auto hook = s.hook();
  // The context is passed anew with each call, so values set after the hook was built still reach
  // the handlers.
  s.ctx.app_data_dir = dir.path();
  s.ctx.connector.process_running = true;
  s.ctx.connector.pid = 4242;
  // A process that runs but could not be matched to the connector must not be reported as healthy,
  // which is why the status below is PROCESS_IDENTITY_UNVERIFIED.
  s.ctx.connector.identity_verified = false;
  s.ctx.connector.freshness_age_s = 12.5;
  s.ctx.disk_free_mb = 2048;
  s.cloud.recovery().queue_command(s.command("f-1", "CHECK_CONNECTOR_PROCESS"));
  hook(s.ctx);
  auto results = s.cloud.recovery().results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body["result"], (json{{"process_running", true},
                                             {"pid", 4242},
                                             {"identity_verified", false},
                                             {"freshness_age_s", 12.5},
                                             {"connector_version", "2.4.0"},
                                             {"instance_id", "inst-7"},
                                             {"status", "PROCESS_IDENTITY_UNVERIFIED"}}));

  const double now = 1'772'357'405.0;
  // Calls the handler function directly, with no poll, signature or journal around it, so only the
  // collected facts are compared.
  json process = run_handler(
      json{{"command_type", "COLLECT_SUPERVISOR_DIAGNOSTICS"}, {"parameters", {{"diagnostic_profile", "PROCESS"}}}},
      s.ctx, {}, now);
  // A fact that is not known stays in the report as null, as with the last cloud contact. The
  // whole number 2048 set above equals 2048.0 here because the JSON library compares numbers by
  // value.
  EXPECT_EQ(process, (json{{"profile", "PROCESS"},
                           {"supervisor_version", "9.9.9"},
                           {"connector_process_running", true},
                           {"connector_freshness_age_s", 12.5},
                           {"disk_free_mb", 2048.0},
                           {"last_cloud_contact_s", nullptr},
                           {"connector_pid", 4242},
                           {"identity_verified", false},
                           {"instance_id", "inst-7"}}));
  // The DNS check was never filled in for this context, and null keeps "not measured" apart from a
  // measured failure.
  EXPECT_EQ(run_handler(json{{"command_type", "COLLECT_SUPERVISOR_DIAGNOSTICS"},
                             {"parameters", {{"diagnostic_profile", "CONNECTIVITY"}}}},
                        s.ctx, {}, now)["dns_ok"],
            nullptr);
  const json local = run_handler(json{{"command_type", "RUN_LOCAL_STATE_DIAGNOSTICS"}}, s.ctx, {}, now);
  // OK says that the diagnosis could be made, not that it found everything in order: the cache in
  // the same report is unhealthy.
  EXPECT_EQ(local["status"], "OK");
  EXPECT_EQ(local["cache"]["healthy"], false);
  PollContext bare;
  // Without a data directory there is nothing to examine, so the answer gives a reason instead of
  // reporting faults.
  EXPECT_EQ(run_handler(json{{"command_type", "RUN_LOCAL_STATE_DIAGNOSTICS"}}, bare, {}, now),
            (json{{"status", "UNAVAILABLE"}, {"reason", "no_app_data_dir"}}));
  // Without the remote buttons' handler a button answers UNSUPPORTED.
  EXPECT_EQ(run_handler(json{{"command_type", "CHECK_STATUS"}}, bare, {}, now), (json{{"status", "UNSUPPORTED"}}));
}

TEST(CommandJournal, AGarbledJournalIsKeptAsideNotOverwritten) {
  TempDir dir;
  const fs::path journal_path = dir.path() / "recovery" / "command_journal.json";
  fs::create_directories(journal_path.parent_path());
  // The unnamed stream closes at the end of this statement, so the text is on disk before the
  // journal looks at it.
  std::ofstream(journal_path) << "{not json";
  CommandJournal journal(dir.path());
  // A journal that cannot be read acts as an empty one, and the supervisor keeps working.
  EXPECT_FALSE(journal.prior("a"));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(journal_path.parent_path())) {
    // Searching at position 0 only makes this a test for the prefix. The rest of the name is left
    // open, as it may differ from run to run.
    if (e.path().filename().string().rfind("command_journal.json.unreadable-", 0) == 0) {
      kept = read_file_text(e.path()) == "{not json";
    }
  }
  EXPECT_TRUE(kept);
  journal.record("a", "SUCCEEDED", "h", 3);
  // A second object on the same directory reads back what was recorded, so both the row and the
  // highest sequence, 3, must come from the file and not from the first object's memory.
  CommandJournal reread(dir.path());
  EXPECT_EQ(reread.prior("a")->status, "SUCCEEDED");
  EXPECT_EQ(reread.highest_sequence(), 3);
}

}  // namespace
}  // namespace tally_agent::recovery
