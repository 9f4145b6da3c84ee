/*
 * Checks the text and byte layer that signed requests rest on, working up from small helpers to
 * whole signatures. A request is turned into canonical text, its body is hashed into one of the
 * fields, and the signer and verifier then work on exactly that text. Many expected values are
 * fixed literals, so a changed separator, escape or number format shows up as a failed comparison
 * even when signer and verifier still agree with each other. The cases share no state, and each
 * builds its own request, key or value.
 */
#include "tally_agent/supervisor/recovery/recovery_channel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "tally_agent/supervisor/recovery/recovery_signed_request.hpp"

namespace tally_agent::recovery {
namespace {

using nlohmann::json;

// Reads two digits at a time in base 16. The bound i + 1 < size drops an odd last digit, so "abc"
// gives the single byte 0xab, and a pair that does not start with a hex digit makes std::stoi
// throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable matters: as a signed char, 0xfe would be negative and c >> 4 would
  // index before the table. As written, 0xfe gives d[15] and d[14], which is "fe".
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Vectors below were computed apart from this code, with Python's json and hashlib and the
// `cryptography` package's Ed25519, and are kept here as literals.

TEST(CanonicalRequest, SerialisesNormalisedLinesByteForByte) {
  CanonicalRequest request;
  // The fields are given untidy on purpose. The expected bytes start with 504f53540a, "POST" and a
  // line feed, so the method is both trimmed and put in upper case.
  request.method = " post ";
  request.path = "api/connector/supervisor/heartbeat/signed";
  request.timestamp = " 2026-03-01T09:30:05.123456+00:00 ";
  request.nonce = std::string(32, 'n');
  request.sequence = 7;
  request.device_id = "dev-1";
  request.installation_id = "INS-00112233aabbccdd";
  // Upper-case hex goes in and lower case comes out, so a digest written either way leads to the
  // same signed text.
  request.body_sha256 = "6071E7AA781E8ADC235DB31B17E6D0EE414A17031B1744A38FBF2CD17EFFCBCE";
  // Each of the eight fields ends in a line feed, the last one included: sequence 7 appears as
  // 370a, and the text closes with 0a after the digest.
  EXPECT_EQ(to_hex(request.serialize()),
            "504f53540a2f6170692f636f6e6e6563746f722f73757065727669736f722f6865617274626561742f7369676e65640a32"
            "3032362d30332d30315430393a33303a30352e3132333435362b30303a30300a6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e"
            "6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e0a370a6465762d310a494e532d303031313232333361616262636364640a3630373165"
            "37616137383165386164633233356462333162313765366430656534313461313730333162313734346133386662663263"
            "643137656666636263650a");
}

TEST(CanonicalRequest, SignatureMatchesAnIndependentSigner) {
  std::string seed;
  // A fixed seed of the bytes 0 to 31 makes the key pair, and with it the signature, the same on
  // each run.
  for (int i = 0; i < 32; ++i) seed.push_back(static_cast<char>(i));
  const auto signer = Ed25519Signer::create(seed);
  ASSERT_TRUE(signer);
  EXPECT_EQ(base64_encode(signer->public_key()), "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=");
  CanonicalRequest request{"POST",
                           "/api/connector/supervisor/heartbeat/signed",
                           "2026-03-01T09:30:05.123456+00:00",
                           std::string(32, 'n'),
                           7,
                           "dev-1",
                           "INS-00112233aabbccdd",
                           sha256_hex(encode_signed_body(json{{"b", "é"}, {"a", 1}}))};
  // This is the digest the previous test passes in upper case. The keys were listed b before a,
  // but the JSON object sorts them, so the listed order has no effect on the hash.
  EXPECT_EQ(request.body_sha256, "6071e7aa781e8adc235db31b17e6d0ee414a17031b1744a38fbf2cd17effcbce");
  // After normalising, the eight fields equal those of the previous test, so this signature covers
  // the very bytes compared there.
  EXPECT_EQ(base64_encode(signer->sign(request.serialize()).value()),
            "0ONKRVFjiisuAyX/EWd7vFgRPupy9Hahj2COE9Kz5o8o5gT0uwKlbqaiC7wrXG/PTaDFM1ACs2+jKqhd+q38Aw==");
}

TEST(CanonicalJson, MatchesPythonsSortedCompactForm) {
  // The numbers are picked where formatters differ: 1e16 must become 1e+16, 1e-7 must become
  // 1e-07, 100.0 keeps its .0, -0.0 keeps its sign, and the long integer must not pass through a
  // double.
  const json value = json::parse(
      R"({"zeta": 1, "alpha": [1, 2.5, -0.0, 1e16, 1e-7, 123456789012345678, 0.1, 100.0, 1.5e300],
          "ünï": "café ✓ 𝄞", "Beta": {"b": true, "a": null, "c": "line\nfeed\t\"q\"\\"}, "n": -42})");
  const auto bytes = canonical_json_bytes(value);
  ASSERT_TRUE(bytes);
  // Keys sort by byte value, so "Beta" comes before "alpha" and the key starting with 0xc3 comes
  // last. Non-ASCII text stays as raw UTF-8 here.
  EXPECT_EQ(*bytes,
            "{\"Beta\":{\"a\":null,\"b\":true,\"c\":\"line\\nfeed\\t\\\"q\\\"\\\\\"},\"alpha\":[1,2.5,-0.0,1e+16,1e-07,"
            "123456789012345678,0.1,100.0,1.5e+300],\"n\":-42,\"zeta\":1,\"\xc3\xbcn\xc3\xaf\":\"caf\xc3\xa9 "
            "\xe2\x9c\x93 \xf0\x9d\x84\x9e\"}");
  EXPECT_EQ(hash_json_body(value), "fede86c82b2a3a3773614f522dbae8793d511fe3183a6344749a02024e7199de");
  // The signed-body form escapes every non-ASCII character.
  EXPECT_EQ(sha256_hex(encode_signed_body(value)), "99737163cab245c86a32eb8cd48fdeb86f9a628604d0b32b6b97d1629c89100d");
}

TEST(CanonicalJson, KeyOrderAndWhiteSpaceDoNotMatterButNaNIsRefused) {
  EXPECT_EQ(hash_json_body(json::parse(R"({"a":1,"b":{"y":2,"x":[1,2]}})")),
            hash_json_body(json::parse("{ \"b\" : { \"x\" : [ 1 , 2 ] , \"y\" : 2 } ,\n \"a\" : 1 }")));
  // An empty object hashes as the two bytes {}, which is not the same as the hash of an absent
  // body.
  EXPECT_EQ(hash_json_body(json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The bad number sits in an array inside two objects, so looking only at top-level values
    // would miss it. JSON has no way to write NaN or infinity, and the result is empty instead of
    // a hash of some substitute.
    json deep = {{"a", {{"b", json::array({1, bad})}}}};
    EXPECT_FALSE(canonical_json_bytes(deep));
    EXPECT_FALSE(hash_json_body(deep));
    EXPECT_FALSE(hash_json_body(nlohmann::ordered_json{{"x", bad}}));
  }
}

TEST(BodyHash, AbsentBodyIsTheEmptyString) {
  // This is SHA-256 of zero bytes, so a request without a body still fills its digest line.
  EXPECT_EQ(body_sha256(std::nullopt), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(body_sha256(std::string()), body_sha256(std::nullopt));
  EXPECT_NE(body_sha256(std::string("x")), body_sha256(std::nullopt));
}

TEST(NormalizePath, TrimsAndAddsTheLeadingSlash) {
  EXPECT_EQ(normalize_path("api/x"), "/api/x");
  // The trim takes the line feed too, which matters because line feeds separate the fields of the
  // signed text.
  EXPECT_EQ(normalize_path("  /api/x \n"), "/api/x");
  EXPECT_EQ(normalize_path(""), "/");
}

TEST(Base64, StandardAlphabetWithStrictDecoding) {
  // The explicit length 3 is needed because the literal begins with a zero byte. The 24 bits split
  // into 0, 15, 63 and 62, which are A, P, / and +.
  EXPECT_EQ(base64_encode(std::string("\x00\xff\xfe", 3)), "AP/+");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_decode("AP/+"), std::string("\x00\xff\xfe", 3));
  EXPECT_EQ(base64_decode("YWI="), "ab");
  EXPECT_EQ(base64_decode(""), "");
  // The faults are missing, misplaced or excess padding, the URL alphabet, a stray space and, in
  // "YR==", leftover bits that are not zero: R is 17, binary 010001, and its last four bits belong
  // to no byte.
  for (const char* bad : {"YWI", "YW=I", "YQ=a", "Y===", "YR==", "AP_-", "YWI= ", "=YWI"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Ed25519, RfcVectorOneSignsAndVerifies) {
  const std::string secret = unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  const std::string expected_sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  const auto signer = Ed25519Signer::create(secret);
  ASSERT_TRUE(signer);
  EXPECT_EQ(to_hex(signer->public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing uses no random input, so the signature can be compared byte for byte.
  EXPECT_EQ(signer->sign(""), expected_sig);
  const auto verifier = Ed25519Verifier::create(signer->public_key());
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verifier->verify("", expected_sig));
}

TEST(Ed25519, RoundTripAndAnyFlippedBitFails) {
  const auto pair = generate_ed25519_keypair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->private_key.size(), 32u);
  EXPECT_EQ(pair->public_key.size(), 32u);
  const auto signer = Ed25519Signer::create(pair->private_key);
  const auto verifier = Ed25519Verifier::create(pair->public_key);
  ASSERT_TRUE(signer && verifier);
  EXPECT_EQ(signer->public_key(), pair->public_key);
  CanonicalRequest request{"GET",
                           "/api/connector/supervisor/commands/next",
                           "2026-03-01T09:30:05+00:00",
                           std::string(32, 'a'),
                           41,
                           "dev",
                           "INS-0000000000000000",
                           body_sha256(std::nullopt)};
  const std::string text = request.serialize();
  const std::string signature = signer->sign(text).value();
  EXPECT_TRUE(verifier->verify(text, signature));
  // Steps of 37 through 512 bits give 14 flips, from bit 0 to bit 481, touching both halves of the
  // signature. As 37 is odd, the place within the byte changes too: bit 37 is bit 5 of byte 4.
  for (std::size_t bit = 0; bit < signature.size() * 8; bit += 37) {
    std::string flipped = signature;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(verifier->verify(text, flipped)) << bit;
  }
  // Any one field changed, the sequence included, breaks the signature.
  for (int field = 0; field < 8; ++field) {
    // A fresh copy each round means exactly one field differs from what was signed.
    CanonicalRequest changed = request;
    switch (field) {
      case 0: changed.method = "POST"; break;
      case 1: changed.path = "/api/x"; break;
      case 2: changed.timestamp = "2026-03-01T09:30:06+00:00"; break;
      case 3: changed.nonce = std::string(32, 'b'); break;
      case 4: changed.sequence = 42; break;
      case 5: changed.device_id = "dev2"; break;
      case 6: changed.installation_id = "INS-0000000000000001"; break;
      case 7: changed.body_sha256 = body_sha256(std::string("x")); break;
    }
    EXPECT_FALSE(verifier->verify(changed.serialize(), signature)) << field;
  }
  // A signature that is not 64 bytes long must give false like any other bad one.
  EXPECT_FALSE(verifier->verify(text, signature.substr(0, 63)));
  EXPECT_FALSE(verifier->verify(text, ""));
}

TEST(Ed25519, KeysOfTheWrongLengthAreRefused) {
  EXPECT_FALSE(Ed25519Signer::create(std::string(31, 'k')));
  EXPECT_FALSE(Ed25519Signer::create(std::string(33, 'k')));
  EXPECT_FALSE(Ed25519Verifier::create(""));
  EXPECT_FALSE(Ed25519Verifier::create(std::string(64, 'k')));
}

// The channel's base64, Ed25519, time text and URL judgement are the common ones, not copies.
TEST(SharedHelpers, TheChannelUsesTheCommonOnes) {
  static_assert(std::is_same_v<Ed25519Signer, ed25519::Signer>);
  static_assert(std::is_same_v<Ed25519Verifier, ed25519::Verifier>);
  static_assert(std::is_same_v<Ed25519KeyPair, ed25519::KeyPair>);
  using Decode = std::optional<std::string> (*)(std::string_view);
  using Encode = std::string (*)(std::string_view);
  // Equal addresses show one function under two names, where a wrapper with the same behaviour
  // would fail. The casts fix which signature is meant.
  EXPECT_EQ(static_cast<Decode>(&base64_decode), static_cast<Decode>(&tally_agent::base64_decode));
  EXPECT_EQ(static_cast<Encode>(&base64_encode), static_cast<Encode>(&tally_agent::base64_encode));
  EXPECT_EQ(static_cast<Encode>(&sha256_hex), static_cast<Encode>(&tally_agent::sha256_hex));
  EXPECT_EQ(&utc_isoformat, &time_format::utc_isoformat);
}

TEST(UtcIsoformat, LeavesOutZeroMicroseconds) {
  EXPECT_EQ(utc_isoformat(1772357405.0), "2026-03-01T09:30:05+00:00");
  EXPECT_EQ(utc_isoformat(1772357405.25), "2026-03-01T09:30:05.250000+00:00");
  // Rounding to microseconds carries over: .9999996 becomes 1000000 microseconds, so the second
  // moves from 05 to 06 and the zero fraction is left out.
  EXPECT_EQ(utc_isoformat(1772357405.9999996), "2026-03-01T09:30:06+00:00");
}

}  // namespace
}  // namespace tally_agent::recovery
