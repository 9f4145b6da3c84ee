/*
 * Checks how update states become events sent to the cloud: the id and payload, the marker file
 * that holds back a repeat, and the reporter built from settings. Some tests pass an in-memory
 * journal straight to the reporting calls; others save one to disk first, because the best-effort
 * call loads it from the data folder. The fake cloud records each request, so the assertions look
 * at what was really sent. Markers last between calls within a test, so the order of calls and the
 * choice of release id matter.
 */
#include "tally_agent/update/update_events.hpp"

#include <gtest/gtest.h>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/update/update_client_harness.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeCloud;
using testing::ScriptedResponse;
namespace routes = testing::cloud_routes;

UpdateJournal journal_of(const std::string& state, const std::string& release_id = "rel-150") {
  UpdateJournal j;
  j.release_id = release_id;
  j.state = state;
  j.from_version = "1.4.9";
  j.to_version = "1.5.0";
  j.expected_device_id_hash = "d1d1";
  j.attempt = 1;
  return j;
}

class UpdateEventsTest : public testing::UpdateClientHarness {
 protected:
  // Refused requests are listed too, since the fake cloud records what arrives and not what it
  // accepted. A body that isn't JSON makes parse throw and fails the test.
  std::vector<json> sent_events() {
    std::vector<json> out;
    for (const auto& r : cloud.requests_to(routes::kReleaseEvents)) out.push_back(json::parse(r.body));
    return out;
  }
  // A complete set that make_update_reporter accepts. Tests copy it and change one field, so a
  // different result can be put down to that field.
  UpdateReporterSettings reporter_settings() const {
    UpdateReporterSettings s;
    s.base_url = cloud.url();
    s.agent_id = "agent-1";
    s.token = "wxa_secret_token";
    s.device_id = "device-1";
    s.terms_revision = "2026-01";
    s.data_dir = data.path();
    s.trusted_keys_path = keys_path;
    s.ca_bundle = bundle;
    return s;
  }
};

// The ids are literals because the other tests compare with update_event_id itself and would
// follow a change in the namespace or the name format without failing.
TEST(UpdateEventId, IsTheVersion5UuidOfReleaseAndEvent) {
  // Values of uuid5(NAMESPACE_URL, "wexel-connector-update:<release>:<event>") computed elsewhere.
  EXPECT_EQ(update_event_id("rel-150", "VERIFIED"), "c8e28187-8b5b-52ab-bc1c-aa1377921f25");
  EXPECT_EQ(update_event_id("rel-150", "INSTALLING"), "358d31ae-6754-5635-8fb5-ef2529dc7d9f");
}

TEST(UpdateEventPayload, IsBuiltFromTheJournal) {
  UpdateJournal j = journal_of("ROLLED_BACK");
  j.last_error_code = "INSTALL_DID_NOT_COMPLETE";
  j.attempt = 2;
  // Comparing the whole object also catches an extra or a missing key.
  EXPECT_EQ(update_event_payload(j, "ROLLED_BACK"),
            (json{{"event_id", update_event_id("rel-150", "ROLLED_BACK")},
                  {"event", "ROLLED_BACK"},
                  {"device_id_hash", "d1d1"},
                  {"from_version", "1.4.9"},
                  {"to_version", "1.5.0"},
                  {"reason_code", "INSTALL_DID_NOT_COMPLETE"},
                  {"details", {{"attempt", 2}}}}));
  // An empty hash and an unset error code both become JSON null. The keys must still be present,
  // because operator[] on a const json doesn't insert a missing one.
  j.expected_device_id_hash.clear();
  j.last_error_code.reset();
  const json body = update_event_payload(j, "VERIFIED");
  EXPECT_TRUE(body["device_id_hash"].is_null());
  EXPECT_TRUE(body["reason_code"].is_null());
}

TEST_F(UpdateEventsTest, AnEventIsSentOncePerRelease) {
  const UpdateJournal j = journal_of("INSTALLING");
  ASSERT_TRUE(report_state_once(*client(), data.path(), j, "INSTALLING"));
  // The marker's name is the event in lower case, inside the release's own folder.
  const fs::path marker = release_folder() / "reported-installing";
  EXPECT_EQ(read_file_text(marker).value(), "accepted\n");
  // The second call succeeds without a request: the marker counts as a report already made.
  ASSERT_TRUE(report_state_once(*client(), data.path(), j, "INSTALLING"));
  const auto events = sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "INSTALLING");
  EXPECT_EQ(events[0]["event_id"], update_event_id("rel-150", "INSTALLING"));
}

TEST_F(UpdateEventsTest, ARefusedReportLeavesNoMarkerAndIsSentAgainWithTheSameId) {
  const UpdateJournal j = journal_of("PROBATION");
  // The first answer has status 200, but its "accepted" is the string "true" and not the boolean,
  // so the status alone doesn't count as acceptance. Once both scripted answers are used up, the
  // third call gets an accepting one.
  cloud.script(routes::kReleaseEvents, {ScriptedResponse::json(200, R"({"accepted":"true"})"),
                                        ScriptedResponse::json(503, "{}")});
  EXPECT_EQ(report_state_once(*client(), data.path(), j, "PROBATION").code(), "UPDATE_EVENT_REFUSED");
  EXPECT_EQ(report_state_once(*client(), data.path(), j, "PROBATION").code(), "UPDATE_HTTP_ERROR");
  // A marker written before acceptance would hold back the retry, and the event would be lost.
  EXPECT_FALSE(fs::exists(release_folder() / "reported-probation"));
  ASSERT_TRUE(report_state_once(*client(), data.path(), j, "PROBATION"));
  EXPECT_TRUE(fs::exists(release_folder() / "reported-probation"));
  const auto events = sent_events();
  ASSERT_EQ(events.size(), 3u);
  // The id depends on the release and the event, not on the try, so a receiver can recognise the
  // resend as the same event.
  EXPECT_EQ(events[0]["event_id"], events[2]["event_id"]);
}

TEST_F(UpdateEventsTest, AJournalWithAnUnsafeReleaseIdWritesNoMarkerAnywhere) {
  const UpdateJournal j = journal_of("INSTALLING", "../../escape");
  // The id is rejected before anything is sent, not just before the marker's path is built from
  // it.
  EXPECT_EQ(report_state_once(*client(), data.path(), j, "INSTALLING").code(), "RELEASE_ID_INVALID");
  EXPECT_TRUE(sent_events().empty());
  EXPECT_FALSE(fs::exists(data.path() / "escape"));
  EXPECT_FALSE(fs::exists(data.path().parent_path() / "escape"));
}

TEST_F(UpdateEventsTest, TheTerminalEventOfASettledJournal) {
  struct Case {
    const char* state;
    const char* event;  // nullptr: nothing sent
  };
  // FAILED_SAFE is the one state here reported under another name. States that aren't terminal
  // still return success, with no request.
  const std::vector<Case> cases = {{"COMMITTED", "COMMITTED"}, {"ROLLED_BACK", "ROLLED_BACK"},
                                   {"FAILED_SAFE", "FAILED"},   {"PROBATION", nullptr},
                                   {"VERIFIED", nullptr},       {"IDLE", nullptr}};
  for (const auto& c : cases) {
    cloud.clear_requests();
    // Each case has its own release id, such as rel-COMMITTED, so a marker from an earlier case
    // can't hold back this one.
    const std::string release = std::string("rel-") + c.state;
    ASSERT_TRUE(report_terminal_once(*client(), data.path(), journal_of(c.state, release))) << c.state;
    const auto events = sent_events();
    if (c.event == nullptr) {
      EXPECT_TRUE(events.empty()) << c.state;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.state;
      EXPECT_EQ(events[0]["event"], c.event);
    }
  }
  cloud.clear_requests();
  // An empty release id counts as nothing to report and gives success, unlike the malformed id
  // above, which gives an error.
  EXPECT_TRUE(report_terminal_once(*client(), data.path(), journal_of("COMMITTED", "")));
  EXPECT_TRUE(sent_events().empty());
}

TEST_F(UpdateEventsTest, TheReporterNeedsHttpsAndAnIdentity) {
  auto s = reporter_settings();
  EXPECT_TRUE(make_update_reporter(s));
  // The upper-case HTTP entry shows that ignoring the scheme's case doesn't let plain http
  // through; the HTTPS case below shows the same rule accepting.
  for (const char* base : {"http://127.0.0.1:1", "ftp://x", "", "HTTP://127.0.0.1:1"}) {
    auto plain = s;
    plain.base_url = base;
    EXPECT_FALSE(make_update_reporter(plain)) << base;
  }
  auto upper = s;
  upper.base_url = "HTTPS://127.0.0.1:" + std::to_string(cloud.port());
  EXPECT_TRUE(make_update_reporter(upper));
  auto no_agent = s;
  no_agent.agent_id.clear();
  EXPECT_FALSE(make_update_reporter(no_agent));
  auto no_token = s;
  no_token.token.clear();
  EXPECT_FALSE(make_update_reporter(no_token));
}

TEST_F(UpdateEventsTest, TheBestEffortReportSendsTheJournalOnDiskOnce) {
  const auto reporter = make_update_reporter(reporter_settings());
  ASSERT_TRUE(reporter);
  UpdateJournal j = journal_of("ROLLBACK_STARTED");
  j.last_error_code = "HEALTH_NOT_ADVANCING";
  // report_best_effort is given only the folder and the event, so the journal has to be on disk
  // before the call. The reason code checked below can only have come from there.
  ASSERT_TRUE(persist_update_journal(update_journal_path(data.path()), j));
  report_best_effort(reporter, data.path(), "ROLLBACK_STARTED");
  report_best_effort(reporter, data.path(), "ROLLBACK_STARTED");
  const auto events = sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason_code"], "HEALTH_NOT_ADVANCING");
  // rfind with position 0 matches only at the start, so 0 means the header begins with this
  // prefix. A missing header becomes an empty string and fails the check.
  EXPECT_EQ(cloud.requests_to(routes::kReleaseEvents)[0].header("User-Agent").value_or("").rfind("VedivUvaveviza/", 0),
            0u);
  report_best_effort(std::nullopt, data.path(), "COMMITTED");  // no action: nothing happens
  EXPECT_EQ(sent_events().size(), 1u);
}

TEST_F(UpdateEventsTest, WithoutItsKeyFileTheReporterFailsQuietly) {
  auto s = reporter_settings();
  s.trusted_keys_path = install / "missing" / "release_keys.json";
  const auto reporter = make_update_reporter(s);
  // Building the reporter succeeds without the key file; the missing file shows up only when the
  // reporter is called.
  ASSERT_TRUE(reporter);
  const UpdateJournal j = journal_of("COMMITTED");
  EXPECT_EQ((*reporter)(j, "COMMITTED").code(), "UPDATE_PUBLIC_KEYS_MISSING");
  ASSERT_TRUE(persist_update_journal(update_journal_path(data.path()), j));
  // The same failure must not escape from the best-effort call, so the missing request is all
  // there is to check.
  report_best_effort(reporter, data.path(), "COMMITTED");
  EXPECT_TRUE(sent_events().empty());
}

TEST_F(UpdateEventsTest, ABrokenJournalIsNotReported) {
  const auto reporter = make_update_reporter(reporter_settings());
  const fs::path path = update_journal_path(data.path());
  fs::create_directories(path.parent_path());
  // Valid JSON but an array, so parsing alone isn't enough for it to count as a journal.
  ASSERT_TRUE(atomic_write_text(path, "[]"));
  report_best_effort(reporter, data.path(), "COMMITTED");
  EXPECT_TRUE(sent_events().empty());
}

}  // namespace
}  // namespace tally_agent
