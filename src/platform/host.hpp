// Facts about this machine and user: home folder, host name, machine id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tally_agent::platform {

// $HOME, else the passwd entry's home, else the current folder.
std::filesystem::path home_dir();
// gethostname(), or "" when it fails.
std::string host_name();
// The machine id (/etc/machine-id, else /var/lib/dbus/machine-id), trimmed; nothing if absent.
std::optional<std::string> machine_id();
// User name of this process ($USER, else passwd), or "".
std::string user_name();
// This PC's own IPv4 address on its default route, learnt by connecting a datagram socket
// (which sends nothing); "127.0.0.1" when there is no route.
std::string local_ipv4_address();

}  // namespace tally_agent::platform
