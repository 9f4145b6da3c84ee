/*
 * Drives the update check end to end against a scripted cloud and a fake installer: a signed
 * release is offered, verified, downloaded, journalled, held back while the connector is busy and
 * at last handed to an installer process. Each test varies inputs such as the cloud's answer, the
 * clock, the running version or the idle admission. It then reads what is left outside: the
 * journal on disk, the requests the cloud received and the record the fake installer writes. Many
 * tests call the check repeatedly over one data directory, so the journal left by one call decides
 * what the next may do.
 */
#include "tally_agent/update/update_runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/update/update_flight.hpp"
#include "tally_agent/update/update_install_harness.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedResponse;
namespace routes = ::tally_agent::testing::cloud_routes;

// The helpers count what the cloud received, and the counts add up over a whole test. A second
// download therefore shows as 2, and a call that must stay silent is proved by an unchanged count.
class UpdateCheckTest : public testing::UpdateInstallHarness {
 protected:
  std::size_t downloads(const std::string& release_id = "rel-150") const {
    return cloud.count("/api/connector/releases/" + release_id + "/installer");
  }
  std::size_t checks() const { return cloud.count(routes::kReleasesCheck); }
  // Names the reported events in the order the cloud got them. A body that is no JSON or has no
  // "event" throws, so a malformed report fails the test instead of being skipped.
  std::vector<std::string> events(const std::string& release_id = "rel-150") const {
    std::vector<std::string> names;
    for (const auto& r : cloud.requests_to("/api/connector/releases/" + release_id + "/events")) {
      names.push_back(json::parse(r.body).at("event").get<std::string>());
    }
    return names;
  }
  // The manifest is built from the same installer bytes that are served, then signed, so the offer
  // passes verification unless a test alters it.
  void offer_fake_installer(const std::string& release_id = "rel-150", const std::string& version = "1.5.0") {
    cloud.offer_release(signer.sign(manifest(installer, release_id, version)), installer);
  }
  // A fresh start with release 1.5.0 staged by 1.4.9 and deferred as busy.
  void stage_deferred() {
    // Drops the journal and the staged files. Without this a table's next row would start from the
    // FAILED_SAFE journal of the row before.
    fs::remove_all(data.path() / "updates");
    // An earlier row may have replaced the check's answer, and that answer must not stand in for
    // the offer made below.
    cloud.reset_route(routes::kReleasesCheck);
    save_installer("1.4.9");
    offer_fake_installer();
    // The argument to runtime() is the refusal the idle admission gives, which stops the release
    // between staging and installing. A failed ASSERT leaves only this helper, and the calling
    // test carries on.
    ASSERT_EQ(run(request(), runtime("UPDATE_DEFERRED_COMMAND_LOOP_BUSY")).value(), "DEFERRED_BUSY");
    ASSERT_EQ(journal().from_version, "1.4.9");
  }
  void offer_nothing() { cloud.set_answer(routes::kReleasesCheck, ScriptedResponse::json(200, R"({"action":"NONE"})")); }
  UpdateResult<std::string> run(const UpdateCheckRequest& r, const UpdateRuntime& rt) {
    return check_stage_and_launch(r, rt);
  }
};

TEST_F(UpdateCheckTest, ASignedReleaseIsStagedAndItsInstallerRunsWithTheExactSwitches) {
  save_installer("1.4.9");
  offer_fake_installer();
  const auto outcome = run(request(), runtime());
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, "INSTALLER_STARTED");
  EXPECT_TRUE(exited);
  EXPECT_TRUE(drain_at_exit);
  EXPECT_EQ(downloads(), 1u);

  // The installer is a separate process, so its record appears some time after the check has
  // returned and has to be waited for. Waiting for its end as well keeps it from outliving the
  // test's folders.
  const auto record = testing::wait_for_fake_installer(record_dir);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, expected_args(connector_pid));
  EXPECT_TRUE(testing::wait_for_fake_installer_finished(record_dir));
  EXPECT_EQ(journal().state, "INSTALLING");
  EXPECT_EQ(events(), (std::vector<std::string>{"VERIFIED", "INSTALLING"}));
  EXPECT_TRUE(fs::exists(release_folder() / "reported-installing"));
  const auto sent = cloud.requests_to("/api/connector/releases/rel-150/events");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer wxa_secret_token");

  // The journal is in flight now: later checks leave it to the installer without asking.
  const auto asked = checks();
  // The first check has returned and holds nothing any more, so it is the INSTALLING state on disk
  // that gives this answer.
  EXPECT_EQ(run(request(), runtime()).value(), "UPDATE_IN_PROGRESS");
  EXPECT_EQ(checks(), asked);
}

TEST_F(UpdateCheckTest, RefusalsBeforeAnythingChanges) {
  auto dev = runtime();
  dev.packaged = [] { return false; };
  auto http = request();
  http.base_url = "http://127.0.0.1:1";
  // The request also has a plain http URL, so DEV_MODE here shows that the development test comes
  // before the URL test.
  EXPECT_EQ(run(http, dev).value(), "DEV_MODE") << "a development run never looks further";
  EXPECT_EQ(run(http, runtime()).code(), "UPDATE_HTTPS_REQUIRED");
  auto anonymous = request();
  anonymous.token.clear();
  EXPECT_EQ(run(anonymous, runtime()).code(), "UPDATE_IDENTITY_MISSING");
  auto no_keys = runtime();
  no_keys.trusted_keys_path = install.path() / "nowhere" / "release_keys.json";
  EXPECT_EQ(run(request(), no_keys).code(), "UPDATE_PUBLIC_KEYS_MISSING");
  // None of the four calls above may reach the cloud: each is decided from the request and the
  // runtime alone.
  EXPECT_EQ(checks(), 0u);

  // A downgrade is refused from the signed answer alone: nothing is downloaded or written.
  save_installer("1.4.9");
  // 1.4.0 is below the running 1.4.9. The signature is good, so only the version comparison can
  // refuse it.
  cloud.offer_release(signer.sign(manifest(installer, "rel-140", "1.4.0")), installer);
  EXPECT_EQ(run(request(), runtime()).code(), "NON_UPGRADE_REFUSED");
  EXPECT_EQ(downloads("rel-140"), 0u);
  EXPECT_FALSE(fs::exists(journal_path()));

  offer_nothing();
  EXPECT_EQ(run(request(), runtime()).value(), "NONE");
  cloud.set_answer(routes::kReleasesCheck, ScriptedResponse::json(200, R"({"action":"TERMS_ACCEPTANCE_REQUIRED"})"));
  // An answer without an update comes back as a value and not as an error; the action's own name
  // is the outcome.
  EXPECT_EQ(run(request(), runtime()).value(), "TERMS_ACCEPTANCE_REQUIRED");
  EXPECT_FALSE(exited);
}

TEST_F(UpdateCheckTest, AStagedReleaseWaitsForIdleAndIsWithdrawnWhenNoLongerOffered) {
  save_installer("1.4.9");
  offer_fake_installer();
  EXPECT_EQ(run(request(), runtime("UPDATE_DEFERRED_COMMAND_LOOP_BUSY")).value(), "DEFERRED_BUSY");
  EXPECT_EQ(journal().state, "DEFERRED_BUSY");
  EXPECT_EQ(downloads(), 1u);

  // Busy again: asked again, the staged release is kept (no second download), and
  // DEFERRED_BUSY is reported once.
  EXPECT_EQ(run(request(), runtime("UPDATE_DEFERRED_WRITE_RUNNING")).value(), "DEFERRED_BUSY");
  // Three busy checks in a row, yet the events below hold a single DEFERRED_BUSY: the repeat is
  // recognised and not sent again.
  EXPECT_EQ(run(request(), runtime("UPDATE_DEFERRED_WRITE_RUNNING")).value(), "DEFERRED_BUSY");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(events(), (std::vector<std::string>{"VERIFIED", "DEFERRED_BUSY"}));

  offer_nothing();
  EXPECT_EQ(run(request(), runtime()).value(), "RELEASE_NO_LONGER_OFFERED");
  EXPECT_EQ(journal().state, "FAILED_SAFE");
  EXPECT_EQ(journal().last_error_code, "RELEASE_NO_LONGER_OFFERED");
  EXPECT_FALSE(exited);

  // A withdrawn release is retryable: offered again, it is staged afresh.
  offer_fake_installer();
  EXPECT_EQ(run(request(), runtime("UPDATE_DEFERRED_COMMAND_LOOP_BUSY")).value(), "DEFERRED_BUSY");
  // Withdrawal ends the staged copy for good, so the renewed offer is downloaded again, which
  // makes two.
  EXPECT_EQ(downloads(), 2u);
  const auto sent = events();
  EXPECT_EQ(sent, (std::vector<std::string>{"VERIFIED", "DEFERRED_BUSY", "FAILED", "VERIFIED"}))
      << "the terminal state was reported before the release was staged again";
}

TEST_F(UpdateCheckTest, WithTheNetworkDownAStagedReleaseIsInstalledWhenIdle) {
  save_installer("1.4.9");
  offer_fake_installer();
  EXPECT_EQ(run(request(), runtime("UPDATE_DEFERRED_COMMAND_LOOP_BUSY")).value(), "DEFERRED_BUSY");
  auto offline = request();
  // The ask fails at the connection, so there is no answer to judge. The release already verified
  // and staged is then enough to go on, now that runtime() reports the connector idle.
  offline.base_url = "https://127.0.0.1:1";  // nothing listens there
  const auto outcome = run(offline, runtime());
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, "INSTALLER_STARTED");
  const auto record = testing::wait_for_fake_installer(record_dir);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, expected_args(connector_pid));
  EXPECT_TRUE(testing::wait_for_fake_installer_finished(record_dir));
}

// Release 1.5.0 staged by 1.4.9 and deferred as busy; meanwhile the person installed 1.6.0.
// Whatever the cloud answers, or if it cannot be asked, 1.5.0's installer never starts.
TEST_F(UpdateCheckTest, AStagedReleaseIsNeverInstalledOverANewerVersion) {
  struct Case {
    const char* name;
    std::function<void(UpdateCheckRequest&)> arrange;
  };
  // In the first row the answer itself is a downgrade, 1.5.0 under 1.6.0. In the other two there
  // is no usable answer, so the staged release has to be measured against the running version by
  // itself.
  const std::vector<Case> cases = {
      {"the cloud offers the staged release again", [](UpdateCheckRequest&) {}},
      {"the network is down", [](UpdateCheckRequest& r) { r.base_url = "https://127.0.0.1:1"; }},
      {"the check is answered 500", [this](UpdateCheckRequest&) {
         cloud.set_answer(routes::kReleasesCheck, ScriptedResponse::json(500, R"({"detail":"down"})"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage_deferred();

    // With an installer of the running version saved, a missing rollback installer cannot be the
    // reason for the refusal.
    save_installer("1.6.0");
    auto newer = runtime();
    newer.running_version = "1.6.0";
    auto r = request();
    c.arrange(r);
    const auto outcome = run(r, newer);
    EXPECT_EQ(outcome.code(), "NON_UPGRADE_REFUSED") << c.name;
    EXPECT_EQ(journal().state, "FAILED_SAFE") << c.name;
    EXPECT_EQ(journal().last_error_code, "NON_UPGRADE_REFUSED") << c.name;
    EXPECT_FALSE(exited) << c.name;
    EXPECT_FALSE(fs::exists(record_dir)) << c.name << ": no installer ran";
    // The refusal comes before the hand-over, so no drain request is left behind for the
    // connector.
    EXPECT_FALSE(fs::exists(data.path() / "update_drain.json")) << c.name;
  }
}

// A month after a staged release expired, neither a forged check answer nor the release's own
// signed answer gets it installed.
TEST_F(UpdateCheckTest, AnExpiredStagedReleaseIsNotInstalled) {
  struct Case {
    const char* name;
    std::optional<ScriptedResponse> check_answer;  // nothing: the release itself, expired
  };
  // The first two answers carry no release, so the expiry must be found in the staged copy; in the
  // third the expired release comes with a valid signature.
  const std::vector<Case> cases = {
      {"a forged answer that is no JSON", ScriptedResponse::text(200, "<html>captive portal</html>")},
      {"a forged 503", ScriptedResponse::json(503, "{}")},
      {"the expired release offered again", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(data.path() / "updates");
    cloud.reset_route(routes::kReleasesCheck);
    // The clock is set back for each row, because the row before left it in August. On 1 June the
    // release, which runs to 1 July, can still be staged.
    clock->set(*time_format::parse_iso("2026-06-01T00:00:00Z"));
    save_installer("1.4.9");
    cloud.offer_release(signer.sign(signer.manifest(cloud.url(), "rel-150", "1.5.0", installer, "2026-01",
                                                    "2026-01-01T00:00:00Z", "2026-07-01T00:00:00Z")),
                        installer);
    ASSERT_EQ(run(request(), runtime("UPDATE_DEFERRED_COMMAND_LOOP_BUSY")).value(), "DEFERRED_BUSY") << c.name;

    // One month past the expiry of 1 July, with the release staged and the connector idle: only
    // the date stands in the way.
    clock->set(*time_format::parse_iso("2026-08-01T00:00:00Z"));
    if (c.check_answer) cloud.set_answer(routes::kReleasesCheck, *c.check_answer);
    const auto outcome = run(request(), runtime());
    EXPECT_EQ(outcome.code(), "RELEASE_EXPIRED") << c.name;
    EXPECT_EQ(journal().state, "FAILED_SAFE") << c.name;
    EXPECT_EQ(journal().last_error_code, "RELEASE_EXPIRED") << c.name;
    EXPECT_FALSE(exited) << c.name;
    EXPECT_FALSE(fs::exists(record_dir)) << c.name << ": no installer ran";
  }
}

// A re-check whose answer the manifest checks refuse ends the staged release; only an ask
// that got no usable answer keeps it.
TEST_F(UpdateCheckTest, ATrustRefusalOfTheReCheckEndsTheStagedRelease) {
  struct Case {
    const char* name;
    // A function, so that the answer is built when its row runs, after stage_deferred() has set up
    // the cloud again.
    std::function<nlohmann::json()> answer;  // the check's answer
    const char* code;
  };
  const std::vector<Case> cases = {
      {"a tampered signature",
       [this] {
         // Signed first and changed afterwards, so the signature no longer covers the content.
         json envelope = signer.sign(manifest(installer));
         envelope["manifest"]["commit_sha"] = "forged";
         return json{{"action", "UPDATE"}, {"manifest", envelope}};
       },
       "SIGNATURE_INVALID"},
      {"an installer on another host",
       [this] {
         // Changed before signing, the other way round from the row above: the signature holds,
         // and only the check on the artifact's host can refuse it.
         json m = manifest(installer);
         m["artifact_url"] = "https://elsewhere.invalid/api/connector/releases/rel-150/installer";
         return json{{"action", "UPDATE"}, {"manifest", signer.sign(m)}};
       },
       "ARTIFACT_URL_SCOPE_REFUSED"},
      {"a downgrade",
       [this] { return json{{"action", "UPDATE"}, {"manifest", signer.sign(manifest(installer, "rel-150", "1.4.0"))}}; },
       "NON_UPGRADE_REFUSED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage_deferred();
    // This must follow stage_deferred(), which resets the route and needs the good offer in order
    // to stage at all.
    cloud.set_answer(routes::kReleasesCheck, ScriptedResponse::json(200, c.answer().dump()));
    EXPECT_EQ(run(request(), runtime()).code(), c.code) << c.name;
    EXPECT_EQ(journal().state, "FAILED_SAFE") << c.name;
    EXPECT_EQ(journal().last_error_code, c.code) << c.name;
    EXPECT_FALSE(fs::exists(record_dir)) << c.name << ": no installer ran";
  }
}

TEST_F(UpdateCheckTest, AFailedReleaseIsOfferedAgainOnlyWhenItsFailureIsRetryable) {
  // Writes a finished update straight into the journal, so a test can start from an ending without
  // living through the update that led to it.
  auto settle_as = [&](const std::string& state, const std::string& code) {
    UpdateJournal j;
    j.release_id = "rel-150";
    j.state = state;
    j.from_version = "1.4.9";
    j.to_version = "1.5.0";
    j.attempt = 1;
    j.last_error_code = code;
    ASSERT_TRUE(persist_update_journal(journal_path(), j));
  };
  offer_fake_installer();
  settle_as("ROLLED_BACK", "RESTART_DURING_PROBATION");
  // RESTART_DURING_PROBATION is not retryable: the cloud still offers the release, but it is
  // neither downloaded nor tried again.
  EXPECT_EQ(run(request(), runtime()).value(), "RELEASE_PREVIOUSLY_FAILED");
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(events(), std::vector<std::string>{"ROLLED_BACK"});
  EXPECT_EQ(run(request(), runtime()).value(), "RELEASE_PREVIOUSLY_FAILED");
  EXPECT_EQ(events().size(), 1u) << "the terminal event is sent once";

  // No saved installer of the running version: the update ends FAILED_SAFE, retryable.
  settle_as("FAILED_SAFE", "NO_ROLLBACK_INSTALLER");
  // The download comes before the missing rollback installer is noticed, so each of these retries
  // costs one more download, 1 and then 2.
  EXPECT_EQ(run(request(), runtime()).value(), "NO_ROLLBACK_INSTALLER");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(run(request(), runtime()).value(), "NO_ROLLBACK_INSTALLER") << "offered again on the next check";
  EXPECT_EQ(downloads(), 2u);
  // Only the saved installer of the running 1.4.9 was lacking; once it is there the same release
  // goes through.
  save_installer("1.4.9");
  EXPECT_EQ(run(request(), runtime()).value(), "INSTALLER_STARTED");
  EXPECT_TRUE(testing::wait_for_fake_installer_finished(record_dir));
}

// The first check is held inside its idle admission while the second runs from start to end, so
// the overlap is certain and does not depend on timing.
TEST_F(UpdateCheckTest, TwoChecksAtOnceStageOnce) {
  save_installer("1.4.9");
  offer_fake_installer();
  std::mutex mu;
  std::condition_variable cv;
  bool first_in_admission = false;
  bool second_done = false;
  auto first_rt = runtime();
  first_rt.hand_over.idle_refusal = [&]() -> std::optional<std::string> {
    std::unique_lock lock(mu);
    first_in_admission = true;
    cv.notify_all();
    // The wait gives up the mutex, so the main thread can see first_in_admission and later set
    // second_done.
    cv.wait(lock, [&] { return second_done; });
    return std::nullopt;
  };
  // A placeholder, replaced by the thread; NOT_RUN in a failure would mean the first check never
  // returned a result.
  UpdateResult<std::string> first = update_refusal("NOT_RUN");
  std::thread t([&] { first = run(request(), first_rt); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_in_admission; });
  }
  // This call has to return while the first check is still held. If it queued behind the first,
  // both would wait for ever, since second_done is set only afterwards.
  const auto second = run(request(), runtime());
  {
    std::lock_guard lock(mu);
    second_done = true;
  }
  cv.notify_all();
  // The thread writes `first`, so it may be read only after the join.
  t.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "UPDATE_IN_PROGRESS");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "INSTALLER_STARTED");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(checks(), 1u) << "the second check did not even ask";
  EXPECT_TRUE(testing::wait_for_fake_installer_finished(record_dir));
}

TEST_F(UpdateCheckTest, AHeldFlightOrAJournalInFlightAnswersUpdateInProgress) {
  offer_fake_installer();
  {
    auto held = UpdateFlight::try_enter();
    ASSERT_TRUE(held);
    // A second entry is refused even on the same thread, so the flight cannot be entered twice by
    // its own holder.
    EXPECT_FALSE(UpdateFlight::try_enter());
    EXPECT_EQ(run(request(), runtime()).value(), "UPDATE_IN_PROGRESS");
  }
  // The holder returned here is a temporary that ends with the statement, so the flight is free
  // again and the answer below comes from the journal.
  EXPECT_TRUE(UpdateFlight::try_enter()) << "released with its holder";
  UpdateJournal j;
  j.release_id = "rel-150";
  j.state = "PROBATION";
  ASSERT_TRUE(persist_update_journal(journal_path(), j));
  EXPECT_EQ(run(request(), runtime()).value(), "UPDATE_IN_PROGRESS");
  EXPECT_EQ(checks(), 0u);
}

TEST_F(UpdateCheckTest, TheEntryLogsTheOutcomeOrTheRefusal) {
  log::ScopedCapture capture;
  offer_nothing();
  // The entry gives back a plain string: the outcome itself, or "ERROR: " and the refusal's code,
  // so its caller has no error to handle.
  EXPECT_EQ(apply_update_if_available(request(), runtime()), "NONE");
  EXPECT_TRUE(capture->contains("SECURE_UPDATE: NONE"));
  auto http = request();
  http.base_url = "http://127.0.0.1:1";
  EXPECT_EQ(apply_update_if_available(http, runtime()), "ERROR: UPDATE_HTTPS_REQUIRED");
  EXPECT_TRUE(capture->contains("SECURE_UPDATE: refused/failed; current version retained: UPDATE_HTTPS_REQUIRED"));
  std::thread background = start_background_update_check(request(), runtime());
  background.join();
  // The first call and the background one asked; the http call was refused before any request.
  EXPECT_EQ(checks(), 2u);
  // The token never reaches a log line.
  for (const auto& m : capture->messages()) EXPECT_EQ(m.find("wxa_secret_token"), std::string::npos) << m;
}

}  // namespace
}  // namespace tally_agent
