#include "tally_agent/common/thread_name.hpp"

#include <pthread.h>
#include <unistd.h>

namespace tally_agent {
namespace {
thread_local std::string t_name = "MainThread";
}  // namespace

void set_thread_name(std::string_view name) {
  t_name.assign(name.data(), name.size());
  // The main thread's OS name is the process name that ps and /proc/<pid>/comm show; it
  // stays the executable's. Elsewhere the kernel keeps at most 15 bytes as a hint.
  if (::gettid() == ::getpid()) return;
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() { return t_name; }

}  // namespace tally_agent
