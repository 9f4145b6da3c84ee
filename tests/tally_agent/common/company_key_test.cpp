#include "tally_agent/common/company_key.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

TEST(CompanyKey, OneKeyForTheSpellingsOfOneCompany) {
  struct Case { std::string name, key; };
  const Case cases[] = {
      {"M/s. Shree Traders", "SHREETRADERS"},
      {"M/S SHREE TRADERS", "SHREETRADERS"},
      {"m / s shree traders", "SHREETRADERS"},
      {"Shree  Traders", "SHREETRADERS"},
      {"Shree\xC2\xA0Traders\t\n", "SHREETRADERS"},       // no-break space
      {"Shree\xE3\x80\x80Traders", "SHREETRADERS"},       // ideographic space
      {"MS Shree Traders", "MSSHREETRADERS"},
      {"M/S.M/S.ABC", "M/S.ABC"},
      {"M/S", ""},
      {"M/S.", ""},
      {"", ""},
      {"stra\xC3\x9F" "e", "STRASSE"},                    // full case mapping
      {"\xC3\xA9" "cole", "\xC3\x89" "COLE"},
      {"A & B", "A&B"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalize_company(c.name), c.key) << c.name;
  EXPECT_EQ(normalize_company(std::nullopt), "");
  EXPECT_EQ(normalize_company(std::string_view("m/s. abc")), "ABC");
}

TEST(CompanyKey, ProfileFieldNormalisers) {
  EXPECT_EQ(norm_text(std::string_view("  x y ")), "x y");
  EXPECT_EQ(norm_text(std::string_view("   ")), std::nullopt);
  EXPECT_EQ(norm_text(std::nullopt), std::nullopt);
  EXPECT_EQ(norm_upper(std::string_view(" gst\xC3\x9F ")), "GSTSS");
  EXPECT_EQ(norm_upper(std::string_view(" ")), std::nullopt);
  EXPECT_EQ(norm_email(std::string_view(" A@B.COM ")), "a@b.com");
  EXPECT_EQ(norm_phone(std::string_view(" +91 (22) 555-0101 ")), "+91225550101");
  EXPECT_EQ(norm_phone(std::string_view(" n/a ")), "n/a");
  EXPECT_EQ(norm_phone(std::string_view("")), std::nullopt);
  EXPECT_EQ(norm_name("  Shree \t  TRADERS\n Pvt "), "shree traders pvt");
  EXPECT_EQ(norm_name("   "), "");
}

TEST(CompanyKey, FoldedNamesCompareWithoutLetterCase) {
  EXPECT_EQ(fold_name("  Credit NOTE "), "credit note");
  EXPECT_EQ(fold_name("Credit  Note"), "credit  note");  // inner blanks are part of the name
  EXPECT_EQ(fold_name("STRA\xC3\x9F" "E"), "strasse");     // full folding: sharp s is "ss"
  EXPECT_EQ(fold_name("\xC3\x84ND"), fold_name("\xC3\xa4nd"));
  EXPECT_EQ(fold_name(" \t "), "");
}

TEST(CompanyKey, FullCaseMappingBothWays) {
  struct Case { std::string text, upper, lower; };
  const Case cases[] = {
      {"Stra\xC3\x9F" "e", "STRASSE", "stra\xC3\x9F" "e"},                         // sharp s grows to SS
      {"\xC4\xB0stanbul", "\xC4\xB0STANBUL", "i\xCC\x87stanbul"},                   // dotted capital I: i + dot
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // final sigma
      {"\xEF\xAC\x81le", "FILE", "\xEF\xAC\x81le"},                               // fi ligature
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
    EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
  }
}

}  // namespace
}  // namespace tally_agent
