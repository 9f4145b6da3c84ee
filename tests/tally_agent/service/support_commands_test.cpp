// The support hooks over a real store and real log files in a temporary data directory, and
// the verification callbacks over recorded outcomes.
#include "tally_agent/service/support_commands.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/secret_lines.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/secret_redaction.hpp"
#include "tally_agent/service/log_tail.hpp"
#include "tally_agent/service/support_logs.hpp"
#include "tally_agent/store/db.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// "2026-03-01 10:MM:SS,000 INFO line <i> <padding>" lines, one a second from 10:00:00.
std::string stamped_log(int count, std::size_t padding) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-03-01 %02d:%02d:%02d,000", 10 + i / 3600, (i / 60) % 60, i % 60);
    text += std::string(stamp) + " INFO line " + std::to_string(i) + " " + std::string(padding, 'x') + "\n";
  }
  return text;
}

class SupportLogsTest : public ::testing::Test {
 protected:
  testing::TempDir dir{"support-logs"};
  support_logs::LogLocations where{dir.path(), std::nullopt, std::nullopt};
  fs::path log = dir / "connector.log";

  ordered_json collect(ordered_json payload) { return support_logs::collect(payload, where).json(); }
};

TEST(SupportLogsRequest, LinesAreClampedAndMustBeWhole) {
  const std::vector<std::pair<ordered_json, int>> rows = {
      {ordered_json::object(), 400}, {{{"lines", 0}}, 400},     {{{"lines", nullptr}}, 400},
      {{{"lines", 9000}}, 5000},     {{{"lines", -5}}, 1},      {{{"lines", 12}}, 12},
      {{{"lines", "25"}}, 25},       {{{"lines", 30.0}}, 30}};
  for (const auto& [payload, expected] : rows) {
    EXPECT_EQ(support_logs::requested_lines(payload), expected) << payload.dump();
  }
  for (const ordered_json& bad : {ordered_json("many"), ordered_json(2.5), ordered_json(true)}) {
    EXPECT_THROW(support_logs::requested_lines({{"lines", bad}}), std::invalid_argument) << bad.dump();
  }
}

TEST(SupportLogsRequest, FileChoicesAreFixedNames) {
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"BOOT ", "boot", "boot_trace.log"},
      {" supervisor", "supervisor", "connector-supervisor.log"},
      {"Run", "run", "connector-run.log"},
      {"other", "connector", "connector.log"},
      {"../config.json", "connector", "connector.log"},
      {"", "connector", "connector.log"}};
  for (const auto& [file, key, name] : rows) {
    EXPECT_EQ(support_logs::choice_key(file), key) << file;
    EXPECT_EQ(support_logs::file_for_choice(support_logs::choice_key(file)), name) << file;
  }
}

TEST_F(SupportLogsTest, NoFileAnywhereIsAnsweredAsNotFound) {
  const auto answer = collect({{"file", "supervisor"}});
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["action"], "COLLECT_LOGS");
  EXPECT_EQ(answer["lines"], 0);
  EXPECT_EQ(answer["log_file"], "supervisor");
  EXPECT_EQ(answer["log_tail"], "");
  EXPECT_EQ(answer["message"], "No connector-supervisor.log found in known locations.");
}

TEST_F(SupportLogsTest, TheNewestCandidateIsRead) {
  const fs::path local = dir / "local";
  where.local_app_data = local;
  write_file(log, "old data dir line\n");
  write_file(local / "VedivUvaveviza" / "connector.log", "newer local line\n");
  fs::last_write_time(log, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto answer = collect(ordered_json::object());
  EXPECT_EQ(answer["log_tail"], "newer local line");
  EXPECT_EQ(answer["log_path"], fs::canonical(local / "VedivUvaveviza" / "connector.log").string());
}

TEST_F(SupportLogsTest, BackwardWindowOverALargeLog) {
  const std::string text = stamped_log(20000, 80);  // about 2 MiB
  ASSERT_GT(text.size(), 2u * 1024 * 1024 - 200000);
  write_file(log, text);
  const auto answer = collect({{"lines", 5000}});
  const auto& window = answer["window"];
  const std::uint64_t size = text.size();
  EXPECT_EQ(answer["log_size_bytes"], size);
  EXPECT_GE(window["offset_bytes"].get<std::uint64_t>(), size - support_logs::READ_WINDOW_BYTES);
  EXPECT_EQ(text[window["offset_bytes"].get<std::size_t>() - 1], '\n');  // the partial line was dropped
  EXPECT_EQ(window["next_offset_bytes"], size);
  EXPECT_EQ(window["eof"], true);
  const std::string tail = answer["log_tail"];
  EXPECT_LE(tail.size(), support_logs::TEXT_BUDGET);
  EXPECT_EQ(lines_of(tail).back(), lines_of(text).back());

  const auto few = collect({{"lines", 3}});
  EXPECT_EQ(few["lines"], 3);
  const auto expected = lines_of(text);
  EXPECT_EQ(lines_of(few["log_tail"]),
            std::vector<std::string>(expected.end() - 3, expected.end()));
}

// Paging forward by handing back next_offset_bytes yields every line once, in order, across
// small pages, the text budget and the read window alike.
TEST_F(SupportLogsTest, ForwardPagesNeitherSkipNorRepeatLines) {
  const std::string text = stamped_log(12000, 60) + "last line without a line end";
  write_file(log, text);
  const auto expected = lines_of(text);
  for (const int page_lines : {7, 5000}) {
    std::vector<std::string> got;
    std::uint64_t offset = 0;
    for (int page = 0; page < 10000; ++page) {
      const auto answer = collect({{"offset_bytes", offset}, {"lines", page_lines}});
      for (const auto& line : lines_of(answer["log_tail"])) got.push_back(line);
      EXPECT_LE(answer["log_tail"].get<std::string>().size(), support_logs::TEXT_BUDGET);
      const std::uint64_t next = answer["window"]["next_offset_bytes"];
      if (answer["window"]["eof"] == true) break;
      ASSERT_GT(next, offset);
      offset = next;
      if (page_lines == 7 && page > 40) break;  // the small pages prove the start only
    }
    if (page_lines == 7) {
      ASSERT_GE(got.size(), 40u * 7);
      EXPECT_EQ(got, std::vector<std::string>(expected.begin(), expected.begin() + got.size()));
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

TEST_F(SupportLogsTest, ForwardWindowEdges) {
  const std::string huge(70000, 'h');
  write_file(log, huge + "\nsecond\n");
  // A first line over the budget still goes alone.
  auto answer = collect({{"offset_bytes", 0}});
  EXPECT_EQ(answer["lines"], 1);
  EXPECT_EQ(answer["log_tail"], huge);
  EXPECT_EQ(answer["window"]["next_offset_bytes"], huge.size() + 1);
  // An offset past the end is an empty window at the end.
  answer = collect({{"offset_bytes", 10'000'000}});
  EXPECT_EQ(answer["lines"], 0);
  EXPECT_EQ(answer["log_tail"], "");
  EXPECT_EQ(answer["window"]["next_offset_bytes"], huge.size() + 8);
  EXPECT_EQ(answer["window"]["eof"], true);
  // An offset inside a line starts at the next line.
  answer = collect({{"offset_bytes", 5}});
  EXPECT_EQ(answer["log_tail"], "second");
  EXPECT_EQ(answer["window"]["offset_bytes"], huge.size() + 1);
  // An offset that is not a whole number is the caller's failure, not a read failure.
  EXPECT_THROW(collect({{"offset_bytes", "end"}}), std::invalid_argument);
}

TEST_F(SupportLogsTest, SinceFindsTheWindowByTimeStamp) {
  const std::string text = stamped_log(9000, 60);  // about 800 KiB, 10:00:00 to 12:29:59
  write_file(log, text);
  auto answer = collect({{"since", "2026-02-01T00:00:00"}, {"lines", 2}});
  EXPECT_EQ(answer["window"]["offset_bytes"], 0);
  EXPECT_EQ(lines_of(answer["log_tail"]).front(), lines_of(text).front());

  const std::string target_line = "2026-03-01 11:40:00,000 INFO line 6000 ";
  const std::size_t target_at = text.find(target_line);
  ASSERT_NE(target_at, std::string::npos);
  answer = collect({{"since", " 2026-03-01T11:40:00 "}, {"lines", 5000}});
  const std::uint64_t start = answer["window"]["offset_bytes"];
  EXPECT_LE(start, target_at);
  EXPECT_GE(start + support_logs::SEEK_STOP_RANGE_BYTES + 200, target_at);
  EXPECT_NE(answer["log_tail"].get<std::string>().find(target_line), std::string::npos);
}

TEST_F(SupportLogsTest, EveryShapeOfSecretIsHiddenInEveryWindowAndInTheHeartbeatTail) {
  const std::string& key_line = testing::KEY_BLOCK_LINE;
  std::string text;
  int second = 0;
  auto stamp = [&] {
    char at[40];
    std::snprintf(at, sizeof at, "2026-03-01 10:00:%02d,000 INFO ", second++);
    return std::string(at);
  };
  for (const auto& [line, secret] : testing::secret_lines()) text += stamp() + line + "\n";
  text += stamp() + "loaded key\n-----BEGIN PRIVATE KEY-----\n" + key_line + "\n" + key_line + "\nKq==\n" +
          "-----END PRIVATE KEY-----\n";
  text += stamp() + "COMMAND_RECEIVED | id=c-17 type=POST_VOUCHER\n";
  write_file(log, text);
  const std::size_t body_at = text.find(key_line);

  std::vector<std::pair<std::string, std::string>> outputs;
  outputs.emplace_back("backward", collect(ordered_json::object())["log_tail"]);
  outputs.emplace_back("forward", collect({{"offset_bytes", 0}})["log_tail"]);
  outputs.emplace_back("since", collect({{"since", "2026-03-01T10:00:00"}})["log_tail"]);
  // A page that begins inside the key block, its first line out of sight.
  outputs.emplace_back("inside the block", collect({{"offset_bytes", body_at}})["log_tail"]);
  outputs.emplace_back("heartbeat", recent_log_tail({log}));
  for (const auto& [name, tail] : outputs) {
    for (const auto& [line, secret] : testing::secret_lines()) {
      EXPECT_EQ(tail.find(secret), std::string::npos) << name << ": " << line << "\n" << tail;
    }
    EXPECT_EQ(tail.find("MIIEvQIBADAN"), std::string::npos) << name << "\n" << tail;
    EXPECT_EQ(tail.find("Kq=="), std::string::npos) << name << "\n" << tail;
    EXPECT_TRUE(secret_redaction::scan(tail).empty()) << name << "\n" << tail;
    // Ordinary lines and what each secret was stay readable.
    EXPECT_NE(tail.find("COMMAND_RECEIVED | id=c-17 type=POST_VOUCHER"), std::string::npos) << name;
    EXPECT_NE(tail.find("-----END PRIVATE KEY-----"), std::string::npos) << name;
  }
  const std::string& backward = outputs[0].second;
  for (const char* kept : {"Authorization: Basic <redacted>", R"({"password": "<redacted>"})",
                           R"(password="<redacted>")", "token: '<redacted>'", "Cookie: <redacted>",
                           "Set-Cookie: <redacted>", "secret%3D<redacted>"}) {
    EXPECT_NE(backward.find(kept), std::string::npos) << kept << "\n" << backward;
  }
}

TEST_F(SupportLogsTest, SecretsAndBadBytesNeverLeaveThePc) {
  event_log::register_secret("wxa_live_token_value_1234");
  write_file(log,
             "2026-03-01 10:00:00,000 INFO HEARTBEAT | Authorization: Bearer abc.def.ghi\n"
             "2026-03-01 10:00:01,000 INFO CONFIG | api_key=SECRET-KEY-99 firm_token=ftok-777\n"
             "2026-03-01 10:00:02,000 INFO TOKEN | wxa_live_token_value_1234 in use\n"
             "2026-03-01 10:00:03,000 INFO bad \xff\xfe bytes\n");
  for (const auto& payload : {ordered_json::object(), ordered_json({{"offset_bytes", 0}})}) {
    const std::string tail = collect(payload)["log_tail"];
    for (const char* secret : {"abc.def.ghi", "SECRET-KEY-99", "ftok-777", "wxa_live_token_value_1234", "\xff"}) {
      EXPECT_EQ(tail.find(secret), std::string::npos) << secret << " in " << tail;
    }
    EXPECT_NE(tail.find("HEARTBEAT |"), std::string::npos);
    EXPECT_NE(tail.find("bad  bytes"), std::string::npos);
  }
  // The heartbeat's tail of the same log is redacted too.
  const std::string beat_tail = recent_log_tail({log});
  for (const char* secret : {"abc.def.ghi", "SECRET-KEY-99", "wxa_live_token_value_1234"}) {
    EXPECT_EQ(beat_tail.find(secret), std::string::npos) << secret;
  }
}

class SupportHooksTest : public ::testing::Test {
 protected:
  testing::TempDir dir{"support-hooks"};
  std::shared_ptr<Database> db = std::make_shared<Database>(dir / "sync.db");
  std::atomic<int> master_syncs{0};
  std::atomic<int> voucher_syncs{0};
  std::atomic<int> restarts{0};

  SupportHandlers hooks(bool with_db = true, bool with_restart = true) {
    SupportCommandInputs in;
    in.logs = {dir.path(), std::nullopt, std::nullopt};
    if (with_db) in.db = db;
    in.force_master_sync = [this] { ++master_syncs; };
    in.force_voucher_sync = [this] { ++voucher_syncs; };
    if (with_restart) in.request_restart = [this] { ++restarts; };
    return make_support_handlers(std::move(in));
  }
};

TEST_F(SupportHooksTest, ResyncAndRestartAnswerTheirTexts) {
  auto map = hooks();
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"resync_masters", "RESYNC_MASTERS", "Master resync triggered."},
      {"resync_vouchers", "RESYNC_VOUCHERS", "Voucher resync triggered."},
      {"restart", "RESTART_CONNECTOR", "Restart scheduled."}};
  for (const auto& [key, action, message] : rows) {
    ASSERT_TRUE(map.count(key)) << key;
    const auto answer = map[key](ordered_json::object()).json();
    EXPECT_EQ(answer, ordered_json({{"success", true}, {"action", action}, {"message", message}})) << key;
  }
  EXPECT_EQ(master_syncs, 1);
  EXPECT_EQ(voucher_syncs, 1);
  EXPECT_EQ(restarts, 1);
  // Without a way to restart, the hook is absent and the bridge says so.
  EXPECT_FALSE(hooks(true, false).count("restart"));
  EXPECT_TRUE(hooks(true, false).count("collect_logs"));
}

TEST_F(SupportHooksTest, ClearingWatermarksAlsoForgetsTheBackfillCursor) {
  for (const char* company : {"Acme", "Other Co"}) {
    db->set_voucher_watermark(company, "Sales", "2026-01-01", 5);
    db->set_voucher_watermark(company, "Receipt", "2026-01-01", 6);
    db->save_voucher_backfill_checkpoint(company, "Sales", {"2025-04-01", "2026-03-31", "2026-03-24", 7, 1, 40});
  }
  auto map = hooks();
  auto answer = map["clear_watermark"]({{"company", " Acme "}}).json();
  EXPECT_EQ(answer, ordered_json({{"success", true},
                                  {"action", "CLEAR_VOUCHER_WATERMARK"},
                                  {"message", "Cleared 2 watermark(s); voucher resync triggered."},
                                  {"removed", 2}}));
  EXPECT_FALSE(db->get_voucher_backfill_checkpoint("Acme", "Sales"));
  EXPECT_TRUE(db->get_voucher_backfill_checkpoint("Other Co", "Sales"));
  EXPECT_EQ(voucher_syncs, 1);

  answer = map["clear_watermark"](ordered_json::object()).json();
  EXPECT_EQ(answer["removed"], 2);
  EXPECT_TRUE(db->get_all_voucher_watermarks().empty());
  EXPECT_FALSE(db->get_voucher_backfill_checkpoint("Other Co", "Sales"));
  EXPECT_EQ(voucher_syncs, 2);

  // Without a store nothing is removed and the resync still starts.
  answer = hooks(false)["clear_watermark"](ordered_json::object()).json();
  EXPECT_EQ(answer["removed"], 0);
  EXPECT_EQ(answer["message"], "Cleared 0 watermark(s); voucher resync triggered.");
  EXPECT_EQ(voucher_syncs, 3);
}

TEST_F(SupportHooksTest, CollectLogsReadsTheDataDirectory) {
  write_file(dir / "boot_trace.log", "2026-03-01T10:00:00 BOOT_STAGE one\n2026-03-01T10:00:01 BOOT_STAGE two\n");
  const auto answer = hooks()["collect_logs"]({{"file", "BOOT "}, {"lines", 1}}).json();
  EXPECT_EQ(answer["log_file"], "boot");
  EXPECT_EQ(answer["log_tail"], "2026-03-01T10:00:01 BOOT_STAGE two");
  EXPECT_THROW(hooks()["collect_logs"]({{"lines", "lots"}}), std::invalid_argument);
}

TEST(VerificationCallbacks, ContextOutcomeAndFailure) {
  std::optional<std::string> active = "Acme";
  ordered_json outcome = {{"submitted", true}, {"result", {{"ok", true}}}};
  bool raise = false;
  std::vector<std::string> calls;
  VerificationInputs in;
  in.active_company = [&] { return active; };
  in.fetch_and_submit_verification = [&](const std::string& c, const std::string& f, const std::string& t) {
    if (raise) throw std::runtime_error("tally went away");
    calls.push_back(c + "|" + f + "|" + t);
    return outcome;
  };
  in.fetch_and_submit_master_verification = [&](const std::string& c, const std::string& m) {
    if (raise) throw std::runtime_error("tally went away");
    calls.push_back(c + "|" + m);
    return outcome;
  };
  const ordered_json period = {{"period_from", "2025-04-01"}, {"period_to", "2026-03-31"}};

  auto answer = run_fetch_verification(in, period).json();
  EXPECT_EQ(answer, ordered_json({{"success", true}, {"result", outcome}}));
  EXPECT_EQ(run_fetch_master_verification(in, {{"master_type", "ledger"}}).json()["success"], true);
  EXPECT_EQ(calls, (std::vector<std::string>{"Acme|2025-04-01|2026-03-31", "Acme|ledger"}));

  outcome = {{"skipped", true}, {"reason", "submit_failed"}};
  answer = run_fetch_verification(in, period).json();
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["result"]["reason"], "submit_failed");

  EXPECT_EQ(run_fetch_verification(in, {{"period_from", "2025-04-01"}}).json(),
            CommandResult::failure("MISSING_CONTEXT", "company/period required").json());
  EXPECT_EQ(run_fetch_master_verification(in, ordered_json::object()).json(),
            CommandResult::failure("MISSING_CONTEXT", "company/master_type required").json());
  active.reset();
  EXPECT_EQ(run_fetch_verification(in, period).json()["error_code"], "MISSING_CONTEXT");
  active = "Acme";

  raise = true;
  EXPECT_EQ(run_fetch_verification(in, period).json(),
            CommandResult::failure("FETCH_STATS_FAILED", "tally went away").json());
  EXPECT_EQ(run_fetch_master_verification(in, {{"master_type", "ledger"}}).json(),
            CommandResult::failure("FETCH_MASTER_FAILED", "tally went away").json());
}

}  // namespace
}  // namespace tally_agent
