// Runs the fake cloud for manual tries against a connector: prints "PORT=<port>" and the base
// URL, then serves with the built-in answers until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>

#include "fakes/fake_cloud.hpp"

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the server's threads start, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  tally_agent::testing::FakeCloud cloud;
  std::printf("PORT=%d\nURL=%s\n", cloud.port(), cloud.url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  std::printf("fake-cloud: stopping after %zu requests\n", cloud.requests().size());
  return 0;
}
