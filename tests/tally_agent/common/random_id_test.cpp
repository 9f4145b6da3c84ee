/*
 * Checks the shape and uniqueness of random identifiers, and the refusal to make one when secure
 * random bytes cannot be had. Results are optional, so a caller must test them before use.
 */
#include "tally_agent/common/random_id.hpp"

#include <set>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

TEST(RandomId, VersionFourUuidsAndHexFromTheSecureGenerator) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = random_uuid();
    ASSERT_TRUE(id);
    // The fixed 4 is the UUID version, and 8, 9, a or b in the fourth group marks the standard
    // variant.
    EXPECT_TRUE(RE2::FullMatch(*id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << *id;
    EXPECT_TRUE(seen.insert(*id).second);
  }
  // The argument counts hex digits, not bytes, so an odd count such as 1 must also come out
  // exactly.
  for (const std::size_t digits : {std::size_t{1}, std::size_t{10}, std::size_t{16}, std::size_t{48}}) {
    const auto hex = random_hex(digits);
    ASSERT_TRUE(hex);
    EXPECT_TRUE(RE2::FullMatch(*hex, "[0-9a-f]*")) << *hex;
    EXPECT_EQ(hex->size(), digits);
  }
  EXPECT_NE(random_hex(32), random_hex(32));
}

// Without secure bytes nothing is made up: no id, and one error line for each refusal.
TEST(RandomId, AFailedSecureGeneratorGivesNoIdAndSaysSo) {
  log::ScopedCapture capture;
  {
    // The forced failure lasts until this block ends, which is why the last check gets an id
    // again.
    ScopedSecureRandomFailure failing;
    EXPECT_EQ(random_uuid(), std::nullopt);
    EXPECT_EQ(random_hex(16), std::nullopt);
    unsigned char bytes[8] = {};
    EXPECT_FALSE(secure_random_bytes(bytes, sizeof bytes));
  }
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, log::Level::Error);
    EXPECT_EQ(r.message, "SECURE_RANDOM_UNAVAILABLE | no secure random bytes; no id was made");
  }
  EXPECT_TRUE(random_uuid());
}

}  // namespace
}  // namespace tally_agent
