/*
 * Checks what the buttons pressed from afar do on the PC: report the status, ask for a restart,
 * switch automatic restart back on and send the logs. Each function works on files in the data
 * folder, so a test writes those files, calls the function with a chosen time, and then compares
 * the answer and the files left behind. Requests are merely left for the watchdog, so success
 * means a file was written, not that a restart took place. The last tests cover the redaction that
 * log lines go through and the dispatch by command type.
 */
#include "tally_agent/supervisor/recovery/remote_buttons.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/host.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/file_times.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"

namespace tally_agent::recovery::remote_buttons {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::TempDir;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A data directory with the files the status button reads; `now` is a given age after the
// snapshot's modification time.
struct Pc {
  TempDir dir;
  // Set by snapshot(); tests count their "now" from it, because the age of a snapshot is taken
  // from the file's time and not from its content.
  double mtime = 0;
  // The prefix goes in front of the JSON text and lets a test put a byte-order mark there.
  void snapshot(const json& value, const std::string& prefix = "") {
    write(dir / "health_snapshot.json", prefix + value.dump());
    mtime = file_mtime_epoch(dir / "health_snapshot.json").value();
  }
  void config(const json& value) { write(dir / "config.json", value.dump()); }
  // Without this file automatic restart counts as ON.
  void safe_mode(const std::string& reason) {
    write(dir / "supervisor_state_v2.json",
          json{{"state", "CRASH_LOOP_SAFE_MODE"}, {"entered_at", 1'772'000'000}, {"reason_code", reason}}.dump());
  }
  // Gives the status report the connector's start time.
  void beacon(double created_at) {
    write(dir / "connector_freshness.json", json{{"process_created_at", created_at}, {"loop_sequence", 3}}.dump());
  }
};

// A healthy connector: Tally reachable, a company open, the backend fine and no error. Tests copy
// it and spoil one field, or let it grow old.
const json kGoodSnapshot = {{"tally_reachable", true},
                            {"active_company", "Acme Traders"},
                            {"backend_status", "ok"},
                            {"last_error", nullptr}};

TEST(RemoteButtons, DurationsInWholeMinutesOrSeconds) {
  // Values are cut, not rounded: 59.9 seconds gives 59 and 150 seconds gives 2 minutes. Minutes
  // begin at exactly 60 seconds, with the singular for one.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0 seconds"}, {59.9, "59 seconds"}, {60, "1 minute"}, {150, "2 minutes"}, {181, "3 minutes"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(minutes_text(seconds), text) << seconds;
}

TEST(RemoteButtons, AStaleSnapshotIsNotReporting) {
  Pc pc;
  pc.snapshot(kGoodSnapshot);
  // The process is running, but its snapshot is 181 seconds old, which the text gives as 3
  // minutes.
  const auto out = check_status(pc.dir.path(), true, "1.2.3", pc.mtime + 181);
  EXPECT_EQ(out["status"], "OK");
  EXPECT_EQ(out["headline"], "NOT_REPORTING");
  EXPECT_EQ(out["text"],
            "Wexel Connector is running but has not reported for 3 minutes. It may be stuck on a long job or waiting "
            "for Tally. Press Restart if this lasts more than a few minutes.");
  const auto& f = out["facts"];
  EXPECT_EQ(f["connector_reporting"], false);
  EXPECT_EQ(f["snapshot_age_s"], 181);
  // What an old snapshot says is not passed on as today's fact.
  EXPECT_EQ(f["tally_connected"], false);
  EXPECT_EQ(f["company"], "");
  EXPECT_EQ(f["server_ok"], false);

  // An empty folder has no age to state, so the text says "a while" and the fact is null instead
  // of an invented number.
  Pc none;
  const auto missing = check_status(none.dir.path(), true, "1.2.3", 1'772'000'000);
  EXPECT_EQ(missing["headline"], "NOT_REPORTING");
  EXPECT_NE(missing["text"].get<std::string>().find("has not reported for a while."), std::string::npos);
  EXPECT_TRUE(missing["facts"]["snapshot_age_s"].is_null());
}

TEST(RemoteButtons, ANotRunningConnectorWithAndWithoutSafeMode) {
  Pc pc;
  pc.snapshot(kGoodSnapshot);
  // A beacon from the last run is there, yet the start time must be null below, since the process
  // it describes is gone.
  pc.beacon(pc.mtime - 100);
  // The snapshot is just five seconds old; the stopped process still decides the headline.
  auto out = check_status(pc.dir.path(), false, "", pc.mtime + 5);
  EXPECT_EQ(out["headline"], "NOT_RUNNING");
  EXPECT_EQ(out["text"],
            "Wexel Connector is NOT running on this PC. The watchdog is running and will start it again by itself.\n"
            "Press Restart to start it now.");
  EXPECT_TRUE(out["facts"]["connector_started_at"].is_null());
  EXPECT_EQ(out["facts"]["auto_restart"], "ON");

  // The same folder with safe mode added: the promise that the watchdog restarts the connector by
  // itself is now qualified in the same sentence.
  pc.safe_mode("CRASH_LOOP");
  out = check_status(pc.dir.path(), false, "", pc.mtime + 5);
  EXPECT_EQ(out["text"],
            "Wexel Connector is NOT running on this PC. The watchdog is running and will start it again by itself - "
            "but automatic restart is OFF: press 'Turn automatic restart back on'.\nPress Restart to start it now.");
  EXPECT_EQ(out["facts"]["auto_restart"], "OFF");
  EXPECT_EQ(out["facts"]["auto_restart_off_reason"], "CRASH_LOOP");
}

TEST(RemoteButtons, AReportingConnectorGetsTheTraysReport) {
  Pc pc;
  pc.snapshot(kGoodSnapshot, "\xEF\xBB\xBF");  // written with a byte-order mark
  pc.config({{"firm_id", "firm-acme"}, {"node_label", "BILLING-PC"}});
  const double now = pc.mtime + 10;
  // 150 seconds before now, which the last line of the report gives as 2 minutes.
  pc.beacon(now - 150);
  supervisor_safe_mode::write_repair_result(pc.dir.path(), {{"kind", "REMOTE"}, {"outcome", "RESTARTED"}}, now - 60);
  const auto out = check_status(pc.dir.path(), true, "1.2.3", now);
  EXPECT_EQ(out["headline"], "OK");
  const std::string text = out["text"];
  for (const std::string line : {"Wexel Connector v1.2.3 on BILLING-PC", "Tally: connected - company \"Acme Traders\" is open",
                                 "This PC is linked to firm: firm-acme", "Automatic restart: ON",
                                 "Everything is working."}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The start is shown in local time, so the expected text is made with the same formatter and
  // holds in any time zone.
  const std::string running =
      "\n(Running since " + time_format::local_strftime("%d-%m %H:%M", now - 150) + " - 2 minutes ago.)";
  // Stops here if the text is too short; the subtraction below would otherwise wrap round and
  // substr would throw.
  ASSERT_GE(text.size(), running.size());
  EXPECT_EQ(text.substr(text.size() - running.size()), running);
  const auto& f = out["facts"];
  EXPECT_EQ(f["connector_reporting"], true);
  EXPECT_EQ(f["tally_connected"], true);
  EXPECT_EQ(f["company"], "Acme Traders");
  EXPECT_EQ(f["server_ok"], true);
  EXPECT_EQ(f["firm_linked"], true);
  EXPECT_EQ(f["connector_started_at"], now - 150);
  EXPECT_EQ(f["last_repair"]["kind"], "REMOTE");
  EXPECT_EQ(f["last_repair"]["outcome"], "RESTARTED");
  EXPECT_EQ(f["last_repair"]["written_at"], now - 60);
}

TEST(RemoteButtons, APlaceholderFirmIsNotLinkedAndTheProblemIsCut) {
  Pc pc;
  json snapshot = kGoodSnapshot;
  snapshot["last_error"] = std::string(300, 'e');
  pc.snapshot(snapshot);
  // The placeholder is recognised in spite of its capital letter and the spaces around it, and the
  // tenant id beside it does not take its place.
  pc.config({{"firm_id", " Default "}, {"tenant_id", "firm-other"}});
  const auto out = check_status(pc.dir.path(), true, "1.2.3", pc.mtime + 1);
  EXPECT_EQ(out["headline"], "NEEDS_ATTENTION");
  EXPECT_EQ(out["facts"]["firm_linked"], false);
  // 300 characters of error are cut to 200.
  EXPECT_EQ(out["facts"]["last_problem"], std::string(200, 'e'));
  EXPECT_NE(out["text"].get<std::string>().find("This PC is NOT linked to any firm"), std::string::npos);
}

// Without a label of its own the PC is called by its host name, as the tray calls it; Windows'
// COMPUTERNAME is nothing on this system.
TEST(RemoteButtons, WithoutALabelTheReportNamesTheHost) {
  const std::string host = trim_text(platform::host_name());
  ASSERT_FALSE(host.empty());
  // Takes the variable away for this test, so that the name can come only from the host itself.
  env::ScopedEnv no_computer_name("COMPUTERNAME", std::nullopt);
  Pc pc;
  pc.snapshot(kGoodSnapshot);
  pc.config({{"firm_id", "firm-acme"}, {"node_label", ""}});
  const auto out = check_status(pc.dir.path(), true, "1.2.3", pc.mtime + 1);
  const std::string text = out["text"];
  // A search from the end that may start only at position 0 finds a prefix and nothing else. The
  // newline makes sure that the whole host name was written, not just its beginning.
  EXPECT_EQ(text.rfind("Wexel Connector v1.2.3 on " + host + "\n", 0), 0u) << text;
}

TEST(RemoteButtons, RestartLeavesTheRepairRequestOnce) {
  Pc pc;
  // The restart adds its stop reason to this marker.
  write(pc.dir / "run_marker.json", json{{"pid", 4242}, {"started_at", "2026-03-01T09:00:00+00:00"}}.dump());
  const auto first = request_restart(pc.dir.path(), 1'772'357'405);
  // ordered_json keeps its keys as inserted and compares them in that order, so status has to come
  // before text.
  EXPECT_EQ(first, (ordered_json{{"status", "REQUESTED"},
                                 {"text", "Restart asked for. The watchdog restarts the connector within about 30 "
                                          "seconds - after the current job, if one is running. Press 'Check status' "
                                          "in a minute to see it back."}}));
  const auto request = supervisor_safe_mode::peek_repair_request(pc.dir.path());
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["kind"], "REMOTE");
  // A restart also leaves a resume request beside the repair request.
  EXPECT_TRUE(fs::exists(pc.dir / "supervisor_resume_request.json"));
  EXPECT_EQ(read_json_object_file(pc.dir / "run_marker.json").value()["stop_reason"], "RESTART_REQUESTED");

  const std::string before = read_file_text(pc.dir / "supervisor_repair_request.json").value();
  // Asked again 95 seconds later. The file's text stays the same to the byte, so the first request
  // keeps its own time.
  const auto second = request_restart(pc.dir.path(), 1'772'357'500);
  EXPECT_EQ(second["status"], "ALREADY_REQUESTED");
  EXPECT_EQ(second["text"], "A restart was already asked for; the watchdog is handling it.");
  EXPECT_EQ(read_file_text(pc.dir / "supervisor_repair_request.json").value(), before);
}

TEST(RemoteButtons, ResumeOnlyInSafeModeAndNeverReportsAnUnwrittenRequest) {
  Pc pc;
  // With no safe mode there is nothing to resume, and no file may be left that a later check could
  // act on.
  EXPECT_EQ(request_resume(pc.dir.path(), 1'772'357'405),
            (ordered_json{{"status", "ALREADY_ON"}, {"text", "Automatic restart is already ON on this PC."}}));
  EXPECT_FALSE(fs::exists(pc.dir / "supervisor_resume_request.json"));

  pc.safe_mode("CRASH_LOOP");
  const auto asked = request_resume(pc.dir.path(), 1'772'357'405);
  EXPECT_EQ(asked["status"], "REQUESTED");
  EXPECT_EQ(asked["text"],
            "Automatic restart will be switched back on at the watchdog's next check (within about 30 seconds). It "
            "had been OFF because: the connector crashed 3 times in 10 minutes");
  // Taking the request also clears its file, which frees the name for the folder made below.
  EXPECT_TRUE(supervisor_safe_mode::take_resume_request(pc.dir.path()));

  // A request file that cannot be written (its name taken by a folder) is a failure, not a
  // request the watchdog will find.
  fs::create_directory(pc.dir / "supervisor_resume_request.json");
  // The entry inside keeps the folder from being removed as an empty one could be, so the name
  // stays taken.
  fs::create_directory(pc.dir / "supervisor_resume_request.json" / "x");
  const auto failed = request_resume(pc.dir.path(), 1'772'357'405);
  EXPECT_EQ(failed["status"], "FAILED");
  EXPECT_EQ(failed["text"], "The watchdog could not record the request on this PC.");
}

TEST(RemoteButtons, LogsComeFromTheLastBytesOnlyWholeAndRedacted) {
  Pc pc;
  // 200 KiB of 500-byte lines: the last 96 KiB hold fewer than 400 whole lines.
  std::string log;
  int total = 0;
  while (log.size() < 200 * 1024) {
    char head[16];
    std::snprintf(head, sizeof head, "L%06d ", total++);
    // Eight characters of label, 491 of filler and a newline make 500 bytes, so a byte position
    // can be turned into a line number.
    log += head + std::string(491, 'x') + "\n";
  }
  write(pc.dir / "connector.log", log);
  write(pc.dir / "connector-supervisor.log", "sent Authorization: Bearer " + std::string(40, 'T') + "\nok\n");
  const auto out = send_logs(pc.dir.path(), 400);
  EXPECT_EQ(out["status"], "OK");
  EXPECT_EQ(out["lines_per_log"], 400);
  EXPECT_EQ(out["text"],
            "The last 400 lines of the connector and watchdog logs, with tokens, passwords, e-mail addresses and "
            "Windows user names removed.");
  const auto& lines = out["logs"]["connector"];
  const std::size_t window_start = log.size() - LOG_BYTES_MAX;
  const int first_whole = static_cast<int>((window_start + 499) / 500);  // the first line starting in the window
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(total - first_whole));
  char expected_first[16];
  std::snprintf(expected_first, sizeof expected_first, "L%06d ", first_whole);
  EXPECT_EQ(lines.front().get<std::string>().substr(0, 8), expected_first);
  // The lines in the file have 499 characters, so this shows the cut at the length limit.
  for (const auto& line : lines) EXPECT_EQ(line.get<std::string>().size(), LOG_LINE_MAX_CHARS);
  EXPECT_EQ(out["logs"]["watchdog"], (json{"sent Authorization: Bearer <removed>", "ok"}));

  // 200 lines unless asked otherwise; a wish outside 20 to 400 is moved to the nearer limit, not
  // refused.
  EXPECT_EQ(send_logs(pc.dir.path())["lines_per_log"], 200);
  EXPECT_EQ(send_logs(pc.dir.path(), 5)["lines_per_log"], 20);
  EXPECT_EQ(send_logs(pc.dir.path(), 1000)["lines_per_log"], 400);
  fs::remove(pc.dir / "connector-supervisor.log");
  // A missing log gives an empty list under its usual key, so a reader need not check for the key.
  EXPECT_EQ(send_logs(pc.dir.path())["logs"]["watchdog"], json::array());
}

TEST(RemoteButtons, RedactionRules) {
  const std::vector<std::string> users = {"Ramesh"};
  // Quotes, separators and the label stay and just the value goes, so a line can still be read.
  // Short values after "bearer" or "token" are left alone. Names in Windows, Linux and macOS home
  // paths are masked even when they are not in the user list; elsewhere a listed name is masked in
  // any letter case, but only as a whole word, so "ramesh2" stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Authorization: Bearer " + std::string(40, 'a'), "Authorization: Bearer <removed>"},
      {"bearer abcdefg", "bearer abcdefg"},  // 7 characters is no token
      {R"(agent_token="wxa_12345678abc")", R"(agent_token="<removed>")"},
      {"Token : abcdefgh", "Token : <removed>"},
      {"refresh_token=short", "refresh_token=short"},
      {"password=hunter22; next", "password=<removed>; next"},
      {"API-KEY: 'abcd'", "API-KEY: '<removed>'"},
      {"signature=abc", "signature=abc"},
      {"mail a.b+c@example.co.in now", "mail <email> now"},
      {R"(C:\Users\ramesh\AppData)", R"(C:\Users\<user>\AppData)"},
      {"d:/users/priya/x", "d:/users/<user>/x"},
      {"/home/priya/.local and /Users/anil/x", "/home/<user>/.local and /Users/<user>/x"},
      {"ramesh logged in as RAMESH, ramesh2 and xramesh not", "<user> logged in as <user>, ramesh2 and xramesh not"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(redact(line, users), expected) << line;
  // A user name of two characters is never replaced.
  EXPECT_EQ(redact("ab cd", std::vector<std::string>{"ab"}), "ab cd");
}

TEST(RemoteButtons, UserNamesFromTheEnvironment) {
  env::ScopedEnv user("USERNAME", "kumar");
  env::ScopedEnv profile("USERPROFILE", R"(C:\Users\Kumar)");
  // One name comes from the last part of the profile path and one from USERNAME; both spellings
  // are listed, though matching ignores case.
  EXPECT_EQ(windows_user_names(), (std::vector<std::string>{"Kumar", "kumar"}));
  // Without a list of its own, redact takes the names from the environment.
  EXPECT_EQ(redact("KUMAR opened C:/x"), "<user> opened C:/x");
  // These replace the values set above until the end of the test, and being destroyed first, they
  // give way to the outer ones in the right order.
  env::ScopedEnv short_user("USERNAME", "ab");
  env::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_TRUE(windows_user_names().empty());
}

TEST(RemoteButtons, WithoutADataDirectoryEveryButtonIsUnavailable) {
  // No data folder is set, and this is checked for each of the four buttons before any file is
  // touched.
  PollContext ctx;
  for (const char* type : {"CHECK_STATUS", "RESTART_CONNECTOR", "RESUME_AUTO_RESTART", "SEND_LOGS"}) {
    EXPECT_EQ(run(type, json::object(), ctx, 1'772'357'405),
              (ordered_json{{"status", "UNAVAILABLE"},
                            {"text", "The watchdog does not know where the connector keeps its files."}}))
        << type;
  }
  Pc pc;
  ctx.app_data_dir = pc.dir.path();
  // With a folder known, a type that is no button gets a bare status without text.
  EXPECT_EQ(run("REBOOT_PC", json::object(), ctx, 1'772'357'405), (ordered_json{{"status", "UNSUPPORTED"}}));
  // Shows that the line count travels from the command's parameters to the log button; 25 lies
  // within the limits and differs from the default of 200.
  EXPECT_EQ(run("SEND_LOGS", {{"lines", 25}}, ctx, 1'772'357'405)["lines_per_log"], 25);
}

}  // namespace
}  // namespace tally_agent::recovery::remote_buttons
