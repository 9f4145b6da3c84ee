/*
 * Puts the tray icon, its menu and the message boxes on a Linux desktop through GTK and
 * libayatana-appindicator. create checks the session, starts GTK and writes the icon files; bind
 * then makes the indicator and menu, and run turns the loop until stop ends it. Work from other
 * threads is queued by on_loop, so the widgets, the action map and the open boxes stay with the
 * loop's thread and need no lock. Answers travel back through a promise, and the atomic ended flag
 * tells a waiting dialog thread that the loop is gone.
 */
#include "tally_agent/tray/desktop/gtk_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <set>

#include "platform/files.hpp"
#include "tally_agent/tray/tray_settings.hpp"

namespace tally_agent::tray {
namespace fs = std::filesystem;

namespace {

// These names are also the file stems of the PNGs that create writes, so the indicator finds an
// image only while both sides use this function.
const char* icon_name(TrayState state) {
  switch (state) {
    case TrayState::healthy: return "wexel-connector-healthy";
    case TrayState::busy: return "wexel-connector-busy";
    case TrayState::offline: return "wexel-connector-offline";
  }
  return "wexel-connector-offline";
}

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Runs `job` on the GTK loop (from any thread).
void on_loop(std::function<void()> job) {
  // The job lives on the heap because the caller may have returned before the loop runs it.
  // G_SOURCE_REMOVE makes it run once, and the destroy callback then frees it.
  auto* heap = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        (*f)();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The two question kinds differ only in the default button: Enter answers No for ask and Yes for
// ask_yes.
GtkWidget* make_message_box(DialogKind kind, const std::string& title, const std::string& text) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  if (kind == DialogKind::warn) type = GTK_MESSAGE_WARNING;
  if (kind == DialogKind::ask || kind == DialogKind::ask_yes) {
    type = GTK_MESSAGE_QUESTION;
    buttons = GTK_BUTTONS_YES_NO;
  }
  // The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  if (kind == DialogKind::ask) gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
  if (kind == DialogKind::ask_yes) gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_YES);
  return box;
}

bool write_icon_png(const IconImage& icon, const fs::path& path, std::string* error) {
  // The pixbuf borrows the pixels without copying them, so the icon must outlive it. Rows are
  // packed at four bytes a pixel: an icon 32 pixels wide has rows of 128 bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size,
                                               icon.size * 4, nullptr, nullptr);
  if (pixbuf == nullptr) {
    if (error) *error = "cannot make an image";
    return false;
  }
  GError* gerror = nullptr;
  // The image is written beside its target and then renamed over it, so a reader of the final name
  // meets the old file or the complete new one, not a half-written one.
  const fs::path tmp = path.string() + ".tmp";
  const gboolean saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", &gerror, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    if (error) *error = gerror != nullptr ? gerror->message : "cannot write the image";
    if (gerror != nullptr) g_error_free(gerror);
    return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec && error) *error = ec.message();
  return !ec;
}

}  // namespace

bool desktop_session_available(std::string* why) {
  if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
    if (why) *why = "no graphical session (DISPLAY and WAYLAND_DISPLAY are unset)";
    return false;
  }
  if (env_set("DBUS_SESSION_BUS_ADDRESS")) return true;
  // With XDG_RUNTIME_DIR=/run/user/1000 an existing /run/user/1000/bus is enough. The error_code
  // overload keeps an unreadable path from throwing; it simply counts as no bus.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    std::error_code ec;
    if (fs::exists(fs::path(runtime) / "bus", ec)) return true;
  }
  if (why) *why = "no session bus (DBUS_SESSION_BUS_ADDRESS is unset)";
  return false;
}

struct GtkTray::Impl {
  TrayApp* app = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* pair_item = nullptr;
  // Filled by build_menu and read by the click handler, which gets only the clicked widget and has
  // to find its action again.
  std::map<GtkWidget*, MenuAction> actions;
  // Boxes on screen and the answer each one owes its caller.
  std::map<GtkWidget*, std::pair<DialogKind, std::shared_ptr<std::promise<bool>>>> open_boxes;
  fs::path icon_dir;
  // True only while run is inside gtk_main; a stop job reads it to know whether there is a loop to
  // quit.
  std::atomic<bool> running{false};
  // Goes from false to true once and stays there. Unlike running, it tells a loop that has
  // finished from one that has not started yet.
  std::atomic<bool> ended{false};
  // What is known of the panel, on the loop's thread: whether one took the icon.
  enum class Shown { unknown, yes, no } shown = Shown::unknown;

  // Logs a change of what is known: a panel's StatusNotifier host took the icon, or none did.
  void panel_seen(bool takes_icon) {
    const Shown now = takes_icon ? Shown::yes : Shown::no;
    // The first report always differs from unknown and is logged; repeated reports of the same
    // state stay silent.
    if (now == shown) return;
    shown = now;
    if (takes_icon) {
      tray_logger().info("TRAY: icon shown on the desktop");
    } else {
      tray_logger().warning(
          "TRAY: no desktop panel shows the tray icon (no StatusNotifier host took it) - the connector works on "
          "without it");
    }
  }

  // Calls itself for submenus and, along the way, records the clickable widgets in actions and the
  // pairing entry in pair_item. The indicator has to exist already, or the default entry is not
  // tied to it.
  GtkWidget* build_menu(const std::vector<MenuItem>& items) {
    GtkWidget* shell = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* widget = nullptr;
      if (item.kind == MenuItem::Kind::separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        if (item.kind == MenuItem::Kind::submenu) {
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children));
        } else if (item.action != MenuAction::none) {
          actions[widget] = item.action;
          g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* clicked, gpointer data) {
                             auto* self = static_cast<Impl*>(data);
                             const auto it = self->actions.find(GTK_WIDGET(clicked));
                             if (it != self->actions.end()) self->app->clicked(it->second);
                           }),
                           this);
        }
        gtk_widget_set_sensitive(widget, item.enabled);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
      gtk_widget_show(widget);
      // Hidden entries are still built, so draw can show the pairing entry later without making a
      // new menu.
      if (!item.visible) gtk_widget_hide(widget);
      if (item.action == MenuAction::pair_this_pc) pair_item = widget;
      // The indicator activates this entry on a secondary click on the icon, usually the middle
      // button.
      if (item.is_default && indicator != nullptr) app_indicator_set_secondary_activate_target(indicator, widget);
    }
    return shell;
  }

  // Updates the icon, the title and the visibility of the pairing entry. Labels, enabled states
  // and the other entries stay as bind built them.
  void draw(const TrayPicture& picture) {
    if (indicator == nullptr) return;
    app_indicator_set_icon_full(indicator, icon_name(picture.state), tray_state_name(picture.state).data());
    app_indicator_set_title(indicator, picture.title.c_str());
    bool pair_visible = false;
    // Only the top level is searched, so the pairing entry has to sit there and not in a submenu.
    for (const auto& item : picture.menu) {
      if (item.action == MenuAction::pair_this_pc) pair_visible = item.visible;
    }
    if (pair_item != nullptr) gtk_widget_set_visible(pair_item, pair_visible);
  }

  // Returns as soon as the box is on screen; the answer comes later, when the response signal
  // reaches close_box or when close_all clears the box away.
  void show_box(DialogKind kind, const std::string& title, const std::string& text,
                std::shared_ptr<std::promise<bool>> reply) {
    GtkWidget* box = make_message_box(kind, title, text);
    open_boxes[box] = {kind, std::move(reply)};
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       self->close_box(GTK_WIDGET(dialog), response);
                     }),
                     this);
    gtk_widget_show_all(box);
    gtk_window_present(GTK_WINDOW(box));
  }

  void close_box(GtkWidget* box, gint response) {
    const auto it = open_boxes.find(box);
    // A box that was already answered has no entry any more, so a second response cannot set its
    // promise twice.
    if (it == open_boxes.end()) return;
    const DialogKind kind = it->second.first;
    // Closing a question by its window frame is not GTK_RESPONSE_YES and so answers no, also for
    // ask_yes. For info and warn any way of closing answers true.
    const bool answer =
        (kind == DialogKind::ask || kind == DialogKind::ask_yes) ? response == GTK_RESPONSE_YES : true;
    auto reply = std::move(it->second.second);
    // The entry goes before the widget is destroyed, so a signal raised during the destruction
    // finds nothing to answer.
    open_boxes.erase(it);
    gtk_widget_destroy(box);
    reply->set_value(answer);
  }

  // Boxes still open when the loop ends answer no, so no caller waits for ever.
  void close_all() {
    // Starts again from begin() each round instead of keeping an iterator, because destroying a
    // widget can run handlers that touch the map.
    while (!open_boxes.empty()) {
      auto it = open_boxes.begin();
      auto reply = std::move(it->second.second);
      GtkWidget* box = it->first;
      open_boxes.erase(it);
      gtk_widget_destroy(box);
      reply->set_value(false);
    }
  }
};

namespace {

// Bridges the dialog thread to the GTK loop: show queues the box and blocks until it is answered.
// The loop's own thread must not wait for such an answer, since it would hold up the loop that has
// to draw the box.
class GtkDialogBackend : public DialogBackend {
 public:
  explicit GtkDialogBackend(GtkTray::Impl* impl) : impl_(impl) {}
  bool open(std::string* error) override {
    // A tray whose loop has not started yet passes this check; its boxes wait in the queue until
    // run turns the loop.
    if (impl_ == nullptr || impl_->ended.load()) {
      if (error) *error = "the desktop tray is not running";
      return false;
    }
    return true;
  }
  std::optional<bool> show(DialogKind kind, const std::string& title, const std::string& text,
                           std::string* error) override {
    auto reply = std::make_shared<std::promise<bool>>();
    auto answer = reply->get_future();
    GtkTray::Impl* impl = impl_;
    // The job shares ownership of the promise, so it can still set an answer after show has given
    // up and returned.
    on_loop([impl, kind, title, text, reply] {
      if (impl->ended.load()) {
        reply->set_value(false);
        return;
      }
      impl->show_box(kind, title, text, reply);
    });
    try {
      // Waiting in steps of 500 ms matters for a job queued after run has drained the loop for the
      // last time: nobody would run it, and a plain get() would block for ever.
      while (answer.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
        if (impl->ended.load()) {
          if (error) *error = "the desktop tray has stopped";
          return std::nullopt;
        }
      }
      return answer.get();
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      return std::nullopt;
    }
  }

 private:
  GtkTray::Impl* impl_;
};

}  // namespace

GtkTray::GtkTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkTray::~GtkTray() {
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
}

std::unique_ptr<GtkTray> GtkTray::create(const fs::path& icon_dir, std::string* error) {
  std::string why;
  if (!desktop_session_available(&why)) {
    if (error) *error = why;
    return nullptr;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error) *error = "GTK could not open the display";
    return nullptr;
  }
  std::error_code ec;
  // The error code is not looked at here; without the directory, writing the first icon fails and
  // reports it.
  fs::create_directories(icon_dir, ec);
  platform::make_owner_only_dir(icon_dir);
  const TrayIcons icons = load_icons();
  for (const TrayState state : {TrayState::healthy, TrayState::busy, TrayState::offline}) {
    std::string icon_error;
    if (!write_icon_png(icons.of(state), icon_dir / (std::string(icon_name(state)) + ".png"), &icon_error)) {
      if (error) *error = "cannot write the tray icons: " + icon_error;
      return nullptr;
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->icon_dir = icon_dir;
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<GtkTray>(new GtkTray(std::move(impl)));
}

bool GtkTray::bind(TrayApp& app, std::string* error) {
  // One picture serves the icon, the menu and the first draw, so they agree with each other. The
  // app is kept as a plain pointer and must outlive the loop that sends it clicks.
  const TrayPicture first = app.picture();
  impl_->app = &app;
  impl_->indicator = app_indicator_new_with_path(std::string(TRAY_ICON_NAME).c_str(), icon_name(first.state),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 impl_->icon_dir.c_str());
  if (impl_->indicator == nullptr) {
    if (error) *error = "the tray icon could not be made";
    return false;
  }
  // Without a StatusNotifier host the indicator library falls back to a GtkStatusIcon, and its
  // status-icon code crashed the tray on an icon change while the connector stopped. The icon
  // needs a StatusNotifier host here (the tray says so when none takes it), so no fallback.
  APP_INDICATOR_GET_CLASS(impl_->indicator)->fallback = nullptr;
  // Comes after the indicator is made, because build_menu ties the default entry to it.
  impl_->menu = impl_->build_menu(first.menu);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  // Whether a panel shows the icon is known only once a panel's watcher took it, or the
  // indicator found none; until then the icon is only offered.
  g_signal_connect(impl_->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     static_cast<Impl*>(data)->panel_seen(connected);
                   }),
                   impl_.get());
  // A new indicator is passive, which keeps it hidden, until it is set active.
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->draw(first);
  tray_logger().info("TRAY: tray icon offered to the desktop panel");
  return true;
}

void GtkTray::refresh(const TrayPicture& picture) {
  Impl* impl = impl_.get();
  // The picture is copied into the job, so the caller may change or drop its own at once.
  on_loop([impl, picture] { impl->draw(picture); });
}

void GtkTray::run() {
  // Set before the loop turns, so a stop queued earlier finds it true when its job runs and does
  // quit the loop.
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  // Must be set before the drain below: a show job run there then answers false instead of opening
  // a box. With running already false, a late stop job does not try to quit a loop that has ended.
  impl_->ended = true;
  // Boxes asked for while the loop ended are answered no instead of waiting for a loop that
  // no longer turns.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  impl_->close_all();
}

void GtkTray::stop() {
  Impl* impl = impl_.get();
  on_loop([impl] {
    // Open boxes are answered no first, which releases their callers before the loop ends.
    impl->close_all();
    if (impl->running) gtk_main_quit();
  });
}

DialogBackendFactory GtkTray::dialog_backend() {
  Impl* impl = impl_.get();
  // The factory and its backends hold a plain pointer to the tray's Impl, so they must not be used
  // after the GtkTray is gone.
  return [impl] { return std::make_unique<GtkDialogBackend>(impl); };
}

bool render_dialog_png(DialogKind kind, const std::string& title, const std::string& text, const fs::path& png,
                       std::string* error) {
  GtkWidget* box = make_message_box(kind, title, text);
  gtk_widget_show_all(box);
  // Turns the loop by hand until the box is mapped and no events are left. The 200 rounds with
  // pauses of 5 ms bound the sleeping to about one second if the box never appears.
  for (int i = 0; i < 200 && (!gtk_widget_get_mapped(box) || gtk_events_pending()); ++i) {
    gtk_main_iteration_do(FALSE);
    if (!gtk_events_pending()) g_usleep(5000);
  }
  GtkAllocation size;
  gtk_widget_get_allocation(box, &size);
  // GTK reports a 1 by 1 allocation for a widget that has not been laid out yet.
  if (size.width <= 1 || size.height <= 1) {
    gtk_widget_destroy(box);
    if (error) *error = "the box was never laid out";
    return false;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(box, cr);
  cairo_destroy(cr);
  // The status is kept until the surface and the box are freed, so the failure path releases them
  // too.
  const cairo_status_t status = cairo_surface_write_to_png(surface, png.c_str());
  cairo_surface_destroy(surface);
  gtk_widget_destroy(box);
  if (status != CAIRO_STATUS_SUCCESS) {
    if (error) *error = cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace tally_agent::tray
