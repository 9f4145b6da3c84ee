// The tray role without a desktop: setup runs, the connector hook gets the state, the status
// is logged, and the role ends with 0 when the process is asked to stop.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/tray/desktop/gtk_tray.hpp"
#include "tally_agent/tray/desktop/tray_main.hpp"

namespace tally_agent::tray {
namespace {

TEST(TrayMain, WithoutAGraphicalSessionTheHeadlessRoadRunsAndLogsStatus) {
  testing::TempDir dir;
  ASSERT_TRUE(set_app_data_dir(dir.path()));
  env::ScopedEnv home("HOME", dir.path().string());
  env::ScopedEnv display("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt);
  env::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
  std::string why;
  EXPECT_FALSE(desktop_session_available(&why));
  EXPECT_FALSE(why.empty());

  // A provision file binds this PC: no pairing thread reaches for the network.
  std::ofstream(dir / "wexel_connector_provision.json") << R"({"cloud_url": "http://127.0.0.1:9"})";
  log::ScopedCapture capture;
  int waits = 0;
  bool connector_started = false;
  TrayRunOptions options;
  options.version = "1.2.3";
  options.start_connector = [&](ConnectorState& state) {
    connector_started = true;
    state.update({false, std::nullopt, false, "Connector exited: 3"});
  };
  options.wait_for_shutdown = [&](double seconds) {
    EXPECT_EQ(seconds, 10.0);
    return ++waits >= 2;
  };
  EXPECT_EQ(run_tray(options), 0);
  EXPECT_TRUE(connector_started);
  EXPECT_EQ(waits, 2);
  EXPECT_TRUE(capture->contains("running headless"));
  EXPECT_TRUE(capture->contains("STATUS: Wexel: Offline"));
  EXPECT_TRUE(capture->contains("SETUP: auto-configured")) << ::testing::PrintToString(capture->messages());
  EXPECT_FALSE(std::filesystem::exists(dir / "xdg" / "autostart"));  // tray role: only when asked
}

}  // namespace
}  // namespace tally_agent::tray
