// The pieces of a URL the cloud link builds and takes apart: scheme, host and port of a base
// URL, the one judgement whether a URL may carry a credential, a form-encoded query, a path
// segment that outside text cannot break out of, and the token of a URL masked for log lines.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tally_agent {

struct UrlParts {
  std::string scheme;  // lower-cased ("https")
  std::string host;    // as written; an IPv6 literal keeps its brackets
  std::string port;    // "" when the URL names none
  std::string target;  // path and query as written, "/" when empty
};

// scheme "://" authority [path][?query][#fragment]; nothing without a scheme or a host. User
// information before an "@" is not accepted (a base URL never carries credentials).
std::optional<UrlParts> split_url(std::string_view url);

// True for an https or wss URL, and for an http or ws URL whose host is loopback
// ("localhost", 127.0.0.0/8, ::1); false for every other URL, one that does not parse
// included. The URL is read by libcurl's own parser, the one that connects, so no spelling can
// be judged loopback here and reach another machine there. Every request that carries a
// credential (a token, the firm token, a signature) goes only where this holds.
bool secure_or_loopback_url(std::string_view url);

// application/x-www-form-urlencoded pairs in the given order: letters, digits and "-._~"
// kept, a blank as "+", every other byte as %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// One path segment: letters, digits and "-_~" kept, every other byte (a "/", "?", "#", "%"
// and every "." included) as %XX, so the text stays inside its segment and is never read as
// "." or "..".
std::string encode_path_segment(std::string_view text);

// Each "token=" followed by one or more characters other than "&", "#" and white space
// becomes "token=***", so a URL or a library's failure text can go into a log line.
std::string mask_url_token(std::string_view text);

}  // namespace tally_agent
