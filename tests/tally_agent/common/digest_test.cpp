#include "tally_agent/common/digest.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tally_agent {
namespace {

// Published vectors: FIPS 180-2 (SHA-256) and RFC 4231 test case 2 (HMAC-SHA256).
TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), sha256_hex(std::string_view("a\0b", 3)));
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

using testing::TempDir;

TEST(Sha256Stream, PiecesMakeTheDigestOfTheWhole) {
  Sha256Stream empty;
  EXPECT_EQ(empty.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256Stream pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256File, ReadsAnyLengthAndStopsPastTheLimit) {
  TempDir dir;
  // One million "a": the FIPS 180-2 long vector, just under one block.
  const auto path = dir / "million";
  std::ofstream(path, std::ios::binary) << std::string(1'000'000, 'a');
  auto digest = sha256_file(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, 1'000'000u);
  EXPECT_TRUE(digest->complete);
  EXPECT_EQ(digest->sha256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  const auto big = dir / "big";
  std::string bytes(3 * FILE_DIGEST_BLOCK_BYTES + 5, 'x');
  std::ofstream(big, std::ios::binary) << bytes;
  Sha256Stream whole;
  whole.update(bytes);
  digest = sha256_file(big);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->sha256, whole.hex_digest());
  EXPECT_EQ(digest->size, bytes.size());

  const auto stopped = sha256_file(big, 10);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->complete);
  EXPECT_GT(stopped->size, 10u);
  EXPECT_EQ(stopped->sha256, "");
  EXPECT_TRUE(sha256_file(big, bytes.size())->complete);
  EXPECT_FALSE(sha256_file(dir / "missing"));
  EXPECT_FALSE(sha256_file(dir.path()));
}

}  // namespace
}  // namespace tally_agent
