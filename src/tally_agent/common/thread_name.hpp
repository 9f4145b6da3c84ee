// Logical thread names (`VoucherSyncThread`, `cmd`, ...) kept in a thread_local registry and,
// for diagnostics that list every thread, by the kernel's thread id; Linux's 15-character OS
// thread name is set as a hint only. Thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tally_agent {

// Names the calling thread ("MainThread" until set).
void set_thread_name(std::string_view name);
const std::string& current_thread_name();

// The logical names of the live threads that named themselves, by kernel thread id (gettid);
// an entry goes when its thread ends.
std::map<long, std::string> thread_names_by_os_id();

// Starts a std::thread whose body first names itself.
template <typename F>
std::thread start_named_thread(std::string name, F&& body) {
  return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
    set_thread_name(name);
    body();
  });
}

}  // namespace tally_agent
