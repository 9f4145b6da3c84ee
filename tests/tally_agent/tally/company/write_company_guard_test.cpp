/*
 * Exercises the checks that stand between an import request and Tally: what kind of request a text
 * is, which companies it names, where a company can be written into it, and whether the books open
 * in Tally are the expected ones. A list answer read by loaded_companies feeds decide_before_write
 * before sending and decide_after_write afterwards. Refusals and proofs gather in a per-thread
 * CommandScope, and apply_to_command_result folds them into the handler's answer. The tests need
 * no running Tally, since requests and list answers are literal strings or are built by the
 * request helpers.
 */
#include "tally_agent/tally/company/write_company_guard.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/company/company_requests.hpp"
#include "tally_agent/tally/masters/master_requests.hpp"
#include "tally_agent/tally/vouchers/voucher_requests.hpp"

namespace tally_agent {
namespace {

using Json = nlohmann::ordered_json;

TEST(ClassifyRequest, KindsOfRequests) {
  struct Case { std::string request; RequestKind kind; };
  // The rows fix how doubt is resolved. One Import beside an Export makes the whole text a WRITE,
  // even when that Import sits inside a comment. A value that is not plain text, such as CDATA, a
  // character reference or a comment splitting the word, gives UNKNOWN rather than a guess. One
  // such value also outweighs a readable Export next to it. NOT_A_TALLY_REQUEST is left for text
  // without the exact tag, so TALLYREQUESTX does not count.
  const Case cases[] = {
      {"<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST></HEADER></ENVELOPE>", RequestKind::READ},
      {"<envelope><header><tallyrequest>\n  EXPORT \n</tallyrequest></header></envelope>", RequestKind::READ},
      {"<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER></ENVELOPE>", RequestKind::WRITE},
      {"<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST></HEADER></ENVELOPE>", RequestKind::WRITE},
      {"<A><TALLYREQUEST>Export</TALLYREQUEST><TALLYREQUEST>Import</TALLYREQUEST></A>", RequestKind::WRITE},
      {"<A><TALLYREQUEST>Execute</TALLYREQUEST></A>", RequestKind::UNKNOWN},
      {"<A><TALLYREQUEST></TALLYREQUEST></A>", RequestKind::UNKNOWN},
      {"<A><TALLYREQUEST/></A>", RequestKind::UNKNOWN},
      {"<A><TALLYREQUEST>Export Data</TALLYREQUEST></A>", RequestKind::UNKNOWN},
      {"<A><TALLYREQUEST><![CDATA[Import]]></TALLYREQUEST></A>", RequestKind::UNKNOWN},
      {"<A><TALLYREQUEST>Ex<!-- -->port</TALLYREQUEST></A>", RequestKind::UNKNOWN},
      {"<A><TALLYREQUEST>Export</TALLYREQUEST><TALLYREQUEST><![CDATA[Import Data]]></TALLYREQUEST></A>", RequestKind::UNKNOWN},
      {"<A><TALLYREQUEST>&#73;mport</TALLYREQUEST></A>", RequestKind::UNKNOWN},
      {"<A><TALLYREQUEST>Import", RequestKind::UNKNOWN},
      {"<!-- <TALLYREQUEST>Import</TALLYREQUEST> --><TALLYREQUEST>Export</TALLYREQUEST>", RequestKind::WRITE},
      {"<A><TALLYREQUESTX>Import</TALLYREQUESTX></A>", RequestKind::NOT_A_TALLY_REQUEST},
      {"", RequestKind::NOT_A_TALLY_REQUEST},
      {"GET / HTTP/1.1", RequestKind::NOT_A_TALLY_REQUEST},
  };
  for (const auto& c : cases) {
    // The kinds are compared by name so that a failure prints a readable word instead of an enum
    // number.
    EXPECT_EQ(request_kind_name(classify_request(c.request)), request_kind_name(c.kind)) << c.request;
    // UNKNOWN has to count as a write. Were it treated as a read, a request such as one with
    // "&#73;mport", which an XML parser reads as Import, would pass without the company checks.
    EXPECT_EQ(is_write(c.request), c.kind == RequestKind::WRITE || c.kind == RequestKind::UNKNOWN) << c.request;
  }
}

TEST(ClassifyRequest, OwnRequestsAreReadsAndImportsAreWrites) {
  // These constants go in as they stand, some of them templates with unfilled placeholders, so the
  // kind must follow from the fixed header and not from the values filled in later.
  for (std::string_view r : {XML_GET_COMPANY_LIST, XML_GET_ACTIVE_COMPANY, XML_GET_SVCURRENTCOMPANY, XML_GET_COMPANY_CAPS,
                             XML_GET_CURRENT_PERIOD, COMPANY_PROFILE_XML_TEMPLATE, GSTIN_COMPANY_PROBE_XML,
                             GSTIN_TAXUNIT_PROBE_XML, XML_GET_LEDGERS, VOUCHER_XML_TEMPLATE})
    EXPECT_EQ(classify_request(r), RequestKind::READ);
  EXPECT_EQ(classify_request(create_ledger_request("C", "L", "P")), RequestKind::WRITE);
  // The ping is built as an import, so it is classed as a write like a real posting, whatever its
  // payload does.
  EXPECT_EQ(classify_request(fill_placeholders(XML_IMPORT_PING, {{"company", "C"}})), RequestKind::WRITE);
}

TEST(TargetCompanies, DecodedTrimmedInOrder) {
  // Seven elements lie outside the comment. The blank one and the self-closing one are dropped,
  // which leaves five names in document order, and the repeated "A & B" is listed twice. The tag
  // matches in any letter case and with attributes, and the commented "Hidden" must not appear.
  const std::string request =
      "<X><svcurrentcompany TYPE=\"String\">\n  A &amp; B \n</svcurrentcompany>"
      "<SVCURRENTCOMPANY>  </SVCURRENTCOMPANY><SVCURRENTCOMPANY/>"
      "<SVCURRENTCOMPANY>Caf&#233; &#x263A; &nbsp;Co&rsquo;s</SVCURRENTCOMPANY>"
      "<SVCURRENTCOMPANY><![CDATA[R & D]]></SVCURRENTCOMPANY>"
      "<!-- <SVCURRENTCOMPANY>Hidden</SVCURRENTCOMPANY> -->"
      "<SVCURRENTCOMPANY>A &amp; B</SVCURRENTCOMPANY><SVCURRENTCOMPANY>&unknown; &#0;</SVCURRENTCOMPANY></X>";
  // Decoding covers decimal and hex references and named ones such as nbsp and rsquo. An unknown
  // entity stays as written, and &#0; becomes the replacement character U+FFFD. The literal is
  // split after \xA0 because a hex escape takes in every hex digit that follows, so the C of "Co"
  // would otherwise become part of it.
  EXPECT_EQ(target_companies(request),
            (std::vector<std::string>{"A & B", "Caf\xC3\xA9 \xE2\x98\xBA \xC2\xA0" "Co\xE2\x80\x99s", "R & D", "A & B",
                                      "&unknown; \xEF\xBF\xBD"}));
  EXPECT_TRUE(target_companies("<ENVELOPE/>").empty());
  // A round trip: the name is escaped when the request is built and decoded when it is read, so
  // the angle brackets come back unchanged.
  EXPECT_EQ(target_companies(create_ledger_request("Shree <Traders>", "L", "P")),
            (std::vector<std::string>{"Shree <Traders>"}));
}

// "<!-->" and "<!--->" open a comment that runs to the next "-->"; they are not comments of
// their own. Each of these requests must end with exactly the expected company in effect as an
// XML parser reads it, or name another company (which the guarded write refuses).
TEST(TargetCompanies, CommentOpenersDoNotCloseTheComment) {
  const std::string head = "<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST></HEADER><BODY><DESC>";
  const std::string tail = "</DESC><DATA/></BODY></ENVELOPE>";
  // A second opinion from pugixml, so that the guard's own scanner is compared with a real parser
  // and not only with hand-written expectations.
  const auto companies_parsed = [](const std::string& request) {
    pugi::xml_document doc;
    // The default flags drop comments from the tree, and parse_ws_pcdata keeps text nodes made of
    // blanks only. trim_text below then strips the outer blanks.
    EXPECT_TRUE(doc.load_string(request.c_str(), pugi::parse_default | pugi::parse_ws_pcdata)) << request;
    std::vector<std::string> names;
    for (const auto& node : doc.select_nodes("//SVCURRENTCOMPANY")) {
      std::string text;
      // A comment inside the element splits its text into several nodes, so the pieces are joined:
      // "Other" and "Co" around the comment give "OtherCo". Reading just the first child would
      // miss the second half.
      for (const auto child : node.node().children())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
      names.push_back(trim_text(text));
    }
    return names;
  };
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> named;  // what the guard must read out of it
  };
  // Each row breaks a scanner that takes "<!-->" for a complete comment. In the fake CDATA row
  // such a scanner would see a CDATA section opening and swallow "Other Co" as plain text, while a
  // parser sees a comment, then the company, then another comment. In the last row it would end
  // the element at the first closing tag, which really lies inside the comment.
  const Case cases[] = {
      {"company only inside a comment",
       head + "<STATICVARIABLES><!--> <SVCURRENTCOMPANY>Expected Co</SVCURRENTCOMPANY> --></STATICVARIABLES>" + tail, {}},
      {"real company hidden behind a fake CDATA",
       head + "<STATICVARIABLES><!--> <![CDATA[ --><SVCURRENTCOMPANY>Other Co</SVCURRENTCOMPANY><!-- ]]> -->"
              "</STATICVARIABLES>" + tail,
       {"Other Co"}},
      {"description only inside a comment", head + "<!--><STATICVARIABLES></STATICVARIABLES>-->" + tail, {}},
      {"three-dash opener", head + "<STATICVARIABLES><!---> <SVCURRENTCOMPANY>Expected Co</SVCURRENTCOMPANY> -->"
                                   "</STATICVARIABLES>" + tail, {}},
      {"opener inside the company's own text",
       head + "<STATICVARIABLES><SVCURRENTCOMPANY>Other<!--> Co</SVCURRENTCOMPANY> -->Co</SVCURRENTCOMPANY>"
              "</STATICVARIABLES>" + tail,
       {"OtherCo"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_companies(c.request), c.named) << c.name;
    EXPECT_EQ(companies_parsed(c.request), c.named) << c.name;
    // Rows that already name a company are finished here. The remaining rows name none, so the
    // expected company can be placed in them.
    if (!c.named.empty()) continue;
    // Placement must also skip the comment. An element inserted inside it would look right as text
    // but would not exist for a parser, which is why the result is parsed again below.
    const auto placed = with_target_company(c.request, "Expected Co");
    ASSERT_TRUE(placed.request) << c.name;
    EXPECT_EQ(companies_parsed(*placed.request), std::vector<std::string>{"Expected Co"}) << c.name;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(placed.request->c_str()));
    // The full path matters, not just the presence of the name. For the row whose STATICVARIABLES
    // was only inside the comment, this shows that a real one was created under DESC.
    EXPECT_TRUE(doc.select_node("/ENVELOPE/BODY/DESC/STATICVARIABLES/SVCURRENTCOMPANY")) << *placed.request;
  }
}

TEST(WithTargetCompany, DocumentTypeAndInstructionsAreSteppedOver) {
  // The decoys sit where a simple search for the next ">" goes wrong: a ">" and a tag inside a
  // quoted entity value, a DESC inside a comment of the internal subset, and a tag inside a
  // processing instruction. The one usable DESC is the element in the body.
  const std::string request =
      "<!DOCTYPE ENVELOPE [<!ENTITY note \"<STATICVARIABLES> > \"><!-- <DESC> -->]><?wexel <STATICVARIABLES> ?>"
      "<ENVELOPE><BODY><DESC><TDL/></DESC><DATA/></BODY></ENVELOPE>";
  const auto placed = with_target_company(request, "Expected Co");
  ASSERT_TRUE(placed.request);
  EXPECT_NE(placed.request->find("<DESC><STATICVARIABLES><SVCURRENTCOMPANY>Expected Co</SVCURRENTCOMPANY>"),
            std::string::npos)
      << *placed.request;
}

TEST(WithTargetCompany, PlacementRules) {
  // An empty placed means that the request must be refused, because it offers no place for the
  // company.
  struct Case { const char* name; std::string request; std::optional<std::string> placed; };
  // The raw name "A & B" is passed in below, so this escaped form also proves that placement
  // escapes the name.
  const std::string el = "<SVCURRENTCOMPANY>A &amp; B</SVCURRENTCOMPANY>";
  // The rows show an order of preference. An existing STATICVARIABLES in the description takes the
  // company as its first child. Failing that, a new block goes before the closing REQUESTDESC or
  // right after the DESC start tag. With neither, a whole DESC is put in front of DATA. A
  // STATICVARIABLES within REQUESTDATA is payload, so it is left untouched and never used. A
  // self-closing tag is opened up and closed with its own spelling, because XML names are case
  // sensitive and <Desc> closed by </DESC> would not parse.
  const Case cases[] = {
      {"statics inside requestdesc",
       "<BODY><IMPORTDATA><REQUESTDESC><STATICVARIABLES x=\"1\"><SVEXPORTFORMAT>X</SVEXPORTFORMAT></STATICVARIABLES>"
       "</REQUESTDESC><REQUESTDATA/></IMPORTDATA></BODY>",
       "<BODY><IMPORTDATA><REQUESTDESC><STATICVARIABLES x=\"1\">" + el + "<SVEXPORTFORMAT>X</SVEXPORTFORMAT></STATICVARIABLES>"
       "</REQUESTDESC><REQUESTDATA/></IMPORTDATA></BODY>"},
      {"no statics: before closing requestdesc",
       "<BODY><IMPORTDATA><REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME></requestdesc><REQUESTDATA>"
       "<STATICVARIABLES></STATICVARIABLES></REQUESTDATA></IMPORTDATA></BODY>",
       "<BODY><IMPORTDATA><REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES>" + el +
           "</STATICVARIABLES></requestdesc><REQUESTDATA><STATICVARIABLES></STATICVARIABLES></REQUESTDATA></IMPORTDATA></BODY>"},
      {"self-closing statics is opened",
       "<REQUESTDESC><STATICVARIABLES /></REQUESTDESC><REQUESTDATA/>",
       "<REQUESTDESC><STATICVARIABLES>" + el + "</STATICVARIABLES></REQUESTDESC><REQUESTDATA/>"},
      {"self-closing statics in another letter case is closed by its own name",
       "<REQUESTDESC><StaticVariables a=\"1\"/></REQUESTDESC><REQUESTDATA/>",
       "<REQUESTDESC><StaticVariables a=\"1\">" + el + "</StaticVariables></REQUESTDESC><REQUESTDATA/>"},
      {"self-closing desc in another letter case is closed by its own name",
       "<BODY><Desc/><DATA/></BODY>",
       "<BODY><Desc><STATICVARIABLES>" + el + "</STATICVARIABLES></Desc><DATA/></BODY>"},
      {"desc start tag",
       "<BODY><DESC><TDL/></DESC><DATA><X/></DATA></BODY>",
       "<BODY><DESC><STATICVARIABLES>" + el + "</STATICVARIABLES><TDL/></DESC><DATA><X/></DATA></BODY>"},
      {"body then data",
       "<ENVELOPE><BODY><DATA><TALLYMESSAGE/></DATA></BODY></ENVELOPE>",
       "<ENVELOPE><BODY><DESC><STATICVARIABLES>" + el + "</STATICVARIABLES></DESC><DATA><TALLYMESSAGE/></DATA></BODY></ENVELOPE>"},
      {"statics in a comment is not used",
       "<BODY><!-- <STATICVARIABLES> --><DESC></DESC><DATA/></BODY>",
       "<BODY><!-- <STATICVARIABLES> --><DESC><STATICVARIABLES>" + el + "</STATICVARIABLES></DESC><DATA/></BODY>"},
      {"statics in an attribute value is not used",
       "<BODY><DESC NOTE=\"<STATICVARIABLES>\"><TDL/></DESC><DATA/></BODY>",
       "<BODY><DESC NOTE=\"<STATICVARIABLES>\"><STATICVARIABLES>" + el + "</STATICVARIABLES><TDL/></DESC><DATA/></BODY>"},
      {"neither description nor data", "<ENVELOPE><BODY><X/></BODY></ENVELOPE>", std::nullopt},
      {"statics only after requestdata", "<IMPORTDATA><REQUESTDATA><STATICVARIABLES/></REQUESTDATA></IMPORTDATA>", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto placed = with_target_company(c.request, "A & B");
    EXPECT_EQ(placed.request, c.placed) << c.name;
    // Either the request or the error is filled, never both: the error is empty after a placement
    // and has this fixed text after a refusal.
    EXPECT_EQ(placed.error, c.placed ? "" : "no request description to name the target company in") << c.name;
    if (placed.request) {
      // What was placed must be what target_companies reads back first, otherwise the placing and
      // the checking side would disagree about the target.
      EXPECT_EQ(target_companies(*placed.request).front(), "A & B") << c.name;
    }
  }
}

// The COMPANY in the CMPINFO header holds a count, not a company, and must not be listed. Of the
// four real entries, the second has its name only as an attribute, the third has no name at all,
// and the fourth differs from the first just in letter case and blanks.
const char* kListAnswer = R"(<ENVELOPE><HEADER><CMPINFO><COMPANY>0</COMPANY><GROUP>3</GROUP></CMPINFO></HEADER>
<BODY><DATA><COLLECTION>
  <COMPANY NAME="Shree Traders" RESERVEDNAME=""><NAME TYPE="String"> Shree Traders </NAME><GUID TYPE="String"> g-1 </GUID></COMPANY>
  <COMPANY NAME="Attr Only Co"><GUID>g-2</GUID></COMPANY>
  <COMPANY><NAME></NAME><GUID>g-3</GUID></COMPANY>
  <COMPANY NAME="SHREE  TRADERS"><GUID>g-4</GUID></COMPANY>
</COLLECTION></DATA></BODY></ENVELOPE>)";

TEST(LoadedCompanies, ReadsPairsKeepsDuplicatesSkipsNamelessAndCmpinfo) {
  const auto loaded = loaded_companies(kListAnswer);
  ASSERT_TRUE(loaded);
  // Names and GUIDs come back trimmed, with the NAME attribute used where there is no NAME
  // element. The two similar names stay separate entries, since decide_before_write can refuse an
  // ambiguous name only if it sees both.
  EXPECT_EQ(*loaded, (LoadedCompanies{{"Shree Traders", "g-1"}, {"Attr Only Co", "g-2"}, {"SHREE  TRADERS", "g-4"}}));
  // An empty COLLECTION is a readable answer saying that no company is open. That differs from
  // nullopt, which means that nothing is known. The two lead to different refusal reasons later.
  EXPECT_EQ(loaded_companies("<ENVELOPE><BODY><DATA><COLLECTION/></DATA></BODY></ENVELOPE>"), LoadedCompanies{});
  EXPECT_EQ(loaded_companies(""), std::nullopt);
  // Without a COLLECTION the answer is no company list at all, so the stray COMPANY is not taken
  // as an open one.
  EXPECT_EQ(loaded_companies("<ENVELOPE><COMPANY NAME=\"X\"/></ENVELOPE>"), std::nullopt);
  EXPECT_EQ(loaded_companies("<ENVELOPE><COLLECTION>"), std::nullopt);
  // The optional second argument replaces the parsing step. Whether it reports failure or throws,
  // the caller gets nullopt, so an exception does not escape into the write path.
  EXPECT_EQ(loaded_companies(kListAnswer, [](std::string_view, pugi::xml_document&) { return false; }), std::nullopt);
  EXPECT_EQ(loaded_companies(kListAnswer, [](std::string_view, pugi::xml_document&) -> bool { throw std::runtime_error("x"); }),
            std::nullopt);
  // A reference to control character 4 is not legal XML 1.0, yet the list must stay readable.
  // Otherwise one odd company name would make the whole list unreadable and block writes to the
  // others.
  EXPECT_TRUE(loaded_companies("<ENVELOPE><COLLECTION><COMPANY NAME=\"A&#4;\"><GUID>g</GUID></COMPANY></COLLECTION></ENVELOPE>"));
  // A second list after the answer's root would hide an open company from the guard: the
  // whole answer is unreadable instead.
  const std::string second = "<COLLECTION><COMPANY NAME=\"Shree Traders\"><GUID>g-9</GUID></COMPANY></COLLECTION>";
  EXPECT_EQ(loaded_companies(std::string(kListAnswer) + second), std::nullopt);
  EXPECT_EQ(loaded_companies(std::string(kListAnswer) + "tail"), std::nullopt);
  // Blanks and comments after the root carry no data, so they do not make the answer unreadable as
  // a second element or loose text does.
  EXPECT_TRUE(loaded_companies(std::string(kListAnswer) + "\r\n<!-- end -->\r\n"));
}

TEST(DecideBeforeWrite, RefusesUnlessExactlyTheExpectedCompanyIsOpen) {
  // The GUID is stored with blanks and in capitals on purpose, so the accepted row has to
  // normalise both sides before comparing.
  const LoadedCompanies one{{"Shree Traders", " ABC-123 "}, {"Other", "g-9"}};
  struct Case {
    const char* name;
    std::string target;
    // Here nullopt stands for a list that could not be read, and an empty list for one that was
    // read and holds no company.
    std::optional<LoadedCompanies> loaded;
    std::optional<std::string_view> guid;
    std::optional<std::string> reason;
  };
  // The first row matches because names are compared by a key that ignores a leading "M/s.". A
  // target of just "M/S" leaves nothing to compare, so it matches no company, not even one listed
  // as "M/S.". Two companies with the same key are refused although one of them has the expected
  // GUID, since a request names its company by name and not by GUID.
  const Case cases[] = {
      {"proceeds, case and blanks ignored", "M/s. Shree Traders", one, "  abc-123 ", std::nullopt},
      {"no expected guid", "Shree Traders", one, std::nullopt, "EXPECTED_IDENTITY_MISSING"},
      {"blank expected guid", "Shree Traders", one, "  ", "EXPECTED_IDENTITY_MISSING"},
      {"unreadable list", "Shree Traders", std::nullopt, "abc-123", "IDENTITY_UNREADABLE"},
      {"empty list", "Shree Traders", LoadedCompanies{}, "abc-123", "TARGET_COMPANY_NOT_OPEN"},
      {"not open", "Ganesh Stores", one, "abc-123", "TARGET_COMPANY_NOT_OPEN"},
      {"target without key", "M/S", LoadedCompanies{{"M/S.", "g"}}, "g", "TARGET_COMPANY_NOT_OPEN"},
      {"same name twice", "Shree Traders", LoadedCompanies{{"Shree Traders", "a"}, {"SHREE  TRADERS", "b"}}, "a",
       "SAME_NAME_COMPANIES_OPEN"},
      {"no guid shown", "Shree Traders", LoadedCompanies{{"Shree Traders", ""}}, "a", "COMPANY_GUID_UNREADABLE"},
      {"other guid", "Shree Traders", one, "abc-124", "COMPANY_GUID_CHANGED"},
  };
  for (const auto& c : cases) {
    const auto d = decide_before_write(c.target, c.loaded, c.guid);
    EXPECT_EQ(d.reason, c.reason) << c.name;
    // A decision carries a GUID or a reason, never both, and a message exactly when there is a
    // reason.
    EXPECT_EQ(d.guid.has_value(), !c.reason) << c.name;
    EXPECT_EQ(d.message.empty(), !c.reason) << c.name;
  }
  // The returned GUID is the one Tally listed, trimmed but in Tally's letter case, not the
  // caller's "abc-123".
  EXPECT_EQ(decide_before_write("Shree Traders", one, "abc-123").guid, "ABC-123");
  const auto twice = decide_before_write("Shree Traders", LoadedCompanies{{"Shree Traders", "a"}, {"SHREE  TRADERS", "b"}}, "a");
  // The count comes from the number of matching entries. The exact wording is pinned because it
  // tells the user that nothing was sent and that a retry is possible.
  EXPECT_EQ(twice.message,
            "2 companies named 'Shree Traders' are open in Tally, so the connector cannot tell which one would receive "
            "the write. Nothing was sent to Tally. Keep only the correct company open and retry.");
  EXPECT_EQ(decide_before_write("X", one, "g").message,
            "'X' is not open in Tally. Nothing was sent to Tally. Open 'X' and retry.");
}

TEST(RegisteredBooks, ChecksAFreshList) {
  const LoadedCompanies open{{"Shree Traders", "g-1"}};
  // The function receives a reader rather than a list, so the list is fetched at the time of the
  // check.
  const auto reader = [&] { return std::optional<LoadedCompanies>(open); };
  EXPECT_EQ(registered_books_problem(reader, "Shree Traders", "G-1"), std::nullopt);
  // A blank name gets its own reason here, so it is told apart from a company that is merely not
  // open.
  EXPECT_EQ(registered_books_problem(reader, "  ", "g-1"), "NO_TARGET_COMPANY");
  EXPECT_EQ(registered_books_problem(reader, "Shree Traders", std::nullopt), "EXPECTED_IDENTITY_MISSING");
  EXPECT_EQ(registered_books_problem(reader, "Shree Traders", "g-2"), "COMPANY_GUID_CHANGED");
  // A reader that throws and one that returns nothing give the same answer: the identity is
  // unreadable, which is a problem and not a pass.
  EXPECT_EQ(registered_books_problem([]() -> std::optional<LoadedCompanies> { throw std::runtime_error("down"); },
                                     "Shree Traders", "g-1"),
            "IDENTITY_UNREADABLE");
  EXPECT_EQ(registered_books_problem([] { return std::optional<LoadedCompanies>(); }, "Shree Traders", "g-1"),
            "IDENTITY_UNREADABLE");
}

TEST(DecideAfterWrite, SameOnlyForTheOneCompanyWithTheSameGuid) {
  // The company name is compared without regard to letter case, the GUID without regard to case
  // and outer blanks.
  EXPECT_EQ(decide_after_write("Shree Traders", "G-1", LoadedCompanies{{"shree traders", " g-1 "}}), AfterWriteVerdict::SAME);
  EXPECT_EQ(decide_after_write("Shree Traders", "g-1", std::nullopt), AfterWriteVerdict::UNREADABLE);
  // A company missing from a readable list counts as CHANGED. UNREADABLE is kept for the case
  // where no list was obtained.
  EXPECT_EQ(decide_after_write("Shree Traders", "g-1", LoadedCompanies{}), AfterWriteVerdict::CHANGED);
  EXPECT_EQ(decide_after_write("Shree Traders", "g-1", LoadedCompanies{{"Shree Traders", "g-2"}}), AfterWriteVerdict::CHANGED);
  // The right GUID is present, but a second company of the same name has appeared, so it can no
  // longer be shown which one took the write.
  EXPECT_EQ(decide_after_write("Shree Traders", "g-1",
                               LoadedCompanies{{"Shree Traders", "g-1"}, {"SHREE TRADERS", "g-5"}}),
            AfterWriteVerdict::CHANGED);
  // Two empty GUIDs are equal as strings but prove nothing, so the verdict must not be SAME.
  EXPECT_EQ(decide_after_write("Shree Traders", "", LoadedCompanies{{"Shree Traders", ""}}), AfterWriteVerdict::CHANGED);
}

TEST(CommandScope, NestsPerThreadAndRestoresOuter) {
  EXPECT_EQ(current_scope(), nullptr);
  {
    // The name is trimmed, and a GUID made of blanks becomes nullopt. It is therefore handled as a
    // missing identity and not as a value that could be compared.
    CommandScopeGuard outer(" Shree Traders ", "  ", "POST_VOUCHER");
    ASSERT_EQ(current_scope(), &outer.scope());
    EXPECT_EQ(outer.scope().expected_company, "Shree Traders");
    EXPECT_EQ(outer.scope().expected_guid, std::nullopt);
    // command_scope hands its scope to the callable and passes the return value through, here the
    // label of the inner scope.
    const std::string label = command_scope("Inner", "g", "JOB_sync", [](CommandScope& inner) {
      EXPECT_EQ(current_scope(), &inner);
      // The current scope belongs to one thread. Work moved to another thread sees none and has to
      // open its own.
      std::thread([] { EXPECT_EQ(current_scope(), nullptr); }).join();
      return inner.label;
    });
    EXPECT_EQ(label, "JOB_sync");
    EXPECT_EQ(current_scope(), &outer.scope());
    try {
      // The throw must still remove the inner scope. If it stayed current, later refusals on this
      // thread would be recorded in a scope that no longer exists.
      command_scope(std::nullopt, std::nullopt, "", [](CommandScope&) -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(current_scope(), &outer.scope());
  }
  EXPECT_EQ(current_scope(), nullptr);

  EXPECT_FALSE(in_checked_write());
  checked_write_in_progress([] {
    EXPECT_TRUE(in_checked_write());
    std::thread([] { EXPECT_FALSE(in_checked_write()); }).join();
    // Leaving the nested call must not clear the mark for the outer one, which is still running. A
    // plain flag set to false on exit would fail at the next check.
    checked_write_in_progress([] { EXPECT_TRUE(in_checked_write()); });
    EXPECT_TRUE(in_checked_write());
  });
  EXPECT_FALSE(in_checked_write());
}

TEST(WriteToken, RandomHexComparedExactly) {
  const std::string& token = process_write_token();
  // The token is 48 lowercase hex digits, which can encode 24 bytes.
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both names must refer to one object. Two separately generated tokens would never match each
  // other.
  EXPECT_EQ(&PROCESS_WRITE_TOKEN, &token);
  EXPECT_TRUE(is_process_write_token(token));
  std::string other = token;
  // Changing just the last of the 48 characters must be enough to fail, and so must a correct
  // prefix of 47 characters below.
  other[47] = other[47] == '0' ? '1' : '0';
  EXPECT_FALSE(is_process_write_token(other));
  EXPECT_FALSE(is_process_write_token(""));
  EXPECT_FALSE(is_process_write_token(token.substr(0, 47)));
  EXPECT_EQ(CHECKED_WRITE_HEADER, "X-Wexel-Checked-Write");
}

CommandResult handler_result() {
  // tally_guid is the handler's own data and the two ids identify the command, so the tests can
  // see which keys survive a refusal.
  return CommandResult::from_json(Json{{"success", true}, {"command_id", "c-1"}, {"request_id", "r-1"}, {"tally_guid", "v-9"}});
}

TEST(ApplyToCommandResult, FoldsRefusalsAndProofs) {
  CommandScope scope;
  // With neither refusals nor proofs the handler's result passes through unchanged, so commands
  // that write nothing are not affected.
  EXPECT_EQ(apply_to_command_result(handler_result(), scope), handler_result());

  // A handler result that is not a JSON object cannot carry the usual keys. It becomes a failure
  // whose message is the original text.
  const auto not_a_record = apply_to_command_result(Json("handler blew up"), scope);
  EXPECT_EQ(not_a_record.error_code(), "COMMAND_EXECUTION_ERROR");
  EXPECT_EQ(not_a_record.error_message(), "handler blew up");

  scope.refusals.push_back({"TARGET_COMPANY_NOT_OPEN", "'X' is not open in Tally.", "X"});
  // The second refusal has another reason and no target. The first one recorded supplies the
  // reason and the message of the result.
  scope.refusals.push_back({"IDENTITY_UNREADABLE", "second", std::nullopt});
  const auto refused = apply_to_command_result(handler_result(), scope);
  // With refusals and no proof, nothing reached Tally, so the handler's claim of success is
  // replaced. The two ids are kept and tally_guid is dropped, as no voucher can have been written.
  EXPECT_EQ(refused.json(), (Json{{"command_id", "c-1"}, {"request_id", "r-1"}, {"success", false},
                                  {"error_code", "COMPANY_GUARD_FAILED"}, {"guard_reason", "TARGET_COMPANY_NOT_OPEN"},
                                  {"error_message", "'X' is not open in Tally."}, {"message", "'X' is not open in Tally."},
                                  {"nothing_sent", true}}));

  // A proof means that a write was sent, so the result may no longer say that nothing was. The
  // handler's success stands, and the earlier refusals are listed beside it instead of replacing
  // it.
  scope.proofs.push_back({"Shree Traders", "g-1", AfterWriteVerdict::SAME, true});
  const auto proven = apply_to_command_result(handler_result(), scope);
  EXPECT_TRUE(proven.success());
  EXPECT_EQ(proven.get("tally_guid"), "v-9");
  EXPECT_EQ(proven.get("write_company_proof"),
            Json::parse(R"([{"target":"Shree Traders","guid":"g-1","after":"SAME","tally_replied":true}])"));
  EXPECT_EQ(proven.get("company_guard_refusals").size(), 2u);
  EXPECT_TRUE(proven.get("company_guard_refusals")[1]["target"].is_null());
  EXPECT_FALSE(proven.has("outcome"));

  scope.refusals.clear();
  // One unverified write is enough to turn the command into a failure, although the other proof
  // says SAME. The outcome is UNCERTAIN rather than failed because Tally may hold the voucher, and
  // resending could post it twice.
  scope.proofs.push_back({"Shree Traders", "g-1", AfterWriteVerdict::UNREADABLE, true});
  const auto unverified = apply_to_command_result(handler_result(), scope);
  EXPECT_FALSE(unverified.success());
  EXPECT_FALSE(unverified.has("company_guard_refusals"));
  EXPECT_EQ(unverified.error_code(), "COMPANY_IDENTITY_UNVERIFIED_AFTER_WRITE");
  EXPECT_EQ(unverified.get("outcome"), "UNCERTAIN");
  EXPECT_EQ(unverified.error_message(),
            "The Tally company could not be re-checked right after this write. Tally may have received it. It must be "
            "read back before anything is sent again - do not resend.");
  EXPECT_EQ(unverified.get("message"), unverified.get("error_message"));
  EXPECT_EQ(unverified.get("command_id"), "c-1");

  // CHANGED outranks the UNREADABLE already in the list, so the error code is taken from the
  // gravest verdict and not from the first. All three proofs are still reported, each with its own
  // tally_replied.
  scope.proofs.push_back({"Shree Traders", "g-1", AfterWriteVerdict::CHANGED, false});
  const auto changed = apply_to_command_result(handler_result(), scope);
  EXPECT_EQ(changed.error_code(), "COMPANY_IDENTITY_CHANGED_DURING_WRITE");
  EXPECT_EQ(changed.text("message")->rfind("The Tally company could have changed while this write was being sent. ", 0), 0u);
  EXPECT_EQ(changed.get("write_company_proof").size(), 3u);
  EXPECT_EQ(changed.get("write_company_proof")[2]["tally_replied"], false);
}

TEST(ApplyToCommandResult, RefusalWithoutIdsKeepsNoHandlerKeys) {
  CommandScope scope;
  scope.refusals.push_back({"NO_TARGET_COMPANY", "m", std::nullopt});
  // "rows" comes from the handler and is dropped, and the ids are not made up when the handler
  // gave none.
  const auto r = apply_to_command_result(CommandResult::from_json(Json{{"success", true}, {"rows", 5}}), scope);
  EXPECT_FALSE(r.has("rows"));
  EXPECT_FALSE(r.has("command_id"));
  EXPECT_EQ(r.get("nothing_sent"), true);
}

}  // namespace
}  // namespace tally_agent
