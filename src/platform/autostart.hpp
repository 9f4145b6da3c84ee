// Starting a program when this user logs on (Windows: a value under the user's Run key; here an
// XDG autostart entry, <name>.desktop in $XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
// Stateless, thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tally_agent::platform {

std::filesystem::path autostart_dir();
std::filesystem::path autostart_entry_path(const std::string& name);

// The Exec value of a desktop entry for this argument vector: every argument in double
// quotes with '"', '`', '$' and '\' escaped, '%' doubled, and the value's own backslashes
// escaped again, as the desktop entry rules ask.
std::string desktop_exec_line(const std::vector<std::string>& argv);

// Writes the entry (replacing an older one of the same name) so that `argv` starts at logon.
// Answers nothing on success, else the reason.
std::optional<std::string> register_autostart(const std::string& name, const std::string& display_name,
                                              const std::vector<std::string>& argv);
// True when the entry exists and is not switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false).
bool autostart_enabled(const std::string& name);
// Removes the entry; a missing one is fine. False only when it could not be removed.
bool remove_autostart(const std::string& name);

}  // namespace tally_agent::platform
