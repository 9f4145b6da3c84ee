/*
 * Checks the executors that create and alter masters in Tally directly, without the master
 * journal. A test reaches them in one of two ways: through the dispatcher with the company's GUID
 * pinned, as a cloud command arrives, or through direct(), where the executor's own checks give
 * the answer. The fake Tally records what it was sent, and the tests tell Import requests, which
 * write, from the reads of a company check. A refusal is therefore proved twice, by its error code
 * and by the absence of an Import. The order of the checks matters: payload first, then company,
 * then the write.
 */
#include "tally_agent/bridge/direct_writes.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;

// The name goes into the attribute as it is, so a caller must pass it already escaped, as in "Ravi
// &amp; Sons".
std::string ledger_xml(const std::string& name) {
  return "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA><REQUESTDESC>"
         "<REPORTNAME>All Masters</REPORTNAME></REQUESTDESC><REQUESTDATA><TALLYMESSAGE><LEDGER NAME=\"" +
         name + "\" ACTION=\"Create\"><PARENT>Sundry Debtors</PARENT></LEDGER></TALLYMESSAGE></REQUESTDATA>"
                "</IMPORTDATA></BODY></ENVELOPE>";
}

// Keeps Imports apart from the company reads, so "no write was sent" can be claimed even where a
// check has asked Tally something.
std::vector<std::string> import_bodies(const FakeTally& tally) {
  std::vector<std::string> out;
  for (const auto& r : tally.requests()) {
    if (r.envelope.is_import()) out.push_back(r.envelope.raw);
  }
  return out;
}

struct DirectWritesTest : ::testing::Test {
  // The direct executors run the master commands when the master journal is off.
  void SetUp() override {
    // Has to be set before make(), so that the bridge starts out with the journal off and the
    // master commands go to the direct executors.
    h.config->durable_master_journal_enabled = false;
    bridge = h.make();
  }
  // Skips the dispatcher and with it the GUID pin, which could otherwise answer before the
  // executor's own company check does.
  const DirectWrites& direct() { return bridge->direct_writes(); }
  // Through the dispatcher, pinned to Acme's books as the cloud sends a write.
  CommandResult dispatch(const std::string& type, ordered_json payload) {
    // The payload is taken by value, so the pin is added to a copy and the caller's object stays
    // as it was.
    payload["expected_company_guid"] = kAcme.guid;
    return bridge->execute_with_deadline(type, payload);
  }
  BridgeHarness h;
  std::shared_ptr<PlatformBridge> bridge;
};

TEST_F(DirectWritesTest, LedgerAndGroupCompareTheOpenCompanyByNameInAnyLetterCase) {
  // The name comes back without its outer blanks. No group was given, so "Sundry Debtors" is
  // filled in; a group without a parent goes under "Primary" in the same way.
  const CommandResult ledger = dispatch("CREATE_LEDGER", {{"ledger_name", " Ravi "}, {"company", "ACME traders"}});
  EXPECT_TRUE(ledger.success()) << ledger.json().dump();
  EXPECT_EQ(ledger.get("mode"), "structured_master_create");
  EXPECT_EQ(ledger.get("ledger_name"), "Ravi");
  EXPECT_EQ(ledger.get("group"), "Sundry Debtors");
  EXPECT_EQ(ledger.get("error_code"), nullptr);
  const CommandResult group = dispatch("CREATE_GROUP", {{"group_name", "Retail"}, {"company", kAcme.name}});
  EXPECT_TRUE(group.success()) << group.json().dump();
  EXPECT_EQ(group.get("parent"), "Primary");
  ASSERT_EQ(import_bodies(h.tally).size(), 2u);
  EXPECT_NE(import_bodies(h.tally)[0].find("Ravi"), std::string::npos);

  // Another company open: refused before anything is sent.
  h.tally.set_companies({kOtherBooks});
  // Drops the two Imports of the successful creates, so the check for no Import below speaks about
  // the refused ones alone.
  h.tally.clear_requests();
  log::ScopedCapture capture;
  const CommandResult wrong = direct().cmd_create_ledger_raw({{"ledger_name", "Ravi"}, {"company", kAcme.name}});
  EXPECT_EQ(wrong.error_code(), "COMPANY_CHANGED");
  EXPECT_EQ(wrong.error_message(), "Company changed: expected 'Acme Traders', but Tally has 'Other Books' open. "
                                   "Open 'Acme Traders' in Tally and retry.");
  EXPECT_EQ(wrong.get("active_company"), "Other Books");
  EXPECT_EQ(wrong.get("expected_company"), "Acme Traders");
  // The refusal still names the group that was filled in, so the default is settled before the
  // company is checked.
  EXPECT_EQ(wrong.get("group"), "Sundry Debtors");
  EXPECT_EQ(direct().cmd_create_group_raw({{"group_name", "Retail"}, {"company", kAcme.name}}).error_code(),
            "COMPANY_CHANGED");
  EXPECT_TRUE(import_bodies(h.tally).empty());
  EXPECT_EQ(lines_containing(*capture, "CREATE_LEDGER_WRONG_COMPANY | expected=Acme Traders active=Other Books"), 1u);
  EXPECT_EQ(lines_containing(*capture, "CREATE_GROUP_WRONG_COMPANY"), 1u);

  // No active company named: the lighter check lets the create go on (the guarded write
  // still checks the company at the Import).
  h.tally.set_companies({});
  const CommandResult unnamed = direct().cmd_create_ledger_raw({{"ledger_name", "Ravi"}, {"company", kAcme.name}});
  // Only the mode is checked: it shows that the create was not stopped by the company check,
  // whatever the write itself then met.
  EXPECT_EQ(unnamed.get("mode"), "structured_master_create") << unnamed.json().dump();
  EXPECT_EQ(lines_containing(*capture, "CREATE_LEDGER_STRUCTURED | company=Acme Traders ledger=Ravi"), 1u);
}

// In contrast to the ledger and group creates, these executors refuse when Tally names no active
// company, instead of leaving the question to the guarded write.
TEST_F(DirectWritesTest, StockItemUnitAndAlterUseTheFailClosedCompanyGuard) {
  // The company key: blanks and a leading "M/S" are no difference.
  const CommandResult item =
      dispatch("CREATE_STOCK_ITEM", {{"name", "Bolt"}, {"company", "M/S  Acme   Traders"}, {"uom", "Pcs"}});
  EXPECT_TRUE(item.success()) << item.json().dump();
  EXPECT_EQ(item.get("stock_item_name"), "Bolt");
  EXPECT_EQ(item.get("parent"), "Primary");
  ASSERT_EQ(import_bodies(h.tally).size(), 1u);
  // The unit of measure came under the key "uom" and has to arrive in the generated XML.
  EXPECT_NE(import_bodies(h.tally)[0].find("Pcs"), std::string::npos);

  h.tally.set_companies({});
  h.tally.clear_requests();
  // The unit and the alter carry XML because they would otherwise be refused as MISSING_XML and
  // the company guard would not be seen at work. The keys "symbol" and "ledgerName" are accepted
  // as other spellings of the name.
  for (const auto& answer :
       {direct().cmd_create_stock_item_raw({{"name", "Nut"}, {"company", kAcme.name}}),
        direct().cmd_create_unit_raw({{"symbol", "Box"}, {"company", kAcme.name}, {"xml", ledger_xml("x")}}),
        direct().cmd_alter_ledger_raw({{"ledgerName", "Ravi"}, {"company", kAcme.name}, {"xml", ledger_xml("x")}})}) {
    EXPECT_EQ(answer.error_code(), "NO_ACTIVE_COMPANY") << answer.json().dump();
    EXPECT_EQ(answer.get("expected_company"), kAcme.name);
  }
  EXPECT_TRUE(import_bodies(h.tally).empty());
}

// The rows also fix which check speaks first. The ledger without a name has no company either and
// is told MISSING_NAME; the alter without XML has no company and is told MISSING_XML.
TEST_F(DirectWritesTest, RefusalsBeforeTheWriteSendNothing) {
  struct Case {
    const char* what;
    CommandResult answer;
    std::string code;
    // An empty message means that the text is not compared, since it carries the detail of a
    // caught exception.
    std::string message;
  };
  const ordered_json company = kAcme.name;
  // The calls run while this list is being built, so each answer is already there when the loop
  // starts. In the JSON literals {"a", "b"} becomes an array and {{"a", 1}} an object: two names
  // of the wrong type, which must end in an error result and not in an exception. A null payload
  // is treated like one without a name.
  const std::vector<Case> cases = {
      {"unit without XML", direct().cmd_create_unit_raw({{"unit_name", "Box"}, {"company", company}}), "MISSING_XML",
       "Unit creation requires the full unit XML from the backend."},
      {"alter without XML", direct().cmd_alter_ledger_raw({{"ledger_name", "Ravi"}}), "MISSING_XML",
       "Ledger alter requires the full alter XML from the backend."},
      {"group without XML or company", direct().cmd_create_group_raw({{"group_name", "Retail"}}), "MISSING_COMPANY",
       "Company name required for structured CREATE_GROUP without XML"},
      {"ledger without a name", direct().cmd_create_ledger_raw({{"ledger_name", "  "}}), "MISSING_NAME",
       "Ledger name required"},
      {"unit without a name", direct().cmd_create_unit_raw(nullptr), "MISSING_NAME", "Unit name/symbol required"},
      {"item without a name", direct().cmd_create_stock_item_raw({{"company", company}}), "MISSING_NAME",
       "Stock item name required"},
      {"ledger named by a list", direct().cmd_create_ledger_raw({{"ledger_name", {"a", "b"}}, {"company", company}}),
       "CREATE_LEDGER_EXECUTOR_ERROR", ""},
      {"group named by a map", direct().cmd_create_group_raw({{"group_name", {{"a", 1}}}}), "CREATE_GROUP_ERROR", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.answer.success());
    EXPECT_EQ(c.answer.error_code(), c.code) << c.answer.json().dump();
    if (!c.message.empty()) {
      EXPECT_EQ(c.answer.error_message(), c.message);
    }
  }
  // Index 6 is the ledger named by a list, so a row added before it would shift this check.
  EXPECT_NE(cases[6].answer.error_message()->find("Internal connector CREATE_LEDGER executor error: "),
            std::string::npos);
  EXPECT_TRUE(import_bodies(h.tally).empty());
}

// A value no escaping can make well-formed XML, wherever the payload holds it (the name, the
// parent, the company, the units, the cloud's own XML), is refused before anything reaches
// Tally, the company check included.
TEST_F(DirectWritesTest, ATextXmlCannotCarryIsRefusedBeforeAnyRequest) {
  // The calls are wrapped in functions so that each one runs inside the loop, with the log capture
  // already open. The field is the path to the bad value, the character its code point as the
  // message prints it.
  struct Case {
    const char* what;
    std::function<CommandResult()> run;
    std::string field;
    std::string character;
  };
  const std::string company = kAcme.name;
  // The literal "A\x04" "B" is split because a hex escape takes in as many hex digits as follow:
  // written in one piece, \x04B would be the letter K. The other literals go on with a letter that
  // is no hex digit, or end there.
  const std::vector<Case> cases = {
      {"ledger name",
       [&] { return direct().cmd_create_ledger_raw({{"ledger_name", "A\x04" "B"}, {"company", company}}); },
       "ledger_name", "U+0004"},
      {"group parent",
       [&] { return direct().cmd_create_group_raw({{"group_name", "G"}, {"parent", "P\x1f"}, {"company", company}}); },
       "parent", "U+001F"},
      {"stock item units",
       [&] { return direct().cmd_create_stock_item_raw({{"name", "Bolt"}, {"uom", "N\x0bos"}, {"company", company}}); },
       "uom", "U+000B"},
      {"unit company",
       [&] {
         // The bytes EF BF BE are valid UTF-8 for U+FFFE, which XML 1.0 leaves out of its
         // characters, so a check for control characters alone would let it pass.
         return direct().cmd_create_unit_raw(
             {{"unit_name", "Box"}, {"company", "Acme\xEF\xBF\xBE"}, {"xml", ledger_xml("Box")}});
       },
       "company", "U+FFFE"},
      {"alter's XML",
       [&] {
         // The cloud's own XML gets the same check, although it is posted as it stands and not
         // built here.
         return direct().cmd_alter_ledger_raw(
             {{"ledger_name", "Ravi"}, {"company", company}, {"xml", ledger_xml("Ra\x04vi")}});
       },
       "xml", "U+0004"},
      {"a nested value",
       [&] {
         // The value sits under a key the ledger create has no use for. The whole payload is
         // searched, and the path counts list entries from 0, so the second note is notes[1].
         return direct().cmd_create_ledger_raw(
             {{"ledger_name", "Ravi"}, {"company", company}, {"extra", {{"notes", {"ok", "b\x01"}}}}});
       },
       "extra.notes[1]", "U+0001"},
  };

  log::ScopedCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandResult r = c.run();
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.error_code(), "INVALID_MASTER_NAME") << r.json().dump();
    EXPECT_EQ(r.error_message(), "The payload's " + c.field + " holds a character that XML cannot carry (" +
                                     c.character + "); nothing was sent to Tally.");
    EXPECT_EQ(r.get("nothing_sent"), true);
    EXPECT_EQ(lines_containing(*capture, "_INVALID_NAME | field=" + c.field + " char=" + c.character), 1u);
  }
  // requests() counts reads too, so this is stricter than a check for Imports: not even the
  // company was asked for.
  EXPECT_TRUE(h.tally.requests().empty());

  // Through the dispatcher as the cloud sends it: the company pin may read the company list,
  // but no write and nothing that XML cannot carry reaches Tally.
  const CommandResult dispatched = dispatch("CREATE_LEDGER", {{"ledger_name", "A\x04" "B"}, {"company", company}});
  EXPECT_EQ(dispatched.error_code(), "INVALID_MASTER_NAME") << dispatched.json().dump();
  EXPECT_TRUE(import_bodies(h.tally).empty());
  for (const auto& request : h.tally.requests()) EXPECT_TRUE(xml_can_carry(request.envelope.raw));
}

TEST_F(DirectWritesTest, TheCloudsXmlIsPostedUnchangedAndTallysAnswerIsTold) {
  // The XML holds the escaped name and the payload the plain one; the answer gives the plain name
  // back, and the XML must not be escaped a second time.
  const std::string xml = ledger_xml("Ravi &amp; Sons");
  const CommandResult done =
      dispatch("CREATE_LEDGER", {{"name", "Ravi & Sons"}, {"company", kAcme.name}, {"envelope", xml}});
  EXPECT_TRUE(done.success()) << done.json().dump();
  EXPECT_EQ(done.get("mode"), "raw_xml");
  EXPECT_EQ(done.get("ledger_name"), "Ravi & Sons");
  EXPECT_EQ(done.get("expected_company"), kAcme.name);
  EXPECT_NE(done.text("response_xml").value_or("").find("CREATED"), std::string::npos);
  ASSERT_EQ(import_bodies(h.tally).size(), 1u);
  // The cloud's XML as sent, with only the guarded write's company pin added.
  EXPECT_NE(import_bodies(h.tally)[0].find(
                "<LEDGER NAME=\"Ravi &amp; Sons\" ACTION=\"Create\"><PARENT>Sundry Debtors</PARENT></LEDGER>"),
            std::string::npos);
  // ledger_xml() has no company in it, so this element can only have been added on the way.
  EXPECT_NE(import_bodies(h.tally)[0].find("<SVCURRENTCOMPANY>Acme Traders</SVCURRENTCOMPANY>"), std::string::npos);

  ImportAnswer rejected;
  // One error and nothing created makes the command fail although Tally did answer. The answer's
  // XML is still handed on, so the reason Tally gave is not lost.
  rejected.created = 0;
  rejected.errors = 1;
  rejected.line_error = "Ledger 'Ravi' already exists";
  h.tally.set_import_answer(rejected);
  const CommandResult failed =
      dispatch("CREATE_UNIT", {{"unit", "Box"}, {"tally_company_name", kAcme.name}, {"request_xml", ledger_xml("y")}});
  // The XML arrives under "request_xml" here and under "envelope" above, and the company under
  // "tally_company_name"; these are accepted as other names for the same fields.
  EXPECT_FALSE(failed.success());
  EXPECT_EQ(failed.get("mode"), "raw_xml");
  EXPECT_TRUE(failed.get("error_code").is_string());
  EXPECT_TRUE(failed.get("error_message").is_string());
  EXPECT_NE(failed.text("response_xml").value_or("").find("already exists"), std::string::npos);
  // One Import for each of the two commands: the rejected one was not sent again.
  EXPECT_EQ(import_bodies(h.tally).size(), 2u) << "nothing is retried";
}

TEST_F(DirectWritesTest, TheMasterCommandsAreReachableThroughTheDispatcher) {
  for (const char* type : {"CREATE_LEDGER", "CREATE_GROUP", "CREATE_STOCK_ITEM", "CREATE_UNIT", "ALTER_LEDGER"}) {
    EXPECT_TRUE(bridge->has_handler(type)) << type;
  }
  const CommandResult unit = dispatch("CREATE_UNIT", {{"unit_name", "Box"}, {"company", kAcme.name}});
  // The executor's own refusal comes back unchanged through the dispatcher, which shows that the
  // command got as far as the executor.
  EXPECT_EQ(unit.error_code(), "MISSING_XML") << unit.json().dump();
  const CommandResult alter = dispatch("ALTER_LEDGER", {{"ledger_name", "Ravi"}, {"company", kAcme.name},
                                                        {"xml", ledger_xml("Ravi")}});
  EXPECT_TRUE(alter.success()) << alter.json().dump();
  // The one Import is the alter's; the unit without XML sent none.
  EXPECT_EQ(import_bodies(h.tally).size(), 1u);
}

}  // namespace
}  // namespace tally_agent::testing
