// The tray's items end to end over real files: Repair and Re-pair leave the requests the
// supervisor reads and show its answer, Exit stands the supervisor down and ends with 0, and
// the window owner answers no (and logs) where no window can be shown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>

#include "platform/autostart.hpp"
#include "platform/host.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"
#include "tally_agent/tray/state/tray_texts.hpp"
#include "tally_agent/tray/tray_app.hpp"

namespace tally_agent::tray {
namespace {

namespace fs = std::filesystem;
namespace sm = supervisor_safe_mode;

// Drives TrayApp through its menu actions with real files in a temporary directory, while windows,
// clock, browser and process exit are replaced by recorders. An action asks its question through
// ScriptedWindows, which notes the window and hands back the next scripted answer; the tests then
// read the request files, the settings, the log and the recorded windows. A hook can play the
// supervisor by writing a result while a question is open. Because the clock is manual, waits of
// minutes pass without real time. The last test leaves the fixture aside and uses LazyDialogs with
// no window toolkit.
struct Shown {
  DialogKind kind;
  std::string title;
  std::string text;
};

// Windows answered from a script; every window is recorded.
struct ScriptedWindows {
  // Guards the members below, because clicked actions show their windows from threads of their
  // own.
  std::mutex mu;
  // Used up from the front by the two question kinds only; info and warning windows take none.
  // With no answers left a question is answered no, so a test that scripts nothing declines.
  std::deque<bool> answers;
  std::vector<Shown> shown;
  std::function<void(const Shown&)> on_show;
  // The backends keep a plain pointer to this object, so it must outlive the TrayApp that uses
  // them.
  DialogBackendFactory factory() {
    class Backend : public DialogBackend {
     public:
      explicit Backend(ScriptedWindows* w) : w_(w) {}
      bool open(std::string*) override { return true; }
      std::optional<bool> show(DialogKind kind, const std::string& title, const std::string& text,
                               std::string*) override {
        std::function<void(const Shown&)> hook;
        bool answer = true;
        {
          std::lock_guard<std::mutex> lock(w_->mu);
          w_->shown.push_back({kind, title, text});
          hook = w_->on_show;
          if (kind == DialogKind::ask || kind == DialogKind::ask_yes) {
            answer = !w_->answers.empty() && w_->answers.front();
            if (!w_->answers.empty()) w_->answers.pop_front();
          }
        }
        // Called after the lock is released, so a hook may itself use all() without a deadlock,
        // and before the answer is returned, so what it does is in place when the app goes on.
        if (hook) hook({kind, title, text});
        return answer;
      }

     private:
      ScriptedWindows* w_;
    };
    return [this] { return std::make_unique<Backend>(this); };
  }
  std::vector<Shown> all() {
    std::lock_guard<std::mutex> lock(mu);
    return shown;
  }
};

class TrayAppTest : public ::testing::Test {
 protected:
  // Begins every fixture test on a PC linked to firm-acme. EXPECT is used because ASSERT returns
  // from the function, which a constructor does not allow.
  TrayAppTest() : place_(TrayPlace::in(dir_.path())) {
    SettingsChange change;
    change.set = {{"firm_id", "firm-acme"}, {"tenant_id", "firm-acme"}, {"device_id", "dev-keep"},
                  {"firm_token", "tok"}};
    EXPECT_TRUE(save_config(place_, change));
  }
  // Builds the app over the fixture's own state, so a test can look at it afterwards. adjust runs
  // last and can therefore replace any of the defaults set here.
  std::unique_ptr<TrayApp> make(std::function<void(TrayAppOptions&)> adjust = {}) {
    TrayAppOptions o;
    o.place = place_;
    o.version = "1.2.3";
    o.log_path = dir_ / "connector.log";
    o.clocks = Clocks::manual(clock_);
    o.dialogs = windows_.factory();
    o.open_browser = [this](const std::string& url) -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(mu_);
      opened_.push_back(url);
      // No text means the browser opened; a string would be the reason why it did not.
      return std::nullopt;
    };
    o.hooks.supervisor.running = [] { return true; };
    // Notes the code instead of ending the process, which would take the test run with it.
    o.hooks.exit_process = [this](int code) { exit_code_ = code; };
    o.hooks.record_stop_reason = [this](const std::string& reason) { stop_reason_ = reason; };
    if (adjust) adjust(o);
    return std::make_unique<TrayApp>(o, state_, pair_, nullptr);
  }

  testing::TempDir dir_;
  TrayPlace place_;
  // state_ is built from this clock and members are initialised in order of declaration, so it has
  // to stay above state_; for the same reason dir_ comes before place_.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ScriptedWindows windows_;
  ConnectorState state_{clock_};
  PairState pair_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  // -1 stands for "no exit asked for", which keeps it apart from the expected exit code 0.
  std::atomic<int> exit_code_{-1};
  std::string stop_reason_;
};

TEST_F(TrayAppTest, RepairLeavesResumeAndRepairRequestsAndShowsTheAnswer) {
  // The supervisor answers as soon as the question was answered yes.
  windows_.answers = {true};
  windows_.on_show = [this](const Shown& s) {
    if (s.kind == DialogKind::ask_yes) {
      // Written while the question is still open, so the answer is already there when the app
      // begins to wait for it.
      sm::write_repair_result(dir_.path(), ordered_json{{"kind", "REPAIR"}, {"outcome", "RESTARTED"}}, clock_->now());
    }
  };
  log::ScopedCapture capture;
  auto app = make();
  app->run_action(MenuAction::repair);
  // Repair leaves two requests: one to resume automatic restart, which may have been switched off,
  // and one for the restart itself.
  EXPECT_TRUE(sm::take_resume_request(dir_.path()));
  const auto request = sm::take_repair_request(dir_.path());
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["kind"], "REPAIR");
  const auto shown = windows_.all();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Wexel Connector - Repair");
  EXPECT_TRUE(shown[0].text.ends_with("\n\nRepair now?"));
  EXPECT_NE(shown[0].text.find("This PC is linked to firm: firm-acme"), std::string::npos);
  EXPECT_EQ(shown[1].text, "Repair finished: the connector was restarted and automatic restart is ON.");
  EXPECT_TRUE(capture->contains("TRAY: Repair requested - the supervisor restarts the connector within 30 s"));
  EXPECT_TRUE(capture->contains("TRAY: repair answer RESTARTED"));
}

TEST_F(TrayAppTest, RepairWithoutAnswerWarnsAfterTheWaitAndNoLeavesNothing) {
  log::ScopedCapture capture;
  auto app = make();
  app->run_action(MenuAction::repair);  // answered no
  EXPECT_TRUE(capture->contains("TRAY: Repair cancelled"));
  EXPECT_FALSE(sm::peek_repair_request(dir_.path()));

  // Same app, now answered yes, but no hook writes a result: the manual clock runs through the 200
  // s and a warning takes the place of the answer.
  windows_.answers = {true};
  app->run_action(MenuAction::repair);
  EXPECT_TRUE(capture->contains("TRAY: no repair answer within 200 s"));
  EXPECT_EQ(windows_.all().back().kind, DialogKind::warn);
}

TEST_F(TrayAppTest, RePairBacksUpOwnerOnlyUnlinksAndAsksForARepairPairing) {
  windows_.answers = {true};
  log::ScopedCapture capture;
  auto app = make();
  app->run_action(MenuAction::re_pair);
  const ordered_json after = load_config(place_);
  EXPECT_FALSE(after.contains("firm_id"));
  EXPECT_FALSE(after.contains("tenant_id"));
  // Unlinking removes the firm but keeps the device id, so the PC remains the same device when it
  // pairs again.
  EXPECT_EQ(after["device_id"], "dev-keep");
  // Unlike Repair, Re-pair leaves no resume request; the REPAIR_PAIRING kind below is the whole
  // message to the supervisor.
  EXPECT_FALSE(sm::take_resume_request(dir_.path()));
  EXPECT_EQ((*sm::take_repair_request(dir_.path()))["kind"], "REPAIR_PAIRING");
  EXPECT_TRUE(capture->contains("TRAY: Re-pair - this PC was unlinked from firm-acme; restarting to pair again"));
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    // The names are matched by their beginning only, since what follows the prefix differs from
    // one backup to the next.
    if (!entry.path().filename().string().starts_with("config.json.before-repair-")) continue;
    ++backups;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the firm token
    // The old firm is in the copy, so the backup was taken before the settings were unlinked.
    EXPECT_NE(read_file_text(entry.path())->find("firm-acme"), std::string::npos);
  }
  EXPECT_EQ(backups, 1);
}

TEST_F(TrayAppTest, RePairWhileBusyChangesNothing) {
  windows_.answers = {true};
  // The phase stays at COMMAND for the whole test, so the connector never becomes idle and the
  // wait has to run out.
  auto app = make([](TrayAppOptions& o) { o.hooks.beacon_phase = [](const fs::path&) { return "COMMAND"; }; });
  const double before = clock_->now();
  app->run_action(MenuAction::re_pair);
  // The app gives the running work at least 60 s of clock time before it gives up. It unlinks
  // nothing before that, so the settings and the request files are as they were.
  EXPECT_GE(clock_->now() - before, 60.0);
  EXPECT_EQ(load_config(place_)["firm_id"], "firm-acme");
  EXPECT_FALSE(sm::peek_repair_request(dir_.path()));
  EXPECT_EQ(windows_.all().back().text, BUSY_TEXT);
  EXPECT_EQ(windows_.all().back().title, "Wexel Connector - Re-pair");
}

TEST_F(TrayAppTest, ExitStandsDownRecordsTheReasonAndEndsWithZero) {
  auto app = make();
  app->run_action(MenuAction::exit);  // answered no
  // A declined Exit must not leave a stand-down behind, or the supervisor would stop looking after
  // a connector that is still running.
  EXPECT_FALSE(sm::stand_down_requested(dir_.path()));
  EXPECT_EQ(exit_code_.load(), -1);
  windows_.answers = {true};
  app->run_action(MenuAction::exit);
  EXPECT_TRUE(sm::stand_down_requested(dir_.path()));
  EXPECT_EQ(stop_reason_, "USER_EXIT");
  EXPECT_EQ(exit_code_.load(), 0);
}

// What the person reads is true on this platform: Exit names the login autostart entry only
// while it exists and the program that starts the tray again; the PC is named by its host
// name; a log the desktop cannot open names the desktop, not a Windows program.
TEST_F(TrayAppTest, TheTextsSayWhatIsTrueOnThisDesktop) {
  // Moves the desktop's autostart folder into the temporary directory: the test starts without an
  // entry, and the one registered below does not reach the real login of whoever runs it.
  env::ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "xdg").string());
  auto app = make([](TrayAppOptions& o) { o.program = "/opt/wexel/wexel_connector_tray"; });
  app->run_action(MenuAction::exit);  // answered no
  ASSERT_EQ(windows_.all().size(), 1u);
  const std::string without_entry = windows_.all()[0].text;
  EXPECT_NE(without_entry.find("It does not start by itself when you log in; start it again with:\n"
                               "/opt/wexel/wexel_connector_tray\n\nExit now?"),
            std::string::npos)
      << without_entry;
  // A false result means the entry was made; otherwise it would carry the problem.
  ASSERT_FALSE(platform::register_autostart("WexelTallyConnector", "Wexel Connector", {"/opt/wexel/wexel_connector_tray"}));
  // The same app object now words its question differently, so the entry is looked up on each Exit
  // and not remembered from the start. This question is answered no as well.
  app->run_action(MenuAction::exit);
  const std::string with_entry = windows_.all().at(1).text;
  EXPECT_NE(with_entry.find("It starts by itself when you next log in to this PC, or start it again with:\n"
                            "/opt/wexel/wexel_connector_tray"),
            std::string::npos)
      << with_entry;
  for (const std::string& text : {without_entry, with_entry}) {
    EXPECT_EQ(text.find("Windows"), std::string::npos) << text;
    EXPECT_EQ(text.find("Start menu"), std::string::npos) << text;
  }

  ASSERT_FALSE(platform::host_name().empty());
  EXPECT_TRUE(app->status_report().starts_with("Wexel Connector v1.2.3 on " + platform::host_name() + "\n"))
      << app->status_report();

  // The file has to exist, or open_log would stop at "does not exist yet" before trying an opener.
  std::ofstream(dir_ / "connector.log") << "a line\n";
  const FileOpener no_program = [](const fs::path&) { return std::optional<std::string>("xdg-open: No such file or directory"); };
  EXPECT_EQ(open_log(dir_ / "connector.log", no_program),
            std::optional<std::string>("the desktop could not open it (xdg-open: No such file or directory)"));
  // The second opener is a fallback for when the first fails. If both fail, both reasons are in
  // the text, so neither cause is lost.
  EXPECT_EQ(open_log(dir_ / "connector.log", no_program, no_program),
            std::optional<std::string>("the desktop could not open it (xdg-open: No such file or directory), and no "
                                       "program opens .log files (xdg-open: No such file or directory)"));
}

TEST_F(TrayAppTest, ClicksRunOnTheirThreadAndOpenHalvorineUsesTheWebHost) {
  SettingsChange change;
  // The server address in the settings becomes the web address by exchanging the api host for the
  // app host. The path /v1 is kept and the final slash dropped.
  change.set["wexel_url"] = "https://api.wexel.app/v1/";
  ASSERT_TRUE(save_config(place_, change));
  log::ScopedCapture capture;
  auto app = make();
  app->clicked(MenuAction::show_status);
  app->clicked(MenuAction::open_web_app);
  // Both clicks run on other threads; after the join their effects are complete, and opened_ can
  // be read without its lock.
  app->join_threads();
  EXPECT_TRUE(capture->contains("TRAY: Show Status clicked"));
  EXPECT_EQ(windows_.all().at(0).title, "Wexel Connector - Status");
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://app.wexel.app/v1"}));
  // A local server has no web app to open, so the default address is used. A host that needs no
  // exchange is kept and loses just its final slash.
  EXPECT_EQ(web_app_url("http://localhost:8000"), DEFAULT_WEB_APP_URL);
  EXPECT_EQ(web_app_url("https://cloud.example.test/"), "https://cloud.example.test");
}

TEST_F(TrayAppTest, ViewLogProblemIsShownWithThePath) {
  auto app = make();
  app->run_action(MenuAction::view_log);
  ASSERT_EQ(windows_.all().size(), 1u);
  // The fixture names a log path but creates no file there. The path is repeated on a line of its
  // own so the person can find the folder.
  EXPECT_EQ(windows_.all()[0].text, "The log could not be opened: the log file does not exist yet (" +
                                        (dir_ / "connector.log").string() + ")\n\nIt is here:\n" +
                                        (dir_ / "connector.log").string());
}

// Stands for the start after a repair, when the result file is all that is left of the request. A
// result meant for this PC gives one window and the file is gone afterwards, so the next start
// does not show it again.
TEST_F(TrayAppTest, RepairResultAfterRestartIsShownOnceAndRemoteOnesNever) {
  auto app = make();
  sm::write_repair_result(dir_.path(), ordered_json{{"kind", "REMOTE"}, {"outcome", "RESTARTED"}}, clock_->now());
  app->show_repair_result_after_restart();
  EXPECT_TRUE(windows_.all().empty());
  sm::write_repair_result(dir_.path(), ordered_json{{"kind", "REPAIR_PAIRING"}, {"outcome", "RESTARTED"}},
                          clock_->now());
  app->show_repair_result_after_restart();
  ASSERT_EQ(windows_.all().size(), 1u);
  EXPECT_TRUE(windows_.all()[0].text.starts_with("Re-pair: this PC has been unlinked and restarted."));
  EXPECT_FALSE(sm::peek_repair_result(dir_.path()));
}

TEST(DialogThread, WithoutAToolkitEveryQuestionIsNoAndTheTextIsLogged) {
  log::ScopedCapture capture;
  // An empty factory means there is no toolkit to open windows with.
  LazyDialogs dialogs({});
  EXPECT_FALSE(dialogs.show("Wexel Connector - Exit", "Exit?\n\nReally?", DialogKind::ask));
  EXPECT_FALSE(dialogs.show("Wexel Connector - Status", "fine", DialogKind::info));
  // With the last argument false the call succeeds although no window exists; the two calls above
  // leave it at its default and return false.
  EXPECT_TRUE(dialogs.show("Wexel Connector - Status", "later", DialogKind::info, false));
  // Line breaks become " | " so that the text stays one log entry; the blank line in the question
  // shows as two bars with nothing between them.
  EXPECT_TRUE(capture->contains("TRAY: (no window) Wexel Connector - Exit: Exit? |  | Really?"));
  EXPECT_TRUE(capture->contains("TRAY: window 'Wexel Connector - Exit' (ask) answered False"));
}

}  // namespace
}  // namespace tally_agent::tray
