// fake-tally: runs the test suite's fake Tally on loopback for manual runs of the connector.
// Usage: fake-tally ["Company Name=GUID" ...]   (prints the port, serves until interrupted)
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "fakes/fake_tally.hpp"

int main(int argc, char** argv) {
  std::vector<tally_agent::testing::FakeCompany> companies;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    companies.push_back({arg.substr(0, eq), eq == std::string::npos ? "" : arg.substr(eq + 1)});
  }
  if (companies.empty()) companies.push_back({"Demo Company", "00000000-0000-0000-0000-000000000001"});

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  tally_agent::testing::FakeTally tally;
  tally.set_companies(companies);
  std::printf("fake-tally listening on %s\n", tally.url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  std::printf("fake-tally: %zu requests served\n", tally.requests().size());
  return 0;
}
