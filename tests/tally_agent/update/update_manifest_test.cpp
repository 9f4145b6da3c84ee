/*
 * Exercises the checks a release passes before it may be installed: the signed manifest, the
 * ordering of versions, the bytes that get signed, the installer's size and digest, and the list
 * of public keys. The manifest tests start from a valid manifest, change it, and usually sign it
 * again, so that the refusal comes from the change and not from a stale signature. Results are
 * compared by their code, and where several things are wrong at once the code shows which check
 * ran first. The artifact and key tests work on real files in a temporary folder owned by the
 * fixture. No test here reads the real time for validity, because the fixture passes in a fixed
 * moment.
 */
#include "tally_agent/update/update_manifest.hpp"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/test_release.hpp"
#include "tally_agent/common/base64.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/update/update_version.hpp"

namespace tally_agent {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::TestReleaseSigner;

// Lies between the versions the tests use: 1.5.0 and 1.4.10 are above it, 1.4.8 and 1.4 below.
// Changing it can turn an accepted case into a refused one.
constexpr const char* kRunning = "1.4.9";
constexpr const char* kTerms = "2026-01";
const std::string kCloud = "https://cloud.test";
// These are 24 bytes, so the valid artifact_size is 24. The fractional case 24.5 and the float
// case are chosen around that number.
const std::string kInstaller = "installer bytes of 1.5.0";

// Dereferences the parse result without a check, so the text must be a time that parse_iso
// accepts, zone included.
double at(const char* iso) { return *time_format::parse_iso(iso); }

class ManifestTest : public ::testing::Test {
 protected:
  // Must stay declared before keys: members are initialised in declaration order, and keys reads
  // the signer's id and public key.
  TestReleaseSigner signer;
  TrustedKeys keys{{signer.key_id(), signer.public_key()}};
  // A fixed moment, so that the cases one second before and after it stay exact whenever the tests
  // run.
  double now = at("2026-06-01T00:00:00Z");

  json manifest() const { return signer.manifest(kCloud, "rel-150", "1.5.0", kInstaller); }
  // Trusts the fixture signer's key alone and takes kTerms as the accepted terms. Tests pass
  // another running version only when the comparison of versions is their subject.
  UpdateResult<ReleaseManifest> verify(const json& envelope, const char* running = kRunning) const {
    return verify_signed_manifest(envelope, keys, running, kTerms, now);
  }
};

TEST_F(ManifestTest, ASignedCurrentUpgradeIsAccepted) {
  const auto verified = verify(signer.sign(manifest()));
  ASSERT_TRUE(verified) << verified.code();
  EXPECT_EQ(verified->release_id, "rel-150");
  EXPECT_EQ(verified->version, "1.5.0");
  EXPECT_EQ(verified->artifact_size, static_cast<std::int64_t>(kInstaller.size()));
  EXPECT_EQ(verified->artifact_url, kCloud + "/api/connector/releases/rel-150/installer");
  EXPECT_EQ(verified->key_id, signer.key_id());
}

// Each case spoils a manifest that would otherwise be accepted, so its code can be traced to one
// check. A new check in the verifier needs a case here, and its code must not be hidden by an
// earlier check.
TEST_F(ManifestTest, EachRefusalHasItsCode) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* code;
  };
  // The size cases separate three codes. Text is a wrong type; true, 0, -25 and 24.5 are invalid
  // sizes; 24.0 has the right value but is still refused, because it is stored as a floating-point
  // number. The two validity cases miss the fixed moment by one second on either side, and the
  // digest cases cover letter case, length and a letter outside the hexadecimal digits.
  const std::vector<Case> cases = {
      {"missing field", [](json& m) { m.erase("commit_sha"); }, "MANIFEST_FIELDS_INVALID"},
      {"extra field", [](json& m) { m["notes"] = "x"; }, "MANIFEST_FIELDS_INVALID"},
      {"wrong type", [](json& m) { m["version"] = 150; }, "MANIFEST_TYPES_INVALID"},
      {"null text", [](json& m) { m["key_id"] = nullptr; }, "MANIFEST_TYPES_INVALID"},
      {"size as text", [](json& m) { m["artifact_size"] = "25"; }, "MANIFEST_TYPES_INVALID"},
      {"bool as size", [](json& m) { m["artifact_size"] = true; }, "MANIFEST_SIZE_INVALID"},
      {"zero size", [](json& m) { m["artifact_size"] = 0; }, "MANIFEST_SIZE_INVALID"},
      {"negative size", [](json& m) { m["artifact_size"] = -25; }, "MANIFEST_SIZE_INVALID"},
      {"fractional size", [](json& m) { m["artifact_size"] = 24.5; }, "MANIFEST_SIZE_INVALID"},
      {"float", [](json& m) { m["artifact_size"] = static_cast<double>(kInstaller.size()); }, "MANIFEST_FLOAT_FORBIDDEN"},
      {"empty release id", [](json& m) { m["release_id"] = ""; }, "MANIFEST_IDENTITY_MISSING"},
      {"empty build id", [](json& m) { m["build_id"] = ""; }, "MANIFEST_IDENTITY_MISSING"},
      {"empty commit", [](json& m) { m["commit_sha"] = ""; }, "MANIFEST_IDENTITY_MISSING"},
      {"channel", [](json& m) { m["channel"] = "beta"; }, "MANIFEST_CHANNEL_INVALID"},
      {"channel case", [](json& m) { m["channel"] = "Stable"; }, "MANIFEST_CHANNEL_INVALID"},
      {"upper-case digest", [](json& m) { m["artifact_sha256"] = std::string(64, 'A'); }, "MANIFEST_SHA_INVALID"},
      {"short digest", [](json& m) { m["artifact_sha256"] = std::string(63, 'a'); }, "MANIFEST_SHA_INVALID"},
      {"tree digest", [](json& m) { m["program_tree_sha256"] = std::string(64, 'g'); }, "MANIFEST_TREE_SHA_INVALID"},
      {"http URL", [](json& m) { m["artifact_url"] = "http://cloud.test/api/connector/releases/rel-150/installer"; },
       "MANIFEST_URL_INVALID"},
      {"bad version", [](json& m) { m["version"] = "1.5.x"; }, "MANIFEST_VERSION_INVALID"},
      {"prefixed version", [](json& m) { m["version"] = "v1.5"; }, "MANIFEST_VERSION_INVALID"},
      {"empty version part", [](json& m) { m["version"] = "1..5"; }, "MANIFEST_VERSION_INVALID"},
      {"no zone", [](json& m) { m["not_before"] = "2026-01-01T00:00:00"; }, "MANIFEST_TIME_INVALID"},
      {"date only", [](json& m) { m["expires_at"] = "2099-01-01"; }, "MANIFEST_TIME_INVALID"},
      {"not a time", [](json& m) { m["expires_at"] = "soon"; }, "MANIFEST_TIME_INVALID"},
      {"not yet valid", [](json& m) { m["not_before"] = "2026-06-01T00:00:01Z"; }, "RELEASE_NOT_YET_VALID"},
      {"expired", [](json& m) { m["expires_at"] = "2026-05-31T23:59:59Z"; }, "RELEASE_EXPIRED"},
      {"downgrade", [](json& m) { m["version"] = "1.4.8"; }, "NON_UPGRADE_REFUSED"},
      {"equal version", [](json& m) { m["version"] = kRunning; }, "NON_UPGRADE_REFUSED"},
      {"unknown key", [](json& m) { m["key_id"] = "retired-key"; }, "SIGNING_KEY_UNKNOWN"},
      {"terms", [](json& m) { m["terms_revision"] = "2025-12"; }, "TERMS_ACCEPTANCE_REQUIRED"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one change cannot leak into the next.
    json m = manifest();
    c.change(m);
    // Signing comes after the change. With the order reversed, cases that pass the field checks
    // would end in SIGNATURE_INVALID and prove nothing about their own rule.
    const auto verified = verify(signer.sign(m));
    EXPECT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.code(), c.code) << c.name;
  }
}

TEST_F(ManifestTest, UnsafeReleaseIdsAreRefusedBeforeTheyNameAFolder) {
  // The explicit length of 3 keeps the zero byte inside the last id. Built from the bare literal,
  // the string would end at "a". The list covers both slash directions, a drive prefix and control
  // characters.
  const std::vector<std::string> ids = {"..", ".", "../evil", "a/b", "a\\b", "C:evil", "a\nb", std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    json m = manifest();
    m["release_id"] = id;
    // The URL names a plain id, so the odd characters appear in release_id alone and the expected
    // code can only come from that field.
    m["artifact_url"] = kCloud + "/api/connector/releases/x/installer";
    EXPECT_EQ(verify(signer.sign(m)).code(), "MANIFEST_RELEASE_ID_INVALID") << id;
  }
}

TEST_F(ManifestTest, SignatureMustBeOverTheCanonicalBytesByATrustedKey) {
  const json m = manifest();
  // Carries the trusted key id, so the lookup of the key succeeds and the refusal has to come from
  // the signature itself.
  TestReleaseSigner impostor(signer.key_id());
  EXPECT_EQ(verify(impostor.sign(m)).code(), "SIGNATURE_INVALID");

  // The same manifest serialised with blanks, or in another key order, is another message.
  EXPECT_EQ(verify(json{{"manifest", m}, {"signature", signer.signature_of(m.dump(1))}}).code(), "SIGNATURE_INVALID");
  // A plain json object keeps its keys sorted, whereas ordered_json keeps them as inserted.
  // Filling it from the last key to the first gives the same content in reverse order.
  nlohmann::ordered_json reversed;
  for (auto it = m.rbegin(); it != m.rend(); ++it) reversed[it.key()] = *it;
  EXPECT_EQ(verify(json{{"manifest", m}, {"signature", signer.signature_of(reversed.dump())}}).code(),
            "SIGNATURE_INVALID");

  const std::string good = signer.sign(m)["signature"].get<std::string>();
  // Decoding must be strict: a trailing line break, a leading blank or a stray character is
  // refused, not skipped. Dropping four characters removes one whole base64 group, so that text is
  // well formed but three bytes short. A number or null in place of the text gets the same code
  // and must not throw.
  for (const json& bad : {json(good + "\n"), json(" " + good), json(good.substr(0, good.size() - 2) + "!="),
                          json(good.substr(4)), json(42), json(nullptr)}) {
    EXPECT_EQ(verify(json{{"manifest", m}, {"signature", bad}}).code(), "SIGNATURE_INVALID") << bad.dump();
  }
  // A changed manifest under the old signature.
  json changed = m;
  // 999 is a valid size by itself, so the field checks let it through and only the signature
  // reveals the change.
  changed["artifact_size"] = 999;
  EXPECT_EQ(verify(json{{"manifest", changed}, {"signature", good}}).code(), "SIGNATURE_INVALID");
}

TEST_F(ManifestTest, EnvelopeMustBeExactlyManifestAndSignature) {
  const json envelope = signer.sign(manifest());
  // The signature still fits the manifest here; the additional member alone is enough for a
  // refusal.
  json extra = envelope;
  extra["comment"] = "x";
  json no_signature = envelope;
  no_signature.erase("signature");
  for (const json& bad : {json::array(), json("text"), extra, no_signature,
                          json{{"manifest", "text"}, {"signature", envelope["signature"]}}}) {
    EXPECT_EQ(verify(bad).code(), "ENVELOPE_INVALID") << bad.dump();
  }
}

TEST_F(ManifestTest, ChecksRunInTheirOrder) {
  // Fields before any signature work; the key before the signature; the float before it too.
  json extra = manifest();
  extra["notes"] = "x";
  // "AAAA" cannot be a valid signature, so getting a field code back shows that the fields were
  // checked first. The next two cases use it in the same way.
  EXPECT_EQ(verify(json{{"manifest", extra}, {"signature", "AAAA"}}).code(), "MANIFEST_FIELDS_INVALID");
  json unknown = manifest();
  unknown["key_id"] = "retired-key";
  EXPECT_EQ(verify(json{{"manifest", unknown}, {"signature", "AAAA"}}).code(), "SIGNING_KEY_UNKNOWN");
  json with_float = manifest();
  with_float["artifact_size"] = 25.0;
  EXPECT_EQ(verify(json{{"manifest", with_float}, {"signature", "AAAA"}}).code(), "MANIFEST_FLOAT_FORBIDDEN");
  // Validity before the version, the version before the terms.
  json late = manifest();
  late["expires_at"] = "2026-01-02T00:00:00Z";
  // Wrong in two ways: expired in January and below 1.4.9. The code shows which of the two is
  // looked at first.
  late["version"] = "1.0";
  EXPECT_EQ(verify(signer.sign(late)).code(), "RELEASE_EXPIRED");
  json old_terms = manifest();
  old_terms["version"] = "1.0";
  old_terms["terms_revision"] = "2025-12";
  EXPECT_EQ(verify(signer.sign(old_terms)).code(), "NON_UPGRADE_REFUSED");
  // A running version that does not parse refuses every update.
  EXPECT_EQ(verify(signer.sign(manifest()), "dev").code(), "MANIFEST_VERSION_INVALID");
}

TEST_F(ManifestTest, AShorterVersionIsBelowItsLongerForm) {
  json m = manifest();
  // 1.4 has fewer parts than 1.4.0 and counts as lower, not equal. Either way it is no upgrade.
  m["version"] = "1.4";
  EXPECT_EQ(verify(signer.sign(m), "1.4.0").code(), "NON_UPGRADE_REFUSED");
  // Compared as text, "1.4.10" would sort below "1.4.9" and this upgrade would be refused; the
  // parts are compared as numbers.
  m["version"] = "1.4.10";
  EXPECT_TRUE(verify(signer.sign(m), "1.4.9"));
}

// The validity period includes its start and excludes its end: not_before equal to now is
// accepted, expires_at equal to now is refused.
TEST_F(ManifestTest, ValidFromExactlyNowAndExpiredExactlyNow) {
  json m = manifest();
  m["not_before"] = "2026-06-01T05:30:00+05:30";  // the same moment as now
  EXPECT_TRUE(verify(signer.sign(m)));
  m["expires_at"] = "2026-06-01T00:00:00Z";
  EXPECT_EQ(verify(signer.sign(m)).code(), "RELEASE_EXPIRED");
}

TEST(ReleaseVersion, ComparesPartByPartAsWholeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // The last pair does not fit in 64 bits, so a part must not be converted to an ordinary integer:
  // it would overflow or be refused. Leading zeros do not matter (01.5 equals 1.5), but a missing
  // part does (1.5 is below 1.5.0).
  const std::vector<Case> cases = {
      {"1.4.10", "1.4.9", 1},   {"1.5", "1.5.0", -1}, {"1.5.0", "1.5.0", 0}, {"01.5", "1.5", 0},
      {"2", "1.99.99", 1},      {"1.0.0.1", "1.0.0", 1},
      {"1.100000000000000000000", "1.99999999999999999999", 1},
  };
  for (const auto& c : cases) {
    const auto a = ReleaseVersion::parse(c.a);
    const auto b = ReleaseVersion::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const auto order = *a <=> *b;
    // Reduces the ordering to -1, 0 or 1, so that it can be compared with the number in the table.
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
  // Each part needs at least one ASCII digit and nothing else. Signs, blanks, commas, empty parts
  // and digits of other scripts are refused.
  for (const char* bad : {"", ".", "1.", ".1", "1.a", "1 .2", "+1", "1.-2", "1,2", "١.٢"}) {
    EXPECT_FALSE(ReleaseVersion::parse(bad)) << bad;
  }
  // The text is normalised: leading zeros go, while the last part stays although it is zero.
  EXPECT_EQ(ReleaseVersion::parse("01.002.0")->text(), "1.2.0");
}

TEST(CanonicalBytes, SortedCompactNonAsciiKeptAndNoFloats) {
  // Keys are out of order at two levels, which shows that sorting reaches into nested objects. The
  // array must keep its order, since that carries meaning.
  const json value = json::parse(R"({"b":"é ü","a":[1,true,null,{"z":"x","y":-3}]})");
  const auto bytes = canonical_bytes(value);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\"a\":[1,true,null,{\"y\":-3,\"z\":\"x\"}],\"b\":\"é ü\"}");
  // 3.0 and 1e3 are whole numbers in value, but the parser stores them as floats, and that is what
  // counts, at whatever depth they stand.
  for (const char* with_float : {R"({"a":1.5})", R"({"a":[1,[2,[3.0]]]})", R"({"a":{"b":1e3}})"}) {
    EXPECT_EQ(canonical_bytes(json::parse(with_float)).code(), "MANIFEST_FLOAT_FORBIDDEN") << with_float;
  }
}

class ArtifactTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestReleaseSigner signer;

  // Goes from payload to manifest without a signature, because these tests are about the file
  // alone. value() relies on the payload being valid.
  ReleaseManifest manifest_for(const std::string& bytes) {
    auto m = ReleaseManifest::from_payload(signer.manifest(kCloud, "rel", "2.0", bytes));
    return m.value();
  }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    // Binary mode keeps the bytes unchanged on platforms that translate line ends. The temporary
    // stream closes at the end of the statement, so the file is complete when the path is
    // returned.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
};

TEST_F(ArtifactTest, ExactSizeAndDigestAcceptedAcrossBlocks) {
  // A little over 2 MiB, and not a multiple of a usual block size, so the last read is a partial
  // one. The pattern repeats after 251 bytes, so neighbouring power-of-two blocks differ and a
  // block skipped or read twice would change the digest.
  std::string bytes(2 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  const auto m = manifest_for(bytes);
  EXPECT_TRUE(verify_artifact(write("ok.exe", bytes), m));
}

TEST_F(ArtifactTest, SizeIsComparedBeforeTheDigest) {
  const std::string bytes = "installer";
  const auto m = manifest_for(bytes);
  EXPECT_EQ(verify_artifact(write("longer.exe", bytes + "!"), m).code(), "ARTIFACT_SIZE_MISMATCH");
  EXPECT_EQ(verify_artifact(write("shorter.exe", bytes.substr(1)), m).code(), "ARTIFACT_SIZE_MISMATCH");
  // "Installer" has the same nine bytes in length as "installer", so the size check passes and the
  // digest has to find the difference.
  EXPECT_EQ(verify_artifact(write("changed.exe", "Installer"), m).code(), "ARTIFACT_SHA_MISMATCH");
  EXPECT_EQ(verify_artifact(dir / "missing.exe", m).code(), "ARTIFACT_UNREADABLE");
}

class TrustedKeysTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path write(const std::string& text) {
    // Each call replaces the same file, so a test can load several contents one after another but
    // must not keep two at once.
    const auto path = dir / "release_keys.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
};

TEST_F(TrustedKeysTest, LoadsEveryEntryAsRawKeyBytes) {
  // A public key is 32 raw bytes. The file holds it in base64, and the loaded map holds the
  // decoded bytes.
  const std::string a(32, 'a'), b(32, 'b');
  const auto keys = load_trusted_keys(
      write(json{{"ed25519_public_keys", {{"k1", base64_encode(a)}, {"k2", base64_encode(b)}}}}.dump()));
  ASSERT_TRUE(keys) << keys.code();
  EXPECT_EQ(keys.value(), (TrustedKeys{{"k1", a}, {"k2", b}}));
}

TEST_F(TrustedKeysTest, OneBadEntryOrNoEntryRefusesAllUpdates) {
  const std::string good = base64_encode(std::string(32, 'g'));
  struct Case {
    std::string text;
    const char* code;
  };
  // In the first case a good key stands beside a short one, and the whole file is still refused
  // instead of loading the good half. The codes separate a file that is malformed (INVALID) from
  // one that offers no key (MISSING), which includes an empty list and an absent member.
  const std::vector<Case> cases = {
      {json{{"ed25519_public_keys", {{"ok", good}, {"short", base64_encode(std::string(31, 's'))}}}}.dump(),
       "UPDATE_PUBLIC_KEY_INVALID"},
      {json{{"ed25519_public_keys", {{"long", base64_encode(std::string(33, 'l'))}}}}.dump(), "UPDATE_PUBLIC_KEY_INVALID"},
      {json{{"ed25519_public_keys", {{"loose", good + "\n"}}}}.dump(), "UPDATE_PUBLIC_KEY_INVALID"},
      {json{{"ed25519_public_keys", {{"number", 5}}}}.dump(), "UPDATE_PUBLIC_KEY_INVALID"},
      {json{{"ed25519_public_keys", json::array({good})}}.dump(), "UPDATE_PUBLIC_KEY_INVALID"},
      {"[1, 2]", "UPDATE_PUBLIC_KEY_INVALID"},
      {"{not json", "UPDATE_PUBLIC_KEY_INVALID"},
      {json{{"ed25519_public_keys", json::object()}}.dump(), "UPDATE_PUBLIC_KEYS_MISSING"},
      {json{{"other", 1}}.dump(), "UPDATE_PUBLIC_KEYS_MISSING"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_trusted_keys(write(c.text)).code(), c.code) << c.text;
  EXPECT_EQ(load_trusted_keys(dir / "absent.json").code(), "UPDATE_PUBLIC_KEYS_MISSING");
}

TEST_F(TrustedKeysTest, PackagedFolderFirstThenTheProgramsOwn) {
  const auto packaged = dir / "_internal" / "tally_agent";
  const auto own = dir / "tally_agent";
  EXPECT_EQ(release_key_path({packaged, own}).code(), "UPDATE_PUBLIC_KEYS_MISSING");
  TestReleaseSigner signer;
  signer.write_keys_file(own / "release_keys.json");
  EXPECT_EQ(release_key_path({packaged, own}).value(), own / "release_keys.json");
  // The program's own file still exists at this point, so the changed answer shows precedence and
  // not mere presence.
  signer.write_keys_file(packaged / "release_keys.json");
  EXPECT_EQ(release_key_path({packaged, own}).value(), packaged / "release_keys.json");
  // A test install's own key file is what its loader reads.
  const auto keys = load_trusted_keys(release_key_path({packaged, own}).value());
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->at(signer.key_id()), signer.public_key());
}

TEST(ShippedReleaseKeys, TheShippedFileIsAKeyListAndTheBuildCopiesIt) {
  // Both folder macros have to be supplied by the build as string literals. The second path exists
  // only after the build has copied the file.
  for (const std::filesystem::path& path : {std::filesystem::path(TEST_SOURCE_DIR) / "src/tally_agent/release_keys.json",
                                           std::filesystem::path(TEST_BINARY_DIR) / "tally_agent/release_keys.json"}) {
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    // With exceptions turned off, broken JSON gives a discarded value. That is not an object, so
    // the next assertion fails and names the path.
    const json file = json::parse(in, nullptr, false);
    ASSERT_TRUE(file.is_object() && file.contains("ed25519_public_keys")) << path;
    ASSERT_TRUE(file["ed25519_public_keys"].is_object()) << path;
    // It ships without a key until the release keys exist: then every update is refused.
    const auto keys = load_trusted_keys(path);
    if (file["ed25519_public_keys"].empty()) {
      EXPECT_EQ(keys.code(), "UPDATE_PUBLIC_KEYS_MISSING");
    } else {
      EXPECT_TRUE(keys) << keys.code();
    }
  }
}

}  // namespace
}  // namespace tally_agent
