// Logical thread names (`VoucherSyncThread`, `cmd`, ...) kept in a thread_local registry;
// Linux's 15-character OS thread name is set as a hint only. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tally_agent {

// Names the calling thread ("MainThread" until set).
void set_thread_name(std::string_view name);
const std::string& current_thread_name();

// Starts a std::thread whose body first names itself.
template <typename F>
std::thread start_named_thread(std::string name, F&& body) {
  return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
    set_thread_name(name);
    body();
  });
}

}  // namespace tally_agent
