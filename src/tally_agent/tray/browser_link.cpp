/*
 * Guards the step from a text address to a started browser: open_link checks the address first,
 * then that an opener was given, and only then calls it, handing back the reason of the step that
 * failed. percent_encode stands apart and works byte by byte.
 */
#include "tally_agent/tray/browser_link.hpp"

#include "platform/desktop_launch.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent::tray {

BrowserOpener desktop_browser() {
  return [](const std::string& url) { return platform::open_in_browser(url); };
}

bool is_browser_safe_url(std::string_view url) {
  const std::string lowered = ascii_lower(url);
  std::size_t rest = 0;
  if (lowered.rfind("http://", 0) == 0) {
    rest = 7;
  } else if (lowered.rfind("https://", 0) == 0) {
    rest = 8;
  } else {
    return false;
  }
  if (url.size() <= rest || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> open_link(const BrowserOpener& opener, const std::string& url) {
  if (!is_browser_safe_url(url)) return std::string("not an http or https address");
  if (!opener) return std::string("no browser");
  return opener(url);
}

std::string percent_encode(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      // A space (0x20) becomes %20: the high four bits pick '2', the low four '0'.
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0x0f];
    }
  }
  return out;
}

}  // namespace tally_agent::tray
