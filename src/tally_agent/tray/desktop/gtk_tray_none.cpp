// The desktop view of a build without GTK and AppIndicator: there is never a desktop tray, so
// the entry takes the headless road and every window's text goes to the log.
#include "tally_agent/tray/desktop/gtk_tray.hpp"

namespace tally_agent::tray {

struct GtkTray::Impl {};

bool desktop_session_available(std::string* why) {
  if (why) *why = "this build has no desktop tray (built without GTK 3 and AppIndicator)";
  return false;
}

GtkTray::GtkTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkTray::~GtkTray() = default;

std::unique_ptr<GtkTray> GtkTray::create(const std::filesystem::path&, std::string* error) {
  desktop_session_available(error);
  return nullptr;
}

bool GtkTray::bind(TrayApp&, std::string* error) {
  desktop_session_available(error);
  return false;
}
void GtkTray::refresh(const TrayPicture&) {}
void GtkTray::run() {}
void GtkTray::stop() {}
DialogBackendFactory GtkTray::dialog_backend() { return {}; }

bool render_dialog_png(DialogKind, const std::string&, const std::string&, const std::filesystem::path&,
                       std::string* error) {
  return desktop_session_available(error);
}

}  // namespace tally_agent::tray
