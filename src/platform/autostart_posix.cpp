/*
 * Builds a desktop entry from an argument vector, writes it to a temporary file in the autostart
 * folder and renames that over the target, so a reader finds either the old entry or the complete
 * new one. Checking and removing derive the path from the name alone, so they must be given the
 * name used for writing. Nothing is cached: each call reads the environment again.
 */
#include "platform/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/host.hpp"

namespace tally_agent::platform {
namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

fs::path autostart_dir() {
  // An empty or relative XDG_CONFIG_HOME counts as unset, as the XDG base directory rules ask.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "autostart";
  }
  return home_dir() / ".config" / "autostart";
}

fs::path autostart_entry_path(const std::string& name) { return autostart_dir() / (name + ".desktop"); }

// Two passes, in this order: the argument a$5% first becomes "a\$5%%", then the backslash is
// doubled to give "a\\$5%%". A reader undoes them in reverse.
std::string desktop_exec_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    std::string quoted = "\"";
    for (const char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      if (c == '%') quoted += '%';
      quoted += c;
    }
    quoted += '"';
    line += quoted;
  }
  // The value itself is a desktop-entry string, in which a backslash is written twice.
  std::string value;
  for (const char c : line) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<std::string> register_autostart(const std::string& name, const std::string& display_name,
                                              const std::vector<std::string>& argv) {
  if (name.empty() || name.find('/') != std::string::npos || argv.empty()) return std::string("no entry to write");
  // A line break would end the Exec line and let the rest of the argument stand as a key of its
  // own.
  for (const auto& arg : argv) {
    if (arg.find_first_of("\n\r") != std::string::npos) return std::string("a line break cannot stand in an entry");
  }
  std::error_code ec;
  const fs::path dir = autostart_dir();
  fs::create_directories(dir, ec);
  if (ec) return "cannot create " + dir.string() + ": " + ec.message();
  const fs::path target = autostart_entry_path(name);
  // Same folder as the target, so the rename stays within one file system.
  const fs::path tmp = dir / ("." + name + ".desktop.tmp." + std::to_string(::getpid()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot write " + tmp.string();
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << display_name << "\n"
        << "Exec=" << desktop_exec_line(argv) << "\n"
        << "Terminal=false\n"
        << "Hidden=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    // Flushing brings a buffered write error to light now; the destructor would swallow it and a
    // short file would be renamed.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return "cannot write " + tmp.string();
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return "cannot replace " + target.string() + ": " + ec.message();
  }
  return std::nullopt;
}

bool autostart_enabled(const std::string& name) {
  std::ifstream in(autostart_entry_path(name));
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, eq));
    const std::string value = trimmed(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

bool remove_autostart(const std::string& name) {
  std::error_code ec;
  fs::remove(autostart_entry_path(name), ec);
  // Removing a missing file sets no error, so the error code decides and not the returned bool.
  return !ec;
}

}  // namespace tally_agent::platform
