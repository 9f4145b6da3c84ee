// The companies a request names decode by HTML's whole table, the same decoder the party
// matching uses: a company written with any named reference is recognised.
#include <gtest/gtest.h>

#include "tally_agent/tally/company/write_company_guard.hpp"

namespace tally_agent {
namespace {

TEST(TargetCompaniesReferences, AnyNamedReferenceOfHtmlIsDecoded) {
  const std::string request =
      "<ENVELOPE><BODY><DESC><STATICVARIABLES>"
      "<SVCURRENTCOMPANY>Caf&eacute; &Lstrok;&oacute;d&zacute; &amp; Co</SVCURRENTCOMPANY>"
      "<SVCURRENTCOMPANY>Shree&nbspTraders</SVCURRENTCOMPANY>"
      "<SVCURRENTCOMPANY>&Aring;rhus &#x41;&#66;</SVCURRENTCOMPANY>"
      "</STATICVARIABLES></DESC></BODY></ENVELOPE>";
  EXPECT_EQ(target_companies(request),
            (std::vector<std::string>{"Caf\xC3\xA9 \xC5\x81\xC3\xB3" "d\xC5\xBA & Co", "Shree\xC2\xA0Traders",
                                      "\xC3\x85rhus AB"}));
}

}  // namespace
}  // namespace tally_agent
