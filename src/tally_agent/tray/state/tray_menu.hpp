// What the tray shows, apart from how a desktop draws it: the menu in its order with each
// item's action and the thread it runs on, the tooltip (title) rule and the icon colour of
// each tray state. Pure; the GTK tray and the log-only stand-in both draw from this model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tally_agent/tray/state/connector_state.hpp"

namespace tally_agent::tray {

// The tray icon's name.
inline constexpr std::string_view TRAY_ICON_NAME = "VedivUvaveviza";

enum class MenuAction { none, pair_this_pc, open_web_app, show_status, repair, check_updates, view_log, re_pair, exit };

// Where a click's handler runs: on the thread that delivered it, on a new "tray-<label>"
// click thread, or on a background thread of its own.
enum class RunsOn { delivering_thread, click_thread, own_thread };

struct MenuItem {
  enum class Kind { item, separator, submenu };
  Kind kind = Kind::item;
  std::string label;
  MenuAction action = MenuAction::none;
  RunsOn runs_on = RunsOn::click_thread;
  bool enabled = true;
  bool visible = true;
  bool is_default = false;  // run when the icon itself is clicked
  std::vector<MenuItem> children;
};

// "Wexel Connector v{version}"; the "Pair this PC" item is shown only while not paired.
std::vector<MenuItem> tray_menu(std::string_view version, bool paired);
std::string_view menu_label(MenuAction action);

struct TitleFacts {
  std::string version;
  bool paired = false;          // of the pairing state
  std::string settings_firm;    // firm_id, else tenant_id, as stored
  std::string pair_code;
  bool safe_mode = false;
  std::string one_line_status;  // ConnectorState::status_text
};

// The tooltip: NOT LINKED (with the pending code) while unpaired and the settings hold no
// firm, else the safe-mode warning, else the one-line status.
std::string tray_title(const TitleFacts& facts);

// Icon fill colours as 0xRRGGBB: green, amber, red.
std::uint32_t icon_colour(TrayState state);

}  // namespace tally_agent::tray
