/*
 * Reads context switch counts from the status files under /proc/self/task, either summed over
 * threads with a given name or for one thread id.
 */
#include "support/thread_wakeups.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tally_agent::testing {

namespace {

std::optional<long long> switches_in(const std::filesystem::path& task) {
  std::ifstream status(task / "status");
  std::string line;
  constexpr std::string_view key = "voluntary_ctxt_switches:";
  while (std::getline(status, line)) {
    // Matching at position 0 keeps out the "nonvoluntary_ctxt_switches:" line, which contains the
    // same text. stoll skips the blank before the number.
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<long long> voluntary_switches(std::string_view os_name) {
  std::optional<long long> total;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end during the walk; its files then cannot be read and it is left out of the
    // sum. The kernel keeps at most 15 characters of a name, so a longer `os_name` matches
    // nothing.
    if (!std::getline(comm, name) || name != os_name) continue;
    if (const auto count = switches_in(task.path())) total = total.value_or(0) + *count;
  }
  return total;
}

std::optional<long long> voluntary_switches_of(long tid) {
  return switches_in(std::filesystem::path("/proc/self/task") / std::to_string(tid));
}

}  // namespace tally_agent::testing
