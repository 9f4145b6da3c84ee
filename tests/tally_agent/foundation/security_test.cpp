/*
 * Checks how Security makes, loads, migrates and stores a device identity and a master key, and
 * how it signs requests and builds headers from them. A test lays out files under a temporary
 * folder, builds a Security over it, and compares its answers with the files on disk and the
 * captured log lines. Building another Security over the same folder plays the part of a restart.
 * The wall clock stands still, so timestamps and signatures can be compared as exact text. Fixture
 * tokens carry a recognisable marker, which lets the captured log be searched for leaked
 * credentials.
 */
#include "tally_agent/foundation/security.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/host.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/role_health.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The stream is a temporary, so the file is flushed and closed when the statement ends, and a
// Security built on the next line reads the whole text.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be examined gives 0, so a comparison with 0600 also fails when the file is
// missing. The mask drops the file type and leaves the permission bits.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class SecurityTest : public ::testing::Test {
 protected:
  // Declaration order matters here: data is built from tmp and health from clock, and members are
  // initialised from top to bottom.
  testing::TempDir tmp;
  fs::path data = tmp / "data";
  // 1,800,000,000 seconds after the Unix epoch is 2027-01-15 08:00:00 UTC, the moment spelled out
  // in the timestamps expected below.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  role_health::RoleHealth health{"run", Clocks::manual(clock)};
  // Being a member, it records from before the test body starts, so lines logged while a Security
  // is constructed are caught too. Loops clear it for each case, or a line from an earlier case
  // could satisfy a later check.
  log::ScopedCapture capture;

  // The health pointer is borrowed from the fixture, which outlives the Security objects held by a
  // test body. Identity and key reach a second instance through the files in data.
  std::unique_ptr<Security> make() {
    SecurityOptions options;
    options.data_dir = data;
    options.home = tmp / "home";
    options.wall = clock;
    options.version = "3.1.0";
    options.health = &health;
    return std::make_unique<Security>(options);
  }
  // This is a substring search, so a shared prefix such as "TOKEN-" covers several tokens with one
  // call.
  void expect_no_secret(const std::string& secret) {
    for (const std::string& m : capture->messages()) EXPECT_EQ(m.find(secret), std::string::npos) << m;
  }
};

TEST_F(SecurityTest, FreshInstallMakesAnOwnerOnlyIdentityAndKeyThatTheNextInstanceReads) {
  auto first = make();
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first->device_id().size(), 36u);
  EXPECT_FALSE(first->agent_id());
  EXPECT_EQ(mode_of(data / "identity.json"), 0600u);
  EXPECT_EQ(mode_of(data / "master.key"), 0600u);
  EXPECT_EQ(read_file_text(data / "master.key")->size(), 32u);
  const auto stored = read_json_object_file(data / "identity.json");
  ASSERT_TRUE(stored);
  // The key has to be present with a JSON null. The stored object is const, so indexing it cannot
  // add a missing key.
  EXPECT_EQ((*stored)["agent_id"], nullptr);
  EXPECT_EQ((*stored)["created_at"], "2027-01-15T08:00:00.000000+00:00");
  // Equal signatures over the same payload and time show that the second instance read the key
  // from disk; a newly made key would give another HMAC.
  const std::string signature = first->sign_request(ojson{{"a", 1}}, "t");
  auto second = make();
  EXPECT_EQ(second->device_id(), first->device_id());
  EXPECT_EQ(second->sign_request(ojson{{"a", 1}}, "t"), signature);
  // The log line carries just the first 8 characters of the id.
  EXPECT_TRUE(capture->contains("IDENTITY_BOOTSTRAP | Generated new device ID: " + first->device_id().substr(0, 8) + "..."));
}

TEST_F(SecurityTest, BrokenIdentityFilesAreMovedAsideNeverOverwritten) {
  // The cases are JSON cut off midway, plain text, valid JSON that is not an object, a numeric
  // device_id, a missing device_id and an empty file. Those with content include the marker text,
  // which gives the leak check something to find.
  const char* cases[] = {
      R"({"device_id": "d-1", "agent_token": "SECRET-TOK)",
      "not json at all SECRET-TOK",
      R"(["SECRET-TOK"])",
      R"({"device_id": 5, "agent_token": "SECRET-TOK"})",
      R"({"agent_token": "SECRET-TOK"})",
      "",
  };
  for (const char* content : cases) {
    // Clearing the folder also removes the file set aside by the previous case; otherwise the
    // count of exactly one would fail from the second case on.
    fs::remove_all(data);
    write(data / "identity.json", content);
    capture->clear();
    auto security = make();
    EXPECT_EQ(security->device_id().size(), 36u) << content;
    EXPECT_FALSE(security->agent_id()) << content;
    int aside = 0;
    for (const auto& e : fs::directory_iterator(data)) {
      // Calling rfind with position 0 matches at the start of the name or not at all, which makes
      // it a prefix test. The part after the hyphen is left open.
      if (e.path().filename().string().rfind("identity.json.unreadable-", 0) == 0) {
        ++aside;
        // The set-aside file must still hold the original bytes, so that its content can be
        // recovered by hand.
        EXPECT_EQ(*read_file_text(e.path()), content);
      }
    }
    EXPECT_EQ(aside, 1) << content;
    expect_no_secret("SECRET-TOK");
  }
}

TEST_F(SecurityTest, LegacyFoldersAreMigratedWhenThereIsNoIdentity) {
  const fs::path legacy = tmp / "home" / ".wexel-tally-connector";
  write(legacy / "identity.json", R"({"device_id": "legacy-dev", "agent_id": "ag-7", "agent_token": "t-7", "extra": 1})");
  // 40 bytes is longer than the 32 of a generated key, so a key made afresh could not pass for the
  // migrated one.
  write(legacy / "master.key", std::string(40, 'k'));
  // The legacy key starts out readable by others, so the 0600 check below proves that the copy is
  // tightened and does not inherit the old mode.
  fs::permissions(legacy / "master.key", fs::perms(0644));
  auto migrated = make();
  EXPECT_EQ(migrated->device_id(), "legacy-dev");
  EXPECT_EQ(migrated->credentials().agent_token, "t-7");
  // A field that the other checks never use survives, so migration keeps the whole object and not
  // just the known keys.
  EXPECT_EQ((*read_json_object_file(data / "identity.json"))["extra"], 1);
  EXPECT_EQ(*read_file_text(data / "master.key"), std::string(40, 'k'));
  EXPECT_EQ(mode_of(data / "master.key"), 0600u);

  // Both folders go, which leaves the plain device.id file below as the one source of an identity.
  fs::remove_all(data);
  fs::remove_all(legacy);
  // The spaces and the newline around the id must be trimmed. The id is also shorter than 36
  // characters, so a migrated id need not look like a generated one.
  write(tmp / "home" / ".wexel-tally-agent" / "device.id", "  old-device-id\n");
  auto recovered = make();
  EXPECT_EQ(recovered->device_id(), "old-device-id");
  EXPECT_FALSE(recovered->agent_id());
}

TEST_F(SecurityTest, MigratedLegacyIdentityWhoseDeviceIdIsNotTextGivesAFreshOne) {
  const fs::path legacy = tmp / "home" / ".wexel-tally-connector";
  // A null, a number and an array are the wrong type, and then the agent id and token are dropped
  // along with the device id. The next test shows the milder treatment of blank text.
  for (const char* content : {R"({"device_id": null, "agent_id": "ag", "agent_token": "SECRET-TOK"})",
                              R"({"device_id": 7, "agent_token": "SECRET-TOK"})",
                              R"({"device_id": ["x"], "agent_id": "ag", "agent_token": "SECRET-TOK"})"}) {
    fs::remove_all(data);
    write(legacy / "identity.json", content);
    capture->clear();
    auto security = make();
    EXPECT_EQ(security->device_id().size(), 36u) << content;
    EXPECT_FALSE(security->agent_id()) << content;
    EXPECT_TRUE(capture->contains("IDENTITY_INVALID | Loaded identity file was missing device_id.")) << content;
    // The replacement id must reach the disk as well as memory, or each start would present a
    // different device.
    EXPECT_EQ((*read_json_object_file(data / "identity.json"))["device_id"], security->device_id()) << content;
    // Migration reads from the legacy folder and leaves its file byte for byte as it was, even
    // when the content is rejected.
    EXPECT_EQ(*read_file_text(legacy / "identity.json"), content);
    expect_no_secret("SECRET-TOK");
  }
}

// A blank device id is mended in place: the migrated agent id and token stay with the PC.
TEST_F(SecurityTest, MigratedLegacyIdentityWithABlankDeviceIdKeepsItsAgentAndGetsANewId) {
  const fs::path legacy = tmp / "home" / ".wexel-tally-connector";
  // The text "None" counts as blank, just like an empty string or one made of spaces.
  for (const char* device : {R"("")", R"("   ")", R"("None")"}) {
    fs::remove_all(data);
    const std::string content = std::string(R"({"device_id": )") + device +
                                R"(, "agent_id": "ag-9", "agent_token": "SECRET-TOK", "registered_email": "a@b.in"})";
    write(legacy / "identity.json", content);
    capture->clear();
    auto security = make();
    SCOPED_TRACE(content);
    EXPECT_EQ(security->device_id().size(), 36u);
    EXPECT_EQ(security->agent_id(), "ag-9");
    EXPECT_EQ(security->credentials().agent_token, "SECRET-TOK");
    EXPECT_TRUE(capture->contains("IDENTITY_FIXED | device_id was blank, generated new: " +
                                  security->device_id().substr(0, 8) + "..."));
    // Mending and rejecting are separate outcomes with separate log tags, and a blank id must not
    // report both.
    EXPECT_FALSE(capture->contains("IDENTITY_INVALID"));
    const auto stored = read_json_object_file(data / "identity.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["device_id"], security->device_id());
    EXPECT_EQ((*stored)["agent_id"], "ag-9");
    EXPECT_EQ((*stored)["agent_token"], "SECRET-TOK");
    EXPECT_EQ((*stored)["registered_email"], "a@b.in");
    EXPECT_EQ(*read_file_text(legacy / "identity.json"), content);
    expect_no_secret("SECRET-TOK");
  }
}

TEST_F(SecurityTest, WithoutSecureRandomBytesNoIdKeyOrSignedRequestIsMade) {
  // It has to come before make(), because the id and key are produced during construction, and it
  // stays in force to the end of the test so that signing is hit as well.
  ScopedSecureRandomFailure no_random;
  auto security = make();
  EXPECT_EQ(security->device_id(), "");
  EXPECT_FALSE(fs::exists(data / "identity.json"));
  EXPECT_FALSE(fs::exists(data / "master.key"));
  EXPECT_TRUE(capture->contains("SECURE_RANDOM_UNAVAILABLE"));
  EXPECT_TRUE(capture->contains("IDENTITY_SAVE_CRITICAL: Persistence failed - identity is in-memory only. "
                                "error=no device id could be made"));
  Config settings;
  settings.api_key_id = "kid";
  settings.api_key = "k";
  const SignedRequest request = security->get_signed_request(ojson{{"a", 1}}, settings);
  // An empty idempotency key, an empty body and no headers together mean that no request was made.
  // Callers have to check for this before sending.
  EXPECT_EQ(request.idempotency_key, "");
  EXPECT_EQ(request.body, "");
  EXPECT_TRUE(request.headers.empty());
}

TEST_F(SecurityTest, AgentIdSpellingsTable) {
  struct Case { const char* file; std::optional<std::string> agent; };
  // The text "None" counts as no agent. An agent_instance_id stands in for agent_id in the row
  // without a token, but the same value beside a token gives no agent. A numeric agent_id is not
  // converted to text.
  const Case cases[] = {
      {R"({"device_id": "d", "agent_id": "None", "agent_token": "None"})", std::nullopt},
      {R"({"device_id": "d", "agent_instance_id": "inst-1"})", "inst-1"},
      {R"({"device_id": "d", "agent_instance_id": "inst-1", "agent_token": "t"})", std::nullopt},
      {R"({"device_id": "d", "agent_id": 42, "agent_token": "t"})", std::nullopt},
      {R"({"device_id": "d", "agent_id": "a-1", "agent_token": "t"})", "a-1"},
  };
  for (const Case& c : cases) {
    fs::remove_all(data);
    write(data / "identity.json", c.file);
    auto security = make();
    EXPECT_EQ(security->agent_id(), c.agent) << c.file;
    const HttpHeaders headers = security->get_headers(ojson::object());
    EXPECT_EQ(headers.count("X-Agent-Id"), c.agent ? 1u : 0u) << c.file;
    // With an agent the stable identity is the agent id; without one it falls back to the device
    // id, "d" in these rows.
    EXPECT_EQ(security->get_stable_identity(), c.agent.value_or("d"));
  }
}

TEST_F(SecurityTest, MasterKeyLengths) {
  // 31 bytes is one short of the 32 that a generated key has, so this tests the edge of the length
  // rule.
  write(data / "master.key", std::string(31, 'x'));
  auto short_key = make();
  EXPECT_TRUE(capture->contains("MASTER_KEY_TOO_SHORT len=31 — regenerating"));
  EXPECT_EQ(read_file_text(data / "master.key")->size(), 32u);

  // A longer key is used whole. The expected HMAC is computed over all 64 bytes, so cutting the
  // key to 32 would change the signature.
  const std::string long_key(64, 'q');
  write(data / "master.key", long_key);
  auto security = make();
  const ojson payload = {{"b", "é"}, {"a", 1}};
  EXPECT_EQ(security->sign_request(payload, "2027-01-15T08:00:00Z"),
            hmac_sha256_hex(long_key, "{\"a\":1,\"b\":\"\\u00e9\"}|2027-01-15T08:00:00Z"));
}

TEST_F(SecurityTest, ServerIdentityChangeIsLoggedAndNotedInTheHealthRecordWithoutTheToken) {
  role_health::InitOptions init;
  init.data_dir = data;
  health.init(init);
  auto security = make();
  // The spaces must be trimmed before storing; otherwise the next call, with a bare "agent-1",
  // would look like a change of agent.
  security->save_server_identity(" agent-1 ", " TOKEN-ONE ");
  // Neither the first assignment of an agent nor a new token for the same agent counts as an
  // identity change.
  security->save_server_identity("agent-1", "TOKEN-TWO");
  EXPECT_FALSE(capture->contains("IDENTITY_CHANGED"));
  security->save_server_identity("agent-2", "TOKEN-THREE");
  EXPECT_TRUE(capture->contains("IDENTITY_CHANGED | agent_id 'agent-1' -> 'agent-2' | this machine is now a different agent"));
  EXPECT_EQ(health.snapshot()["identity_changed_to"], "agent-2");
  EXPECT_EQ(health.snapshot()["identity_changed_from"], "agent-1");
  // The health record writes whole seconds, while registered_at in the identity file has six
  // decimals. The two formats are not interchangeable.
  EXPECT_EQ(health.snapshot()["identity_changed_at"], "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(security->credentials().agent_token, "TOKEN-THREE");
  const auto stored = read_json_object_file(data / "identity.json");
  EXPECT_EQ((*stored)["agent_id"], "agent-2");
  EXPECT_EQ((*stored)["registered_at"], "2027-01-15T08:00:00.000000+00:00");
  expect_no_secret("TOKEN-");
  auto reread = make();
  EXPECT_EQ(reread->credentials().agent_id, "agent-2");
}

TEST_F(SecurityTest, HeadersAndSignaturesOfBothModes) {
  write(data / "identity.json", R"({"device_id": "dev-1", "agent_id": "ag-1", "agent_token": "tok-1"})");
  auto security = make();
  Config settings;
  // The surrounding spaces are deliberate: the token header carries the trimmed key, while the
  // HMAC further down uses the key with its spaces.
  settings.api_key = " key-secret ";
  settings.api_key_id = "kid-1";
  const ojson payload = {{"name", "Shrée"}, {"amount", 10}};

  HttpHeaders legacy = security->get_headers(payload, &settings, std::string("idem-1"));
  EXPECT_EQ(legacy["X-HALVORINE-TOKEN"], "key-secret");
  EXPECT_EQ(legacy["X-Key-Id"], "kid-1");
  EXPECT_EQ(legacy["X-Timestamp"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(legacy["User-Agent"], "WexelTallyConnector/3.1.0");
  EXPECT_EQ(legacy["X-Connector-Version"], "3.1.0");
  EXPECT_EQ(legacy["X-Device-Id"], "dev-1");
  EXPECT_EQ(legacy["X-Wexel-Agent-Token"], "tok-1");
  EXPECT_EQ(legacy["X-Idempotency-Key"], "idem-1");
  // The call without an idempotency key gives the same signature, so in this mode that header is
  // not covered by the signature.
  EXPECT_EQ(legacy["X-Signature"], security->get_headers(payload, &settings)["X-Signature"]);
  // When both are set, firm_token wins over api_key in the token header.
  settings.firm_token = "firm-tok";
  EXPECT_EQ(security->get_headers(payload, &settings)["X-HALVORINE-TOKEN"], "firm-tok");
  EXPECT_EQ(security->get_headers(payload).count("X-HALVORINE-TOKEN"), 0u);

  const SignedRequest a = security->get_signed_request(payload, settings, "/api/tally/sync", "post");
  // The same payload is signed twice at the same frozen time, so a differing signature can come
  // only from the fresh idempotency key or from the path and method.
  const SignedRequest b = security->get_signed_request(payload, settings);
  // The body keeps insertion order and raw UTF-8: name stays before amount, and é is not escaped.
  // The body hash covers exactly these bytes, so they must be sent unchanged.
  EXPECT_EQ(a.body, "{\"name\":\"Shrée\",\"amount\":10}");
  EXPECT_EQ(a.headers.at("X-Body-SHA256"), sha256_hex(a.body));
  EXPECT_EQ(a.headers.at("X-Idempotency-Key"), a.idempotency_key);
  EXPECT_NE(a.idempotency_key, b.idempotency_key);
  EXPECT_NE(a.headers.at("X-Signature"), b.headers.at("X-Signature"));
  // The signed text has five lines: upper-cased method, path, timestamp, idempotency key and body
  // hash. Passing "post" above shows that the method's case is normalised.
  EXPECT_EQ(a.headers.at("X-Signature"),
            hmac_sha256_hex(" key-secret ", "POST\n/api/tally/sync\n2027-01-15T08:00:00Z\n" + a.idempotency_key +
                                                "\n" + sha256_hex(a.body)));
  EXPECT_EQ(a.headers.count("X-HALVORINE-TOKEN"), 0u);

  // Without an api_key the request falls back to the master key signature, and the body hash and
  // idempotency headers disappear.
  settings.api_key.clear();
  const SignedRequest c = security->get_signed_request(payload, settings);
  EXPECT_EQ(c.headers.count("X-Body-SHA256"), 0u);
  EXPECT_EQ(c.headers.count("X-Idempotency-Key"), 0u);
  EXPECT_EQ(c.headers.at("X-Signature"), security->sign_request(payload, "2027-01-15T08:00:00Z"));

  const std::string fingerprint = security->get_fingerprint();
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fingerprint, security->get_fingerprint());
  // These fallbacks have to mirror the ones inside get_fingerprint, so that the test also passes
  // on a machine without a host name or machine id.
  std::string host = platform::host_name();
  if (host.empty()) host = "unknown-host";
  EXPECT_EQ(fingerprint, sha256_hex(host + ":" + platform::machine_id().value_or("unknown") + ":unknown"));
}

// Vectors computed independently (Python's json.dumps, hmac and hashlib): the cloud checks
// these bytes, so nesting, number forms, escapes and non-BMP characters must match exactly.
TEST_F(SecurityTest, SignaturesMatchTheCloudsBytesExactly) {
  std::string key;
  // The key is the bytes 0 to 31. It begins with a zero byte, so code that treated it as a C
  // string would see an empty key.
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  write(data / "master.key", key);
  write(data / "identity.json", R"({"device_id": "dev-1"})");
  auto security = make();
  const ojson payload = ojson::parse(
      R"({"z":{"b":[1,2.5,1e16,0.0001,1e-05,-0.0,true,null,123456789012345678],"a":"x/y \"q\" \\"},)"
      R"("é":"Шри 😀","ctl":"a\u0001b\u007f\t\n","amount":1234.5,"n":-10,"flt":100.0,"":{}})");
  const std::string ts = "2027-01-15T08:00:00Z";
  EXPECT_EQ(json_text::sorted_ascii(payload),
            R"({"":{},"amount":1234.5,"ctl":"a\u0001b\u007f\t\n","flt":100.0,"n":-10,)"
            R"("z":{"a":"x/y \"q\" \\","b":[1,2.5,1e+16,0.0001,1e-05,-0.0,true,null,123456789012345678]},)"
            R"("\u00e9":"\u0428\u0440\u0438 \ud83d\ude00"})");
  EXPECT_EQ(security->sign_request(payload, ts), "c703305a3b4f9086823d1b33d24b159f4c250cd40d94a3626d73e1acaaab3796");
  const HttpHeaders legacy = security->get_headers(payload);
  EXPECT_EQ(legacy.at("X-Signature"), "c703305a3b4f9086823d1b33d24b159f4c250cd40d94a3626d73e1acaaab3796");

  Config settings;
  settings.api_key = "k-sécret";
  const SignedRequest signed_request = security->get_signed_request(payload, settings);
  EXPECT_EQ(signed_request.headers.at("X-Body-SHA256"),
            "c3308e5e0fe276f17926939b8d0936622f71f6f11b3653527843be587a215894");
  EXPECT_EQ(sha256_hex(signed_request.body), "c3308e5e0fe276f17926939b8d0936622f71f6f11b3653527843be587a215894");
  EXPECT_NE(signed_request.body.find("\"é\":\"Шри 😀\""), std::string::npos);
  // The idempotency key is random in real requests, so the fixed vector uses a constant one. The
  // check after it rebuilds the same layout with the key that was actually generated.
  EXPECT_EQ(hmac_sha256_hex("k-sécret", "POST\n/api/tally/sync\n" + ts +
                                            "\n11111111-2222-4333-8444-555555555555\n"
                                            "c3308e5e0fe276f17926939b8d0936622f71f6f11b3653527843be587a215894"),
            "84a03c52ae17e4c1fc855b307badc5cc20cacbadba31a96078d353390dc2df26");
  EXPECT_EQ(signed_request.headers.at("X-Signature"),
            hmac_sha256_hex("k-sécret", "POST\n/api/tally/sync\n" + ts + "\n" + signed_request.idempotency_key +
                                            "\n" + signed_request.headers.at("X-Body-SHA256")));
}

TEST_F(SecurityTest, WithoutADataDirectoryNothingLandsInTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::create_directories(tmp / "cwd");
  // A relative or empty path resolves against the working directory, so an empty one is used
  // during construction, where a stray file would show up. It is process-wide and is put back
  // before the checks.
  fs::current_path(tmp / "cwd");
  SecurityOptions options;
  options.home = tmp / "home";
  options.wall = clock;
  options.health = &health;
  Security security(options);
  fs::current_path(before);
  EXPECT_EQ(security.device_id().size(), 36u);
  EXPECT_TRUE(fs::is_empty(tmp / "cwd"));
  EXPECT_TRUE(capture->contains("IDENTITY_SAVE_CRITICAL: Persistence failed - identity is in-memory only."));
}

}  // namespace
}  // namespace tally_agent
