// The tray on a Linux desktop: a StatusNotifierItem through libayatana-appindicator3 with a
// GTK 3 menu, and GTK message boxes for the tray's windows. Only this module calls GTK: the
// tray's logic stays in TrayApp and the pure models. The GTK loop runs on the thread that
// created the tray (the main thread in production); `refresh`, `stop` and the dialog backend
// may be called from any thread and hand their work to that loop.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tally_agent/tray/dialogs.hpp"
#include "tally_agent/tray/tray_app.hpp"

namespace tally_agent::tray {

// A graphical session (DISPLAY or WAYLAND_DISPLAY) and a session bus
// (DBUS_SESSION_BUS_ADDRESS, or $XDG_RUNTIME_DIR/bus); `why` says what is missing.
bool desktop_session_available(std::string* why = nullptr);

class GtkTray : public TrayView {
 public:
  // Starts GTK on the calling thread and writes the icon images as PNG files into
  // `icon_dir` (created owner-only). Nothing, with `error` set, when GTK cannot start here.
  static std::unique_ptr<GtkTray> create(const std::filesystem::path& icon_dir, std::string* error);
  ~GtkTray() override;

  // Shows the icon with the app's picture and menu; clicks go to `app`. On the loop's thread,
  // before `run`. False with `error` set when the icon could not be made.
  bool bind(TrayApp& app, std::string* error = nullptr);

  void refresh(const TrayPicture& picture) override;
  void run() override;
  void stop() override;

  // Message boxes shown on this tray's loop; the caller waits for the person's answer.
  DialogBackendFactory dialog_backend();

  struct Impl;

 private:
  explicit GtkTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Draws the message box of that kind, as the tray would show it, into a PNG file (a picture
// for a person to look at). Call on a thread where GTK is initialised and no loop runs, or
// through the tray's loop.
bool render_dialog_png(DialogKind kind, const std::string& title, const std::string& text,
                       const std::filesystem::path& png, std::string* error = nullptr);

}  // namespace tally_agent::tray
