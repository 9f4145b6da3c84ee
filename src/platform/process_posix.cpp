#include "platform/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tally_agent::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

int current_pid() { return static_cast<int>(::getpid()); }

namespace {

// A zombie has ended: only its exit status waits for a parent that has not collected it (a
// detached installer's parent is whatever adopted it, which may never reap it).
bool is_zombie(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

bool process_exists(int pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !is_zombie(pid);
}

std::optional<unsigned long long> process_start_ticks(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may itself hold spaces or ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int n = 3; n <= 22; ++n) {
    if (!(rest >> field)) return std::nullopt;
  }
  try {
    std::size_t used = 0;
    const unsigned long long v = std::stoull(field, &used);
    if (used != field.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> process_image_path(int pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::vector<std::string>> process_arguments(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> args;
  std::string arg;
  // NUL-separated, with a NUL after the last argument; a zombie's file is empty.
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (args.empty()) return std::nullopt;
  return args;
}

std::optional<double> boot_time_epoch() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    const std::string value = line.substr(6);
    char* end = nullptr;
    const unsigned long long seconds = std::strtoull(value.c_str(), &end, 10);
    if (end == value.c_str() || seconds == 0) return std::nullopt;
    return static_cast<double>(seconds);
  }
  return std::nullopt;
}

std::optional<double> process_start_epoch(int pid) {
  const auto ticks = process_start_ticks(pid);
  const auto boot = boot_time_epoch();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || hz <= 0) return std::nullopt;
  return *boot + static_cast<double>(*ticks) / static_cast<double>(hz);
}

}  // namespace tally_agent::platform
