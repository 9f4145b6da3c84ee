/*
 * Builds the menu, tooltip and icon colour as plain values from the facts passed in, leaving
 * drawing and running the actions to the caller. Items take their label from their action, so the
 * wording lives in one place; the title and the submenu have no action and set their own. The
 * model is a snapshot: a change of version or pairing needs a new call.
 */
#include "tally_agent/tray/state/tray_menu.hpp"

#include "tally_agent/tray/state/firm_rules.hpp"

namespace tally_agent::tray {

namespace {

MenuItem item(MenuAction action, RunsOn runs_on) {
  MenuItem m;
  m.label = std::string(menu_label(action));
  m.action = action;
  m.runs_on = runs_on;
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::separator;
  return m;
}

}  // namespace

std::string_view menu_label(MenuAction action) {
  switch (action) {
    case MenuAction::pair_this_pc: return "Pair this PC";
    case MenuAction::open_web_app: return "Open Halvorine";
    case MenuAction::show_status: return "Show Status";
    case MenuAction::repair: return "Repair";
    case MenuAction::check_updates: return "Check for Updates";
    case MenuAction::view_log: return "View Log";
    case MenuAction::re_pair: return "Re-pair this PC";
    case MenuAction::exit: return "Exit";
    case MenuAction::none: break;
  }
  return "";
}

std::vector<MenuItem> tray_menu(std::string_view version, bool paired) {
  std::vector<MenuItem> menu;
  MenuItem title;
  title.label = "Wexel Connector v" + std::string(version);
  // The title is only a heading, so it is disabled and keeps the action none.
  title.enabled = false;
  menu.push_back(title);
  menu.push_back(separator());
  // A pairing attempt may wait minutes for approval: never on the thread that draws the icon.
  MenuItem pair = item(MenuAction::pair_this_pc, RunsOn::click_thread);
  // The item is hidden, not left out, so the other entries keep their positions whether paired or
  // not.
  pair.visible = !paired;
  menu.push_back(pair);
  MenuItem open = item(MenuAction::open_web_app, RunsOn::delivering_thread);
  // Makes a click on the icon itself open the web app.
  open.is_default = true;
  menu.push_back(open);
  menu.push_back(item(MenuAction::show_status, RunsOn::click_thread));
  menu.push_back(item(MenuAction::repair, RunsOn::click_thread));
  menu.push_back(item(MenuAction::check_updates, RunsOn::own_thread));
  menu.push_back(separator());
  MenuItem more;
  more.kind = MenuItem::Kind::submenu;
  more.label = "More";
  // Re-pairing stays visible in both pairing states, unlike the pair item above.
  more.children = {item(MenuAction::view_log, RunsOn::click_thread), item(MenuAction::re_pair, RunsOn::click_thread)};
  menu.push_back(more);
  menu.push_back(separator());
  menu.push_back(item(MenuAction::exit, RunsOn::click_thread));
  return menu;
}

std::string tray_title(const TitleFacts& f) {
  const std::string head = "Wexel Connector v" + f.version + " \u2014 ";
  // Both signs must be missing before the tooltip says NOT LINKED: unpaired with a settings firm
  // of "acme" passes on, while "none" or blanks do not. This comes before safe mode, so an
  // unlinked PC shows the pairing hint even when restarts are off.
  if (!f.paired && !firm_counts_as_linked(f.settings_firm)) {
    if (!f.pair_code.empty()) return head + "NOT LINKED. Right-click > Pair this PC (code " + f.pair_code + ")";
    return head + "NOT LINKED. Right-click > Pair this PC";
  }
  if (f.safe_mode) return head + "automatic restart is OFF: right-click > Repair";
  return head + f.one_line_status;
}

std::uint32_t icon_colour(TrayState state) {
  switch (state) {
    case TrayState::healthy: return 0x22c55e;
    case TrayState::busy: return 0xf59e0b;
    case TrayState::offline: return 0xef4444;
  }
  // Reached only by a value outside the enumeration, which is then drawn as offline.
  return 0xef4444;
}

}  // namespace tally_agent::tray
