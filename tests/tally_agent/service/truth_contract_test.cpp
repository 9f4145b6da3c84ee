/*
 * Pins down the heartbeat record built from a Tally status, the settings, startup flags and sync
 * data, and then the checks made before a voucher is posted. The TruthContract tests start from
 * ready_status(), which carries the capabilities of open_caps(), change part of that copy and read
 * the resulting JSON back by key. The PostingReadiness tests skip the heartbeat and hand
 * capabilities and a voucher straight to the scoring, checklist and error-text functions. Tests
 * share no mutable state, and the time is passed in, so results do not depend on the machine
 * clock.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/service/posting_readiness.hpp"
#include "tally_agent/service/truth_contract.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

// Given as the current time to the heartbeat builder, which lets updated_at be compared as an
// exact string further down.
constexpr double kNow = 1'767'225'600.0;  // 2026-01-01T00:00:00Z

// Capabilities of an open company with both period ends known. The null integration flag stands
// for "not known", which the heartbeat keeps apart from false; a null lock_reason likewise means
// no reason was given.
ordered_json open_caps(bool locked = false, ordered_json lock_reason = nullptr) {
  return {{"name", "Shree Traders"},
          {"financial_year", "2025-26"},
          {"features",
           {{"gst_enabled", true},
            {"inventory_enabled", false},
            {"billwise_enabled", true},
            {"accounts_inventory_integrated", nullptr}}},
          {"period",
           {{"from", "2025-04-01"},
            {"to", "2026-03-31"},
            {"locked", locked},
            {"lock_reason", lock_reason},
            {"source", "CURRENT_PERIOD"}}}};
}

// The baseline that reaches CONTEXT_OK: reachable, a company open, no error and a whole, unlocked
// period. The posting fields stay at their defaults, so a test that wants a posting verdict must
// set them itself.
TallyStatusRecord ready_status() {
  TallyStatusRecord s;
  s.reachable = true;
  s.active_company = "Shree Traders";
  s.caps = open_caps();
  return s;
}

// One line of the decision table: the inputs of build_heartbeat_truth and the state, code and next
// action they must give.
struct Row {
  const char* name;
  TallyStatusRecord status;
  std::string policy = "connector_decides";
  std::string selected;
  // Empty means no startup information at all. The three flags are, in order, in grace, context
  // resolved and first sync done.
  std::optional<TruthStartup> startup;
  const char* state;
  const char* code;
  const char* next_action;
  // Left empty, the text is not compared; the other expectations still are.
  std::string message;
};

// The number in each row name is the rank of the rule it exercises. Several rows satisfy two rules
// at once, and the expected state shows that the lower rank decides.
TEST(TruthContract, DecisionRowsFirstMatchWins) {
  std::vector<Row> rows;
  {
    // Everything except the code still looks ready, reachability included, so the crash code alone
    // forces OFFLINE.
    TallyStatusRecord s = ready_status();
    s.error_code = "TALLY_INTERNAL_CRASH";
    rows.push_back({"1 crash code", s, "connector_decides", "", {}, "OFFLINE", "TALLY_INTERNAL_CRASH",
                    "RESTART_TALLY_REWRITE", ""});
  }
  {
    TallyStatusRecord s = ready_status();
    // Without startup flags this is a plain outage. The following rows keep the status and vary
    // only the flags.
    s.reachable = false;
    rows.push_back({"2 unreachable", s, "connector_decides", "", {}, "OFFLINE", "OFFLINE", "CHECK_CONNECTOR",
                    "Tally Connector is not reachable."});
    // Being in grace keeps the state OFFLINE but turns the advice from checking the connector into
    // waiting.
    rows.push_back({"2 unreachable in grace", s, "connector_decides", "", TruthStartup{true, false, false}, "OFFLINE",
                    "STARTING", "WAIT", "Tally Connector is warming up and performing initial handshake."});
    // Past grace, a resolved context whose first sync is not done is reported as that sync still
    // running.
    rows.push_back({"2 unreachable, first sync running", s, "connector_decides", "", TruthStartup{false, true, false},
                    "OFFLINE", "SYNCING_INITIAL", "WAIT",
                    "Agent is performing the first-time data synchronization for this company."});
    // Once the first sync is done too, no startup excuse is left and the plain OFFLINE code
    // returns.
    rows.push_back({"2 unreachable, context resolved and synced", s, "connector_decides", "",
                    TruthStartup{false, true, true}, "OFFLINE", "OFFLINE", "CHECK_CONNECTOR", ""});
  }
  {
    TallyStatusRecord s = ready_status();
    // Given in lower case and expected back in upper case, so the code is normalized before it is
    // compared and reported.
    s.error_code = "tally_stabilizing";
    rows.push_back({"3 stabilizing without text", s, "connector_decides", "", {}, "CONNECTING", "TALLY_STABILIZING",
                    "WAIT", "Waiting for Tally to settle after company change."});
    // The status text replaces the stock sentence. It also proves the order: with rule 4 ahead of
    // rule 3, this same text would give TALLY_XML_ERROR.
    s.error = "Company was just opened. Waiting for Tally to stabilize.";
    rows.push_back({"3 stabilizing with text", s, "connector_decides", "", {}, "CONNECTING", "TALLY_STABILIZING",
                    "WAIT", "Company was just opened. Waiting for Tally to stabilize."});
  }
  {
    TallyStatusRecord s = ready_status();
    // An error text without a known code is enough for OFFLINE, even though the status still says
    // reachable. The text is appended to a fixed prefix.
    s.error = "Tally probe delayed (Bihar load)";
    rows.push_back({"4 error text", s, "connector_decides", "", {}, "OFFLINE", "TALLY_XML_ERROR", "RESTART_TALLY",
                    "Tally communication failed: Tally probe delayed (Bihar load)"});
    // Text holding the crash number C0000005 is promoted from the general XML error to the crash
    // code, and the next action changes with it.
    s.error = "Exception C0000005 at 0x00401";
    rows.push_back({"4 crash in the text", s, "connector_decides", "", {}, "OFFLINE", "TALLY_INTERNAL_CRASH",
                    "RESTART_TALLY_REWRITE", ""});
  }
  {
    TallyStatusRecord s = ready_status();
    // A name of blanks only counts as no company, just as an absent one does.
    s.active_company = "   ";
    rows.push_back({"5 no company", s, "connector_decides", "", {}, "CONNECTED_NO_CONTEXT", "NO_ACTIVE_COMPANY",
                    "OPEN_TALLY", "Open a company in Tally to proceed."});
  }
  // The policy is written in mixed case on purpose: it must still be recognized, or the selected
  // company would be ignored and the row would end in CONTEXT_OK.
  rows.push_back({"6 mismatch", ready_status(), "Workspace_Expected", "Other Books", {}, "CONTEXT_MISMATCH",
                  "COMPANY_MISMATCH", "SELECT_COMPANY",
                  "Tally is open in 'Shree Traders', but app expects 'Other Books'."});
  // The same differing selection as above, but under this policy it is not compared with the open
  // company.
  rows.push_back({"6 not asked under connector_decides", ready_status(), "connector_decides", "Other Books", {},
                  "CONTEXT_OK", "OK_READY", "NONE", "Connected - Shree Traders"});
  {
    TallyStatusRecord s = ready_status();
    // One missing end is enough; the start date is still present here.
    s.caps["period"]["to"] = nullptr;
    rows.push_back({"7 half a period", s, "connector_decides", "", {}, "CONNECTED_NO_CONTEXT", "PERIOD_MISSING",
                    "SYNC_MASTERS", "Could not resolve accounting period (BooksFrom/StartingFrom) for this company."});
    TallyStatusRecord none = ready_status();
    // A JSON string where an object is expected must read as "no period" and not throw when its
    // keys are looked up.
    none.caps = "not a record";
    rows.push_back({"7 capabilities not a record", none, "connector_decides", "", {}, "CONNECTED_NO_CONTEXT",
                    "PERIOD_MISSING", "SYNC_MASTERS", ""});
  }
  {
    TallyStatusRecord s = ready_status();
    // The reason follows the fixed sentence after a space; the next row, with a null reason, must
    // end at the full stop.
    s.caps = open_caps(true, "Audit");
    rows.push_back({"8 locked with reason", s, "connector_decides", "", {}, "PERIOD_LOCKED", "PERIOD_LOCKED",
                    "UNLOCK_TALLY", "Books are locked in Tally. Audit"});
    s.caps = open_caps(true);
    // Both the lock and the posting block now apply, and rule 8 comes before rule 9.
    s.posting_capability = "BLOCKED";
    rows.push_back({"8 lock before posting", s, "connector_decides", "", {}, "PERIOD_LOCKED", "PERIOD_LOCKED",
                    "UNLOCK_TALLY", "Books are locked in Tally."});
  }
  {
    TallyStatusRecord s = ready_status();
    // Blanks and lower case around a known word are tolerated, so this still blocks.
    s.posting_capability = " blocked ";
    // Without a posting record the last result is the not-probed one, whose message is shown.
    rows.push_back({"9 blocked, never probed", s, "connector_decides", "", {}, "POSTING_BLOCKED", "IMPORT_BLOCKED",
                    "FIX_TALLY_CONFIGURATION", "Posting not yet verified in this session"});
    // An empty message in a real result falls back to a stock sentence, unlike the case above
    // where no result was recorded.
    s.posting_last_result = ordered_json{{"code", "LINEERROR"}, {"message", ""}};
    rows.push_back({"9 blocked without message", s, "connector_decides", "", {}, "POSTING_BLOCKED", "IMPORT_BLOCKED",
                    "FIX_TALLY_CONFIGURATION", "Tally rejected voucher posting."});
    // A message that is present reaches the user unaltered.
    s.posting_last_result = ordered_json{{"code", "LINEERROR"}, {"message", "Ledger 'X' does not exist"}};
    rows.push_back({"9 blocked with message", s, "connector_decides", "", {}, "POSTING_BLOCKED", "IMPORT_BLOCKED",
                    "FIX_TALLY_CONFIGURATION", "Ledger 'X' does not exist"});
  }
  // The grace flag matters only to an unreachable status: with Tally answering, the same flags
  // that gave STARTING in rule 2 leave the row ready.
  rows.push_back({"10 ready in grace", ready_status(), "connector_decides", "", TruthStartup{true, false, false},
                  "CONTEXT_OK", "OK_READY", "NONE", "Connected - Shree Traders"});

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh settings for each row, so no policy or selection leaks into the next one.
    Config settings;
    settings.company_policy = row.policy;
    settings.selected_company = row.selected;
    const ordered_json truth = build_heartbeat_truth(row.status, settings, row.startup, std::nullopt, kNow);
    EXPECT_EQ(truth["state"], row.state);
    EXPECT_EQ(truth["reason"]["code"], row.code);
    EXPECT_EQ(truth["reason"]["next_action"], row.next_action);
    if (!row.message.empty()) {
      EXPECT_EQ(truth["reason"]["message"], row.message);
    }
    // Posting is allowed in exactly one state. The CONTEXT_OK rows never set a posting capability,
    // so an unproven one does not hold can_post back.
    EXPECT_EQ(truth["can_post"], std::string(row.state) == "CONTEXT_OK");
  }
}

// The two ways to learn of a crash share a reason code but not the facts reported beside it, so
// clients can't infer reachability from the code alone.
TEST(TruthContract, CrashCodeForgetsReachabilityAndCompanyButACrashTextKeepsThem) {
  Config settings;
  TallyStatusRecord coded = ready_status();
  coded.error_code = "TALLY_INTERNAL_CRASH";
  ordered_json truth = build_heartbeat_truth(coded, settings, std::nullopt, std::nullopt, kNow);
  // The status passed in says reachable and names a company; the crash code overrides both.
  EXPECT_EQ(truth["connector"]["reachable"], false);
  EXPECT_TRUE(truth["company"]["active_in_tally"].is_null());
  EXPECT_EQ(truth["can_post"], false);
  EXPECT_EQ(truth["reason"]["title"], "Tally Internal Error");
  // Only this phrase is fixed, so the wording around it may change without breaking the test.
  EXPECT_NE(truth["reason"]["message"].get<std::string>().find("Tally crashed (c0000005)."), std::string::npos);
  // With the company withheld there is nothing to compare, and the claim flags must follow suit.
  EXPECT_EQ(truth["claims"]["can_show_company_match"], false);
  EXPECT_EQ(truth["claims"]["can_show_posting_capability"], false);

  // A fresh record, since error_code on the first one would win over the text.
  TallyStatusRecord text = ready_status();
  text.error = "Exception C0000005";
  truth = build_heartbeat_truth(text, settings, std::nullopt, std::nullopt, kNow);
  EXPECT_EQ(truth["reason"]["code"], "TALLY_INTERNAL_CRASH");
  EXPECT_EQ(truth["connector"]["reachable"], true);
  EXPECT_EQ(truth["connector"]["last_error_message"], "Exception C0000005");
  EXPECT_EQ(truth["company"]["active_in_tally"], "Shree Traders");
}

// The match is made on a normalized key, while the expected name is reported nearly as typed.
TEST(TruthContract, ExpectedCompanyOnlyUnderWorkspaceExpectedAndMatchedByCompanyKey) {
  struct Case {
    const char* policy;
    const char* selected;
    ordered_json expected;
    // Three outcomes: null when nothing is expected, otherwise true or false.
    ordered_json match;
    const char* state;
  };
  // In the second case the prefix, letter case and repeated blanks do not prevent a match with
  // "Shree Traders", yet the reported name loses only its trailing blank. A selection of blanks
  // counts as none, so match is null and the policy has no effect.
  const Case cases[] = {
      {"connector_decides", "Other Books", nullptr, nullptr, "CONTEXT_OK"},
      {"workspace_expected", "m/s.  shree   TRADERS ", "m/s.  shree   TRADERS", true, "CONTEXT_OK"},
      {"workspace_expected", "Other Books", "Other Books", false, "CONTEXT_MISMATCH"},
      {"workspace_expected", "   ", nullptr, nullptr, "CONTEXT_OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + "/" + c.selected);
    Config settings;
    settings.company_policy = c.policy;
    settings.selected_company = c.selected;
    const ordered_json truth = build_heartbeat_truth(ready_status(), settings, std::nullopt, std::nullopt, kNow);
    EXPECT_EQ(truth["company"]["expected"], c.expected);
    EXPECT_EQ(truth["company"]["match"], c.match);
    EXPECT_EQ(truth["company"]["source"], "TALLY_ACTIVE");
    EXPECT_EQ(truth["state"], c.state);
  }
  // An expected company with nothing open: no match, and the missing company decides.
  Config settings;
  settings.company_policy = "workspace_expected";
  settings.selected_company = "Shree Traders";
  TallyStatusRecord none = ready_status();
  // Match is false here but the state is not CONTEXT_MISMATCH, because rule 5 is tried before rule
  // 6.
  none.active_company.reset();
  const ordered_json truth = build_heartbeat_truth(none, settings, std::nullopt, std::nullopt, kNow);
  EXPECT_EQ(truth["company"]["match"], false);
  EXPECT_EQ(truth["state"], "CONNECTED_NO_CONTEXT");
}

// Dates arrive year first and are shown day first: 2025-04-01 becomes 01-04-2025.
TEST(TruthContract, PeriodInDisplayFormAndItsStatus) {
  Config settings;
  TallyStatusRecord s = ready_status();
  ordered_json truth = build_heartbeat_truth(s, settings, std::nullopt, std::nullopt, kNow);
  EXPECT_EQ(truth["period_from"], "01-04-2025");
  EXPECT_EQ(truth["period_to"], "31-03-2026");
  EXPECT_EQ(truth["period"]["status"], "OPEN");
  EXPECT_EQ(truth["period"]["source"], "CURRENT_PERIOD");
  EXPECT_EQ(truth["financial_year"], "2025-26");
  EXPECT_EQ(truth["claims"]["can_show_period"], true);

  // Neither value has the expected shape, one having no dashes and the other too many parts, so
  // both pass through unchanged. The new period also lacks a lock flag and a source, which read as
  // false and UNKNOWN.
  s.caps["period"] = {{"from", "20250401"}, {"to", "2026-3-31-x"}};
  truth = build_heartbeat_truth(s, settings, std::nullopt, std::nullopt, kNow);
  EXPECT_EQ(truth["period"]["from"], "20250401");
  EXPECT_EQ(truth["period"]["to"], "2026-3-31-x");
  EXPECT_EQ(truth["period"]["source"], "UNKNOWN");
  EXPECT_EQ(truth["period"]["locked"], false);

  s.caps = open_caps(true);
  truth = build_heartbeat_truth(s, settings, std::nullopt, std::nullopt, kNow);
  EXPECT_EQ(truth["period"]["status"], "LOCKED");

  // An explicit unlocked flag does not make the period OPEN when its dates are missing.
  s.caps["period"] = {{"from", nullptr}, {"to", nullptr}, {"locked", false}};
  truth = build_heartbeat_truth(s, settings, std::nullopt, std::nullopt, kNow);
  EXPECT_EQ(truth["period"]["status"], "UNKNOWN");
  EXPECT_EQ(truth["claims"]["can_show_period"], false);

  EXPECT_EQ(truth_display_date("2024-04-01"), "01-04-2024");
  // A two-digit year is not rearranged, as the result would be ambiguous; null in the next line
  // stays null.
  EXPECT_EQ(truth_display_date("24-04-01"), "24-04-01");
  EXPECT_EQ(truth_display_date(nullptr), nullptr);
}

// Only the two known words count after trimming and case folding. All else, the empty string
// included, is UNKNOWN, and its feature flag is null so that it can't be mistaken for a proven
// refusal.
TEST(TruthContract, PostingCapabilityIsReadStrictly) {
  struct Case {
    const char* given;
    const char* capability;
    ordered_json flag;
  };
  const Case cases[] = {{"proven ", "PROVEN", true}, {"BLOCKED", "BLOCKED", false}, {"maybe", "UNKNOWN", nullptr},
                        {"", "UNKNOWN", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    TallyStatusRecord s = ready_status();
    s.posting_capability = c.given;
    const ordered_json truth = build_heartbeat_truth(s, Config{}, std::nullopt, std::nullopt, kNow);
    EXPECT_EQ(truth["posting"]["capability"], c.capability);
    EXPECT_EQ(truth["features"]["voucher_posting"], c.flag);
    // The capability word does not touch the last result: even PROVEN keeps the not-probed record
    // when none was supplied.
    EXPECT_EQ(truth["posting"]["last_result"]["code"], "NOT_PROBED");
    EXPECT_EQ(truth["posting"]["last_result"]["message"], "Posting not yet verified in this session");
  }
}

// The key order is part of the contract. ordered_json keeps insertion order, so moving a field in
// the builder fails this test.
TEST(TruthContract, KeysInTheirOrderFeaturesAndSyncDefaults) {
  TallyStatusRecord s = ready_status();
  // Without the features record each flag must become null, not false.
  s.caps.erase("features");
  ordered_json truth = build_heartbeat_truth(s, Config{}, std::nullopt, std::nullopt, kNow);
  std::vector<std::string> keys;
  for (const auto& [key, value] : truth.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract_version", "state", "updated_at", "financial_year", "period_from",
                                            "period_to", "connector", "company", "sync", "period", "features",
                                            "posting", "claims", "can_post", "reason"}));
  EXPECT_EQ(truth["contract_version"], "1.3");
  EXPECT_EQ(truth["updated_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(truth["features"],
            (ordered_json{{"voucher_posting", nullptr}, {"gst", nullptr}, {"inventory", nullptr}, {"billwise", nullptr},
                          {"accounts_inventory_integrated", nullptr}}));
  // With no sync data the block is still complete, with idle and zero defaults, so readers need
  // not test for missing keys.
  EXPECT_EQ(truth["sync"], (ordered_json{{"status", "idle"},
                                         {"last_sync_at", nullptr},
                                         {"last_error", nullptr},
                                         {"progress", ordered_json::object()},
                                         {"vouchers", {{"synced_count", 0}, {"is_backfilling", false}}}}));

  TruthSync sync;
  sync.status = "running";
  sync.last_sync_at = "2026-01-01T05:30:00";
  // Two progress values are also copied out under other names: vouchers_synced 420 becomes
  // synced_count, and is_backfill becomes is_backfilling.
  sync.progress = {{"status", "running"}, {"vouchers_synced", 420}, {"is_backfill", true}};
  truth = build_heartbeat_truth(s, Config{}, std::nullopt, sync, kNow);
  EXPECT_EQ(truth["sync"]["status"], "running");
  EXPECT_EQ(truth["sync"]["vouchers"]["synced_count"], 420);
  EXPECT_EQ(truth["sync"]["vouchers"]["is_backfilling"], true);
  // These claims hold although the features record was erased above; they do not depend on it.
  EXPECT_EQ(truth["claims"],
            (ordered_json{{"can_show_verified_features", true},
                          {"can_show_company_match", true},
                          {"can_show_period", true},
                          {"can_show_posting_capability", true}}));
}

// The resolver answers the type to use and whether it is a fallback; the confidence score then
// builds on that answer.
TEST(PostingReadiness, VoucherTypeFallbackAndConfidence) {
  EXPECT_EQ(resolve_voucher_type("Sales", {{"Sales", true}}), std::make_pair(std::optional<std::string>("Sales"), false));
  // A type listed as false counts as unavailable, and Journal stands in for Sales.
  EXPECT_EQ(resolve_voucher_type("Sales", {{"Sales", false}, {"Journal", true}}),
            std::make_pair(std::optional<std::string>("Journal"), true));
  // Journal does not stand in for every type: here nothing is resolved, and the fallback flag
  // stays false.
  EXPECT_EQ(resolve_voucher_type("Stock Journal", {{"Journal", true}}),
            std::make_pair(std::optional<std::string>(), false));

  ordered_json caps = open_caps();
  // Sales is absent from the list rather than false, and falls back in the same way.
  caps["voucher_types"] = {{"Journal", true}};
  caps["features"]["inventory_enabled"] = true;
  // Only a ledger listed as false loses points. Mohan, who is not listed, passes, while Ravi is
  // refused in the second run.
  caps["billwise_ledgers"] = {{"Ravi", false}};
  const ordered_json sales{{"type", "Sales"}, {"has_inventory", true}, {"has_gst", true}, {"party", "Mohan"},
                           {"has_bill_refs", true}};
  PostingConfidence c = calculate_posting_confidence(sales, caps);
  // A fallback is mentioned but costs nothing.
  EXPECT_EQ(c.score, 100);
  EXPECT_EQ(c.reasons, std::vector<std::string>{"Fallback to 'Journal'"});

  ordered_json ravi = sales;
  ravi["party"] = "Ravi";
  caps["features"]["inventory_enabled"] = false;
  caps["features"]["gst_enabled"] = "yes";  // only a true flag counts
  c = calculate_posting_confidence(ravi, caps);
  // Inventory costs 20, as the score of 80 in the checklist test shows, so the bill-wise and GST
  // findings take the other 30.
  EXPECT_EQ(c.score, 50);
  EXPECT_EQ(c.reasons, (std::vector<std::string>{"Fallback to 'Journal'", "Inventory disabled",
                                                  "Bill-wise unavailable for party", "GST disabled"}));

  // A lock ends the scoring at once: the inventory and GST findings that these capabilities would
  // also give are not listed.
  caps["period"]["locked"] = true;
  c = calculate_posting_confidence(sales, caps);
  EXPECT_EQ(c.score, 0);
  EXPECT_EQ(c.reasons, std::vector<std::string>{"Books locked"});

  // The books are still locked here, yet only the type is named, so the voucher type is examined
  // before the lock.
  c = calculate_posting_confidence({{"type", "Payroll"}}, caps);
  EXPECT_EQ(c.score, 0);
  EXPECT_EQ(c.reasons, std::vector<std::string>{"Voucher type 'Payroll' unavailable"});
}

TEST(PostingReadiness, ChecklistStatuses) {
  ordered_json caps = open_caps();
  caps["features"]["gst_enabled"] = false;
  ordered_json list = generate_pre_post_checklist(caps);
  EXPECT_EQ(list["overall_status"], "PASS");  // a GST warning alone does not change it
  EXPECT_EQ(list["confidence"], 100);
  // Without a voucher there are four fixed checks; each voucher finding is appended after them.
  ASSERT_EQ(list["checks"].size(), 4u);
  EXPECT_EQ(list["checks"][0]["details"], "Shree Traders");
  EXPECT_EQ(list["checks"][1]["details"], "2025-04-01 to 2026-03-31");
  EXPECT_EQ(list["checks"][3]["status"], "WARN");

  caps["voucher_types"] = {{"Journal", true}};
  list = generate_pre_post_checklist(caps, ordered_json{{"type", "Sales"}});
  EXPECT_EQ(list["overall_status"], "PASS");  // full confidence: the fallback only warns in its check
  EXPECT_EQ(list["confidence"], 100);
  ASSERT_EQ(list["checks"].size(), 5u);
  EXPECT_EQ(list["checks"][4], (ordered_json{{"id", "voucher_issue"}, {"label", "Posting Alert"}, {"status", "WARN"},
                                             {"details", "Fallback to 'Journal'"}}));

  // GST is on again, so the voucher's has_gst costs nothing and only the disabled inventory takes
  // 20, which is enough to turn the whole list to WARN.
  caps["features"]["gst_enabled"] = true;
  list = generate_pre_post_checklist(caps, ordered_json{{"type", "Sales"}, {"has_gst", true}, {"has_inventory", true}});
  EXPECT_EQ(list["overall_status"], "WARN");
  EXPECT_EQ(list["confidence"], 80);

  // Nearly empty capabilities must still give a full list, with "Unknown" filling the gaps.
  list = generate_pre_post_checklist(ordered_json{{"period", {{"locked", true}}}}, ordered_json{{"type", "Payroll"}});
  EXPECT_EQ(list["overall_status"], "FAIL");
  EXPECT_EQ(list["checks"][0]["details"], "Unknown");
  EXPECT_EQ(list["checks"][1]["details"], "Unknown to Unknown");
  EXPECT_EQ(list["checks"][2]["status"], "FAIL");
  // Taken from the end, because voucher findings come after the fixed checks.
  EXPECT_EQ(list["checks"].back()["status"], "FAIL");
}

// Raw texts are mapped to advice by phrases, whatever their letter case.
TEST(PostingReadiness, TallyErrorTexts) {
  EXPECT_EQ(parse_tally_error(""), "Unknown Tally error");
  EXPECT_EQ(parse_tally_error("voucher type 'X' does not exist"), "Voucher type is missing or inactive in Tally");
  // Both words would match a rule; the inventory rule is tried first.
  EXPECT_EQ(parse_tally_error("GST and Inventory"), "Inventory is disabled or item is invalid");
  EXPECT_EQ(parse_tally_error("The DATE IS OUT OF RANGE"), "Voucher date is outside the current period");
  EXPECT_EQ(parse_tally_error("something else"), "Tally rejected the voucher. Check configuration.");
}

}  // namespace
}  // namespace tally_agent
