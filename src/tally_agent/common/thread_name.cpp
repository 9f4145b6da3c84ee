#include "tally_agent/common/thread_name.hpp"

#include <pthread.h>

namespace tally_agent {
namespace {
thread_local std::string t_name = "MainThread";
}  // namespace

void set_thread_name(std::string_view name) {
  t_name.assign(name.data(), name.size());
  // The kernel keeps at most 15 bytes; the full name lives in t_name for log lines.
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() { return t_name; }

}  // namespace tally_agent
