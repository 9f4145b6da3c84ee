// The tray's pure picture: the firm rule, the connector state and its colours, the one-line and
// multi-line status, the menu order, the tooltip, the people's texts and the supervisor files.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/tray/state/connector_state.hpp"
#include "tally_agent/tray/state/firm_rules.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"
#include "tally_agent/tray/state/tray_menu.hpp"
#include "tally_agent/tray/state/tray_status_text.hpp"
#include "tally_agent/tray/state/tray_texts.hpp"

namespace tally_agent::tray {
namespace {

using nlohmann::ordered_json;

// Checks the functions that turn facts into what the tray shows, and the small files the tray and
// the supervisor pass to each other. Settings yield a firm, reported facts and a clock yield a
// connector state, and these feed the title, the menu and the status report. Time is passed in as
// a number or read from a manual clock, so age limits are tested on both sides without waiting.
// The file tests work in temporary folders, where "take" functions remove what they read and
// "peek" functions leave it.
TEST(FirmRules, StrictRuleAndTheWeakerLinkedTest) {
  struct Case {
    const char* firm;
    bool valid;
    bool linked;
  };
  const Case cases[] = {
      {"firm-acme", true, true},   {"  FIRM-ACME  ", true, true}, {"firm-", false, true},
      {"12345", false, true},      {"DEFAULT", false, false},     {"NULL", false, false},
      {"none", false, false},      {"", false, false},            {"3f2a9c1e-0000-4000-8000-1234", false, true},
  };
  // The strict rule trims, ignores case and wants text after "firm-", so "  FIRM-ACME  " is valid
  // and "firm-" is not. The weaker one refuses just the empty text and the placeholders default,
  // null and none, so "12345" counts as linked without being valid.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_firm_id(std::string_view(c.firm)), c.valid) << c.firm;
    EXPECT_EQ(firm_counts_as_linked(c.firm), c.linked) << c.firm;
  }
  EXPECT_FALSE(is_valid_firm_id(std::nullopt));
}

// firm_id wins and is trimmed; an empty one falls through to tenant_id. A number is turned into
// text, so 42 gives "42", and settings with neither key give an empty firm instead of an error.
TEST(FirmRules, FirmIdFirstThenTenant) {
  EXPECT_EQ(settings_firm(ordered_json{{"firm_id", " firm-a "}, {"tenant_id", "firm-b"}}), "firm-a");
  EXPECT_EQ(settings_firm(ordered_json{{"firm_id", ""}, {"tenant_id", "firm-b"}}), "firm-b");
  EXPECT_EQ(settings_firm(ordered_json{{"tenant_id", 42}}), "42");
  EXPECT_EQ(settings_firm(ordered_json::object()), "");
}

TEST(ConnectorState, OfflineAtOnceThenBusyForThreeMinutesAfterHealthy) {
  auto clock = std::make_shared<ManualClock>();
  ConnectorState state(clock);
  // Nothing has been healthy yet, so there is no grace period and the first failure shows as
  // offline at once.
  state.update({false, std::nullopt, false, "down"});
  EXPECT_EQ(state.tray_state(), TrayState::offline);
  EXPECT_EQ(state.status_text(), "Wexel: Offline");

  state.update({true, std::string("Shree Traders"), true, ""});
  EXPECT_EQ(state.tray_state(), TrayState::healthy);
  EXPECT_EQ(state.status_text(), "Connected \u2014 Shree Traders");
  // The update that brought the healthy state also sets the time from which the three minutes are
  // counted.
  EXPECT_EQ(state.facts().last_healthy_at, clock->now());

  clock->advance(10);
  state.update({false, std::nullopt, false, "Tally went away"});
  EXPECT_EQ(state.tray_state(), TrayState::busy);
  EXPECT_EQ(state.status_text(), "Syncing / Busy\u2026");
  EXPECT_EQ(state.facts().active_company, "Shree Traders");  // not given: kept
  EXPECT_EQ(state.facts().error, "Tally went away");
  // 10 + 169.9 = 179.9 s since the last healthy moment is still busy; 0.2 s more makes 180.1 s and
  // the state is offline. No update comes in between, so the state is worked out from the clock
  // when it is asked for.
  clock->advance(169.9);
  EXPECT_EQ(state.tray_state(), TrayState::busy);
  clock->advance(0.2);
  EXPECT_EQ(state.tray_state(), TrayState::offline);

  // The backend fine without Tally is amber; connected with no company shows it.
  state.update({false, std::nullopt, true, ""});
  EXPECT_EQ(state.tray_state(), TrayState::busy);
  // An empty company is a value and replaces the stored name, unlike nullopt above, which keeps
  // it.
  state.update({true, std::string(""), true, ""});
  EXPECT_EQ(state.status_text(), "Connected \u2014 No company open");
}

// The healthy starting point for the report tests, which copy it and spoil single facts. 600 s
// since the start is well past the starting-up phase, so a lost connection added to it reads as a
// real problem.
StatusFacts working_facts() {
  StatusFacts f;
  f.version = "1.2.3";
  f.pc_name = "FRONTDESK";
  f.tally_connected = true;
  f.company = "Shree Traders";
  f.server_ok = true;
  f.firm_id = "firm-acme";
  f.supervisor_running = true;
  f.started_s_ago = 600;
  return f;
}

TEST(StatusReport, EveryLineOfAWorkingPc) {
  EXPECT_EQ(status_text(working_facts()),
            "Wexel Connector v1.2.3 on FRONTDESK\n\n"
            "Tally: connected - company \"Shree Traders\" is open\n"
            "Halvorine server: connected\n"
            "This PC is linked to firm: firm-acme\n"
            "Automatic restart: ON\n\n"
            "Everything is working.");
}

TEST(StatusReport, StartingUpThenAttentionAndTheOtherLines) {
  StatusFacts f = working_facts();
  f.tally_connected = false;
  // The time since the start decides how a missing Tally is worded: at 60 s it is still connecting
  // and the verdict is "starting", at 120 s it is a fault that needs attention.
  f.started_s_ago = 60;
  std::string text = status_text(f);
  EXPECT_NE(text.find("Tally: still connecting (Wexel Connector started 60 seconds ago)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(VERDICT_STARTING));
  f.started_s_ago = 120;
  text = status_text(f);
  EXPECT_NE(text.find("Tally: NOT connected - is Tally running on this PC?"), std::string::npos);
  EXPECT_TRUE(text.ends_with(VERDICT_ATTENTION));

  // Starts again from the healthy facts, so the changes above do not carry over. The empty fields
  // have their own wordings: no PC name becomes "this PC", no company becomes "no company is
  // open".
  f = working_facts();
  f.pc_name.clear();
  f.company.clear();
  f.firm_id.clear();
  f.pair_code = "AB-12";
  f.supervisor_running = false;
  // Longer than the report shows: of the 250 characters 200 are kept, and the line break expected
  // right after them proves the cut.
  f.error = std::string(250, 'x');
  text = status_text(f);
  EXPECT_TRUE(text.starts_with("Wexel Connector v1.2.3 on this PC\n"));
  EXPECT_NE(text.find("Tally: connected, but no company is open"), std::string::npos);
  EXPECT_NE(text.find("This PC is NOT linked. Pairing code: AB-12"), std::string::npos);
  EXPECT_NE(text.find("Automatic restart: the watchdog is NOT running"), std::string::npos);
  EXPECT_NE(text.find("\nLast problem: " + std::string(200, 'x') + "\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(VERDICT_ATTENTION));

  f = working_facts();
  // The start of safe mode comes from JSON and may not be a time at all; the report then says "an
  // unknown time" instead of failing. Safe mode is enough for the attention verdict, though
  // everything else in these facts is fine.
  f.safe_mode = supervisor_safe_mode::SafeModeStatus{ordered_json("not a time"), ordered_json(nullptr)};
  text = status_text(f);
  EXPECT_NE(text.find("Automatic restart: OFF since an unknown time - "), std::string::npos);
  EXPECT_TRUE(text.ends_with(VERDICT_ATTENTION));
  // The remote status button gives no start time: never "starting".
  f = working_facts();
  f.tally_connected = false;
  f.started_s_ago.reset();
  EXPECT_TRUE(status_text(f).ends_with(VERDICT_ATTENTION));
}

TEST(TrayMenu, ItemsInOrderAndPairOnlyWhileUnpaired) {
  const auto menu = tray_menu("1.2.3", false);
  std::vector<std::string> labels;
  // A separator is written as "-" so that one comparison covers both the labels and the grouping.
  for (const auto& item : menu) labels.push_back(item.kind == MenuItem::Kind::separator ? "-" : item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Wexel Connector v1.2.3", "-", "Pair this PC", "Open Halvorine",
                                              "Show Status", "Repair", "Check for Updates", "-", "More", "-",
                                              "Exit"}));
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_TRUE(menu[2].visible);
  EXPECT_TRUE(menu[3].is_default);
  // Ends the test on a wrong count, before the two children are indexed below.
  ASSERT_EQ(menu[8].children.size(), 2u);
  EXPECT_EQ(menu[8].children[0].label, "View Log");
  EXPECT_EQ(menu[8].children[1].label, "Re-pair this PC");
  // On a paired PC the Pair item is still at index 2 and merely hidden, so the positions of the
  // items after it do not depend on pairing.
  EXPECT_FALSE(tray_menu("1.2.3", true)[2].visible);
}

// The title is a single line, so one message has to win. Without a firm it is the pairing hint,
// with the code added once there is one; with a firm, safe mode takes the place of the ordinary
// status.
TEST(TrayTitle, NotLinkedThenSafeModeThenStatus) {
  TitleFacts f;
  f.version = "1.2.3";
  f.one_line_status = "Wexel: Offline";
  EXPECT_EQ(tray_title(f), "Wexel Connector v1.2.3 \u2014 NOT LINKED. Right-click > Pair this PC");
  f.pair_code = "AB-12";
  EXPECT_EQ(tray_title(f), "Wexel Connector v1.2.3 \u2014 NOT LINKED. Right-click > Pair this PC (code AB-12)");
  // The title goes by the weaker linked test: a PC with an old-style id such as 12345 is not told
  // to pair again.
  f.settings_firm = "12345";  // not a valid firm, yet no NOT LINKED title
  EXPECT_EQ(tray_title(f), "Wexel Connector v1.2.3 \u2014 Wexel: Offline");
  f.safe_mode = true;
  EXPECT_EQ(tray_title(f), "Wexel Connector v1.2.3 \u2014 automatic restart is OFF: right-click > Repair");
  // The colours are 0xRRGGBB values: green, amber and red.
  EXPECT_EQ(icon_colour(TrayState::healthy), 0x22c55eu);
  EXPECT_EQ(icon_colour(TrayState::busy), 0xf59e0bu);
  EXPECT_EQ(icon_colour(TrayState::offline), 0xef4444u);
}

TEST(TrayTexts, UpdateOutcomes) {
  EXPECT_EQ(update_outcome_text(std::string("UP_TO_DATE"), "1.2.3"), "You have the latest version (v1.2.3).");
  EXPECT_EQ(update_outcome_text(std::string("ERROR"), "1.2.3"),
            "Could not check for updates (unknown error). Your current version (v1.2.3) keeps running. Check the "
            "internet connection and try again.");
  // Only the first colon divides the code from its reason, so a reason with a colon of its own
  // arrives whole: "ERROR: proxy: refused" shows "proxy: refused".
  EXPECT_NE(update_outcome_text(std::string("ERROR: proxy: refused"), "1.2.3").find("(proxy: refused)"),
            std::string::npos);
  // An unknown code is shown as it came, and a missing one as "no answer", so an outcome added
  // later still gives a readable sentence.
  EXPECT_EQ(update_outcome_text(std::string("WEIRD"), "1.2.3"),
            "Update check finished: WEIRD. Your current version (v1.2.3) keeps running.");
  EXPECT_EQ(update_outcome_text(std::nullopt, "1.2.3"),
            "Update check finished: no answer. Your current version (v1.2.3) keeps running.");
  EXPECT_NE(update_outcome_text(std::string("NO_ROLLBACK_INSTALLER"), "1.2.3").find(DOWNLOAD_SITE_URL),
            std::string::npos);
}

TEST(TrayTexts, RepairResults) {
  EXPECT_FALSE(repair_result_text(std::nullopt));
  // A repair asked for from elsewhere gives no text, because nobody at this PC is waiting for its
  // answer.
  EXPECT_FALSE(repair_result_text(ordered_json{{"kind", "REMOTE"}, {"outcome", "RESTARTED"}}));
  EXPECT_EQ(*repair_result_text(ordered_json{{"outcome", "REFUSED_BUSY"}}), BUSY_TEXT);
  // Without a kind the result is worded as an ordinary Repair; REPAIR_PAIRING selects the Re-pair
  // wording for the same outcome.
  EXPECT_EQ(*repair_result_text(ordered_json{{"outcome", "RESTARTED"}}),
            "Repair finished: the connector was restarted and automatic restart is ON.");
  EXPECT_TRUE(repair_result_text(ordered_json{{"kind", "REPAIR_PAIRING"}, {"outcome", "RESTARTED"}})
                  ->starts_with("Re-pair: this PC has been unlinked and restarted."));
  EXPECT_TRUE(repair_result_text(ordered_json{{"outcome", "FAILED"}, {"blocked", "LIMITER"}})
                  ->starts_with("Repair could not restart the connector (LIMITER)."));
  // An empty result is treated as a failure with an unknown reason, not as success or as silence.
  EXPECT_TRUE(repair_result_text(ordered_json::object())->starts_with("Repair could not restart the connector (unknown reason)."));
  EXPECT_TRUE(repair_pairing_confirm_text("").starts_with("This PC is not linked.\n\nRe-pair UNLINKS"));
  EXPECT_TRUE(repair_pairing_confirm_text("firm-a").starts_with("This PC is linked to firm firm-a."));
}

TEST(SupervisorFiles, RequestsAndOnlyRecentResultsAreTaken) {
  testing::TempDir dir;
  namespace sm = supervisor_safe_mode;
  EXPECT_FALSE(sm::stand_down_requested(dir.path()));
  ASSERT_TRUE(sm::request_stand_down(dir.path(), 1000, 42));
  // Asking about a stand-down leaves the request in place, while taking a repair request uses it
  // up: the second take below finds nothing.
  EXPECT_TRUE(sm::stand_down_requested(dir.path()));
  ASSERT_TRUE(sm::request_repair(dir.path(), 1000, 42, "REPAIR_PAIRING"));
  const auto request = sm::take_repair_request(dir.path());
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["kind"], "REPAIR_PAIRING");
  EXPECT_FALSE(sm::take_repair_request(dir.path()));

  ASSERT_TRUE(sm::write_repair_result(dir.path(), ordered_json{{"outcome", "RESTARTED"}}, 1000));
  // The result is 1601 - 1000 = 601 s old and is refused; the same result at 1600 is exactly 600 s
  // old and is still accepted. The peek that follows shows that the refused one was removed too.
  EXPECT_FALSE(sm::take_recent_repair_result(dir.path(), 1601));  // too old: removed, not answered
  EXPECT_FALSE(sm::peek_repair_result(dir.path()));
  ASSERT_TRUE(sm::write_repair_result(dir.path(), ordered_json{{"outcome", "RESTARTED"}}, 1000));
  const auto fresh = sm::take_recent_repair_result(dir.path(), 1600);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["outcome"], "RESTARTED");

  // A garbled request still counts as a request.
  ASSERT_TRUE(atomic_write_text(dir.path() / std::string(sm::RESUME_REQUEST_FILE), "{not json"));
  EXPECT_TRUE(sm::take_resume_request(dir.path()));
}

// The supervisor counts its busy looks at a repair request in the request file itself, which
// anyone can write: whatever the file holds, the count goes up by one without overflowing, and
// a value that is no count starts again from 0.
TEST(SupervisorFiles, ARepairRequestsBusyCountFromTheFileSaturatesOrRestarts) {
  namespace sm = supervisor_safe_mode;
  struct Row {
    // Raw JSON text, pasted unquoted into the request, so a row can hold a number of any size, a
    // string or null.
    const char* stored;
    std::int64_t expected;
  };
  // 2147483647 must go on past the 32-bit range. 9223372036854775806 + 1 is exactly LLONG_MAX, and
  // from there the count stays put, also for 18446744073709551615, which fits only an unsigned
  // 64-bit number. Floating-point, negative, quoted and null values are no count, so they become 0
  // + 1 = 1.
  for (const Row& row : {Row{"3", 4}, Row{"2147483647", 2147483648LL}, Row{"9223372036854775806", LLONG_MAX},
                         Row{"9223372036854775807", LLONG_MAX}, Row{"18446744073709551615", LLONG_MAX},
                         Row{"1e300", 1}, Row{"-1e300", 1}, Row{"-7", 1}, Row{"2.5", 1}, Row{"\"9\"", 1},
                         Row{"null", 1}}) {
    SCOPED_TRACE(row.stored);
    testing::TempDir dir;
    ASSERT_TRUE(atomic_write_text(dir.path() / std::string(sm::REPAIR_REQUEST_FILE),
                                  std::string(R"({"kind": "REPAIR", "busy_waits": )") + row.stored + "}"));
    const auto request = sm::peek_repair_request(dir.path());
    ASSERT_TRUE(request);
    EXPECT_EQ(sm::note_repair_waited(dir.path(), *request), row.expected);
    const auto stored = sm::peek_repair_request(dir.path());
    ASSERT_TRUE(stored);
    // The new count has to be in the file as well as in the return value, since the next look
    // starts from the file. The rest of the request, such as its kind, survives the rewrite.
    EXPECT_EQ((*stored)["busy_waits"].get<std::int64_t>(), row.expected);
    EXPECT_EQ((*stored)["kind"], "REPAIR");
  }
}

}  // namespace
}  // namespace tally_agent::tray
