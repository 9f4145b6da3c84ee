/*
 * Calls the policy functions for foreign requests directly with literal input, without a server or
 * a running Tally. They take a request's XML, the list of open companies, the pressure state, or a
 * host, origin or target string, and return a name, a refusal or a yes or no. The refusal builds
 * on the others: it weighs the pressure state first, then the company named in the XML, and words
 * its reason in ASCII. Most tests are tables whose rows stream their input, so a failure shows
 * which row broke.
 */
#include "tally_agent/tally/proxy/foreign_policy.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/tally/governance/tally_port_manager.hpp"
#include "tally_agent/tally/governance/tally_pressure.hpp"

namespace tally_agent {
namespace {

using nlohmann::json;

TEST(ForeignPolicy, RequestNameIsTheFirstShortIdElseTheReportName) {
  struct Case {
    std::string xml;
    std::string name;
  };
  const std::string long_id(81, 'x');
  // Tags match in either case, an ID may carry attributes, and blanks around the name are trimmed.
  // Control characters and inner line breaks each become a question mark, while other non-ASCII
  // text is kept as it is.
  const std::vector<Case> cases = {
      {"<ENVELOPE><HEADER><ID>List of Accounts</ID></HEADER></ENVELOPE>", "List of Accounts"},
      {"<id TYPE=\"Data\">  Day Book \n</id>", "Day Book"},
      {"<ID>" + long_id + "</ID><ID>Second</ID>", "Second"},  // 81 characters: passed over
      {"<ID>" + std::string(80, 'y') + "</ID>", std::string(80, 'y')},
      {"<ID>   </ID><REPORTNAME>Trial Balance</REPORTNAME>", "Trial Balance"},
      {"<REPORTNAME NAME=\"x\">Balance Sheet</REPORTNAME>", "?"},  // the report name takes no attributes
      {"<IDENTITY>x</IDENTITY><ID/>", "?"},
      {"<ID>Bad\x01Name</ID>", "Bad?Name"},
      {"<ID>Two\nLines</ID>", "Two?Lines"},
      {"", "?"},
      {"<ID>\xE0\xA4\x95\xE0\xA4\xBE</ID>", "\xE0\xA4\x95\xE0\xA4\xBE"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_name(c.xml), c.name) << c.xml;
}

TEST(ForeignPolicy, LoadedNamesTakeEachFormOfItem) {
  const std::vector<json> items = {json{{"name", " Alpha "}},
                                   json{{"NAME", "Beta"}},
                                   json{{"company_name", "Gamma"}},
                                   json{{"name", ""}, {"NAME", "Delta"}},
                                   json("Epsilon"),
                                   json(42),
                                   json{{"guid", "x"}},
                                   json("   "),
                                   json(nullptr)};
  // The order of the items is kept. An empty "name" falls through to "NAME", a number becomes its
  // text, and items that are blank, null or without a name key are dropped.
  EXPECT_EQ(loaded_names(items), (std::vector<std::string>{"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "42"}));
}

TEST(ForeignPolicy, CompanyNamesCompareFoldedWithCollapsedBlanks) {
  EXPECT_EQ(norm_company("  Shree\t\tTRADERS  "), "shree traders");
  // The literal is split because "e" is a hex digit and would otherwise be read as part of the
  // escape before it. Both sides fold to "strasse"; lower-casing alone would keep the sharp s and
  // the names would differ.
  EXPECT_EQ(norm_company("STRASSE"), norm_company("Stra\xC3\x9F" "e"));  // folding, not lower-casing
  const auto xml = [](const std::string& company) {
    return "<ENVELOPE><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>" + company +
           "</SVCURRENTCOMPANY></STATICVARIABLES></DESC></BODY></ENVELOPE>";
  };
  const std::vector<json> open = {json{{"name", "Shree Traders"}}, json("A & B Ltd")};
  EXPECT_EQ(company_not_open(xml("shree   traders"), open), std::nullopt);
  EXPECT_EQ(company_not_open(xml("A &amp; B Ltd"), open), std::nullopt);  // unescaped before comparing
  // The name comes back as the request spelled it, not in its folded form, so it can be shown in a
  // message.
  EXPECT_EQ(company_not_open(xml("Other Co"), open), std::optional<std::string>("Other Co"));
  EXPECT_EQ(company_not_open(xml("Other Co"), {}), std::nullopt);  // open companies unknown
  EXPECT_EQ(company_not_open("<ENVELOPE/>", open), std::nullopt);  // names none
}

TEST(ForeignPolicy, RefusalsInOrderHeldThenCoolingThenCompany) {
  // Time stands still in this test, so a cool-down cannot run down between the calls that compare
  // it.
  auto clock = std::make_shared<ManualClock>(1000.0);
  const std::string xml =
      "<ENVELOPE><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>Caf\xC3\xA9 Co</SVCURRENTCOMPANY>"
      "</STATICVARIABLES></DESC></BODY></ENVELOPE>";
  const std::vector<json> open = {json("Shree Traders")};
  {
    TallyPressure pressure(clock);
    // The accented letter takes two bytes in UTF-8 but becomes one question mark in the reason.
    EXPECT_EQ(refusal(xml, pressure, open),
              (ForeignRefusal{409, "Company 'Caf? Co' is not open in Tally - nothing was sent", 0}));
    EXPECT_EQ(refusal(xml, pressure, {}), std::nullopt);
    pressure.note_tally_away("test");
    // The same XML and company list gave 409 above, so a 503 now proves that the cool-down is
    // weighed before the company.
    const auto cooling = refusal(xml, pressure, open);
    ASSERT_TRUE(cooling);
    EXPECT_EQ(cooling->status, 503);
    EXPECT_EQ(cooling->reason, "Tally is slow or still starting - nothing was sent, try again later");
    EXPECT_EQ(cooling->retry_after, 30);
  }
  {
    TallyPressure pressure(clock);
    pressure.note_request_unsettled("PROXY", "timeout");
    // The company is still not open here, so this answer shows that an unsettled earlier request
    // also outranks the company check.
    EXPECT_EQ(refusal(xml, pressure, open),
              (ForeignRefusal{503, "Tally is still busy with an earlier request - nothing was sent, try again shortly", 30}));
  }
  {
    TallyPressure pressure(clock);
    // A reply judged as pressure starts a cool-down; the refusal asks for at least its rest.
    for (int i = 0; i < 3; ++i) pressure.note("Vouchers", 200000, true, 1000, 200000);
    // The rest must exceed 30, the value seen above, or the last check could not tell the real
    // remaining time from the floor.
    ASSERT_GT(pressure.seconds_left(), 30);
    // This envelope names no company, so only the cool-down can refuse it.
    const auto cooling = refusal("<ENVELOPE/>", pressure, open);
    ASSERT_TRUE(cooling);
    EXPECT_EQ(cooling->retry_after, pressure.seconds_left());
  }
}

TEST(ForeignPolicy, AsciiTextReplacesEachOtherCharacterOnce) {
  // The two-byte and the three-byte character give one mark each, and so do the carriage return
  // and the line feed.
  EXPECT_EQ(ascii_text("Caf\xC3\xA9 \xE0\xA4\x95!\r\n"), "Caf? ?!??");
}

TEST(ForeignPolicy, TargetIsSelfByListeningPortOrOwnPort) {
  OwnPorts own;
  own.add(9000);
  EXPECT_TRUE(target_is_self("http://localhost:9001", 9000, own));   // the proxy is always own
  EXPECT_TRUE(target_is_self("http://localhost:9000/", 9555, own));  // the held guard port
  EXPECT_TRUE(target_is_self("http://127.0.0.1:9555", 9555, own));   // this listener
  EXPECT_FALSE(target_is_self("http://localhost:9009", 9000, own));
  EXPECT_FALSE(target_is_self("http://localhost", 9000, own));        // no port to read
  EXPECT_FALSE(target_is_self("not a url", 9000, own));
  // A port out of range or with letters in it answers false instead of throwing.
  EXPECT_FALSE(target_is_self("http://localhost:99999", 9000, own));
  EXPECT_FALSE(target_is_self("http://localhost:x1", 9000, own));
}

TEST(ForeignPolicy, OnlyLoopbackHostsAreServed) {
  // The whole 127.x.x.x range counts, the port is optional, and IPv6 is taken in brackets in its
  // short or long spelling.
  for (const char* host : {"localhost", "LOCALHOST:9001", "127.0.0.1", "127.0.0.1:9000", "127.1.2.3:80", "[::1]",
                           "[::1]:9001", "[0:0:0:0:0:0:0:1]:9001"}) {
    EXPECT_TRUE(loopback_host(host)) << host;
  }
  // A name that merely begins with "localhost" fails, as do a port that is no number, an unclosed
  // bracket and a bare IPv6 address.
  for (const char* host : {"evil.example", "evil.example:9001", "localhost.evil.example", "192.168.1.5:9001",
                           "0.0.0.0", "[::2]:9001", "127.0.0.1:port", "", "[::1", "::1"}) {
    EXPECT_FALSE(loopback_host(host)) << host;
  }
}

TEST(ForeignPolicy, OriginsOfTheCloudAndOfLoopbackPagesAreAllowed) {
  EXPECT_EQ(origin_of("https://App.Wexel.example/api/v1"), std::optional<std::string>("https://app.wexel.example"));
  // 443 is the default port of https and is dropped, so both spellings give one origin; 8080 below
  // is kept.
  EXPECT_EQ(origin_of("https://app.wexel.example:443"), std::optional<std::string>("https://app.wexel.example"));
  EXPECT_EQ(origin_of("http://app.wexel.example:8080/x"), std::optional<std::string>("http://app.wexel.example:8080"));
  EXPECT_EQ(origin_of("app.wexel.example"), std::nullopt);

  // The cloud address carries a path, so it has to be reduced to its origin before it can match.
  const std::optional<std::string> cloud = "https://app.wexel.example/api";
  for (const char* origin : {"https://app.wexel.example", "https://APP.wexel.example:443", "http://localhost",
                             "http://localhost:3000", "http://127.0.0.1:8080", "http://[::1]:5173"}) {
    EXPECT_TRUE(allowed_origin(origin, cloud)) << origin;
  }
  for (const char* origin : {"https://evil.example", "null", "http://app.wexel.example", "https://localhost",
                             "http://localhost.evil.example", "http://127.0.0.2", "https://app.wexel.example/path",
                             "file://", ""}) {
    EXPECT_FALSE(allowed_origin(origin, cloud)) << origin;
  }
  EXPECT_FALSE(allowed_origin("https://app.wexel.example", std::nullopt));
}

}  // namespace
}  // namespace tally_agent
