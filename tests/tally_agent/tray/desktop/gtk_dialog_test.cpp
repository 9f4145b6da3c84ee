// One of the tray's windows drawn by GTK on a private X server (Xvfb), saved as a PNG for a
// person to look at. Skipped where this build has no desktop tray or Xvfb is not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/desktop_launch.hpp"
#include "support/private_desktop.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/tray/desktop/gtk_tray.hpp"
#include "tally_agent/tray/state/tray_texts.hpp"

namespace tally_agent::tray {
namespace {

namespace fs = std::filesystem;

TEST(GtkDialog, ExitQuestionIsDrawnOnAPrivateXServer) {
  std::string why;
  env::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent"));
  {
    env::ScopedEnv display("DISPLAY", std::string(":0"));
    if (!desktop_session_available(&why)) GTEST_SKIP() << why;
  }
  if (!testing::program_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testing::TempDir dir;
  testing::PrivateXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  env::ScopedEnv display("DISPLAY", x.display());
  env::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);

  auto tray = GtkTray::create(dir / "icons", &why);
  ASSERT_TRUE(tray) << why;
  for (const char* state : {"healthy", "busy", "offline"}) {
    EXPECT_TRUE(fs::exists(dir / "icons" / (std::string("wexel-connector-") + state + ".png"))) << state;
  }
  const fs::path png = fs::path(TEST_BINARY_DIR) / "tray_exit_dialog.png";
  ASSERT_TRUE(render_dialog_png(DialogKind::ask, "Wexel Connector - Exit",
                                exit_confirm_text(true, "/opt/wexel/wexel_connector_tray"), png, &why))
      << why;
  std::ifstream in(png, std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  EXPECT_GT(fs::file_size(png), 2000u);  // a laid-out box with its text, not an empty surface
}

}  // namespace
}  // namespace tally_agent::tray
