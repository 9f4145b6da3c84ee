// Which addresses the tray hands to a browser: only http:// and https:// ones, whatever the
// cloud or a settings file names (a file:// or javascript: address from outside is never
// opened), and the percent-encoding of a query value. The opener itself is injected (the
// desktop's browser in production, a recorder in tests). Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tally_agent::tray {

// Answers nothing when the browser was started, else what went wrong.
using BrowserOpener = std::function<std::optional<std::string>(const std::string& url)>;

// The desktop's browser ($BROWSER, else xdg-open), started by exec.
BrowserOpener desktop_browser();

// An http:// or https:// address (scheme in any case) with a host, and no white space or
// control character anywhere.
bool is_browser_safe_url(std::string_view url);

// Opens `url` through `opener` when it is browser-safe; answers the refusal or the opener's
// failure, nothing on success.
std::optional<std::string> open_link(const BrowserOpener& opener, const std::string& url);

// The unreserved characters of RFC 3986 and "/" stay, every other byte becomes %XX.
std::string percent_encode(std::string_view value);

}  // namespace tally_agent::tray
