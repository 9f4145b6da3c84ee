#include "tally_agent/foundation/event_log.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/secret_redaction.hpp"

namespace tally_agent::event_log {
namespace {

using nlohmann::ordered_json;
using testing::TempDir;

std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(EventLogScrub, TextMasksInOrder) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer abc.def-123 done", "Authorization: Bearer <redacted> done"},
      {"GET /x?token=s3cr3t&page=2", "GET /x?token=<redacted>&page=2"},
      {"GET /x?key=s3cr3t&page=2", "GET /x?key=<redacted>&page=2"},
      {"password = hunter2, next", "password = <redacted>, next"},
      {"sent wxa_AbCdEf123456 ok", "sent <redacted> ok"},
      {"short wxa_abc stays", "short wxa_abc stays"},
      {"gstin 27AAPFU0939F1ZV here", "gstin <gstin:***********F1ZV> here"},
      {"pan AAPFU0939F", "pan <pan:******939F>"},
      {"acct 123456789 and 12345678", "acct <num:*****6789> and 12345678"},
      {"before <ENVELOPE> after", "<xml-redacted>"},
      {"</voucher>x", "<xml-redacted>"},
      {"<ENVELOPES> is fine", "<ENVELOPES> is fine"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_text(c.in), c.out) << c.in;

  const std::string long_text(2500, 'a');
  EXPECT_EQ(scrub_text(long_text), std::string(2000, 'a') + "...<truncated 2500 chars>");
  EXPECT_EQ(tail4("abcd"), "****");
  EXPECT_EQ(tail4("abcdef"), "**cdef");
  EXPECT_EQ(short_hash(""), "");
  EXPECT_EQ(short_hash("abc"), "sha256:ba7816bf8f01cfea");
}

TEST(EventLogScrub, DeepValuesKeysAndDepthLimit) {
  ordered_json details = {{"Password", "x"},          {"AGENT_TOKEN", "y"}, {"voucher_xml", "<ENVELOPE>"},
                          {"note", "pan AAPFU0939F"}, {"n", 5},             {"list", {"123456789", true}}};
  auto out = scrub(details);
  EXPECT_EQ(out["Password"], "<redacted>");
  EXPECT_EQ(out["AGENT_TOKEN"], "<redacted>");
  EXPECT_EQ(out["voucher_xml"], "<omitted>");
  EXPECT_EQ(out["note"], "pan <pan:******939F>");
  EXPECT_EQ(out["n"], 5);
  EXPECT_EQ(out["list"], ordered_json({"<num:*****6789>", true}));

  ordered_json nested = "leaf";
  for (int i = 0; i < 13; ++i) nested = ordered_json{{"k", nested}};
  auto cleaned = scrub(nested);
  const ordered_json* at = &cleaned;
  for (int i = 0; i < 12; ++i) at = &(*at)["k"];
  EXPECT_EQ((*at)["k"], "<depth-limit>");  // the 13th level
}

TEST(EventLog, WritesOneValidScrubbedObjectPerLine) {
  TempDir dir;
  EventLog log(std::make_shared<ManualClock>(1'800'000'000.25));
  log.emit("BEFORE_INIT");  // disabled: nothing, no throw
  EXPECT_EQ(log.process_start_id(), "");
  log.init("run", "1.2.3", "b42", dir.path() / "data", "agent-1", "");
  const auto path = dir.path() / "data" / "events-run.jsonl";
  EventFields f;
  f.severity = "warning";
  f.command_id = "cmd-1";
  f.duration_ms = 125;
  f.details = ordered_json{{"msg", "token: abc\",\"x\":\"y"}, {"who", "password:"}, {"raw", "Bearer zzz"}};
  log.emit("CONNECTOR_START", f);
  ASSERT_TRUE(std::filesystem::exists(path));  // a warning is on disk when emit returns
  log.emit("token=inkey", {});
  const auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    auto parsed = ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    EXPECT_TRUE(parsed.is_object());
  }
  auto rec = ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "ts", "event", "severity", "role", "pid", "thread",
                                            "process_start_id", "sequence", "version", "build_id",
                                            "agent_id_hash", "device_id_hash", "operation", "command_id",
                                            "duration_ms", "outcome", "reason_code", "details"}));
  EXPECT_EQ(rec["ts"], "2027-01-15T08:00:00.250Z");
  EXPECT_EQ(rec["severity"], "WARNING");
  EXPECT_EQ(rec["sequence"], 1);
  EXPECT_EQ(rec["process_start_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(rec["agent_id_hash"].get<std::string>().rfind("sha256:", 0), 0u);
  EXPECT_EQ(rec["device_id_hash"], "");
  EXPECT_TRUE(rec["operation"].is_null());
  EXPECT_NE(lines[0].find("\"duration_ms\":125,"), std::string::npos);
  EXPECT_EQ(rec["details"]["raw"], "Bearer <redacted>");
  EXPECT_EQ(rec["details"]["who"], "password:");
  EXPECT_EQ(lines[0].find("abc"), std::string::npos);
  auto second = ordered_json::parse(lines[1]);
  EXPECT_EQ(second["sequence"], 2);
  EXPECT_EQ(second["event"], "token=<redacted>");
  EXPECT_EQ(second["details"], ordered_json::object());
}

TEST(EventLogScrub, EventLinesLoseEveryCredentialShapeAndStayJson) {
  TempDir dir;
  EventLog log(std::make_shared<ManualClock>(1'800'000'000.0));
  log.init("run", "1.2.3", "b1", dir.path());
  const std::vector<std::string> secrets = {"dXNlcjpTRUNSRVQ=", "s3cret", "correct horse battery", "Zr8Qm2Lp5Vx9",
                                            "9f8e7d6c5b4a", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "q8Zr2Lm5Vx"};
  EventFields fields;
  fields.operation = R"(sent {"password": "s3cret"})";
  fields.outcome = "Authorization: Basic dXNlcjpTRUNSRVQ=";
  fields.details = ordered_json{{"note", R"(password="correct horse battery")"},
                                {"header", "Cookie: session=9f8e7d6c5b4a"},
                                {"line", "db_password=Zr8Qm2Lp5Vx9"},
                                {"form", "secret%3Dq8Zr2Lm5Vx"},
                                {"key", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----"}};
  log.emit("LEAK_CHECK", fields);
  const auto lines = file_lines(*log.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(ordered_json::accept(lines[0])) << lines[0];
  for (const auto& secret : secrets) EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret << "\n" << lines[0];
  EXPECT_TRUE(secret_redaction::scan(lines[0]).empty()) << lines[0];
  const auto record = ordered_json::parse(lines[0]);
  EXPECT_EQ(record["outcome"], "Authorization: Basic <redacted>");
  EXPECT_EQ(record["details"]["note"], R"(password="<redacted>")");
}

TEST(EventLog, RotatesAtTheSizeLimitKeepingFiveBackups) {
  TempDir dir;
  EventLog log(system_wall_clock(), 300);
  log.init("tray", "", "", dir.path());
  const auto path = dir / "events-tray.jsonl";
  for (int n = 1; n <= 5; ++n) std::ofstream(path.string() + "." + std::to_string(n)) << "old" << n << "\n";
  std::ofstream(path) << std::string(300, 'x') << "\n";
  log.emit("AFTER_LIMIT");
  EXPECT_EQ(read_file_text(path.string() + ".1").value_or("").size(), 301u);
  EXPECT_EQ(read_file_text(path.string() + ".5").value_or(""), "old4\n");  // the old .5 is gone
  auto recent = read_recent(path);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["event"], "AFTER_LIMIT");
}

TEST(EventLog, ReadRecentSkipsBrokenLinesAndKeepsTheLast) {
  TempDir dir;
  const auto path = dir / "events-run.jsonl";
  EXPECT_TRUE(read_recent(path).empty());
  EventLog log;
  log.init("run", "", "", dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) log.emit("E");
    });
  }
  for (auto& t : threads) t.join();
  std::ofstream(path, std::ios::app) << "\n{\"schema\":1,\"event\":\"HALF";  // cut in half
  auto all = read_recent(path, 1000);
  ASSERT_EQ(all.size(), 100u);
  std::set<std::int64_t> seqs;
  for (const auto& r : all) seqs.insert(r["sequence"].get<std::int64_t>());
  EXPECT_EQ(seqs.size(), 100u);
  EXPECT_EQ(*seqs.rbegin(), 100);
  auto last = read_recent(path, 3);
  ASSERT_EQ(last.size(), 1u);  // of the last three lines one is blank and one broken
}

// The live secrets have no form a pattern could know: none of these is caught by the
// credential patterns, so only the registered values keep them out.
TEST(EventLogSecrets, RegisteredValuesAreRedactedInEveryTextForm) {
  const std::string agent_token = "Qm7zR2pLx9Kd";
  const std::string firm_token = "f1rm.Secret/Value+42";
  const std::string api_key = "kq_live_0a9b8c7d";
  register_secret(agent_token);
  register_secret("  " + firm_token + "\n");  // held with blanks around, sent trimmed
  register_secret(api_key);
  register_secret("abc");  // too short to register: ordinary text would be mangled
  for (const std::string& secret : {agent_token, firm_token, api_key}) {
    const std::string text = "cloud said: bad credential " + secret + " for dev-0001";
    EXPECT_EQ(redact_secrets(text), "cloud said: bad credential <redacted> for dev-0001");
    EXPECT_EQ(scrub_text(text), "cloud said: bad credential <redacted> for dev-0001");
    const ordered_json scrubbed = scrub(ordered_json{{"note", text}, {"nested", {secret + secret}}});
    EXPECT_EQ(json_text::compact(scrubbed).find(secret), std::string::npos);
  }
  EXPECT_EQ(redact_registered("abc stays"), "abc stays");
  // A longer value that holds a shorter one goes whole.
  register_secret("Qm7zR2pLx9Kd-rotated");
  EXPECT_EQ(redact_registered("x Qm7zR2pLx9Kd-rotated y"), "x <redacted> y");
  // A changed secret: the old value stays redacted too.
  register_secret("n3w-agent-tok3n");
  EXPECT_EQ(redact_registered("Qm7zR2pLx9Kd n3w-agent-tok3n"), "<redacted> <redacted>");
}

TEST(EventLogSecrets, EventLinesNeverCarryARegisteredValue) {
  TempDir dir;
  const std::string secret = "Zt4-plain-firm-token";
  register_secret(secret);
  EventLog log(std::make_shared<ManualClock>(1'800'000'000.0));
  log.init("run", "1.2.3", "b1", dir.path(), secret, "dev");
  EventFields fields;
  fields.operation = "op " + secret;
  fields.outcome = secret;
  fields.details = ordered_json{{"msg", "sent " + secret}, {"list", {secret}}};
  log.emit("LOGIN_" + secret, fields);
  const auto lines = file_lines(*log.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
  EXPECT_TRUE(ordered_json::accept(lines[0]));
  EXPECT_NE(lines[0].find("\"outcome\":\"<redacted>\""), std::string::npos) << lines[0];
}

TEST(EventLogSecrets, LogLinesOfEveryModuleAreRedactedOnTheRootHandlers) {
  TempDir dir;
  const auto before = log::handlers();
  const auto previous_level = log::root_level();
  log::set_root_level(log::Level::Info);
  const auto file = dir.path() / "run.log";
  log::add_handler(log::make_rotating_file_handler(file, 0, 0, "%(levelname)s %(message)s"));
  const std::string secret = "LiveApiKey#7731";
  register_secret(secret);
  // A handler added after the registration is wrapped at the next one.
  const auto late = dir.path() / "late.log";
  log::add_handler(log::make_rotating_file_handler(late, 0, 0, "%(message)s"));
  register_secret(secret);
  install_log_redaction();  // wrapping twice would write each line twice
  log::get_logger("SomeModule").info("headers=%s", "{X-HALVORINE-TOKEN: " + secret + "}");
  for (const auto& h : log::handlers()) {
    if (std::find(before.begin(), before.end(), h) == before.end()) log::remove_handler(h);
  }
  log::set_root_level(previous_level);
  EXPECT_EQ(file_lines(file), (std::vector<std::string>{"INFO headers={X-HALVORINE-TOKEN: <redacted>}"}));
  EXPECT_EQ(file_lines(late), (std::vector<std::string>{"headers={X-HALVORINE-TOKEN: <redacted>}"}));
}

}  // namespace
}  // namespace tally_agent::event_log
