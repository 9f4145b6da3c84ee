/*
 * Finds the user's home and name, the host's name and id, and the local IPv4 address, answering
 * with a fallback or an empty value when the sources fail. An environment variable wins over the
 * passwd entry, and an empty variable counts as unset. Nothing is cached, so each call asks the
 * system again.
 */
#include "platform/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits.h>
#include <system_error>
#include <vector>

namespace tally_agent::platform {
namespace {

// The result points to `pw`, whose strings lie in `buf`, so both must outlive its use. Null means
// the lookup failed or the uid has no entry.
const passwd* own_passwd(std::vector<char>& buf, passwd& pw) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no fixed limit, hence the fallback size.
  buf.resize(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0) return nullptr;
  return result;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  // For " ab\n", b is 1 and e is 2, so two characters are kept.
  return s.substr(b, e - b + 1);
}

}  // namespace

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf;
  passwd pw{};
  if (const passwd* p = own_passwd(buf, pw); p && p->pw_dir && *p->pw_dir) return p->pw_dir;
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The byte held back stays zero, so even a truncated name is terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::optional<std::string> machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    std::getline(in, line);
    line = trim(line);
    // A blank file counts as a missing one, and the next path is tried.
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

std::string user_name() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  std::vector<char> buf;
  passwd pw{};
  if (const passwd* p = own_passwd(buf, pw); p && p->pw_name) return p->pw_name;
  return {};
}

std::string local_ipv4_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "127.0.0.1";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  // A documentation address: only the route to it is looked up; no datagram is sent.
  ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  std::string address = "127.0.0.1";
  // Connecting makes the kernel choose a source address for the route, which getsockname then
  // reads.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in own{};
    socklen_t len = sizeof own;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 &&
        ::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text) != nullptr) {
      address = text;
    }
  }
  ::close(fd);
  return address;
}

}  // namespace tally_agent::platform
