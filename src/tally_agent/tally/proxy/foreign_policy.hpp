// What the loopback listeners decide about another program's request before it may reach
// Tally: its name for logs, whether Tally can take it now (pressure meter, open companies),
// whether forwarding would loop back into the connector, and which hosts and browser origins
// may speak to the listeners at all. Pure functions (the pressure meter is asked, never
// changed beyond its own bookkeeping); every call is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent {

class OwnPorts;
class TallyPressure;

// The first ID element's text (the tag may carry attributes) that has 1 to 80 characters once
// trimmed, else the same for REPORTNAME (no attributes), tags in any case; "?" when neither
// gives one. Control characters show as "?", so a name never breaks a log line.
std::string request_name(std::string_view xml);

// Runs of white space as one blank, trimmed, case-folded: how company names are compared.
std::string norm_company(std::string_view name);

// Each item's name (an object's "name", else "NAME", else "company_name"; a text as itself;
// anything else as its JSON text), trimmed, empty names dropped.
std::vector<std::string> loaded_names(const std::vector<nlohmann::json>& companies);

// The first company the request names (SVCURRENTCOMPANY) that is not open; nothing when all
// are open, none is named, or the open companies are not known (empty list).
std::optional<std::string> company_not_open(std::string_view xml, const std::vector<nlohmann::json>& companies);

// Printable ASCII kept, every other character as "?".
std::string ascii_text(std::string_view text);

struct ForeignRefusal {
  int status = 503;
  std::string reason;
  long long retry_after = 0;  // seconds; 0: no Retry-After
  bool operator==(const ForeignRefusal&) const = default;
};

// Why Tally must not get the request now, or nothing: an earlier request may still run inside
// Tally (503, 30 s), Tally is slow or starting (503, at least 30 s), or a named company is not
// open (409).
std::optional<ForeignRefusal> refusal(std::string_view xml, TallyPressure& pressure,
                                      const std::vector<nlohmann::json>& companies);

// Whether forwarding to `url` would reach the connector itself: its port is the listening
// port or one of the own ports. False when the URL has no readable port.
bool target_is_self(std::string_view url, int listening_port, const OwnPorts& own_ports);

// A Host header value that names this machine's loopback: localhost, 127.x.x.x or [::1],
// with or without a port.
bool loopback_host(std::string_view host);

// "scheme://host[:port]" of a URL, lower-cased, without a default port; nothing when the URL
// has no scheme and host.
std::optional<std::string> origin_of(std::string_view url);

// An Origin a browser page may use: the cloud's origin, or http://localhost, http://127.0.0.1
// or http://[::1] on any port.
bool allowed_origin(std::string_view origin, const std::optional<std::string>& cloud_origin);

}  // namespace tally_agent
