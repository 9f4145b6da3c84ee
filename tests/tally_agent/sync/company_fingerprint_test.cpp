/*
 * Pins how the fields of a company become one canonical text and its digest, and how the heartbeat
 * reports that identity. Raw fields are trimmed, case-folded and freed of braces, joined as
 * key=value parts in a fixed order, and then hashed. The GUID can come from a lookup by company
 * name, and the heartbeat block is built from a profile that must hold the needed fields. One
 * shared text and digest tie the direct calls to the heartbeat tests, so both paths have to fold a
 * field alike.
 */
#include "tally_agent/sync/company_fingerprint.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_tally.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

constexpr const char* kVectorText =
    "name=acme traders|books_from=2024-04-01|financial_year_from=2024-04-01|gstin=27ABCDE1234F1Z5|guid=abc-1";
// The digest of kVectorText. The heartbeat tests compare with it as well, so a change to the
// canonical text, even of one separator, fails there too.
constexpr const char* kVectorDigest = "afeec17f81719bf9f04c2ad4449eb2c1664e699c50e3d5077073b59c43139828";

std::string utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

// The 29 characters that count as white space.
std::vector<char32_t> white_space() {
  // Nine single code points, then runs of 5, 4 and 11, which gives the 29.
  std::vector<char32_t> set = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0x09; c <= 0x0D; ++c) set.push_back(c);
  for (char32_t c = 0x1C; c <= 0x1F; ++c) set.push_back(c);
  for (char32_t c = 0x2000; c <= 0x200A; ++c) set.push_back(c);
  return set;
}

TEST(CompanyFingerprint, CanonicalGuid) {
  struct Case { std::string in, out; };
  // Braces come off only as a pair, and again after each trim: "{ {X} }" becomes "{X}", then "X",
  // then "x". A brace without its partner stays in the text, while "{}" leaves nothing.
  const Case cases[] = {
      {"{ABC-1}", "abc-1"},  {"abc-1", "abc-1"},   {"  { abc-1 }  ", "abc-1"}, {"{{abc-1}}", "abc-1"},
      {"{", "{"},            {"{}", ""},           {"{abc-1", "{abc-1"},       {"abc-1}", "abc-1}"},
      {"", ""},              {"{ {X} }", "x"},     {"\xE3\x80\x80{AB}\xC2\xA0", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_company_guid(c.in), c.out) << c.in;
  // A JSON null counts as an empty GUID, and a number is taken as its decimal text.
  EXPECT_EQ(canonical_company_guid(ordered_json(nullptr)), "");
  EXPECT_EQ(canonical_company_guid(ordered_json(123)), "123");
  EXPECT_EQ(canonical_company_guid(ordered_json("{GUID-Z}")), "guid-z");
}

TEST(CompanyFingerprint, TheSharedVectorByteForByte) {
  // Each field is folded by its own rule: the run of three blanks in the name becomes one and the
  // name is lower-cased, the GSTIN is upper-cased, and the GUID loses its braces and is
  // lower-cased.
  EXPECT_EQ(company_fingerprint_text("Acme   Traders", "2024-04-01", "2024-04-01", "27abcde1234f1z5", "{ABC-1}"),
            kVectorText);
  EXPECT_EQ(calculate_company_fingerprint("Acme   Traders", "2024-04-01", "2024-04-01", "27abcde1234f1z5", "{ABC-1}"),
            kVectorDigest);
  // Other spacing inside the name, other letter case anywhere, the GUID without braces.
  EXPECT_EQ(calculate_company_fingerprint(" ACME\tTRADERS ", " 2024-04-01 ", "2024-04-01", "27ABCDE1234F1Z5 ", "abc-1"),
            kVectorDigest);
  EXPECT_EQ(calculate_company_fingerprint("acme traders", "2024-04-01", "2024-04-01", "27AbCdE1234f1Z5", "{ abc-1 }"),
            kVectorDigest);
}

TEST(CompanyFingerprint, AbsentAndEmptyFields) {
  // Name and books-from date are required, and an empty string is as bad as an absent value: there
  // is no fingerprint then, rather than a hash of a partial text.
  EXPECT_EQ(calculate_company_fingerprint("Acme", ""), std::nullopt);
  EXPECT_EQ(calculate_company_fingerprint("Acme", std::nullopt), std::nullopt);
  EXPECT_EQ(calculate_company_fingerprint("", "2024-04-01"), std::nullopt);
  EXPECT_EQ(calculate_company_fingerprint(std::nullopt, "2024-04-01"), std::nullopt);
  // The three optional fields keep their key with an empty value. Empty and absent give the same
  // text, so a caller may pass either without changing the digest.
  EXPECT_EQ(company_fingerprint_text("Acme", "2024-04-01", "", "", ""),
            "name=acme|books_from=2024-04-01|financial_year_from=|gstin=|guid=");
  EXPECT_EQ(company_fingerprint_text("Acme", "2024-04-01"),
            "name=acme|books_from=2024-04-01|financial_year_from=|gstin=|guid=");
  // Blanks only pass the emptiness test and hash an empty name field.
  EXPECT_EQ(company_fingerprint_text("   ", "2024-04-01"), "name=|books_from=2024-04-01|financial_year_from=|gstin=|guid=");
  EXPECT_EQ(calculate_company_fingerprint("   ", "2024-04-01"),
            "8d92d28bb90a508ad34a842727ba5d19d8c9f24abf9264295659f06eace0a764");
  // Inner blanks of the dates and the GSTIN stay; only their ends are trimmed.
  EXPECT_EQ(company_fingerprint_text("A", " 1 Apr  2024 ", std::nullopt, " 27ab cd "),
            "name=a|books_from=1 apr  2024|financial_year_from=|gstin=27AB CD|guid=");
}

TEST(CompanyFingerprint, FullCaseMappingAndTheUnicodeSpaces) {
  // Sharp s: lower-cased names keep it, the upper-cased GSTIN turns it into SS.
  EXPECT_EQ(company_fingerprint_text("STRA\xC3\x9F" "E Traders", "2024-04-01", std::nullopt, "27\xC3\x9Fx"),
            "name=stra\xC3\x9F" "e traders|books_from=2024-04-01|financial_year_from=|gstin=27SSX|guid=");
  EXPECT_EQ(company_fingerprint_text("\xC4\xB0zmir", "2024-04-01"),
            "name=i\xCC\x87zmir|books_from=2024-04-01|financial_year_from=|gstin=|guid=");
  for (const char32_t space : white_space()) {
    const std::string s = utf8(space);
    // The space stands at both ends and doubled in the middle, so each of the 29 is tried for
    // trimming as well as for collapsing.
    EXPECT_EQ(company_fingerprint_text(s + "Acme" + s + s + "Traders" + s, s + "2024-04-01" + s),
              "name=acme traders|books_from=2024-04-01|financial_year_from=|gstin=|guid=")
        << std::hex << static_cast<unsigned>(space);
    EXPECT_EQ(canonical_company_guid(s + "{" + s + "G" + s + "}" + s), "g") << std::hex << static_cast<unsigned>(space);
  }
  // Look-alikes that are not white space stay in the text.
  for (const char32_t other : {char32_t(0x200B), char32_t(0x180E), char32_t(0xFEFF), char32_t(0x2060)}) {
    const std::string s = utf8(other);
    EXPECT_EQ(company_fingerprint_text("Acme" + s + "Traders", "2024-04-01"),
              "name=acme" + s + "traders|books_from=2024-04-01|financial_year_from=|gstin=|guid=")
        << std::hex << static_cast<unsigned>(other);
  }
}

TEST(CompanyGuidResolver, OneMatchOnlyWithTheGuidAsStored) {
  struct Entry { std::string name, guid; };
  // The third entry folds to the same name as the second, but its GUID is blank, so it does not
  // count as a second match. The GUID found is trimmed, yet keeps its braces and letter case.
  const std::vector<Entry> list = {{"Other", "{O-1}"}, {"Acme Traders", " {AbC-9} "}, {"Acme  traders", "  "}};
  EXPECT_EQ(resolve_company_guid(list, "ACME  traders"), "{AbC-9}");
  EXPECT_EQ(resolve_company_guid(list, ""), std::nullopt);
  EXPECT_EQ(resolve_company_guid(list, "   "), std::nullopt);
  EXPECT_EQ(resolve_company_guid(list, "Missing"), std::nullopt);
  // Two entries of one name are ambiguous even when their GUIDs agree, so the lookup gives nothing
  // rather than the first of them.
  const std::vector<Entry> twins = {{"Acme", "{G-1}"}, {"acme", "{G-1}"}};
  EXPECT_EQ(resolve_company_guid(twins, "Acme"), std::nullopt);
  const std::vector<Entry> blank = {{"Acme", ""}};
  EXPECT_EQ(resolve_company_guid(blank, "Acme"), std::nullopt);
  EXPECT_EQ(resolve_company_guid(std::optional<std::vector<Entry>>{}, "Acme"), std::nullopt);

  // The JSON form takes the same lookup; an entry without a GUID and one that is not an object do
  // not stop it.
  const ordered_json json_list = {{{"name", "Acme"}, {"guid", "{G-1}"}}, {{"name", "Other"}}, "junk"};
  EXPECT_EQ(resolve_company_guid(json_list, "acme"), "{G-1}");
  EXPECT_EQ(resolve_company_guid(ordered_json(nullptr), "acme"), std::nullopt);
}

TEST(HeartbeatIdentityFields, TheBlockInItsKeyOrderOrNothing) {
  const ordered_json full = {{"company_name", " Acme   Traders "}, {"books_from", "2024-04-01"},
                             {"financial_year_from", "2024-04-01"}, {"gstin", " 27abcde1234f1z5 "},
                             {"company_guid", " {ABC-1} "},       {"identity_complete", true}};
  // The key order is compared apart from the values, because ordered_json keeps the order of
  // insertion.
  const ordered_json block = heartbeat_identity_fields(full);
  std::vector<std::string> keys;
  for (const auto& item : block.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active_company", "books_from", "financial_year_from", "gstin",
                                            "company_guid", "active_tally_company_fingerprint"}));
  EXPECT_EQ(block["active_company"], "Acme   Traders");
  EXPECT_EQ(block["gstin"], "27abcde1234f1z5");  // as the profile gave it; hashed upper-cased
  EXPECT_EQ(block["company_guid"], "{ABC-1}");
  EXPECT_EQ(block["active_tally_company_fingerprint"], kVectorDigest);

  auto without = [&](const char* key) {
    ordered_json copy = full;
    copy.erase(key);
    return copy;
  };
  // Each of these keys is required. Without one the result is an empty object, never a block with
  // some of the identity in it.
  EXPECT_EQ(heartbeat_identity_fields(without("identity_complete")), ordered_json::object());
  EXPECT_EQ(heartbeat_identity_fields(without("company_guid")), ordered_json::object());
  EXPECT_EQ(heartbeat_identity_fields(without("books_from")), ordered_json::object());
  EXPECT_EQ(heartbeat_identity_fields(without("company_name")), ordered_json::object());
  EXPECT_EQ(heartbeat_identity_fields(ordered_json(nullptr)), ordered_json::object());
  ordered_json incomplete = full;
  incomplete["identity_complete"] = false;
  EXPECT_EQ(heartbeat_identity_fields(incomplete), ordered_json::object());

  // The profile's own keys stand in for company_name and company_guid.
  ordered_json profile_keys = without("company_name");
  profile_keys.erase("company_guid");
  profile_keys["name"] = "Acme Traders";
  profile_keys["guid"] = "abc-1";
  EXPECT_EQ(heartbeat_identity_fields(profile_keys)["active_tally_company_fingerprint"], kVectorDigest);

  // A missing financial year reports and hashes the books-from date; blanks do not fall back.
  ordered_json no_fy = without("financial_year_from");
  no_fy["books_from"] = " 2024-04-01 ";
  EXPECT_EQ(heartbeat_identity_fields(no_fy)["financial_year_from"], "2024-04-01");
  EXPECT_EQ(heartbeat_identity_fields(no_fy)["active_tally_company_fingerprint"], kVectorDigest);
  ordered_json blank_fy = full;
  blank_fy["financial_year_from"] = "  ";
  EXPECT_EQ(heartbeat_identity_fields(blank_fy)["financial_year_from"], "");
  EXPECT_EQ(heartbeat_identity_fields(blank_fy)["active_tally_company_fingerprint"],
            calculate_company_fingerprint("Acme Traders", "2024-04-01", "", "27ABCDE1234F1Z5", "abc-1"));

  ordered_json no_gstin = full;
  no_gstin["gstin"] = "   ";
  // A blank GSTIN is reported as null, unlike the blank financial year above, which stays an empty
  // string.
  EXPECT_EQ(heartbeat_identity_fields(no_gstin)["gstin"], nullptr);

  // Values that are not text are hashed as their text; the flag counts by its truth.
  const ordered_json numbers = {{"company_name", "Acme"}, {"books_from", 20240401}, {"company_guid", 7},
                                {"identity_complete", 1}};
  // The profile has no financial year, so the books-from value 20240401 fills both date fields,
  // which is why the expected call below passes it twice.
  const ordered_json numeric_block = heartbeat_identity_fields(numbers);
  EXPECT_EQ(numeric_block["books_from"], "20240401");
  EXPECT_EQ(numeric_block["company_guid"], "7");
  EXPECT_EQ(numeric_block["active_tally_company_fingerprint"],
            calculate_company_fingerprint("Acme", "20240401", "20240401", "", "7"));
  // Zero, an empty string, null and an empty array all count as false, so the identity is withheld
  // as it is for a plain false.
  for (const ordered_json& flag : {ordered_json(0), ordered_json(""), ordered_json(nullptr), ordered_json::array()}) {
    ordered_json copy = numbers;
    copy["identity_complete"] = flag;
    EXPECT_EQ(heartbeat_identity_fields(copy), ordered_json::object()) << flag;
  }
}

// Two open companies that print one name: the open-company read keeps both, no GUID is
// resolved, and the heartbeat sends no identity key.
TEST(HeartbeatIdentityFields, TwoOpenCompaniesOfOneNameSendNoIdentity) {
  testing::ClientHarness h;
  // The first two names differ in case and spacing but fold to one, so the lookup sees two
  // matches.
  h.tally.set_companies({{"Acme Traders", "{G-1}"}, {"ACME  TRADERS", "{G-2}"}, {"Other", "{G-3}"}});
  const auto loaded = h.client->read_loaded_companies();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 3u);
  // The failed lookup becomes an empty GUID here. That alone empties the block, although the
  // profile claims to be complete and has its name and date.
  const ordered_json profile = {{"name", "Acme Traders"}, {"books_from", "2024-04-01"},
                                {"guid", resolve_company_guid(loaded, "Acme Traders").value_or("")},
                                {"identity_complete", true}};
  EXPECT_EQ(heartbeat_identity_fields(profile), ordered_json::object());
  EXPECT_EQ(resolve_company_guid(loaded, "other"), "{G-3}");
}

}  // namespace
}  // namespace tally_agent
