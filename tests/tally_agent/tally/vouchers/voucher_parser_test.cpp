/*
 * Tests the parser that turns Tally's XML answers into voucher records, along with the helpers
 * around it. Texts pass through cleaning and a strict parse, then each VOUCHER element becomes a
 * record unless it is an empty shell or, by default, not posted. Recorded exports check complete
 * records, and small hand-built envelopes check single rules such as flags, dropped lines, nesting
 * and odd characters. The remaining tests cover the JSON form of a record, the shared rule for
 * which answers parse, the decoding of UTF-16 and Windows-1252 bodies, and the textual count of
 * voucher elements.
 */
#include "tally_agent/tally/vouchers/voucher_parser.hpp"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/tally_wire.hpp"
#include "tally_agent/tally/vouchers/voucher_fixtures.hpp"
#include "tally_agent/tally/vouchers/voucher_node_count.hpp"

namespace tally_agent::vouchers {
namespace {

using test_fixtures::fixture;

// Wraps vouchers a few levels deep, as in an export. The text goes in unescaped, so the callers
// can pass markup, broken pieces and control characters.
std::string envelope(const std::string& vouchers) {
  return "<ENVELOPE><BODY><DATA><COLLECTION>" + vouchers + "</COLLECTION></DATA></BODY></ENVELOPE>";
}

// Checks the two posted vouchers of the recorded export field by field. The same file holds five
// records when non-posted ones are asked for, so the default call also shows the filtering.
TEST(VoucherParser, ReadsTallysCollectionExport) {
  const auto result = parse_vouchers_xml(fixture("collection_export.xml"), "Shree Traders");
  // Asserted first because the records are indexed below; on failure the message shows the
  // parser's error.
  ASSERT_TRUE(result.ok()) << *result.error;
  ASSERT_EQ(result.vouchers.size(), 2u);

  const VoucherRecord& sale = result.vouchers[0];
  EXPECT_EQ(sale.company, "Shree Traders");
  EXPECT_EQ(sale.guid, "a1b2c3d4-0001-0000-0000-000000000001-00000035");
  EXPECT_EQ(sale.alter_id, 53);  // written " 53"
  EXPECT_EQ(sale.master_id, 8);
  EXPECT_EQ(sale.date, "2025-04-01");
  EXPECT_EQ(sale.voucher_type, "Sales");
  EXPECT_EQ(sale.voucher_number, "1");
  EXPECT_EQ(sale.reference, "INV/25-26/001");
  EXPECT_EQ(sale.party_ledger_name, "Sharma & Sons");
  EXPECT_EQ(sale.narration, "Sold 670 pairs & boxes");
  EXPECT_EQ(sale.is_cancelled, "No");
  EXPECT_EQ(sale.is_deleted, "No");
  ASSERT_EQ(sale.ledger_entries.size(), 3u);
  // Dropped placeholder lines are counted on the record, so the three lines kept above can still
  // be reconciled with what the answer held.
  EXPECT_EQ(sale.empty_placeholder_lines_dropped, 1);
  const LedgerEntry& party = sale.ledger_entries[0];
  EXPECT_EQ(party.ledger_name, "Sharma & Sons");
  EXPECT_DOUBLE_EQ(party.amount, -118590.0);  // Indian digit grouping
  EXPECT_EQ(party.is_deemed_positive, "Yes");
  EXPECT_EQ(party.is_party_ledger, "Yes");
  ASSERT_EQ(party.bill_allocations.size(), 1u);  // the empty allocation is left out
  // Compares the fields in declaration order: name, bill type, amount and credit period.
  EXPECT_EQ(party.bill_allocations[0],
            (BillAllocation{"INV/25-26/001", "New Ref", -118590.0, "30 Days"}));
  EXPECT_EQ(sale.ledger_entries[1].ledger_name, "Output IGST 18%");
  EXPECT_EQ(sale.ledger_entries[1].is_party_ledger, "No");
  // The total is the signed sum of the ledger lines, so a balanced voucher gives 0: the party's
  // -118590 is offset by the other two lines.
  EXPECT_DOUBLE_EQ(sale.total_amount, 0.0);
  ASSERT_EQ(sale.inventory_entries.size(), 1u);
  // The &#4; marker is removed by the cleaning; a rate with a unit reads as 0.
  EXPECT_EQ(sale.inventory_entries[0], (InventoryEntry{"Shoes Black", 0.0, 100500.0, "670 Pair", "670 Pair"}));

  const VoucherRecord& payment = result.vouchers[1];
  EXPECT_EQ(payment.narration, "Rent for April\npaid by cheque");  // CRLF read as one line break
  // A blank flag does not count as deleted: this voucher is still among the posted ones.
  EXPECT_EQ(payment.is_deleted, "");
  ASSERT_EQ(payment.ledger_entries.size(), 2u);
  EXPECT_DOUBLE_EQ(payment.ledger_entries[0].amount, 0.0);  // "(-)1,000.00" is report formatting
  // The line that read as 0 leaves the other side's 1000 unmatched. The total is thus a sum of
  // what could be read, not proof that the voucher balances in Tally.
  EXPECT_DOUBLE_EQ(payment.total_amount, 1000.0);
  EXPECT_EQ(payment.ledger_entries[0].is_party_ledger, "");
}

// The third argument asks for cancelled, optional and deleted vouchers as well. It does not bring
// back shells, which carry no identity.
TEST(VoucherParser, NonPostedVouchersAreKeptOnlyWhenAskedForAndShellsNever) {
  const auto all = parse_vouchers_xml(fixture("collection_export.xml"), "C", true);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> types;
  for (const auto& v : all.vouchers) types.push_back(v.voucher_type);
  // Records keep the order of the answer, so those not posted stand among the others and not at
  // the end.
  EXPECT_EQ(types, (std::vector<std::string>{"Sales", "Payment", "Sales", "Journal", "Receipt"}));
  EXPECT_EQ(all.vouchers[2].is_cancelled, "Yes");
  // The flag is kept as Tally wrote it and is not turned into Yes or No.
  EXPECT_EQ(all.vouchers[4].is_deleted, "true");
  EXPECT_EQ(all.vouchers[4].date, "1-Apr-2025");  // not eight digits: kept as Tally wrote it
  EXPECT_TRUE(all.vouchers[4].ledger_entries.empty());

  // Seven VOUCHER elements stand outside the header; its voucher count is not one of them.
  EXPECT_EQ(count_actual_voucher_nodes(fixture("collection_export.xml")), 7u);
}

// Separates two independent rules: flags decide whether a voucher counts as posted, identity
// decides whether it is a record at all.
TEST(VoucherParser, FlagsAndShellsFollowTheRecordRules) {
  struct Case {
    const char* flags;
    bool non_posted;
  };
  // Yes, true and 1 set a flag, with case and surrounding blanks ignored. The last row shows that
  // a lone Y does not, so such a voucher stays in the default read.
  const Case cases[] = {
      {"<ISCANCELLED>No</ISCANCELLED><ISOPTIONAL>No</ISOPTIONAL><ISDELETED>No</ISDELETED>", false},
      {"<ISCANCELLED> yes </ISCANCELLED>", true}, {"<ISOPTIONAL>TRUE</ISOPTIONAL>", true},
      {"<ISDELETED>1</ISDELETED>", true},         {"<ISDELETED>0</ISDELETED>", false},
      {"<ISCANCELLED>Y</ISCANCELLED>", false},
  };
  for (const auto& c : cases) {
    // The GUID keeps each case from being a shell, so a missing record can only be due to its
    // flag.
    const std::string xml = envelope(std::string("<VOUCHER><GUID>g</GUID>") + c.flags + "</VOUCHER>");
    const auto posted = parse_vouchers_xml(xml, "C");
    const auto all = parse_vouchers_xml(xml, "C", true);
    ASSERT_TRUE(posted.ok() && all.ok()) << c.flags;
    EXPECT_EQ(posted.vouchers.size(), c.non_posted ? 0u : 1u) << c.flags;
    EXPECT_EQ(all.vouchers.size(), 1u) << c.flags;
  }
  // Any single piece of identity keeps a record; none at all makes it a shell.
  for (const char* identity : {"<GUID>g</GUID>", "<DATE>20250401</DATE>", "<VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>",
                               "<ALTERID>3</ALTERID>", "<MASTERID>4</MASTERID>"}) {
    const auto r = parse_vouchers_xml(envelope(std::string("<VOUCHER>") + identity + "</VOUCHER>"), "C");
    EXPECT_EQ(r.vouchers.size(), 1u) << identity;
  }
  // The second shell has a blank date, a change number that does not read as a number, and a
  // narration, which does not count as identity. Non-posted vouchers are asked for here, so the
  // posting filter cannot be what removes them.
  for (const char* shell : {"<VOUCHER/>", "<VOUCHER><DATE> </DATE><ALTERID>x</ALTERID><NARRATION>n</NARRATION></VOUCHER>"}) {
    EXPECT_TRUE(parse_vouchers_xml(envelope(shell), "C", true).vouchers.empty()) << shell;
  }
}

// Follows one voucher with an empty line, a nameless line with a bill, a normal line and a line in
// a list that is not read.
TEST(VoucherParser, PlaceholderLinesAndTheirCount) {
  const std::string xml = envelope(
      "<VOUCHER><GUID>g</GUID>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME></LEDGERNAME><AMOUNT>0</AMOUNT></ALLLEDGERENTRIES.LIST>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME/><BILLALLOCATIONS.LIST><NAME>B1</NAME><AMOUNT>5</AMOUNT>"
      "</BILLALLOCATIONS.LIST></ALLLEDGERENTRIES.LIST>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>-11,000.50</AMOUNT></ALLLEDGERENTRIES.LIST>"
      "<LEDGERENTRIES.LIST><LEDGERNAME>Ignored</LEDGERNAME><AMOUNT>7</AMOUNT></LEDGERENTRIES.LIST>"
      "</VOUCHER><VOUCHER><GUID>h</GUID></VOUCHER>");
  const auto r = parse_vouchers_xml(xml, "C");
  // The second voucher has no lines at all and is still recorded, since its GUID identifies it.
  ASSERT_EQ(r.vouchers.size(), 2u);
  const auto& v = r.vouchers[0];
  ASSERT_EQ(v.ledger_entries.size(), 2u);  // the line with a bill allocation stays
  EXPECT_EQ(v.ledger_entries[0].bill_allocations.size(), 1u);
  // Only the Cash line contributes, and its comma is accepted: 0 for the nameless line plus
  // -11000.50. Neither the bill's 5 nor the 7 from LEDGERENTRIES.LIST is added.
  EXPECT_DOUBLE_EQ(v.total_amount, -11000.5);
  EXPECT_EQ(v.to_json()["raw_summary"],
            (nlohmann::ordered_json{{"ledger_entry_count", 2}, {"inventory_entry_count", 0},
                                    {"empty_placeholder_lines_dropped", 1}}));
  // The key is left out when nothing was dropped, so a consumer must not expect it to be present.
  EXPECT_FALSE(r.vouchers[1].to_json()["raw_summary"].contains("empty_placeholder_lines_dropped"));
}

// Fixes names, order and value types of the JSON, so a renamed, moved or retyped field shows up
// here.
TEST(VoucherRecord, JsonKeysStandInWireOrder) {
  VoucherRecord record;
  record.company = "C";
  // Filled by position: ledger name, amount, deemed-positive flag, party flag, then the bill
  // allocations. Reordering the struct's members would change what these values mean.
  record.ledger_entries.push_back({"Cash", -5.0, "Yes", "No", {{"B", "Agst Ref", -5.0, ""}}});
  record.inventory_entries.push_back({"Item", 2.5, 5.0, "2 Nos", "2 Nos"});
  const auto json = record.to_json();
  // Iteration follows insertion order in an ordered JSON object, so the list reflects the order in
  // which to_json adds the keys.
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"company", "guid", "master_id", "alter_id", "date", "voucher_type",
                                            "voucher_number", "is_cancelled", "is_optional", "is_deleted",
                                            "party_ledger_name", "reference", "narration", "total_amount",
                                            "ledger_entries", "inventory_entries", "raw_summary"}));
  // A record without a date gives null here.
  EXPECT_TRUE(json["date"].is_null());
  // The number type matters for the text: a floating zero is written 0.0, an integer one 0.
  EXPECT_TRUE(json["total_amount"].is_number_float());
  EXPECT_TRUE(json["master_id"].is_number_integer());
  // The dump fixes the order of the nested keys too, and shows that whole amounts keep their
  // decimal, as in -5.0.
  EXPECT_EQ(json["ledger_entries"][0].dump(),
            R"({"ledger_name":"Cash","amount":-5.0,"is_deemed_positive":"Yes","is_party_ledger":"No",)"
            R"("bill_allocations":[{"name":"B","bill_type":"Agst Ref","amount":-5.0,"credit_period":""}]})");
  EXPECT_EQ(json["inventory_entries"][0].dump(),
            R"({"stock_item_name":"Item","rate":2.5,"amount":5.0,"actual_qty":"2 Nos","billed_qty":"2 Nos"})");
}

// One rule decides whether any Tally answer parses; the party-ledger remap uses it too.
TEST(AnswerParsePolicy, TruncatedJunkAndPartialAnswers) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  const std::string whole = envelope("<VOUCHER><GUID>g</GUID></VOUCHER>");
  // Lenient about what surrounds or decorates a complete element: blanks, a byte order mark, a
  // declaration, comments, unknown prefixes and entities. Strict about its wholeness: one closed
  // top-level element with no loose text before or after it, since a cut-off answer would
  // otherwise pass for a short list of vouchers.
  const Case cases[] = {
      {"whole answer", whole, true},
      {"no declaration, CRLF and blanks around", "\r\n  " + whole + "\r\n\r\n", true},
      {"declaration naming UTF-16 on decoded text", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n" + whole, true},
      {"byte order mark kept by the decoder", "\xEF\xBB\xBF" + whole, true},
      {"comment after the element", whole + "<!-- end -->", true},
      {"UDF prefix without a namespace", "<ENVELOPE><UDF:X.LIST><UDF:X>1</UDF:X></UDF:X.LIST></ENVELOPE>", true},
      {"bare ampersand and unknown entity kept as text", "<ENVELOPE><A>A & B &nbsp;</A></ENVELOPE>", true},
      {"truncated inside a voucher", whole.substr(0, whole.size() / 2), false},
      {"truncated before the last closing tag", whole.substr(0, whole.size() - std::string("</ENVELOPE>").size()), false},
      {"cut inside a tag", whole.substr(0, whole.size() - 3), false},
      {"only a declaration", "<?xml version=\"1.0\"?>", false},
      {"text instead of XML", "Tally.ERP 9 Server is Running", false},
      {"text after the element", whole + "garbage", false},
      {"one character after the element", whole + ".", false},
      {"text before the element", "HTTP/1.1 200 OK\r\n\r\n" + whole, false},
      {"two top-level elements", whole + whole, false},
      {"mismatched tags", "<ENVELOPE><A></B></ENVELOPE>", false},
      {"bare less-than in text", "<ENVELOPE><A>1 < 2</A></ENVELOPE>", false},
      {"unterminated attribute", "<ENVELOPE><A X=\"1></A></ENVELOPE>", false},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    const auto fault = load_answer(doc, c.text);
    EXPECT_EQ(!fault.has_value(), c.parses) << c.name << (fault ? ": " + *fault : "");
    // The in-place variant gets a writable copy, as the table is const. The copy is declared
    // before the document and so outlives it, which matters if the document refers to the buffer.
    // Both variants have to reach the same verdict.
    std::string copy = c.text;
    pugi::xml_document in_place;
    EXPECT_EQ(!load_answer_in_place(in_place, copy).has_value(), c.parses) << c.name;
    if (!c.parses) {
      const auto result = parse_vouchers_xml(c.text, "C");
      ASSERT_FALSE(result.ok()) << c.name;
      // Searching backwards from position 0 can match at the very start only, so this tests for a
      // prefix.
      EXPECT_EQ(result.error->rfind("Invalid XML from Tally: ", 0), 0u) << *result.error;
      // Holds even for the answer cut before its last closing tag, which contains a complete
      // voucher: a partial answer yields no records, not the ones that arrived.
      EXPECT_TRUE(result.vouchers.empty());
    }
  }
}

// A blank answer is an empty list and not an error, unlike an answer that has begun and breaks
// off.
TEST(VoucherParser, EmptyAnswersGiveAnEmptyListWithoutLogging) {
  log::ScopedCapture capture;
  for (const char* text : {"", "   \r\n"}) {
    const auto r = parse_vouchers_xml(text, "C");
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.vouchers.empty());
  }
  // Has to stand before the next call, whose failure writes to the same capture.
  EXPECT_TRUE(capture->records().empty());
  EXPECT_FALSE(parse_vouchers_xml("<ENVELOPE>", "C").ok());
  EXPECT_TRUE(capture->contains("voucher XML parse failed"));
}

// Lines under LEDGERENTRIES.LIST or ALLINVENTORYENTRIES.LIST are not read; a voucher whose
// only lines stand there is recorded without lines, and one warning per read says so.
TEST(VoucherParser, LinesOnlyUnderUnreadListsAreNamedInOneWarning) {
  // Ends inside the GUID. Each voucher below adds its digit, and the text in ids closes the
  // element, so the first one reads g-1.
  const std::string head = "<VOUCHER><GUID>g-";
  const std::string ids = "</GUID><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>";
  const std::string ledger_only =
      "<LEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>-10</AMOUNT></LEDGERENTRIES.LIST>"
      "<LEDGERENTRIES.LIST><LEDGERNAME>Sales</LEDGERNAME><AMOUNT>10</AMOUNT></LEDGERENTRIES.LIST>";
  const std::string stock_only =
      "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Shoes</STOCKITEMNAME><AMOUNT>10</AMOUNT></ALLINVENTORYENTRIES.LIST>";
  const std::string read_lines =
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>-10</AMOUNT></ALLLEDGERENTRIES.LIST>"
      "<INVENTORYENTRIES.LIST><STOCKITEMNAME>Shoes</STOCKITEMNAME></INVENTORYENTRIES.LIST>";
  // A list holding nothing but blanks has no lines to lose and must not cause a warning.
  const std::string empty_lists = "<LEDGERENTRIES.LIST>      </LEDGERENTRIES.LIST><ALLINVENTORYENTRIES.LIST/>";
  const std::string xml = envelope(head + "1" + ids + ledger_only + "</VOUCHER>" +              // ledger unread
                                   head + "2" + ids + stock_only + "</VOUCHER>" +               // stock unread
                                   head + "3" + ids + ledger_only + stock_only + "</VOUCHER>" +  // both
                                   head + "4" + ids + read_lines + ledger_only + stock_only + "</VOUCHER>" +
                                   head + "5" + ids + empty_lists + "</VOUCHER>" +
                                   head + "6" + ids + "<ISCANCELLED>Yes</ISCANCELLED>" + ledger_only + "</VOUCHER>");
  log::ScopedCapture capture;
  const auto r = parse_vouchers_xml(xml, "Shree Traders");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.vouchers.size(), 5u);
  EXPECT_TRUE(r.vouchers[0].ledger_entries.empty());
  // A voucher whose lines were not read totals 0, the same as a balanced one, so the total alone
  // does not give the loss away.
  EXPECT_EQ(r.vouchers[0].total_amount, 0.0);
  EXPECT_TRUE(r.vouchers[1].inventory_entries.empty());
  EXPECT_EQ(r.vouchers[3].ledger_entries.size(), 1u);
  EXPECT_EQ(r.vouchers[3].inventory_entries.size(), 1u);
  // Vouchers 1 to 3 carry unread lines; 4 has read lines of both kinds, 5 only empty lists,
  // and the cancelled 6 is not in this read.
  const auto messages = capture->messages();
  // Vouchers 1 and 3 lack ledger lines, 2 and 3 lack stock lines. That makes 2 and 2, yet 3
  // vouchers, because the third is in both counts.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            "VOUCHER_LINES_NOT_READ company='Shree Traders' vouchers=3 ledger_lines_only_in_LEDGERENTRIES.LIST=2 "
            "inventory_lines_only_in_ALLINVENTORYENTRIES.LIST=2 — those lines are not read; these vouchers are "
            "recorded without them");

  // Without clearing, the search below would also look through the first read's message.
  capture->clear();
  // Asking for non-posted vouchers brings in the cancelled sixth one, which raises the vouchers
  // from 3 to 4 and the unread ledger lines from 2 to 3.
  EXPECT_EQ(parse_vouchers_xml(xml, "Shree Traders", true).vouchers.size(), 6u);
  EXPECT_TRUE(capture->contains("vouchers=4 ledger_lines_only_in_LEDGERENTRIES.LIST=3"));
  capture->clear();
  EXPECT_EQ(parse_vouchers_xml(envelope(head + "4" + ids + read_lines + "</VOUCHER>"), "C").vouchers.size(), 1u);
  EXPECT_TRUE(capture->records().empty());
}

// In the party name the literal is split after the control character because B is a hexadecimal
// digit: written together, the compiler would read it as part of the escape.
TEST(VoucherParser, ControlMarkersAndReferencesAreCleanedBeforeParsing) {
  // &#4; in its variants, a literal control character and a reference XML does not allow.
  const std::string xml = envelope(
      "<VOUCHER><GUID>g</GUID><VOUCHERTYPENAME>&#4; Sales</VOUCHERTYPENAME><PARTYLEDGERNAME>&#x4;&#04; A\x04"
      "B</PARTYLEDGERNAME><NARRATION>x&#1;y &#38; z</NARRATION></VOUCHER>");
  const auto r = parse_vouchers_xml(xml, "C");
  ASSERT_TRUE(r.ok()) << *r.error;
  ASSERT_EQ(r.vouchers.size(), 1u);
  // Removing the marker leaves a leading blank, which is trimmed away as well.
  EXPECT_EQ(r.vouchers[0].voucher_type, "Sales");
  EXPECT_EQ(r.vouchers[0].party_ledger_name, "AB");
  // The reference to a forbidden character vanishes without leaving a gap, while the numeric
  // reference to an ampersand is decoded normally.
  EXPECT_EQ(r.vouchers[0].narration, "xy & z");
}

TEST(VoucherParser, AReferenceJoinedByACleaningNeverReachesTheRecord) {
  // Dropping the NUL joins "&#5" and "5296;" into a surrogate's reference: decoded, it would be
  // bytes that are not UTF-8, and rendering the voucher as JSON would throw.
  using namespace std::string_literals;
  // The s suffix keeps the full length, so the NUL does not end the string. The literal is split
  // after it because an octal escape would otherwise take in the digits 5 and 2. 55296 is 0xD800,
  // the first surrogate. The second part hides one marker inside another, so removing the inner
  // one forms a new one.
  const std::string xml = envelope("<VOUCHER><GUID>g</GUID><NARRATION>a&#5\0" "5296;b &&#4;#4;c</NARRATION></VOUCHER>"s);
  const auto r = parse_vouchers_xml(xml, "C");
  ASSERT_TRUE(r.ok()) << *r.error;
  ASSERT_EQ(r.vouchers.size(), 1u);
  // Both joined references are gone and the plain text around them is intact.
  EXPECT_EQ(r.vouchers[0].narration, "ab c");
  EXPECT_NO_THROW(r.vouchers[0].to_json().dump());
}

// UTF-16 bytes with a byte order mark, as Tally sends them when asked for Unicode.
std::string utf16le_bytes(const std::string& utf8) {
  // ICU stores UTF-16, so its units can be written out one by one.
  const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(utf8);
  std::string bytes = "\xFF\xFE";
  // length() counts 16-bit units and not characters; a character outside the basic plane would go
  // out as its two surrogates, which is correct UTF-16.
  for (int32_t i = 0; i < wide.length(); ++i) {
    const char16_t unit = wide.charAt(i);
    // Low byte first, matching the FF FE mark: the rupee sign, 20B9, is written as B9 20.
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// Runs the bodies through decode_tally_response first, since parse_vouchers_xml works on text that
// is already decoded.
TEST(VoucherParser, Utf16AndWindows1252BodiesParseOnceTheWireDecodedThem) {
  const std::string export_utf8 = fixture("collection_export.xml");
  const auto from_utf8 = parse_vouchers_xml(export_utf8, "C", true);
  // The decoded text still carries the declaration naming UTF-16; it must not matter.
  const std::string declared = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n" + export_utf8;
  const auto from_utf16 = parse_vouchers_xml(decode_tally_response(utf16le_bytes(declared)), "C", true);
  ASSERT_TRUE(from_utf16.ok()) << *from_utf16.error;
  // Compares complete records, the non-posted ones included, so a single wrongly decoded character
  // would show.
  EXPECT_EQ(from_utf16.vouchers, from_utf8.vouchers);

  const std::string names = envelope("<VOUCHER><GUID>g</GUID><PARTYLEDGERNAME>श्री गणेश ट्रेडर्स</PARTYLEDGERNAME>"
                                     "<NARRATION>Café ₹500</NARRATION></VOUCHER>");
  const auto unicode = parse_vouchers_xml(decode_tally_response(utf16le_bytes(names)), "C");
  ASSERT_EQ(unicode.vouchers.size(), 1u);
  EXPECT_EQ(unicode.vouchers[0].party_ledger_name, "श्री गणेश ट्रेडर्स");
  EXPECT_EQ(unicode.vouchers[0].narration, "Café ₹500");

  // The lone bytes E9 and 80 are not valid UTF-8 and there is no byte order mark, so they have to
  // be read as Windows-1252, where they are é and €.
  const auto legacy = parse_vouchers_xml(
      decode_tally_response(envelope("<VOUCHER><GUID>g</GUID><NARRATION>Caf\xE9 \x80 5</NARRATION></VOUCHER>")), "C");
  ASSERT_EQ(legacy.vouchers.size(), 1u);
  EXPECT_EQ(legacy.vouchers[0].narration, "Café € 5");
}

// A voucher inside another becomes a record of its own, placed after the outer one, and its fields
// do not leak into the outer record.
TEST(VoucherParser, NestedVouchersAndFirstOfDuplicateFields) {
  const std::string xml =
      "<ENVELOPE><VOUCHER><GUID>outer</GUID><GUID>second</GUID><ALTERID>1,234</ALTERID><MASTERID>12.9</MASTERID>"
      "<X><VOUCHER><GUID>inner</GUID></VOUCHER></X></VOUCHER></ENVELOPE>";
  const auto r = parse_vouchers_xml(xml, "C");
  ASSERT_EQ(r.vouchers.size(), 2u);
  // Of two GUID elements in one voucher the first one counts.
  EXPECT_EQ(r.vouchers[0].guid, "outer");
  EXPECT_EQ(r.vouchers[0].alter_id, 0);  // thousands separator: not a number here
  // The fraction is cut off, not rounded: 12.9 gives 12.
  EXPECT_EQ(r.vouchers[0].master_id, 12);
  EXPECT_EQ(r.vouchers[1].guid, "inner");

  // However a voucher inside another one is written, it is found.
  const struct {
    const char* name;
    const char* inner;
  } nestings[] = {
      {"after text", "<NARRATION>n</NARRATION>text<VOUCHER><GUID>inner</GUID></VOUCHER>"},
      {"after an escaped text", "<X>a &amp; b<VOUCHER REMOTEID=\"r\"><GUID>inner</GUID></VOUCHER></X>"},
      {"deep, with attributes", "<A.LIST><B.LIST>\r\n<VOUCHER\tVCHTYPE=\"Sales\"><GUID>inner</GUID></VOUCHER></B.LIST></A.LIST>"},
      {"self-closing then real", "<VOUCHER/><VOUCHER\n><GUID>inner</GUID></VOUCHER>"},
  };
  for (const auto& n : nestings) {
    // Each nesting is tried with and without a following voucher, because finding the inner one
    // must not make the reader lose its place and skip or repeat the next.
    for (const char* after : {"", "<VOUCHER><GUID>next</GUID></VOUCHER>"}) {
      const std::string text = std::string("<ENVELOPE><VOUCHER><GUID>outer</GUID>") + n.inner + "</VOUCHER>" + after +
                               "</ENVELOPE>";
      std::vector<std::string> guids;
      for (const auto& v : parse_vouchers_xml(text, "C").vouchers) guids.push_back(v.guid);
      std::vector<std::string> expected = {"outer", "inner"};
      // The first character is the terminator for the empty variant, so the extra GUID is expected
      // only when a voucher follows.
      if (*after) expected.push_back("next");
      EXPECT_EQ(guids, expected) << n.name << " / " << after;
    }
  }
  // Words and tags that only look alike nest nothing.
  const auto lookalike = parse_vouchers_xml(
      "<ENVELOPE><VOUCHER><GUID>a</GUID><NARRATION>VOUCHER 5 &lt;VOUCHER&gt;</NARRATION><VOUCHERTYPENAME>S"
      "</VOUCHERTYPENAME></VOUCHER><VOUCHER><GUID>b</GUID></VOUCHER></ENVELOPE>",
      "C");
  // The escaped tag in the narration is text, and VOUCHERTYPENAME merely starts with the same
  // letters, so just the two real elements are found.
  ASSERT_EQ(lookalike.vouchers.size(), 2u);
  EXPECT_EQ(lookalike.vouchers[0].narration, "VOUCHER 5 <VOUCHER>");
}

// The count works on the text and needs no parse, so it also gives a figure for fragments and
// broken answers.
TEST(VoucherNodeCount, CountsOpeningTagsOutsideHeaderBlocks) {
  struct Case {
    const char* text;
    std::size_t count;
  };
  // Tags match by whole name, in either case, with blanks allowed after the bracket. Vouchers
  // inside a closed CMPINFO block are not counted; a block that never closes is not removed, so
  // the voucher in it counts. An opening tag without its closing bracket does not.
  const Case cases[] = {
      {"", 0},
      {"<ENVELOPE><CMPINFO><VOUCHER>3</VOUCHER></CMPINFO></ENVELOPE>", 0},
      {"<cmpinfo >\n<VOUCHER>3</VOUCHER>\n</ CmpInfo >", 0},
      {"<VOUCHER>a</VOUCHER><voucher x='1'>b</voucher>< VOUCHER/><VOUCHER\n>", 4},
      {"<VOUCHERTYPENAME>Sales</VOUCHERTYPENAME></VOUCHER><VOUCHERS>", 0},
      {"<CMPINFO><VOUCHER>1</VOUCHER></CMPINFO><VOUCHER>x</VOUCHER><CMPINFO><VOUCHER>1</VOUCHER></CMPINFO>", 1},
      {"<CMPINFOX><VOUCHER>1</VOUCHER></CMPINFOX>", 1},
      {"<CMPINFO><VOUCHER>never closed", 1},
      {"<VOUCHER", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_actual_voucher_nodes(c.text), c.count) << c.text;
  // The first block is closed and disappears; the second stays as it is because its end never
  // comes.
  EXPECT_EQ(remove_cmpinfo_blocks("a<CMPINFO>x</CMPINFO>b<CMPINFO>y"), "ab<CMPINFO>y");

  // A truncated answer full of unclosed header tags is still read in one pass.
  std::string unclosed;
  for (int i = 0; i < 100000; ++i) unclosed += "<CMPINFO><VOUCHER>";
  // No header block closes here, so nothing is removed and each of the 100000 voucher tags is
  // counted.
  EXPECT_EQ(count_actual_voucher_nodes(unclosed), 100000u);
  EXPECT_EQ(remove_cmpinfo_blocks(unclosed), unclosed);
}

}  // namespace
}  // namespace tally_agent::vouchers
