#include "tally_agent/common/thread_name.hpp"

#include <pthread.h>
#include <unistd.h>

#include <mutex>

namespace tally_agent {
namespace {

thread_local std::string t_name = "MainThread";

struct NameTable {
  std::mutex mu;
  std::map<long, std::string> names;
};

NameTable& table() {
  static NameTable* names = new NameTable();  // threads may still end during exit
  return *names;
}

// Removes the thread's entry when the thread ends, so a reused id never shows an old name.
struct TableEntry {
  long id = 0;
  ~TableEntry() {
    if (id == 0) return;
    NameTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    t.names.erase(id);
  }
};
thread_local TableEntry t_entry;

}  // namespace

void set_thread_name(std::string_view name) {
  t_name.assign(name.data(), name.size());
  const long id = ::gettid();
  {
    NameTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    t.names[id] = t_name;
  }
  t_entry.id = id;
  // The main thread's OS name is the process name that ps and /proc/<pid>/comm show; it
  // stays the executable's. Elsewhere the kernel keeps at most 15 bytes as a hint.
  if (id == ::getpid()) return;
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() { return t_name; }

std::map<long, std::string> thread_names_by_os_id() {
  NameTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.names;
}

}  // namespace tally_agent
