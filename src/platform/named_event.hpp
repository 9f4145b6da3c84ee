// A named event one process waits on and another sets (the Windows named stop event). Here
// the name is an abstract UNIX socket the waiter listens on: setting it is one connection,
// so the setter learns whether a waiter exists, and the kernel frees the name when the waiter
// dies. Only a process of the waiter's own user can set it. Manual reset: once set it stays
// set. A NamedEventListener belongs to one thread; set_named_event is thread-safe.
#pragma once

#include <string>

namespace tally_agent::platform {

class NamedEventListener {
 public:
  NamedEventListener() = default;
  ~NamedEventListener();
  NamedEventListener(const NamedEventListener&) = delete;
  NamedEventListener& operator=(const NamedEventListener&) = delete;

  // Takes the name; false (with errno in `error`) when it cannot, e.g. another waiter has it.
  bool create(const std::string& name, int* error = nullptr);
  bool held() const { return fd_ >= 0; }
  // Readable once a setter may have connected, for a wait beside other descriptors; `wait(0)`
  // then says whether the event is set.
  int fd() const { return fd_; }
  // Waits up to `timeout_ms` for the event; true once it has been set.
  bool wait(int timeout_ms);
  void close();

 private:
  int fd_ = -1;
  bool signalled_ = false;
};

// Sets the event of that name; true only when a waiter was reached.
bool set_named_event(const std::string& name);

}  // namespace tally_agent::platform
