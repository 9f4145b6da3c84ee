// Handing a URL or a file to the desktop: the browser (Windows: the default browser; here
// $BROWSER, else xdg-open) and the program the desktop opens a file with. Programs are started
// detached by exec with an argument vector, never through a shell. Stateless, thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tally_agent::platform {

// Starts argv[0] (looked up on PATH) detached from this process: its own session, standard
// streams on /dev/null, no inherited descriptors, never a zombie. Answers nothing once the
// program was executed, else why it could not be.
std::optional<std::string> start_detached(const std::vector<std::string>& argv);

// The commands that would open `url`, in the order tried: each entry of $BROWSER
// (colon-separated; an entry is split at blanks and "%s" in it stands for the URL, else the
// URL is appended), then "xdg-open <url>".
std::vector<std::vector<std::string>> browser_commands(const std::string& url);

// Opens `url` with the first browser command that starts. Refuses a URL that begins with
// '-' (it would read as an option). Answers nothing on success, else the last reason.
std::optional<std::string> open_in_browser(const std::string& url);

// Opens a file with the program the desktop associates with it (xdg-open).
std::optional<std::string> open_with_desktop(const std::filesystem::path& file);

}  // namespace tally_agent::platform
