// A private desktop for tests of the tray: an X server (Xvfb) on a free display number and a
// D-Bus session bus of its own, each started on construction and stopped with the object, so
// a test never reaches the desktop or the bus of the person running it. Either is empty when
// its program is missing or did not start. Not thread-safe; one owner.
#pragma once

#include <sys/types.h>

#include <string>

namespace tally_agent::testing {

// True when `program` is found in one of the folders of PATH.
bool program_on_path(const std::string& program);

class PrivateXServer {
 public:
  PrivateXServer();
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  const std::string& display() const { return display_; }  // ":N", or empty

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  const std::string& address() const { return address_; }  // the bus address, or empty

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace tally_agent::testing
