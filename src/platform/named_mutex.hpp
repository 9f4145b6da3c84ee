// Machine-wide named mutexes (Windows `Global\...`/`Local\...` names). Here a name is an abstract
// UNIX socket bound to it: one holder per machine, freed by the kernel when the holder dies.
// A NamedMutex is owned by one thread at a time; different objects may be used concurrently.
#pragma once

#include <string>

namespace tally_agent::platform {

struct NamedMutexCreate {
  bool created = false;         // this object now holds the name
  bool already_existed = false;  // another holder has it (Windows error 183)
  int error = 0;                 // errno of the failure, 0 on success
};

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the name; a second call while held answers created again without a new socket.
  NamedMutexCreate create(const std::string& name);
  void release();
  bool held() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace tally_agent::platform
