/*
 * Drives master write commands (ledger, group, stock item and unit creates, and ledger alters)
 * through the bridge or its handler against a fake Tally. A journaled run that reaches the
 * read-back first asks what Tally holds, then refuses, reports a match, or sends one import and
 * reads back again to prove it. The tests judge a run by three things together: the command
 * result, the journal row under the command id, and the number of imports the fake received.
 * MasterHarness swaps in a scriptable read-back and a single import executor, while two tests use
 * the real read-back engine. Running the same payload twice stands for a re-delivery, which has to
 * be answered from the row unless that row allows a retry.
 */
#include "tally_agent/bridge/master_write.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fakes/fake_tally_books.hpp"
#include "fakes/fake_tally_masters.hpp"
#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/bridge/direct_writes.hpp"
#include "tally_agent/bridge/master_write_journal.hpp"
#include "tally_agent/bridge/readback_wiring.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;
namespace mj = master_write_journal;

// Tally's element and child tag of each compared field.
std::string tag_of(const std::string& master_type) {
  if (master_type == "StockItem") return "STOCKITEM";
  std::string t = master_type;
  // The cast to unsigned char comes first because std::toupper is undefined for negative values,
  // which a plain char can hold. Ledger becomes LEDGER, Unit becomes UNIT.
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

// These keys bound what the fixture can compare: an expected field missing here is left out of the
// comparison, neither matched nor unmatched. Add a field here before a test relies on BookReadback
// to notice a difference in it.
const std::map<std::string, std::string>& field_tags() {
  static const std::map<std::string, std::string> tags = {
      {"parent", "PARENT"}, {"gstin", "GSTIN"}, {"pan", "INCOMETAXNUMBER"}, {"state", "LEDSTATENAME"},
      {"base_unit", "BASEUNITS"}, {"formal_name", "NAME"}, {"decimal_places", "DECIMALPLACES"}};
  return tags;
}

// A read-back over the fake's master book, standing in for the read-back engine: it answers
// the record the engine answers and can be scripted to answer a status instead.
class BookReadback final : public MasterReadbackPort {
 public:
  // Keeps a reference only, so the book has to outlive this object.
  explicit BookReadback(FakeTallyMasterBook& book) : book_(book) {}

  // Answers from the script if a status is queued, otherwise from the book: find the master by
  // company, tag and name, copy its fields under the payload's field names, compare them with the
  // expected ones and turn the comparison into a status.
  ordered_json readback(const std::string& company, const std::string& master_type, const std::string& name,
                        const ordered_json& expected, const std::optional<std::string>& guid) override {
    // Counted before the script is consulted, so a count of zero proves that the handler refused
    // without asking at all.
    ++calls;
    {
      // The lock covers the recorded GUID and the script queue, which script() also changes, and
      // is released before the book is searched.
      std::lock_guard lock(mu_);
      last_guid = guid;
      // Each scripted status serves one call and is then gone, so the next call falls through to
      // the book. That lets a test make the first delivery fail and the second one see the real
      // state.
      if (!scripted_.empty()) {
        std::string status = scripted_.front();
        scripted_.pop_front();
        return record(status, master_type, name, expected, ordered_json::object(), ordered_json::object(), nullptr);
      }
    }
    const auto found = book_.find(company, tag_of(master_type), name);
    // The handler needs this status before it may create: a master not found is a proven absence,
    // unlike a status such as UNAVAILABLE, which proves nothing.
    if (!found) return record("ABSENT_PROVEN", master_type, name, expected, {}, {}, nullptr);
    ordered_json actual = {{"name", found->name}};
    for (const auto& [field, tag] : field_tags()) {
      const auto it = found->fields.find(tag);
      // The name is held outside the field map, so the NAME tag is taken from the master itself. A
      // tag the master lacks reads as empty text, which makes an expected non-empty value a
      // mismatch and not a gap.
      actual[field] = tag == "NAME" ? found->name : it == found->fields.end() ? "" : it->second;
    }
    const ordered_json comparison = compare_master_fields(master_type, expected, actual);
    const std::string verdict = classify_comparison(comparison);
    // With nothing to compare, finding a master of that name is enough here. A unit sent with only
    // its name gives an empty comparison, then INSUFFICIENT_EVIDENCE, and is answered as MATCHED.
    return record(verdict == "INSUFFICIENT_EVIDENCE" ? "MATCHED" : verdict, master_type, name, expected, actual,
                  comparison, &*found);
  }

  // Walks the known tags and keeps only the fields the caller expects. Both sides go through the
  // journal's canonical text, so the fixture judges equality by the same rule as the journal and
  // not byte by byte.
  ordered_json compare_master_fields(std::string_view, const ordered_json& expected,
                                     const ordered_json& actual) const override {
    ordered_json out = ordered_json::object();
    for (const auto& [field, tag] : field_tags()) {
      if (!expected.contains(field)) continue;
      const std::string want = mj::canonical_text(expected[field]);
      const std::string have = actual.contains(field) ? mj::canonical_text(actual[field]) : "";
      out[field] = {{"expected", expected[field]}, {"actual", actual.value(field, "")}, {"matched", want == have}};
    }
    return out;
  }

  // Counts matched entries: all gives MATCHED, none gives CONFLICT, anything between gives
  // PARTIAL_MATCH. One field that differs is therefore a CONFLICT (0 of 1), while one right out of
  // two is a PARTIAL_MATCH. The empty case is taken first, since 0 of 0 would otherwise count as
  // all matched.
  std::string classify_comparison(const ordered_json& comparison) const override {
    if (comparison.empty()) return "INSUFFICIENT_EVIDENCE";
    int matched = 0;
    for (const auto& [field, entry] : comparison.items()) matched += entry["matched"] == true ? 1 : 0;
    if (matched == static_cast<int>(comparison.size())) return "MATCHED";
    return matched == 0 ? "CONFLICT" : "PARTIAL_MATCH";
  }

  // Statuses are served in the order they were queued, one for each read-back. One left unused
  // would answer a later command on the same harness.
  void script(std::string status) {
    std::lock_guard lock(mu_);
    scripted_.push_back(std::move(status));
  }

  std::atomic<int> calls{0};
  std::optional<std::string> last_guid;

 private:
  // Builds the record for found and not-found answers alike. A null master gives null id and GUID
  // and a candidate count of 0; the reason code is the status with a prefix, so ABSENT_PROVEN
  // becomes MASTER_ABSENT_PROVEN.
  static ordered_json record(const std::string& status, const std::string& type, const std::string& name,
                             const ordered_json& expected, ordered_json actual, ordered_json comparison,
                             const BookMaster* found) {
    return {{"status", status},
            {"master_type", type},
            {"master_name", name},
            {"master_id", found ? ordered_json(std::to_string(found->master_id)) : ordered_json(nullptr)},
            {"guid", found ? ordered_json(found->guid) : ordered_json(nullptr)},
            {"alter_id", nullptr},
            {"reason_code", "MASTER_" + status},
            {"candidate_count", found ? 1 : 0},
            {"expected", expected},
            {"actual", std::move(actual)},
            {"comparison", std::move(comparison)}};
  }

  FakeTallyMasterBook& book_;
  std::mutex mu_;
  std::deque<std::string> scripted_;
};

// Wires a bridge whose master writes use the book read-back and one shared executor. The executor
// captures this harness by pointer, so a harness must stay where it was built for as long as its
// bridge is used.
struct MasterHarness {
  MasterHarness() {
    readback = std::make_shared<BookReadback>(book);
    MasterWritePorts ports;
    ports.readback = [rb = readback] { return rb; };
    // The one write of every master command: the cloud's XML, unchanged, as one Import.
    const auto post_xml = [this](const ordered_json& payload) {
      // The import goes out first and the exception follows, so Tally has the write but the caller
      // never sees the answer. Throwing before the send would test a different case, one where
      // nothing was written.
      if (throw_after_send) {
        h.posting->post_voucher_for_job(ordered_json{{"xml", payload.value("xml", "")}});
        throw std::runtime_error("connection dropped after the send");
      }
      return h.posting->post_voucher_for_job(ordered_json{{"xml", payload.value("xml", "")}});
    };
    // All five command types share one executor, so a difference between their results comes from
    // the handler and the read-back, not from how the XML is sent.
    for (const char* type : {"CREATE_LEDGER", "CREATE_GROUP", "CREATE_STOCK_ITEM", "CREATE_UNIT", "ALTER_LEDGER"}) {
      ports.direct[type] = post_xml;
    }
    BridgeExtensions ext;
    ext.master_writes = ports;
    bridge = h.make(BridgeHarness::fast_tuning(), ext);
  }

  static void journal_on() {}

  // The XML names the same ledger and parent as the payload fields. They have to agree, because
  // the read-back compares what the import stored with what the fields asked for.
  ordered_json ledger(const std::string& id, const std::string& name, const std::string& group) const {
    return {{"company", kAcme.name},
            {"expected_company_guid", kAcme.guid},
            {"ledger_name", name},
            {"group", group},
            {"xml", FakeTallyMasterBook::import_xml(kAcme.name, "LEDGER", name, {{"PARENT", group}})},
            {"_connector_command_id", id}};
  }

  CommandResult run(const std::string& type, const ordered_json& payload) {
    return bridge->execute_with_deadline(type, payload);
  }

  // Declaration order matters: the book is built from the harness's Tally, so the harness comes
  // first, and the bridge comes last so that its reference is released before the objects its
  // executor uses.
  BridgeHarness h;
  FakeTallyMasterBook book{h.tally};
  std::shared_ptr<BookReadback> readback;
  // Read through the captured pointer at each send, so a test can change it between two deliveries
  // without building a new bridge.
  bool throw_after_send = false;
  std::shared_ptr<PlatformBridge> bridge;
};

// Keep this as a named local covering every run in the test. Many tests build the bridge before
// they set these, so they also rely on the switches being read when a command runs and not when
// the bridge is made.
struct SwitchesOn {
  env::ScopedEnv journal{"DURABLE_MASTER_JOURNAL_ENABLED", std::string("1")};
  env::ScopedEnv readback{"AUTHORITATIVE_MASTER_READBACK_ENABLED", std::string("1")};
};

// Only the journal switch is set, so the refusal comes from the read-back switch being off by
// default. The row is still written and closed before dispatch, and the read-back port is not
// called.
TEST(JournaledMasterWrite, DefaultSwitchesRefuseWithReadbackDisabledAndSendNothing) {
  MasterHarness m;
  env::ScopedEnv journal{"DURABLE_MASTER_JOURNAL_ENABLED", std::string("1")};
  const CommandResult r = m.run("CREATE_LEDGER", m.ledger("m-off", "Cash Sales", "Sundry Debtors"));
  EXPECT_EQ(r.error_code(), "MASTER_READBACK_DISABLED") << r.json().dump();
  EXPECT_EQ(m.h.tally.import_count(), 0u);
  EXPECT_EQ(m.readback->calls.load(), 0);
  EXPECT_EQ(m.h.row("m-off")->text("state"), "FAILED_BEFORE_DISPATCH");
  EXPECT_EQ(m.h.row("m-off")->text("outcome_code"), "MASTER_WRITE_UNKNOWN");
}

// Follows one create through absence proven, a single import, and a read-back that matches. Both
// read-back records must be kept in the row: the one before the write and the one that proves it.
TEST(JournaledMasterWrite, CreateIsProvenByReadbackAndARedeliveryWritesNothing) {
  MasterHarness m;
  SwitchesOn on;
  const auto payload = m.ledger("m-1", "Cash Sales", "Sundry Debtors");
  const CommandResult r = m.run("CREATE_LEDGER", payload);
  ASSERT_TRUE(r.success()) << r.json().dump();
  EXPECT_EQ(r.get("mode"), "created_confirmed");
  EXPECT_EQ(r.get("ledger_name"), "Cash Sales");
  EXPECT_EQ(r.get("group"), "Sundry Debtors");
  const auto stored = m.book.find(kAcme.name, "LEDGER", "Cash Sales");
  ASSERT_TRUE(stored);
  EXPECT_EQ(r.get("tally_guid"), stored->guid);
  EXPECT_EQ(m.h.tally.import_count(), 1u);
  EXPECT_EQ(m.readback->last_guid, kAcme.guid);  // the command scope's company GUID
  const auto row = m.h.row("m-1");
  EXPECT_EQ(row->text("state"), "COMPLETED");
  EXPECT_EQ(row->text("outcome_code"), "MASTER_CONFIRMED");
  EXPECT_EQ(row->text("target_type"), "Ledger");
  // The fallback to an empty object makes a missing column fail as a wrong status, where parsing
  // an empty text would throw.
  EXPECT_EQ(ordered_json::parse(row->text("verification_json").value_or("{}"))["status"], "MATCHED");
  EXPECT_EQ(ordered_json::parse(row->text("prewrite_state_json").value_or("{}"))["status"], "ABSENT_PROVEN");

  // Same command id and payload, so the answer has to come from the stored row. The import count
  // staying at 1 shows that nothing was sent again.
  const CommandResult again = m.run("CREATE_LEDGER", payload);
  EXPECT_TRUE(again.success());
  EXPECT_EQ(again.get("replayed"), true);
  EXPECT_EQ(again.get("outcome_code"), "MASTER_CONFIRMED");
  EXPECT_EQ(m.h.tally.import_count(), 1u);
}

TEST(JournaledMasterWrite, AlreadyMatchedMasterSendsNoImport) {
  MasterHarness m;
  SwitchesOn on;
  // The stored parent differs from the requested one in letter case and in its double space. The
  // expected match shows that canonical text ignores both.
  m.book.add(kAcme.name, "LEDGER", "Cash Sales", {{"PARENT", "sundry  debtors"}});
  const CommandResult r = m.run("CREATE_LEDGER", m.ledger("m-2", "Cash Sales", "Sundry Debtors"));
  ASSERT_TRUE(r.success()) << r.json().dump();
  EXPECT_EQ(r.get("mode"), "already_matched");
  EXPECT_EQ(r.get("already_exists"), true);
  EXPECT_EQ(m.h.tally.import_count(), 0u);
  EXPECT_EQ(m.h.row("m-2")->text("outcome_code"), "MASTER_ALREADY_MATCHED");
  EXPECT_FALSE(m.h.row("m-2")->text("dispatched_at"));
}

// Here only the parent is compared and it differs, so 0 of 1 fields match and the status is a
// conflict. The replay must stay a failure: a replayed answer repeats the stored outcome and is
// not a success in itself.
TEST(JournaledMasterWrite, ConflictAnswersTheComparisonAndReplaysAsConflict) {
  MasterHarness m;
  SwitchesOn on;
  m.book.add(kAcme.name, "GROUP", "Branch Costs", {{"PARENT", "Indirect Expenses"}});
  const ordered_json payload = {{"company", kAcme.name},
                                {"expected_company_guid", kAcme.guid},
                                {"group_name", "Branch Costs"},
                                {"parent", "Direct Expenses"},
                                {"xml", FakeTallyMasterBook::import_xml(kAcme.name, "GROUP", "Branch Costs",
                                                                        {{"PARENT", "Direct Expenses"}})},
                                {"_connector_command_id", "m-3"}};
  const CommandResult r = m.run("CREATE_GROUP", payload);
  EXPECT_EQ(r.error_code(), "MASTER_CONFLICT") << r.json().dump();
  EXPECT_EQ(r.error_message(), "A group named 'Branch Costs' already exists with different details. Needs review.");
  EXPECT_EQ(r.get("comparison")["parent"]["matched"], false);
  EXPECT_EQ(r.get("parent"), "Direct Expenses");
  EXPECT_EQ(m.h.tally.import_count(), 0u);
  const CommandResult again = m.run("CREATE_GROUP", payload);
  EXPECT_FALSE(again.success());
  EXPECT_EQ(again.get("outcome_code"), "MASTER_CONFLICT");
  EXPECT_EQ(again.get("replayed"), true);
  EXPECT_EQ(m.h.tally.import_count(), 0u);
}

TEST(JournaledMasterWrite, AMasterNameWithAQuoteIsRefusedBeforeAnyRequest) {
  MasterHarness m;
  SwitchesOn on;
  // Inside a quoted formula value this name would close the quote after Cash and read on as a
  // second condition, so a lookup by it could not prove anything about the ledger.
  const std::string name = "Cash\" or $Name = \"x";
  const CommandResult r = m.run("CREATE_LEDGER", m.ledger("m-4", name, "Sundry Debtors"));
  EXPECT_EQ(r.error_code(), "MASTER_PREWRITE_INVALID_IDENTITY") << r.json().dump();
  EXPECT_EQ(m.readback->calls.load(), 0);
  EXPECT_EQ(m.h.tally.import_count(), 0u);
  EXPECT_EQ(m.h.row("m-4")->text("outcome_code"), "MASTER_NEEDS_REVIEW");
  // No retry is allowed, because the same name would be refused again however often it is
  // delivered.
  EXPECT_EQ(m.h.row("m-4")->integer("retry_allowed"), 0);
}

// A master write whose payload holds a text XML cannot carry, through the bridge's own handler
// with the real read-back engine and the real direct executors: refused as a name that cannot
// be asked about, before any request reaches Tally, and refused again on a re-delivery.
TEST(JournaledMasterWrite, ATextXmlCannotCarryIsRefusedBeforeAnyRequest) {
  BridgeHarness h;
  SwitchesOn on;
  const auto bridge = h.make();
  // The handler is built by hand from the real parts, without the fixture's read-back or executor,
  // so any request they made would reach the fake and be seen at the end of the test.
  MasterWritePorts ports;
  ports.readback = [tally = h.client] { return make_master_readback_port(tally); };
  ports.direct = bridge->direct_writes().executors();
  MasterWriteHandler handler(h.db, h.config, bridge->journaled_writes(), ports);
  const ordered_json base = {{"company", kAcme.name}, {"expected_company_guid", kAcme.guid}};
  // The given fields are laid over the base, so a case can also replace the company, as x-2 does.
  const auto with = [&](ordered_json fields) {
    ordered_json payload = base;
    payload.update(fields);
    return payload;
  };
  struct Case {
    std::string id;
    std::function<CommandResult(const ordered_json&)> run;
    ordered_json payload;
  };
  // Each case puts the bad character in another place: name, company, parent, unit of measure,
  // unit name, or only inside the XML. The x-1 literal is split because a hex escape takes every
  // hex digit after it, so an unsplit B would join it and give one letter K. The three bytes in
  // x-5 are the UTF-8 form of U+FFFF, which is not a control character but is still barred from
  // XML.
  const std::vector<Case> cases = {
      {"x-1", [&](const ordered_json& p) { return handler.cmd_create_ledger(p); }, with({{"ledger_name", "A\x04" "B"}})},
      {"x-2", [&](const ordered_json& p) { return handler.cmd_create_ledger(p); },
       with({{"ledger_name", "Ravi"}, {"company", "Acme\x1f"}})},
      {"x-3", [&](const ordered_json& p) { return handler.cmd_create_group(p); },
       with({{"group_name", "Retail"}, {"parent", "Pri\x0bmary"}})},
      {"x-4", [&](const ordered_json& p) { return handler.cmd_create_stock_item(p); },
       with({{"stock_item_name", "Bolt"}, {"uom", "N\x01os"}})},
      {"x-5", [&](const ordered_json& p) { return handler.cmd_create_unit(p); },
       with({{"unit_name", "K\xEF\xBF\xBFg"}, {"xml", "<ENVELOPE/>"}})},
      {"x-6", [&](const ordered_json& p) { return handler.cmd_alter_ledger(p); },
       with({{"ledger_name", "Rent"},
             {"from_state", {{"parent", "Indirect Expenses"}}},
             {"to_state", {{"parent", "Administrative Expenses"}}},
             {"xml", FakeTallyMasterBook::import_xml(kAcme.name, "LEDGER", "Re\x04nt", {}, "Alter")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ordered_json payload = c.payload;
    payload["_connector_command_id"] = c.id;
    const CommandResult r = c.run(payload);
    EXPECT_EQ(r.error_code(), "MASTER_PREWRITE_INVALID_IDENTITY") << r.json().dump();
    EXPECT_EQ(r.get("nothing_sent"), true);
    ASSERT_TRUE(h.row(c.id));
    EXPECT_EQ(h.row(c.id)->text("outcome_code"), "MASTER_NEEDS_REVIEW");
    EXPECT_EQ(h.row(c.id)->integer("retry_allowed"), 0);
    // The second answer carries the stored outcome code, while the first carried the precise
    // reason. Both must say that nothing was sent.
    const CommandResult again = c.run(payload);
    EXPECT_EQ(again.error_code(), "MASTER_NEEDS_REVIEW") << again.json().dump();
    EXPECT_EQ(again.get("nothing_sent"), true);
  }
  // Stricter than counting imports: no lookup may have gone out either.
  EXPECT_TRUE(h.tally.requests().empty());
}

// What a pre-write read-back that proves nothing leaves behind: nothing sent, and a retry only
// where asking again can help.
TEST(JournaledMasterWrite, UnprovenAbsenceNeverCreates) {
  struct Case {
    std::string status, code, outcome;
    int retry;
  };
  // Retry is allowed where the answer may change by itself, when Tally is unavailable or another
  // company is open. An ambiguous or invalid name stays as it is until someone looks at it.
  const std::vector<Case> cases = {
      {"UNAVAILABLE", "MASTER_PREWRITE_UNAVAILABLE", "MASTER_ABSENT_SAFE_TO_RETRY", 1},
      {"AMBIGUOUS", "MASTER_PREWRITE_AMBIGUOUS", "MASTER_NEEDS_REVIEW", 0},
      {"INVALID_IDENTITY", "MASTER_PREWRITE_INVALID_IDENTITY", "MASTER_NEEDS_REVIEW", 0},
      {"WRONG_COMPANY", "COMPANY_CHANGED", "MASTER_IDENTITY_DRIFT", 1},
  };
  MasterHarness m;
  SwitchesOn on;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // One harness serves all cases, which works because a refusal uses up exactly one scripted
    // status. The command id includes the status, so each case gets its own row and is not taken
    // for a re-delivery.
    m.readback->script(c.status);
    const std::string id = "m-" + c.status;
    const CommandResult r = m.run("CREATE_LEDGER", m.ledger(id, "Ledger " + c.status, "Sundry Debtors"));
    EXPECT_EQ(r.error_code(), c.code) << r.json().dump();
    EXPECT_EQ(m.h.row(id)->text("state"), "FAILED_BEFORE_DISPATCH");
    EXPECT_EQ(m.h.row(id)->text("outcome_code"), c.outcome);
    EXPECT_EQ(m.h.row(id)->integer("retry_allowed"), c.retry);
  }
  EXPECT_EQ(m.h.tally.import_count(), 0u);
}

TEST(JournaledMasterWrite, ARefusalThatAllowsARetryIsCheckedAgainOnTheNextDelivery) {
  MasterHarness m;
  SwitchesOn on;
  const auto payload = m.ledger("m-5", "Retry Ledger", "Sundry Debtors");
  // One status is queued, so only the first delivery is refused. The second reads the empty book,
  // finds the absence proven and creates, which shows that a row allowing a retry is checked
  // afresh and not replayed.
  m.readback->script("UNAVAILABLE");
  EXPECT_EQ(m.run("CREATE_LEDGER", payload).error_code(), "MASTER_PREWRITE_UNAVAILABLE");
  const CommandResult r = m.run("CREATE_LEDGER", payload);
  EXPECT_TRUE(r.success()) << r.json().dump();
  EXPECT_EQ(r.get("mode"), "created_confirmed");
  EXPECT_EQ(m.h.tally.import_count(), 1u);
}

TEST(JournaledMasterWrite, AWriteThatRaisedStaysUnknownAndIsNeverSentAgain) {
  MasterHarness m;
  SwitchesOn on;
  m.throw_after_send = true;
  const auto payload = m.ledger("m-6", "Lost Ledger", "Sundry Debtors");
  const CommandResult r = m.run("CREATE_LEDGER", payload);
  EXPECT_EQ(r.error_code(), "MASTER_WRITE_UNKNOWN") << r.json().dump();
  EXPECT_EQ(m.h.row("m-6")->text("state"), "OUTCOME_UNKNOWN");
  // The executor works again from here, so a second send would succeed and raise the count to 2.
  // The count staying at 1 therefore shows that the handler held back, not that the send failed.
  m.throw_after_send = false;
  const CommandResult again = m.run("CREATE_LEDGER", payload);
  EXPECT_EQ(again.error_code(), "MASTER_WRITE_UNKNOWN");
  EXPECT_EQ(again.error_message(), "Previous master attempt unresolved; awaiting reconciliation.");
  EXPECT_EQ(m.h.tally.import_count(), 1u);
}

// Tally's rejection alone does not settle the outcome: the read-back after the write finds no such
// ledger, and that makes a retry acceptable. The state is COMPLETED although the command failed,
// because the outcome is known.
TEST(JournaledMasterWrite, ACreateTallyRejectedIsProvenAbsentAndSafeToRetry) {
  MasterHarness m;
  SwitchesOn on;
  ImportAnswer rejected;
  rejected.created = 0;
  rejected.errors = 1;
  rejected.line_error = "Group 'Nowhere' does not exist";
  m.h.tally.queue_import_answer(rejected);
  const CommandResult r = m.run("CREATE_LEDGER", m.ledger("m-7", "Orphan", "Nowhere"));
  EXPECT_EQ(r.error_code(), "MASTER_ABSENT_SAFE_TO_RETRY") << r.json().dump();
  EXPECT_EQ(r.error_message(), "Ledger not found after create; safe to retry.");
  const auto row = m.h.row("m-7");
  EXPECT_EQ(row->text("state"), "COMPLETED");
  EXPECT_EQ(row->integer("retry_allowed"), 1);
  EXPECT_NE(row->text("error_json").value_or("").find("POSTWRITE_ABSENT_PROVEN"), std::string::npos);
}

TEST(JournaledMasterWrite, UnitWithoutComparedFieldsMatchesAnyUnitOfThatName) {
  MasterHarness m;
  SwitchesOn on;
  // The stored unit has another original name, yet it matches, since the payload holds no field to
  // compare with it. The placeholder XML is never sent.
  m.book.add(kAcme.name, "UNIT", "Box", {{"ORIGINALNAME", "Boxes"}});
  const CommandResult r = m.run("CREATE_UNIT", {{"company", kAcme.name},
                                                {"expected_company_guid", kAcme.guid},
                                                {"unit_name", "Box"},
                                                {"xml", "<ENVELOPE/>"},
                                                {"_connector_command_id", "m-8"}});
  EXPECT_TRUE(r.success()) << r.json().dump();
  EXPECT_EQ(r.get("mode"), "already_matched");
  EXPECT_EQ(m.h.tally.import_count(), 0u);
}

TEST(JournaledMasterWrite, MissingFieldsAreRefusedWithoutARow) {
  MasterHarness m;
  SwitchesOn on;
  // The ports are left empty because these refusals have to come before any read-back or executor
  // is needed.
  MasterWriteHandler handler(m.h.db, m.h.config, m.bridge->journaled_writes(), {});
  struct Case {
    std::string type;
    ordered_json payload;
    std::string code;
  };
  // The stock item case does carry a ledger_name, which must not be accepted as the name of a
  // stock item. The unit case has no command id, so there is no row to look up for it below.
  const std::vector<Case> cases = {
      {"CREATE_STOCK_ITEM", {{"company", kAcme.name}, {"ledger_name", "Bolt"}, {"_connector_command_id", "s-1"}},
       "MISSING_NAME"},
      {"CREATE_GROUP", {{"group_name", "G"}, {"_connector_command_id", "s-2"}}, "MISSING_COMPANY"},
      {"CREATE_UNIT", {{"company", kAcme.name}, {"unit_name", "Kg"}}, "MISSING_COMMAND_ID"},
      {"ALTER_LEDGER", {{"company", kAcme.name}, {"ledger_name", "Cash"}, {"_connector_command_id", "s-4"}},
       "MISSING_FROM_STATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const CommandResult r = c.type == "CREATE_STOCK_ITEM" ? handler.cmd_create_stock_item(c.payload)
                            : c.type == "CREATE_GROUP"    ? handler.cmd_create_group(c.payload)
                            : c.type == "CREATE_UNIT"     ? handler.cmd_create_unit(c.payload)
                                                          : handler.cmd_alter_ledger(c.payload);
    EXPECT_EQ(r.error_code(), c.code);
  }
  for (const char* id : {"s-1", "s-2", "s-4"}) EXPECT_FALSE(m.h.row(id));
  EXPECT_EQ(m.h.tally.import_count(), 0u);
}

// Builds an edit of the ledger Rent whose XML carries the parent from the target state. The from
// state travels only as a payload field, for the handler to check against Tally before it sends
// the XML.
ordered_json alter(const std::string& id, const ordered_json& from, const ordered_json& to) {
  return {{"company", kAcme.name},
          {"expected_company_guid", kAcme.guid},
          {"ledger_name", "Rent"},
          {"from_state", from},
          {"to_state", to},
          {"xml", FakeTallyMasterBook::import_xml(kAcme.name, "LEDGER", "Rent", {{"PARENT", to.value("parent", "")}},
                                                  "Alter")},
          {"_connector_command_id", id}};
}

// The approval assumed Direct Expenses but the book holds Indirect Expenses, so the edit rests on
// a state that no longer exists. The last check makes sure that the parent was left alone.
TEST(JournaledMasterAlter, DriftedPreconditionIsNotApplied) {
  MasterHarness m;
  SwitchesOn on;
  m.book.add(kAcme.name, "LEDGER", "Rent", {{"PARENT", "Indirect Expenses"}});
  const CommandResult r =
      m.run("ALTER_LEDGER", alter("a-1", {{"parent", "Direct Expenses"}}, {{"parent", "Administrative Expenses"}}));
  EXPECT_EQ(r.error_code(), "MASTER_PRECONDITION_FAILED") << r.json().dump();
  EXPECT_EQ(r.error_message(), "'Rent' has changed since the edit was approved; not applying.");
  EXPECT_EQ(r.get("from_comparison")["parent"]["matched"], false);
  EXPECT_EQ(m.h.tally.import_count(), 0u);
  EXPECT_EQ(m.book.find(kAcme.name, "LEDGER", "Rent")->fields.at("PARENT"), "Indirect Expenses");
}

TEST(JournaledMasterAlter, ApprovedEditIsAppliedOnceAndProven) {
  MasterHarness m;
  SwitchesOn on;
  m.book.add(kAcme.name, "LEDGER", "Rent", {{"PARENT", "Indirect Expenses"}});
  const auto payload = alter("a-2", {{"parent", "Indirect Expenses"}}, {{"parent", "Administrative Expenses"}});
  const CommandResult r = m.run("ALTER_LEDGER", payload);
  ASSERT_TRUE(r.success()) << r.json().dump();
  EXPECT_EQ(r.get("mode"), "altered_confirmed");
  EXPECT_EQ(m.book.find(kAcme.name, "LEDGER", "Rent")->fields.at("PARENT"), "Administrative Expenses");
  // By now the ledger no longer has the approved from state, so checking the precondition again
  // would refuse. The replay has to be answered from the row before that check.
  EXPECT_EQ(m.run("ALTER_LEDGER", payload).get("replayed"), true);
  EXPECT_EQ(m.h.tally.import_count(), 1u);
}

TEST(JournaledMasterAlter, MissingLedgerFailsThePrecondition) {
  MasterHarness m;
  SwitchesOn on;
  const CommandResult r = m.run("ALTER_LEDGER", alter("a-3", {{"parent", "X"}}, {{"parent", "Y"}}));
  EXPECT_EQ(r.error_code(), "MASTER_PRECONDITION_FAILED");
  EXPECT_EQ(r.error_message(), "Cannot alter 'Rent': ledger not found.");
  EXPECT_EQ(m.h.tally.import_count(), 0u);
}

// The bridge's own master read-back engine over the fake's master book.
TEST(JournaledMasterWrite, AStockItemsHsnCodeAndGstRateAreNeverTakenAsInPlaceUnread) {
  struct Case {
    const char* name;
    bool exists;
    std::string error_code;
    std::size_t imports;
  };
  // Both cases end unproven, but at different points: the existing item is stopped before the
  // write with no import, while the new one is sent once and then cannot be confirmed.
  const std::vector<Case> cases = {
      {"an item that exists without them", true, "MASTER_CONFLICT", 0},
      {"an item created with them", false, "MASTER_NEEDS_REVIEW", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    FakeTallyMasterBook book{h.tally};
    // The real engine asks Tally about companies as well as masters, so the fake also needs
    // answers for the company list and the active company.
    FakeTallyBooks probes{h.tally};
    probes.set_companies({BookCompany(kAcme.name, kAcme.guid)});
    probes.set_active_probes(kAcme.name, kAcme.name);
    SwitchesOn on;
    auto bridge = h.make();
    if (c.exists) book.add(kAcme.name, "STOCKITEM", "Widget", {{"PARENT", "Primary"}, {"BASEUNITS", "Nos"}});
    // The XML leaves out the HSN code and GST rate, and the payload still expects them. The units
    // field is compared as base_unit. The command id is reused because each case builds its own
    // harness.
    const ordered_json payload = {
        {"company", kAcme.name},
        {"expected_company_guid", kAcme.guid},
        {"stock_item_name", "Widget"},
        {"parent", "Primary"},
        {"units", "Nos"},
        {"hsn_code", "8471"},
        {"gst_rate", 18},
        {"xml", FakeTallyMasterBook::import_xml(kAcme.name, "STOCKITEM", "Widget",
                                                {{"PARENT", "Primary"}, {"BASEUNITS", "Nos"}})},
        {"_connector_command_id", "s-1"}};
    const CommandResult r = bridge->execute_with_deadline("CREATE_STOCK_ITEM", payload);
    EXPECT_FALSE(r.success()) << r.json().dump();
    EXPECT_EQ(r.error_code(), c.error_code);
    EXPECT_NE(r.get("mode"), "already_matched");
    // The two fields the engine cannot confirm must be reported as unmatched. The base unit does
    // match, so the failure comes from those fields and not from a lookup that found nothing.
    EXPECT_EQ(r.get("comparison")["hsn_code"]["matched"], false);
    EXPECT_EQ(r.get("comparison")["gst_rate"]["matched"], false);
    EXPECT_EQ(r.get("comparison")["base_unit"]["matched"], true);
    EXPECT_EQ(h.tally.import_count(), c.imports);
    EXPECT_EQ(h.row("s-1")->text("outcome_code"), c.error_code);
  }
}

// With the journal off, the write leaves no row behind, so there is nothing to replay from; the
// ledger in the book is the only trace that it ran.
TEST(MasterWriteSelector, JournalOffRunsTheDirectExecutor) {
  MasterHarness m;
  env::ScopedEnv off{"DURABLE_MASTER_JOURNAL_ENABLED", std::string("0")};
  const CommandResult r = m.run("CREATE_LEDGER", m.ledger("d-1", "Direct Ledger", "Sundry Debtors"));
  EXPECT_TRUE(r.success()) << r.json().dump();
  EXPECT_FALSE(m.h.row("d-1"));
  EXPECT_TRUE(m.book.find(kAcme.name, "LEDGER", "Direct Ledger"));
}

TEST(MasterWriteSelector, LedgerDesiredStateTakesTheFirstFilledSource) {
  // The empty pan must be passed over in favour of income_tax_number. The opening balance of 0 is
  // a real value and has to be kept, so filled cannot simply mean non-zero.
  const ordered_json payload = {{"gst_number", "29ABCDE1234F1Z5"}, {"pan", ""}, {"income_tax_number", "ABCDE1234F"},
                                {"state_name", "Karnataka"},      {"is_billwise_on", true}, {"opening_balance", 0}};
  const ordered_json state = MasterWriteHandler::ledger_desired_state(payload, std::string("Sundry Debtors"));
  // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps as
  // inserted.
  EXPECT_EQ(state.dump(),
            R"({"parent":"Sundry Debtors","gstin":"29ABCDE1234F1Z5","pan":"ABCDE1234F","state":"Karnataka",)"
            R"("is_billwise_on":true,"opening_balance":0})");
  // Without a group the parent key is left out altogether, so a comparison does not expect an
  // empty parent.
  EXPECT_FALSE(MasterWriteHandler::ledger_desired_state(ordered_json::object(), std::nullopt).contains("parent"));
}

}  // namespace
}  // namespace tally_agent::testing
