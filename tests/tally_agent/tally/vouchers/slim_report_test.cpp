/*
 * Tests how a voucher collection request becomes a compact report request, how the report's answer
 * is normalised and judged, and how one read combines these steps. Requests built by
 * type_window_request go through to_slim_report, and the result is inspected as parsed XML and as
 * raw text. Answers go through normalize and problems, and a recorded one also through
 * parse_vouchers_xml for comparison with the full export. The SlimRead tests then drive
 * read_voucher_window with a FakeTally, whose recorded requests show which way a window was read
 * and what was sent.
 */
#include "tally_agent/tally/vouchers/slim_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <pugixml.hpp>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/vouchers/voucher_fixtures.hpp"
#include "tally_agent/tally/vouchers/voucher_parser.hpp"
#include "tally_agent/tally/vouchers/voucher_requests.hpp"

namespace tally_agent::vouchers {
namespace {

using test_fixtures::fixture;

// The line breaks, indentation and escapes are part of the value: the request embeds this string,
// and the rewriting test searches the output for exactly these bytes.
const std::string kSystem =
    "<SYSTEM TYPE=\"Formulae\" NAME=\"VozuDUVoucherTypeWindowFilter\">\n"
    "              $DATE &gt;= ##SVFromDate AND $DATE &lt;= ##SVToDate AND $VOUCHERTYPENAME = \"Sales &amp; Co\"\n"
    "            </SYSTEM>";

// The statics text is inserted as it stands after EXPLODEFLAG, so it has to be whole elements.
// filter_tag is used for both the opening and the closing tag. Later tests edit this text by
// searching for exact pieces of it, so a changed blank or line break here can break them.
std::string type_window_request(const std::string& statics = "", const std::string& filter_tag = "FILTER") {
  return "<ENVELOPE>\n  <HEADER>\n    <VERSION>1</VERSION>\n    <TALLYREQUEST>Export</TALLYREQUEST>\n"
         "    <TYPE>Collection</TYPE>\n    <ID>VozuDU Voucher Type Window Collection</ID>\n  </HEADER>\n"
         "  <BODY>\n    <DESC>\n      <STATICVARIABLES>\n"
         "        <SVCURRENTCOMPANY>A &amp; B</SVCURRENTCOMPANY>\n"
         "        <SVFROMDATE TYPE=\"DATE\">01-Apr-2025</SVFROMDATE>\n"
         "        <SVTODATE TYPE=\"DATE\">07-Apr-2025</SVTODATE>\n"
         "        <EXPLODEFLAG>Yes</EXPLODEFLAG>\n" +
         statics +
         "      </STATICVARIABLES>\n      <TDL>\n        <TDLMESSAGE>\n          " + kSystem +
         "\n          <COLLECTION NAME=\"VozuDU Voucher Type Window Collection\" ISMODIFY=\"No\">\n"
         "            <TYPE>Voucher</TYPE>\n            <" + filter_tag + ">VozuDUVoucherTypeWindowFilter</" +
         filter_tag + ">\n            <FETCH>DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, VOUCHERNUMBER,\n"
         "              ISCANCELLED, ISOPTIONAL, ISDELETED, PARTYLEDGERNAME, REFERENCE, NARRATION,\n"
         "              ALLLEDGERENTRIES.LIST, INVENTORYENTRIES.LIST</FETCH>\n"
         "          </COLLECTION>\n        </TDLMESSAGE>\n      </TDL>\n    </DESC>\n  </BODY>\n</ENVELOPE>";
}

// Lists element children in document order and skips text and comments. A NAME attribute is
// appended after a colon, giving "REPORT:WexelConnSlim"; an element without one gives its bare
// tag, such as "TYPE".
std::vector<std::string> child_names(const pugi::xml_node& node) {
  std::vector<std::string> names;
  for (const auto& child : node.children())
    if (child.type() == pugi::node_element) names.push_back(std::string(child.name()) + (child.attribute("NAME") ? ":" + std::string(child.attribute("NAME").value()) : ""));
  return names;
}

TEST(SlimReport, RewritesADatedVoucherCollectionIntoTheReport) {
  const auto slim = to_slim_report(type_window_request());
  // Stops the test here, because the lines below dereference the optional.
  ASSERT_TRUE(slim.has_value());
  pugi::xml_document doc;
  // load_answer returns a description of the fault, so an optional without a value means the text
  // parsed.
  ASSERT_FALSE(load_answer(doc, *slim).has_value()) << *slim;
  const auto envelope = doc.child("ENVELOPE");
  EXPECT_STREQ(envelope.child("HEADER").child_value("TYPE"), "Data");
  EXPECT_STREQ(envelope.child("HEADER").child_value("ID"), "WexelConnSlim");
  const auto statics = envelope.child("BODY").child("DESC").child("STATICVARIABLES");
  // The request's four variables keep their order, and the export format comes last because this
  // request did not bring one.
  EXPECT_EQ(child_names(statics), (std::vector<std::string>{"SVCURRENTCOMPANY", "SVFROMDATE", "SVTODATE",
                                                            "EXPLODEFLAG", "SVEXPORTFORMAT"}));
  EXPECT_STREQ(statics.child_value("SVEXPORTFORMAT"), "$$SysName:XML");
  // child_value decodes escapes. Reading back a plain ampersand shows that the company was escaped
  // exactly once; a second escaping would leave the entity visible in the value.
  EXPECT_STREQ(statics.child_value("SVCURRENTCOMPANY"), "A & B");
  const auto tdl = envelope.child("BODY").child("DESC").child("TDL").child("TDLMESSAGE");
  const std::vector<std::string> order = child_names(tdl);
  // The comparison covers order as well as presence: each LINE is followed by its own FIELDs, and
  // the request's filter formula and the collection come after the report's definitions.
  const std::vector<std::string> expected_head = {
      "REPORT:WexelConnSlim", "FORM:WexelConnSlim", "PART:WexelConnSlimP", "LINE:WexelConnSlimL",
      "FIELD:CvGuid", "FIELD:CvMid", "FIELD:CvAid", "FIELD:CvDate", "FIELD:CvType", "FIELD:CvNo",
      "FIELD:CvRef", "FIELD:CvParty", "FIELD:CvNarr", "FIELD:CvCanc", "FIELD:CvOpt", "FIELD:CvDel",
      "PART:WexelConnLedP", "LINE:WexelConnLedL", "FIELD:ClName", "FIELD:ClAmt", "FIELD:ClDeemed", "FIELD:ClParty",
      "PART:WexelConnBillP", "LINE:WexelConnBillL", "FIELD:CbName", "FIELD:CbType", "FIELD:CbAmt", "FIELD:CbCredit",
      "PART:WexelConnInvP", "LINE:WexelConnInvL", "FIELD:CiItem", "FIELD:CiRate", "FIELD:CiAmt", "FIELD:CiAq",
      "FIELD:CiBq", "FIELD:CiDeemed", "SYSTEM:VozuDUVoucherTypeWindowFilter", "COLLECTION:WexelConnSlimC"};
  EXPECT_EQ(order, expected_head);
  // The SYSTEM formula goes across byte for byte, escapes and line breaks included.
  EXPECT_NE(slim->find(kSystem), std::string::npos);
  const auto collection = tdl.find_child_by_attribute("COLLECTION", "NAME", "WexelConnSlimC");
  // Just these three children stand in the rebuilt collection, with the filter taken over from the
  // request by name.
  EXPECT_EQ(child_names(collection), (std::vector<std::string>{"TYPE", "FILTER", "FETCH"}));
  EXPECT_STREQ(collection.child_value("FILTER"), "VozuDUVoucherTypeWindowFilter");
  // The fetch list is the report's own and not a copy of the request's: the request names
  // ALLLEDGERENTRIES.LIST, while this one asks for AllLedgerEntries.* and for both kinds of
  // inventory entries.
  EXPECT_STREQ(collection.child_value("FETCH"),
               "GUID, MASTERID, ALTERID, DATE, VOUCHERTYPENAME, VOUCHERNUMBER, REFERENCE, PARTYLEDGERNAME, "
               "NARRATION, ISCANCELLED, ISOPTIONAL, ISDELETED, AllLedgerEntries.*, AllInventoryEntries.*, "
               "InventoryEntries.*");
  // TDL expressions: markup characters escaped, quotes as they are.
  for (const char* piece :
       {"<FIELD NAME=\"CvDate\"><SET>$$PyrlYYYYMMDDFormat:$Date:\"\"</SET><XMLTAG>\"DATE\"</XMLTAG></FIELD>",
        "<FIELD NAME=\"ClAmt\"><SET>if $$IsDebit:$Amount then -$$NumValue:$Amount else $$NumValue:$Amount</SET>"
        "<XMLTAG>\"AMOUNT\"</XMLTAG></FIELD>",
        "<LINE NAME=\"WexelConnSlimL\"><FIELDS>CvGuid, CvMid, CvAid, CvDate, CvType, CvNo, CvRef, CvParty, CvNarr, "
        "CvCanc, CvOpt, CvDel</FIELDS><XMLTAG>\"VOUCHER\"</XMLTAG><EXPLODE>WexelConnLedP : $$NumItems:AllLedgerEntries "
        "&gt; 0</EXPLODE><EXPLODE>WexelConnInvP : $$NumItems:InventoryEntries &gt; 0 AND "
        "$$NumItems:AllInventoryEntries = 0</EXPLODE></LINE>",
        "<PART NAME=\"WexelConnBillP\"><LINES>WexelConnBillL</LINES><REPEAT>WexelConnBillL : BillAllocations</REPEAT>"
        "<SCROLLED>Vertical</SCROLLED></PART>",
        "<LINE NAME=\"WexelConnLedL\"><FIELDS>ClName, ClAmt, ClDeemed, ClParty</FIELDS>"
        "<XMLTAG>\"ALLLEDGERENTRIES.LIST\"</XMLTAG><EXPLODE>WexelConnBillP : $$NumItems:BillAllocations &gt; 0"
        "</EXPLODE></LINE>"})
    EXPECT_NE(slim->find(piece), std::string::npos) << piece;
}

// Covers two variations at once: a request that already names an export format, which must not get
// a second one, and a filter element spelt FILTERS.
TEST(SlimReport, KeepsAnExportFormatAndCarriesFiltersSpeltEitherWay) {
  const std::string own_format = "        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n";
  const auto slim = to_slim_report(type_window_request(own_format, "FILTERS"));
  ASSERT_TRUE(slim.has_value());
  // First and last occurrence coincide when the tag stands there once, but also when it is absent,
  // since both searches then return npos. The next check rules out absence.
  EXPECT_EQ(slim->find("<SVEXPORTFORMAT>"), slim->rfind("<SVEXPORTFORMAT>"));
  EXPECT_NE(slim->find(own_format + "      </STATICVARIABLES>"), std::string::npos);  // copied unchanged
  // The plural spelling of the request comes out as the singular FILTER.
  EXPECT_NE(slim->find("<FILTER>VozuDUVoucherTypeWindowFilter</FILTER><FETCH>"), std::string::npos);
}

// An empty optional from to_slim_report is what makes read_voucher_window send the original
// request, so a shape that cannot be rewritten has to be refused and not half converted.
TEST(SlimReport, RequestsOfOtherShapesGoOutAsTheyAre) {
  const std::string good = type_window_request();
  // Changes the first occurrence in a fresh copy, so the cases do not affect each other. The
  // searched text has to exist: with npos as position, std::string::replace throws
  // std::out_of_range.
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string collection_end = "</COLLECTION>";
  // Apart from the empty text, each case changes one thing in a request that would otherwise be
  // rewritten, so a failure points at one condition. In the last case the header keeps its
  // children; one added attribute is enough for a refusal.
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"empty", ""},
      {"no dates (change-number read)",
       replace("        <SVFROMDATE TYPE=\"DATE\">01-Apr-2025</SVFROMDATE>\n", "")},
      {"not a collection export", replace("<TYPE>Collection</TYPE>", "<TYPE>Data</TYPE>")},
      {"a collection of ledgers", replace("<TYPE>Voucher</TYPE>", "<TYPE>Ledger</TYPE>")},
      {"two collections",
       replace(collection_end, collection_end + "<COLLECTION NAME=\"X\"><TYPE>Voucher</TYPE></COLLECTION>")},
      {"header with attributes only", replace("<HEADER>", "<HEADER X=\"1\">")},
  };
  for (const auto& c : cases) EXPECT_FALSE(to_slim_report(c.request).has_value()) << c.name;
  // The counterpart to the refusals: lower-case tags and blanks around the value in the header's
  // type do not prevent the rewriting.
  EXPECT_TRUE(to_slim_report(replace("<TYPE>Collection</TYPE>", "<type> collection </type>")).has_value());
}

// Runs the production templates through the rewriting, so a template edit that stops it from
// recognising them fails here instead of quietly sending those reads the full way.
TEST(SlimReport, TheConnectorsOwnWindowRequestsGoSlimAndTheChangeNumberReadDoesNot) {
  // Filled the way the voucher reads fill them.
  const std::string window =
      fill_placeholders(VOUCHER_XML_TEMPLATE, {{"company", xml_escape("A & B")},
                                               {"from_date", "01-Apr-2025"},
                                               {"to_date", "07-Apr-2025"},
                                               {"voucher_type_condition", *voucher_type_condition("Sales")}});
  // The type name contains an ampersand and is escaped before it is filled in. Unescaped, it would
  // leave a bare ampersand in the request.
  const std::string by_type =
      fill_placeholders(VOUCHER_BY_TYPE_WINDOW_XML_TEMPLATE, {{"company", xml_escape("A & B")},
                                                              {"from_date", "01-Apr-2025"},
                                                              {"to_date", "07-Apr-2025"},
                                                              {"voucher_type", xml_escape("Sales & Co")}});
  // This template is bounded by change numbers, here 1000 and 1500, and gets no dates filled in,
  // which is why it must be refused at the end.
  const std::string incremental =
      fill_placeholders(VOUCHER_INCREMENTAL_XML_TEMPLATE, {{"company", xml_escape("A & B")},
                                                           {"min_alter_id", "1000"},
                                                           {"max_alter_id", "1500"},
                                                           {"voucher_type_condition", ""}});
  for (const auto* request : {&window, &by_type}) {
    const auto slim = to_slim_report(*request);
    ASSERT_TRUE(slim.has_value()) << *request;
    pugi::xml_document doc;
    EXPECT_FALSE(load_answer(doc, *slim).has_value());
    const auto statics = doc.child("ENVELOPE").child("BODY").child("DESC").child("STATICVARIABLES");
    EXPECT_STREQ(statics.child_value("SVCURRENTCOMPANY"), "A & B");
    EXPECT_STREQ(statics.child_value("SVFROMDATE"), "01-Apr-2025");
    const auto tdl = doc.child("ENVELOPE").child("BODY").child("DESC").child("TDL").child("TDLMESSAGE");
    const auto system = tdl.child("SYSTEM");
    // The search stops after the word Sales because the two requests continue differently: one
    // filters on "Sales", the other on "Sales & Co".
    EXPECT_NE(std::string(system.child_value()).find("$VOUCHERTYPENAME = \"Sales"), std::string::npos);
    // Compared with the formula's own NAME and not with a literal, so the check holds whatever
    // name each template uses. A filter naming a formula that is not defined in the request would
    // select by nothing known.
    EXPECT_STREQ(tdl.find_child_by_attribute("COLLECTION", "NAME", "WexelConnSlimC").child_value("FILTER"),
                 system.attribute("NAME").value());
  }
  EXPECT_FALSE(to_slim_report(incremental).has_value());
}

// Inputs and expected text are laid out in the same order. The tag matches in either case and with
// attributes, but as a whole name, so AMOUNTX is left alone, and so is a number written in a
// NARRATION.
TEST(SlimReport, NormalisationUndoesReportFormattingOnly) {
  // No answer at all becomes an empty text, so the result is a plain string in either case.
  EXPECT_EQ(normalize(std::nullopt), "");
  // Worked example: "(-) 2,50,000.50" loses its commas and the bracketed sign becomes a leading
  // minus, giving -250000.50 with the decimals kept. An amount also loses the blanks around it,
  // while the quantity " 1,670 Pair" keeps its leading blank and its unit.
  EXPECT_EQ(normalize("<A><AMOUNT> (-)1,000 </AMOUNT><amount TYPE=\"Amount\">(-) 2,50,000.50</amount>"
                      "<AMOUNT>1,000.00</AMOUNT><AMOUNT/><RATE>1,150.00/Pair</RATE><ACTUALQTY> 1,670 Pair</ACTUALQTY>"
                      "<BILLEDQTY>2,000 Nos</BILLEDQTY><NARRATION>1,000</NARRATION><AMOUNTX>1,0</AMOUNTX></A>"),
            "<A><AMOUNT>-1000</AMOUNT><amount TYPE=\"Amount\">-250000.50</amount><AMOUNT>1000.00</AMOUNT><AMOUNT/>"
            "<RATE>1150.00/Pair</RATE><ACTUALQTY> 1670 Pair</ACTUALQTY><BILLEDQTY>2000 Nos</BILLEDQTY>"
            "<NARRATION>1,000</NARRATION><AMOUNTX>1,0</AMOUNTX></A>");
}

// Each case pairs an answer with the exact list of reasons that problems gives; an empty list
// means the answer is accepted.
TEST(SlimReport, ChecksOfAnAnswer) {
  const auto voucher = [](const std::string& inner) {
    return "<ENVELOPE><VOUCHER>" + inner + "</VOUCHER></ENVELOPE>";
  };
  // The four values a voucher needs. The cases below leave out or spoil one at a time, and
  // MASTERID may stand in for GUID.
  const std::string id = "<GUID>g</GUID><ALTERID>5</ALTERID><DATE>20250401</DATE><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>";
  // The amounts are passed as text and not as numbers, so that a case can also supply one that
  // does not read as a number.
  const auto lines = [](const char* a, const char* b) {
    return std::string("<ALLLEDGERENTRIES.LIST><AMOUNT>") + a + "</AMOUNT></ALLLEDGERENTRIES.LIST>" +
           "<ALLLEDGERENTRIES.LIST><AMOUNT>" + b + "</AMOUNT></ALLLEDGERENTRIES.LIST>";
  };
  using Reasons = std::vector<std::string>;
  // Only the amounts of the ledger lines themselves enter the balance: in the case with bills and
  // stock lines, -1000 + 1000 + 0 is zero although a 5 and a 9 stand nearby. A difference of 0.01
  // is already reported. The bracketed "(-)1,000" counts as unreadable here, so an answer has to
  // be normalised before it is judged.
  const struct {
    const char* name;
    std::string answer;
    Reasons reasons;
  } cases[] = {
      {"empty", "", {"no answer"}},
      {"not an envelope", "<RESPONSE>Unknown Request</RESPONSE>", {"no answer"}},
      {"line error wins", voucher("<LINEERROR>Could not find Report</LINEERROR><AMOUNT>x</AMOUNT>"),
       {"Tally refused the report (LINEERROR)"}},
      {"good", voucher(id + lines("-1000", "1000")), {}},
      {"no ledger amounts", voucher(id), {}},
      {"master id instead of guid",
       voucher("<GUID></GUID><MASTERID>7</MASTERID><ALTERID>5</ALTERID><DATE>20250401</DATE>"
               "<VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>"),
       {}},
      {"not balancing", voucher(id + lines("-1000", "999.99")), {"ledger lines that do not balance"}},
      {"bills and stock lines do not count",
       voucher(id + lines("-1000", "1000") +
               "<INVENTORYENTRIES.LIST><AMOUNT>5</AMOUNT></INVENTORYENTRIES.LIST>"
               "<ALLLEDGERENTRIES.LIST><AMOUNT>0</AMOUNT><BILLALLOCATIONS.LIST><AMOUNT>9</AMOUNT>"
               "</BILLALLOCATIONS.LIST></ALLLEDGERENTRIES.LIST>"),
       {}},
      {"unreadable amount and imbalance", voucher(id + lines("(-)1,000", "1000")),
       {"unreadable amount", "ledger lines that do not balance"}},
      {"no identity", voucher("<ALTERID>5</ALTERID><DATE>20250401</DATE>"), {"a voucher without GUID or MASTERID"}},
      {"alter id 12a",
       voucher("<GUID>g</GUID><ALTERID>12a</ALTERID><DATE>20250401</DATE><VOUCHERTYPENAME>S</VOUCHERTYPENAME>"),
       {"a voucher without a change number (ALTERID)"}},
      {"date not eight digits",
       voucher("<GUID>g</GUID><ALTERID>1</ALTERID><DATE>1-Apr-2025</DATE><VOUCHERTYPENAME>S</VOUCHERTYPENAME>"),
       {"a voucher without a YYYYMMDD date"}},
      {"no type", voucher("<GUID>g</GUID><ALTERID>1</ALTERID><DATE>20250401</DATE><VOUCHERTYPENAME> </VOUCHERTYPENAME>"),
       {"a voucher without a type"}},
      {"header count is not a voucher",
       "<ENVELOPE><CMPINFO><VOUCHER>2</VOUCHER></CMPINFO><VOUCHER>" + id + "</VOUCHER></ENVELOPE>", {}},
      {"only the first failing voucher speaks",
       "<ENVELOPE><VOUCHER><DATE>1</DATE></VOUCHER><VOUCHER><GUID>g</GUID></VOUCHER></ENVELOPE>",
       {"a voucher without GUID or MASTERID"}},
  };
  // Comparing whole lists also fixes the order of the reasons and shows that nothing further was
  // reported.
  for (const auto& c : cases) EXPECT_EQ(problems(c.answer), c.reasons) << c.name;

  // Unclosed elements in a broken answer are judged in one pass, not one pass each.
  std::string broken = "<ENVELOPE>";
  for (int i = 0; i < 100000; ++i) broken += "<VOUCHER><AMOUNT>(-)1";
  // An element that never closes counts neither as a voucher nor as an amount, so no reason is
  // found and normalize changes nothing. In read_voucher_window it is the parser that turns such
  // an answer down.
  EXPECT_EQ(problems(broken), Reasons{});
  EXPECT_EQ(normalize(broken), broken);

  const std::string one = voucher(id);
  const auto parsed = parse_vouchers_xml(one, "C").vouchers;
  EXPECT_TRUE(problems(one, &parsed).empty());
  // Two default records against an answer with one VOUCHER element: the reason comes from
  // comparing the counts.
  const std::vector<VoucherRecord> two(2);
  EXPECT_EQ(problems(one, &two), (Reasons{"the parser read more vouchers than the answer holds"}));
}

// Fixes which element supplies a voucher's value: the first one whose opening tag is followed by
// text alone and then by its own closing tag.
TEST(SlimReport, AVouchersValueIsTheFirstElementOfItsTagWithoutMarkup) {
  // Supplies the other needed values but no MASTERID, so the outcome depends on the GUID under
  // test alone.
  const std::string rest = "<ALTERID>5</ALTERID><DATE>20250401</DATE><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>";
  const auto voucher = [&](const std::string& guid) { return "<ENVELOPE><VOUCHER>" + guid + rest + "</VOUCHER></ENVELOPE>"; };
  using Reasons = std::vector<std::string>;
  const Reasons no_identity = {"a voucher without GUID or MASTERID"};
  // The telling pair: an element closed at once is an empty value and ends the search, so a later
  // GUID does not help, whereas a self-closing tag, or one holding markup, is passed over and the
  // later GUID is used.
  const struct {
    const char* name;
    std::string guid;
    Reasons reasons;
  } cases[] = {
      {"plain", "<GUID> g </GUID>", {}},
      {"attributes", "<guid TYPE=\"String\">g</guid>", {}},
      {"the inner one of nested tags", "<GUID><GUID>g</GUID></GUID>", {}},
      {"markup first, a value later", "<GUID><X/></GUID><GUID>g</GUID>", {}},
      {"only markup", "<GUID><X>g</X></GUID>", no_identity},
      {"empty first value wins", "<GUID></GUID><GUID>g</GUID>", no_identity},
      {"self-closing is no value", "<GUID /><GUID a>g</GUID >", {}},
      {"an opening tag without its closing", "<GUID>g<X/>", no_identity},
  };
  for (const auto& c : cases) EXPECT_EQ(problems(voucher(c.guid)), c.reasons) << c.name;
}

// Answers built to make the checks walk the same text again for every opening tag: nested
// opening tags without a value, and tags whose ">" never comes. Looked at once per tag, a
// few megabytes take milliseconds; walked again per tag they took minutes. The bound is far
// above the first on any machine and far below the second.
TEST(SlimReport, CraftedAnswersAreCheckedInOnePass) {
  // Appends whole pieces until the size is reached, so the result may overshoot by less than one
  // piece. The reservation allows for that and avoids reallocation.
  const auto repeat = [](std::string_view piece, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out.append(piece);
    return out;
  };
  // 4,194,304 bytes, which makes 699,051 opening GUID tags in the first answer and 524,288 AMOUNT
  // tags in the last two. Work that grows with the square of such counts is what the time limit
  // detects.
  constexpr std::size_t kBytes = 4 << 20;
  // The first two share a single closing tag among a great many opening ones. The third begins
  // with a complete voucher, so the identity checks pass and the amounts are reached; the fourth
  // has the same unfinished tags without a voucher.
  const std::string answers[] = {
      "<ENVELOPE><VOUCHER>" + repeat("<GUID>", kBytes) + "</GUID></VOUCHER></ENVELOPE>",
      "<ENVELOPE><VOUCHER>" + repeat("<GUID a>", kBytes) + "</GUID></VOUCHER></ENVELOPE>",
      "<ENVELOPE><VOUCHER><GUID>g</GUID><ALTERID>1</ALTERID><DATE>20250401</DATE><VOUCHERTYPENAME>S</VOUCHERTYPENAME>" +
          repeat("<AMOUNT ", kBytes) + "/></VOUCHER></ENVELOPE>",
      "<ENVELOPE>" + repeat("<AMOUNT ", kBytes) + "/></ENVELOPE>",
  };
  for (const auto& answer : answers) {
    // The steady clock does not jump when the system time is adjusted. Both problems and normalize
    // fall inside the measured span.
    const auto started = std::chrono::steady_clock::now();
    const auto reasons = problems(answer);
    const std::string normalized = normalize(answer);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // There is no finished amount in these texts to reformat, so the output has to equal the
    // input.
    EXPECT_EQ(normalized, answer);
    EXPECT_LE(reasons.size(), 1u);
    EXPECT_LT(seconds, 20.0) << answer.substr(0, 40);
  }
}

// Ties the steps together on a recorded report answer: normalise, parse, judge, then compare the
// first voucher with the same one from the full export.
TEST(SlimReport, NormalisedAnswerParsesLikeTheFullExport) {
  const std::string normalized = normalize(fixture("slim_answer.xml"));
  const auto slim = parse_vouchers_xml(normalized, "C");
  // The error is dereferenced only when the check fails, because gtest evaluates the streamed
  // message in that case alone.
  ASSERT_TRUE(slim.ok()) << *slim.error;
  EXPECT_TRUE(problems(normalized, &slim.vouchers).empty());
  const auto full = parse_vouchers_xml(fixture("collection_export.xml"), "C");
  ASSERT_EQ(slim.vouchers.size(), 2u);
  const auto& s = slim.vouchers[0];
  const auto& f = full.vouchers[0];
  EXPECT_EQ(s.guid, f.guid);
  EXPECT_EQ(s.alter_id, f.alter_id);
  EXPECT_EQ(s.date, f.date);
  EXPECT_EQ(s.party_ledger_name, f.party_ledger_name);
  // Compares the complete ledger lines, so names, amounts, flags and bill allocations have to
  // agree between the two forms.
  EXPECT_EQ(s.ledger_entries, f.ledger_entries);
  EXPECT_DOUBLE_EQ(s.total_amount, 0.0);
  EXPECT_DOUBLE_EQ(s.inventory_entries[0].amount, 100500.0);
  EXPECT_EQ(s.inventory_entries[0].actual_qty, "1670 Pair");
  // The report's debit figure, unreadable in the full form, reads as the number here.
  EXPECT_DOUBLE_EQ(slim.vouchers[1].ledger_entries[0].amount, -1000.0);
  // With the debit read as -1000 the voucher balances. In the full export the second voucher's
  // first line reads as 0 and its total as 1000.
  EXPECT_DOUBLE_EQ(slim.vouchers[1].total_amount, 0.0);
}

// Plays both reads and records what each was sent. The functions it hands out hold a pointer to
// this object, so it has to outlive them and stay where it is.
struct FakeTally {
  std::vector<std::string> slim_requests;
  std::vector<std::string> full_requests;
  // Without a value by default, which stands for a report that was not answered.
  std::optional<std::string> slim_answer;
  // A text that no slim answer in these tests uses, so finding it in the result proves that the
  // full read supplied it.
  std::optional<std::string> full_answer = std::string("<ENVELOPE><FULL/></ENVELOPE>");
  TallyRead slim() {
    return [this](const std::string& xml) {
      slim_requests.push_back(xml);
      // Looked up when the read runs, not when slim() is called.
      return slim_answer;
    };
  }
  TallyRead full() {
    return [this](const std::string& xml) {
      full_requests.push_back(xml);
      return full_answer;
    };
  }
};

// Walks through the four outcomes: report accepted, report unanswered, report refused by Tally,
// and report that does not parse. The last two lead to exactly one full read.
TEST(SlimRead, UsesTheReportOrFallsBackToOneFullRead) {
  ManualClock clock;
  const std::string request = type_window_request();
  // One capture serves the whole test and is not cleared in between, so the checks search for
  // lines specific to their block.
  log::ScopedCapture capture;
  {
    FakeTally tally;
    tally.slim_answer = fixture("slim_answer.xml");
    const auto r = read_voucher_window("A & B", request, tally.slim(), tally.full(), clock);
    EXPECT_TRUE(r.slim);
    EXPECT_EQ(r.answer, normalize(fixture("slim_answer.xml")));
    EXPECT_TRUE(tally.full_requests.empty());
    ASSERT_EQ(tally.slim_requests.size(), 1u);
    EXPECT_EQ(tally.slim_requests[0], *to_slim_report(request));
    EXPECT_TRUE(capture->contains("VOUCHER_SLIM_READ_OK company=A & B chars="));
    // The test never advances the manual clock, so the logged duration is exactly 0.
    EXPECT_TRUE(capture->contains(" vouchers=2 ms=0"));
  }
  for (const std::optional<std::string>& unanswered : {std::optional<std::string>(), std::optional<std::string>("")}) {
    FakeTally tally;
    tally.slim_answer = unanswered;
    const auto r = read_voucher_window("C", request, tally.slim(), tally.full(), clock);
    // A missing answer stays missing and an empty text stays empty; comparing optionals tells the
    // two apart.
    EXPECT_EQ(r.answer, unanswered);  // no full read after an unanswered report
    EXPECT_TRUE(tally.full_requests.empty());
  }
  {
    FakeTally tally;
    tally.slim_answer = "<ENVELOPE><LINEERROR>Bad</LINEERROR></ENVELOPE>";
    const auto r = read_voucher_window("C", request, tally.slim(), tally.full(), clock);
    EXPECT_FALSE(r.slim);
    EXPECT_EQ(r.answer, tally.full_answer);
    ASSERT_EQ(tally.full_requests.size(), 1u);
    // The fallback sends the caller's original request, not the rewritten one.
    EXPECT_EQ(tally.full_requests[0], request);
    EXPECT_TRUE(capture->contains("VOUCHER_SLIM_READ_REJECTED company=C chars=47 problems=Tally refused the report "
                                  "(LINEERROR) - reading this window the full way"));
  }
  {
    FakeTally tally;
    // problems has nothing to say about an unclosed voucher, so this reaches the parser, and its
    // failure becomes the reason for the full read.
    tally.slim_answer = "<ENVELOPE><VOUCHER>";
    const auto r = read_voucher_window("C", request, tally.slim(), tally.full(), clock);
    EXPECT_EQ(r.problems, (std::vector<std::string>{"the answer could not be parsed"}));
    EXPECT_EQ(tally.full_requests.size(), 1u);
  }
}

TEST(SlimRead, SwitchedOffOrUnrewritableRequestsReadTheFullWay) {
  ManualClock clock;
  {
    // The blanks and the capital letter show that the value is trimmed and compared without regard
    // to case.
    env::ScopedEnv off("WEXEL_SLIM_VOUCHER_READ", " Off ");
    EXPECT_FALSE(slim_read_enabled());
    FakeTally tally;
    // A perfectly usable report answer is on offer, so the full answer below can only come from
    // the switch.
    tally.slim_answer = fixture("slim_answer.xml");
    EXPECT_EQ(read_voucher_window("C", type_window_request(), tally.slim(), tally.full(), clock).answer,
              tally.full_answer);
    EXPECT_TRUE(tally.slim_requests.empty());
  }
  {
    env::ScopedEnv on("WEXEL_SLIM_VOUCHER_READ", "anything");
    EXPECT_TRUE(slim_read_enabled());
  }
  FakeTally tally;
  // Has neither dates nor a collection to rewrite, so it goes the full way without a report being
  // tried.
  const std::string incremental = "<ENVELOPE><HEADER><TYPE>Collection</TYPE></HEADER><BODY><DESC><STATICVARIABLES>"
                                  "<SVCURRENTCOMPANY>C</SVCURRENTCOMPANY></STATICVARIABLES></DESC></BODY></ENVELOPE>";
  read_voucher_window("C", incremental, tally.slim(), tally.full(), clock);
  EXPECT_TRUE(tally.slim_requests.empty());
  EXPECT_EQ(tally.full_requests, (std::vector<std::string>{incremental}));
  // A read that throws counts as not answered.
  const auto r = read_voucher_window("C", incremental, tally.slim(),
                                     [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("x"); },
                                     clock);
  // The exception is absorbed inside read_voucher_window and the caller sees an answer without a
  // value.
  EXPECT_FALSE(r.answer.has_value());
}

}  // namespace
}  // namespace tally_agent::vouchers
