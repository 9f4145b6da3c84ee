#include "tally_agent/common/ed25519.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 8032 section 7.1, test 1 and test 2.
const std::string kSecret1 = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kPublic1 = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string kSignature1 = from_hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
    "24655141438e7a100b");
const std::string kSecret2 = from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
const std::string kPublic2 = from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::string kSignature2 = from_hex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
    "eeb00d291612bb0c00");

TEST(Ed25519, MatchesTheRfcVectors) {
  EXPECT_EQ(ed25519::public_key_of(kSecret1), kPublic1);
  EXPECT_EQ(ed25519::sign(kSecret1, ""), kSignature1);
  EXPECT_TRUE(ed25519::verify(kPublic1, "", kSignature1));
  EXPECT_EQ(ed25519::sign(kSecret2, "\x72"), kSignature2);
  EXPECT_TRUE(ed25519::verify(kPublic2, "\x72", kSignature2));
}

TEST(Ed25519, VerificationRefusesEveryChange) {
  EXPECT_FALSE(ed25519::verify(kPublic1, "x", kSignature1));
  EXPECT_FALSE(ed25519::verify(kPublic2, "", kSignature1));
  std::string flipped = kSignature1;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  EXPECT_FALSE(ed25519::verify(kPublic1, "", flipped));
  EXPECT_FALSE(ed25519::verify(kPublic1, "", kSignature1.substr(0, 63)));
  EXPECT_FALSE(ed25519::verify(kPublic1, "", kSignature1 + "x"));
  EXPECT_FALSE(ed25519::verify(kPublic1.substr(0, 31), "", kSignature1));
  EXPECT_FALSE(ed25519::sign(kSecret1.substr(1), "m"));
}

TEST(Ed25519, FreshPairsSignAndVerify) {
  const auto a = ed25519::generate();
  const auto b = ed25519::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_EQ(a->public_key.size(), ed25519::KEY_BYTES);
  EXPECT_EQ(ed25519::public_key_of(a->private_key), a->public_key);
  const auto signature = ed25519::sign(a->private_key, "release manifest");
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), ed25519::SIGNATURE_BYTES);
  EXPECT_TRUE(ed25519::verify(a->public_key, "release manifest", *signature));
  EXPECT_FALSE(ed25519::verify(b->public_key, "release manifest", *signature));
}

TEST(Ed25519, PemFormsRoundTrip) {
  const auto pub_pem = ed25519::public_key_to_pem(kPublic1);
  const auto priv_pem = ed25519::private_key_to_pem(kSecret1);
  ASSERT_TRUE(pub_pem && priv_pem);
  EXPECT_EQ(pub_pem->rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  EXPECT_EQ(priv_pem->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(ed25519::public_key_from_pem(*pub_pem), kPublic1);
  EXPECT_EQ(ed25519::private_key_from_pem(*priv_pem), kSecret1);
  // Each reader takes only its own kind of Ed25519 key.
  EXPECT_FALSE(ed25519::public_key_from_pem(*priv_pem));
  EXPECT_FALSE(ed25519::private_key_from_pem(*pub_pem));
  EXPECT_FALSE(ed25519::public_key_from_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
  EXPECT_FALSE(ed25519::private_key_from_pem("not pem"));
}

}  // namespace
}  // namespace tally_agent
