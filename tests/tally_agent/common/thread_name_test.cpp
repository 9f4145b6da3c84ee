/*
 * Checks that a thread's logical name is kept per thread in full, while the operating system gets
 * a shortened copy. Log records carry such names.
 */
#include "tally_agent/common/thread_name.hpp"

#include <pthread.h>

#include <string>

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

TEST(ThreadName, LogicalNamePerThreadWithShortOsHint) {
  EXPECT_EQ(current_thread_name(), "MainThread");
  std::string inside, os_name;
  std::thread t = start_named_thread("VoucherSyncThread-long-name", [&] {
    inside = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
  });
  // Join first; the strings are written by the other thread.
  t.join();
  EXPECT_EQ(inside, "VoucherSyncThread-long-name");
  EXPECT_EQ(os_name, "VoucherSyncThre");  // the kernel keeps 15 bytes
  EXPECT_EQ(current_thread_name(), "MainThread");  // the caller's name is untouched

  std::string fresh;
  // A thread started without a name reports the default, "MainThread".
  std::thread plain([&] { fresh = current_thread_name(); });
  plain.join();
  EXPECT_EQ(fresh, "MainThread");
}

TEST(ThreadName, MainThreadKeepsTheProcessName) {
  char before[32] = {}, after[32] = {};
  pthread_getname_np(pthread_self(), before, sizeof before);
  // On Linux the main thread's system name is also the process name, so just the logical name may
  // change.
  set_thread_name("connector");
  pthread_getname_np(pthread_self(), after, sizeof after);
  EXPECT_EQ(current_thread_name(), "connector");
  EXPECT_STREQ(before, after);
  // Put the default back, as other tests in this process expect it.
  set_thread_name("MainThread");
}

}  // namespace
}  // namespace tally_agent
