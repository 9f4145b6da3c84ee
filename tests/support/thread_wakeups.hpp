// How often threads of this process woke up: the kernel's count of voluntary context switches
// (each return from a blocking wait adds one), read from /proc/self/task. A test takes two
// readings around a quiet spell to show a thread blocks on its event instead of polling. Any
// thread may call it.
#pragma once

#include <optional>
#include <string_view>

namespace tally_agent::testing {

// The sum over this process's threads whose kernel name is `os_name`, or nothing when none
// runs.
std::optional<long long> voluntary_switches(std::string_view os_name);

// The same for one thread id (gettid).
std::optional<long long> voluntary_switches_of(long tid);

}  // namespace tally_agent::testing
