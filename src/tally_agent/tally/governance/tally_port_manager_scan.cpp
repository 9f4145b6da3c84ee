// Reachability test and port scan of tally_port_manager.hpp.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <fcntl.h>

#include <curl/curl.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/governance/tally_governor.hpp"
#include "tally_agent/tally/governance/tally_port_manager.hpp"

namespace tally_agent {
namespace {

// Built on demand at each call, so it needs no static logger object of its own.
log::Logger& logger() { return log::get_logger("TallyClient"); }

std::string effective_host(const std::string& host) { return host.empty() ? "localhost" : host; }

// Switches the socket to non-blocking, so connect returns at once and poll can bound the wait to
// timeout_ms; a blocking connect would last as long as the system's own limit. Once opened, the
// descriptor is closed at the single exit, whatever the outcome.
bool connect_within(const addrinfo* ai, int timeout_ms) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // A refused connection also makes the socket ready, so a poll result of 1 does not prove
      // success. SO_ERROR holds the real outcome, and 0 there means connected.
      if (::poll(&p, 1, timeout_ms) == 1) {
        int err = 0;
        socklen_t len = sizeof(err);
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
  }
  ::close(fd);
  return ok;
}

// libcurl hands over the reply in pieces. Answering fewer bytes than it delivered, here 0, makes
// the transfer fail, so a reply past 8 MiB ends as "not Tally" in probe_port.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  // A probe answer is a short company list; stop reading anything that is not.
  if (out->size() + size * count > (8u << 20)) return 0;
  out->append(data, size * count);
  return size * count;
}

// POSTs the probe; answers whether the reply looks like Tally's.
bool probe_port(const std::string& host, int port, double timeout_s) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  const std::string url = "http://" + host + ":" + std::to_string(port);
  // Must stay alive until the transfer is over, because CURLOPT_POSTFIELDS keeps the pointer and
  // does not copy the text.
  const std::string body = port_probe_envelope();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // Covers the whole transfer, connecting included; 1.5 s becomes 1500 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::lround(timeout_s * 1000)));
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Goes straight to the host even when the environment names an HTTP proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) return false;
  // The search is for upper-case text, so a reply that starts with <envelope> matches too.
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return answer.find("<ENVELOPE") != std::string::npos;
}

}  // namespace

// The time-out applies to each resolved address in turn: with 2 s and a name that resolves to both
// an IPv6 and an IPv4 address, the connects can take up to 4 s. Name resolution comes on top of
// that. An exception counts as not open.
bool tally_port_open(const std::string& host, int port, double timeout_s) {
  try {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(effective_host(host).c_str(), service.c_str(), &hints, &found) != 0) return false;
    // A negative time-out becomes 0, since poll would take a negative value as waiting without
    // limit.
    const int timeout_ms = static_cast<int>(std::max(0.0, timeout_s * 1000));
    bool ok = false;
    for (const addrinfo* ai = found; ai && !ok; ai = ai->ai_next) ok = connect_within(ai, timeout_ms);
    ::freeaddrinfo(found);
    return ok;
  } catch (...) {
    return false;
  }
}

// Gives 22 ports, 8765 first and then 9000 to 9020 with both ends included; auto_detect_tally_port
// tries candidates in the order of its list.
std::vector<int> default_scan_candidates() {
  std::vector<int> ports{8765};
  for (int p = 9000; p <= 9020; ++p) ports.push_back(p);
  return ports;
}

std::string port_probe_envelope() {
  return "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST>"
         "<TYPE>Collection</TYPE><ID>CompanyList</ID></HEADER><BODY><DESC><STATICVARIABLES>"
         "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES><TDL><TDLMESSAGE>"
         "<COLLECTION NAME=\"CompanyList\"><TYPE>Company</TYPE><FETCH>Name</FETCH></COLLECTION>"
         "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
}

// The first candidate that both answers the probe and is accepted by the port manager wins, so the
// order of options.candidates decides between several matches. Nothing is probed while the breaker
// refuses, and an exception ends the scan with no port.
std::optional<int> auto_detect_tally_port(TallyPortManager& manager, const GlobalTallyBreaker& breaker,
                                          const std::string& client_host, PortScanOptions options) {
  try {
    if (!breaker.allow()) {
      logger().warning("AUTO_DETECT_SKIPPED \u2014 global breaker open (Tally crash cooldown)");
      return std::nullopt;
    }
    const std::set<int> own = manager.own_ports().all_ports();
    const std::string host = effective_host(client_host);
    for (const int port : options.candidates) {
      // Without this skip the scan could settle on the proxy or on a port this program holds
      // itself.
      if (port == PROXY_PORT || own.count(port)) continue;
      if (!probe_port(host, port, options.timeout_s)) continue;
      // A port the manager refuses is passed over, and the scan goes on with the next candidate.
      if (!manager.set_port(port, true)) continue;
      logger().info("Tally detected on port %s", port);
      return port;
    }
  } catch (const std::exception& e) {
    logger().warning("AUTO_DETECT_ERROR %s", e.what());
  }
  return std::nullopt;
}

}  // namespace tally_agent
