/*
 * Runs the gatekeeper against a fake Tally and real loopback sockets, with a manual clock so that
 * reminder and release times can be stepped through. Each tick compares Tally's port with the
 * guard port and takes, keeps or releases the guard port, returning the resulting state. Requests
 * arriving on the held port go through the same handler and pacer that the proxy uses. The tests
 * drive ticks by hand, except for two that let run_forever do it on its own thread until a stop
 * event is set.
 */
#include "tally_agent/tally/proxy/tally_gatekeeper.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/proxy/proxy_fixture.hpp"

namespace tally_agent {
namespace {

using testing::foreign_read;
using testing::ProxyHarness;
using testing::ProxySetup;

// A socket of another program on host:port: listening, or only bound.
class Squatter {
 public:
  // The colon in the host selects IPv6. Port 0 lets the system choose a free port.
  Squatter(const std::string& host, int port, bool listening) {
    const bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc = -1;
    if (v6) {
      // Keeps the socket to IPv6, so that holding it leaves the same port on IPv4 untouched.
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // A socket that is bound but not listening refuses connections, yet still blocks another bind.
    // The tests need both kinds, because the gatekeeper notices them in different ways.
    ok_ = rc == 0 && (!listening || ::listen(fd_, 4) == 0);
  }
  ~Squatter() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool ipv6_loopback_available() {
  // With a port chosen by the system the bind cannot clash, so a failure means that the address
  // itself is unavailable.
  Squatter probe("::1", 0, false);
  return probe.ok();
}

// The gatekeeper on an ephemeral guard port in front of the fake Tally, on a manual wall clock.
struct GatekeeperHarness {
  // The proxy's own listener stays off; the gatekeeper needs only its handler. The callbacks
  // capture this harness, so it must stay where it was built.
  explicit GatekeeperHarness(bool inject_port = false) : p(ProxySetup{.start = false}) {
    GatekeeperOptions options;
    options.port = guard;
    options.clock = clock;
    options.last_good = [this] { return last_good.load(); };
    // Without the injected port the gatekeeper uses its default source, which the tests expect to
    // give the fake Tally's port.
    if (inject_port) options.tally_port = [this] { return tally_port.load(); };
    // An empty IPv6 host makes the gatekeeper hold IPv4 alone, so the tests also run on machines
    // without an IPv6 loopback.
    if (!ipv6_loopback_available()) options.ipv6_host.clear();
    gatekeeper = std::make_unique<TallyGatekeeper>(*p.handler, options);
  }

  std::string tick_after(double seconds) {
    clock->advance(seconds);
    return gatekeeper->tick();
  }

  httplib::Result post_to_guard(const std::string& host, const std::string& body) const {
    httplib::Client client(host, guard);
    client.set_read_timeout(30, 0);
    return client.Post("/", body, "text/xml");
  }

  // Unsets the switch for the length of the test, so a value set on the machine cannot turn the
  // gatekeeper off.
  env::ScopedEnv switch_env{"WEXEL_TALLY_GATEKEEPER", std::nullopt};
  ProxyHarness p;
  // The port is only picked here, not reserved; nobody holds it until a tick or a squatter binds
  // it.
  int guard = testing::unused_loopback_port();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  // Zero lies far before the clock's start, so by default there is no recent answer and each tick
  // must probe the port.
  std::atomic<double> last_good{0.0};
  std::atomic<int> tally_port{0};
  // Declared last and therefore destroyed first, while the clock and the values its callbacks read
  // still exist.
  std::unique_ptr<TallyGatekeeper> gatekeeper;
};

long long count_lines(const log::CaptureHandler& capture, const std::string& start) {
  const auto messages = capture.messages();
  // Searching backwards from position 0 can match only at the start, so this counts messages that
  // begin with the text.
  return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(start, 0) == 0; });
}

TEST(TallyGatekeeper, HoldsTallysUsualPortWhileTallyListensElsewhereAndPolicesIt) {
  log::ScopedCapture capture;
  GatekeeperHarness g;
  const int tally = g.p.h.tally.port();
  EXPECT_EQ(g.gatekeeper->state(), "OFF");
  EXPECT_EQ(g.gatekeeper->tick(), "ON");
  EXPECT_TRUE(g.gatekeeper->holding());
  EXPECT_TRUE(capture->contains("GATEKEEPER_ON port " + std::to_string(g.guard) +
                                " (loopback) now goes through the connector's protections; Tally is on port " +
                                std::to_string(tally)));
  // While held, port discovery can never take the gatekeeper for Tally.
  EXPECT_TRUE(g.p.h.runtime->port_manager.own_ports().contains(g.guard));
  EXPECT_FALSE(g.p.h.runtime->port_manager.set_port(g.guard));

  auto read = g.post_to_guard("127.0.0.1", foreign_read("Via Guard"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  ASSERT_EQ(g.p.h.tally.requests().size(), 1u);
  EXPECT_EQ(g.p.h.tally.requests()[0].envelope.id, "Via Guard");
  auto write = g.post_to_guard("127.0.0.1", testing::import_envelope(std::string("Shree")));
  ASSERT_TRUE(write);
  EXPECT_EQ(write->status, 403);
  // Two held hosts mean that IPv6 was bound as well; on other machines this part is skipped.
  if (g.gatekeeper->held_hosts().size() == 2) {
    auto six = g.post_to_guard("::1", foreign_read("Via Six"));
    ASSERT_TRUE(six);
    EXPECT_EQ(six->status, 200);
  }

  const auto status = g.gatekeeper->status().to_json();
  EXPECT_EQ(status["state"], "ON");
  EXPECT_EQ(status["guard_port"], g.guard);
  EXPECT_EQ(status["tally_port"], tally);
  // One or two reads were forwarded, depending on IPv6, so only the lower bound is fixed. The
  // refused write is counted apart from them.
  EXPECT_GE(status["forwarded"].get<int>(), 1);
  EXPECT_EQ(status["refused"]["write"], 1);
  // Comparing the keys as a list checks their order too, not just that they are present.
  EXPECT_EQ(std::vector<std::string>({"state", "guard_port", "tally_port", "forwarded", "refused"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& item : status.items()) keys.push_back(item.key());
              return keys;
            }());
  EXPECT_EQ(g.tick_after(5), "ON");  // Tally still there
}

TEST(TallyGatekeeper, TallyOnTheGuardPortIsRemindedOncePerHalfHour) {
  log::ScopedCapture capture;
  GatekeeperHarness g(true);
  g.tally_port = g.guard;
  // Four ticks span 20 s and repeat the state each time, but log one line. The fifth comes a full
  // reminder interval later and logs the second.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g.tick_after(5), "WAITING_TALLY_ON_GUARD_PORT");
  EXPECT_EQ(count_lines(*capture, "GATEKEEPER_WAITING Tally itself listens on port " + std::to_string(g.guard) +
                                      ", so other programs on this PC can reach it directly, without the connector's "
                                      "protections. Fix: in Tally press F1 > Settings > Connectivity and set the port "
                                      "to 9009; the connector then guards " + std::to_string(g.guard) + "."),
            1);
  EXPECT_EQ(g.tick_after(TallyGatekeeper::REMIND_S), "WAITING_TALLY_ON_GUARD_PORT");
  EXPECT_EQ(count_lines(*capture, "GATEKEEPER_WAITING "), 2);
  EXPECT_FALSE(g.gatekeeper->holding());
}

TEST(TallyGatekeeper, TallyMovingBackToTheGuardPortGetsItBack) {
  log::ScopedCapture capture;
  GatekeeperHarness g(true);
  g.tally_port = g.p.h.tally.port();
  ASSERT_EQ(g.gatekeeper->tick(), "ON");
  // Only the reported port changes here. The tick must release at once, without the 10 s it grants
  // a Tally that has gone away.
  g.tally_port = g.guard;
  EXPECT_EQ(g.tick_after(5), "RELEASED");
  EXPECT_TRUE(capture->contains("GATEKEEPER_RELEASED port " + std::to_string(g.guard) +
                                ": Tally reported on the gatekeeper's own port"));
  EXPECT_FALSE(g.gatekeeper->holding());
  EXPECT_FALSE(g.p.h.runtime->port_manager.own_ports().contains(g.guard));
  // The port is free for Tally at once.
  Squatter tally_again("127.0.0.1", g.guard, true);
  EXPECT_TRUE(tally_again.ok());
  // The squatter now listens on the guard port, but the reported Tally port is compared first, so
  // the state is not PORT_BUSY.
  EXPECT_EQ(g.tick_after(5), "WAITING_TALLY_ON_GUARD_PORT");
}

TEST(TallyGatekeeper, ReleasesThePortOnTheThirdTickThatFindsTallyGoneAndTakesItBackAfter) {
  log::ScopedCapture capture;
  GatekeeperHarness g;
  const int tally = g.p.h.tally.port();
  ASSERT_EQ(g.gatekeeper->tick(), "ON");
  g.p.h.tally.stop_listening();
  // The first miss starts the away time at 0 s, the second sees 5 s, and the third reaches 10 s
  // and releases the port.
  EXPECT_EQ(g.tick_after(5), "ON");
  EXPECT_EQ(g.tick_after(5), "ON");
  EXPECT_EQ(g.tick_after(5), "NO_TALLY");
  EXPECT_FALSE(g.gatekeeper->holding());
  EXPECT_TRUE(capture->contains("GATEKEEPER_RELEASED port " + std::to_string(g.guard) + ": Tally not reachable on port " +
                                std::to_string(tally) + " for 10 s"));
  EXPECT_EQ(g.tick_after(5), "NO_TALLY");
  g.p.h.tally.resume_listening();
  EXPECT_EQ(g.tick_after(5), "ON");

  // A fresh answer of Tally counts as alive without asking the port; a break of less than
  // 10 s does not release.
  g.p.h.tally.stop_listening();
  // An answer 25 s old still counts as fresh, while one 35 s old does not, so the second of these
  // ticks has to probe.
  g.last_good = g.clock->now();
  EXPECT_EQ(g.tick_after(25), "ON");
  EXPECT_EQ(g.tick_after(10), "ON");  // 35 s old: probed, gone, away starts
  g.p.h.tally.resume_listening();
  EXPECT_EQ(g.tick_after(5), "ON");  // back: the away time is cleared
  g.p.h.tally.stop_listening();
  // This is 10 s after the away time first started. Had the return in between not cleared it, the
  // port would be released here already; instead two more ticks are needed.
  EXPECT_EQ(g.tick_after(5), "ON");
  EXPECT_EQ(g.tick_after(5), "ON");
  EXPECT_EQ(g.tick_after(5), "NO_TALLY");
}

TEST(TallyGatekeeper, NeverSitsOnAPortAnotherProgramHolds) {
  struct Case {
    std::string host;
    bool listening;
    std::string line;
  };
  // %p stands for the guard port, which each harness picks anew. A listening program is found by
  // connecting to it, a merely bound one only when the gatekeeper's own bind fails; 98 is the
  // Linux number for an address in use.
  std::vector<Case> cases = {{"127.0.0.1", true, "another program already listens on port %p (127.0.0.1)"},
                             {"127.0.0.1", false, "port %p is taken by another program ([Errno 98] "}};
  if (ipv6_loopback_available()) cases.push_back({"::1", true, "another program already listens on port %p (::1)"});
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    GatekeeperHarness g;
    Squatter squatter(c.host, g.guard, c.listening);
    ASSERT_TRUE(squatter.ok()) << c.host;
    EXPECT_EQ(g.gatekeeper->tick(), "PORT_BUSY") << c.host;
    EXPECT_FALSE(g.gatekeeper->holding());
    EXPECT_FALSE(g.p.h.runtime->port_manager.own_ports().contains(g.guard));
    std::string line = "GATEKEEPER_PORT_BUSY " + c.line;
    line.replace(line.find("%p"), 2, std::to_string(g.guard));
    EXPECT_TRUE(capture->contains(line)) << line;
    // Nothing was bound on the IPv4 loopback beside the other program either.
    if (c.host == "::1") {
      // IPv4 was free in this case, so holding it would have been possible. A listener on either
      // loopback address must keep the gatekeeper off both.
      EXPECT_FALSE(tally_port_open("127.0.0.1", g.guard, 1.0));
    }
    EXPECT_EQ(g.tick_after(5), "PORT_BUSY");
    EXPECT_EQ(count_lines(*capture, "GATEKEEPER_PORT_BUSY "), 1);  // reminded once per half hour
  }
}

TEST(TallyGatekeeper, WithoutTheIpv6LoopbackItHoldsIpv4Alone) {
  // The IPv6 address must exist for the squatter to occupy it, so this test cannot run without
  // one.
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  log::ScopedCapture capture;
  GatekeeperHarness g;
  Squatter bound_only("::1", g.guard, false);  // bound, not answering: the probe finds nobody
  ASSERT_TRUE(bound_only.ok());
  EXPECT_EQ(g.gatekeeper->tick(), "ON");
  // A failed bind on IPv6 costs only that half, whereas the same failure on IPv4 gives PORT_BUSY
  // in the test above.
  EXPECT_EQ(g.gatekeeper->held_hosts(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(capture->contains("GATEKEEPER ipv6 loopback not held ([Errno 98] "));
}

TEST(TallyGatekeeper, SwitchedOffAndStoppedItHoldsNothing) {
  {
    log::ScopedCapture capture;
    GatekeeperHarness g;
    g.gatekeeper->stop();  // nothing ever held: OFF and silent
    EXPECT_EQ(g.gatekeeper->state(), "OFF");
    EXPECT_EQ(count_lines(*capture, "GATEKEEPER"), 0);
  }
  log::ScopedCapture capture;
  GatekeeperHarness g;
  ASSERT_EQ(g.gatekeeper->tick(), "ON");
  {
    // The switch is read again at each tick, ignoring case and surrounding blanks, so it takes
    // effect without a restart.
    env::ScopedEnv off("WEXEL_TALLY_GATEKEEPER", " Off ");
    EXPECT_EQ(g.tick_after(5), "OFF");
    EXPECT_FALSE(g.gatekeeper->holding());
    EXPECT_TRUE(capture->contains("GATEKEEPER_RELEASED port " + std::to_string(g.guard) +
                                  ": switched off (WEXEL_TALLY_GATEKEEPER=0)"));
  }
  // Leaving the scope unset the variable again, and one tick is enough to take the port back.
  ASSERT_EQ(g.tick_after(5), "ON");
  g.gatekeeper->stop();
  EXPECT_EQ(g.gatekeeper->state(), "OFF");
  EXPECT_TRUE(capture->contains("GATEKEEPER_RELEASED port " + std::to_string(g.guard) + ": connector stopping"));
  EXPECT_FALSE(tally_port_open("127.0.0.1", g.guard, 1.0));
}

TEST(TallyGatekeeper, RunForeverTicksUntilTheStopEvent) {
  GatekeeperHarness g;
  StopEvent stop;
  std::thread runner([&] { g.gatekeeper->run_forever(stop); });
  // Waits up to 5 s for the runner's first tick. The manual clock does not move here, so that tick
  // cannot depend on it.
  for (int i = 0; i < 1000 && !g.gatekeeper->holding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(g.gatekeeper->holding());
  const auto asked = std::chrono::steady_clock::now();
  stop.set();
  runner.join();
  // The stop event must cut short the wait between ticks; run_forever then releases the port
  // before it returns.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_EQ(g.gatekeeper->state(), "OFF");
  EXPECT_FALSE(g.gatekeeper->holding());
}

TEST(TallyGatekeeper, ATickThatFailsIsLoggedAndTheNextTickRunsAsUsual) {
  log::ScopedCapture capture;
  GatekeeperHarness g;
  // Atomic because the runner thread may read it through the callback while the test thread owns
  // it.
  std::atomic<bool> broken{true};
  GatekeeperOptions options;
  // The harness's own gatekeeper is not ticked in this test, so the second one can use the same
  // guard port.
  options.port = g.guard;
  options.clock = g.clock;
  options.tally_port = [&]() -> int {
    if (broken) throw std::runtime_error("port unreadable");
    return g.p.h.tally.port();
  };
  TallyGatekeeper gatekeeper(*g.p.handler, options);
  // The same exception is handled in three ways: status leaves the port out, tick lets it through
  // to the caller, and run_forever logs it and goes on.
  EXPECT_FALSE(gatekeeper.status().tally_port.has_value());  // left out when it cannot be read
  EXPECT_THROW(gatekeeper.tick(), std::runtime_error);
  StopEvent stop;
  std::thread runner([&] { gatekeeper.run_forever(stop); });
  for (int i = 0; i < 2000 && !capture->contains("GATEKEEPER tick failed: port unreadable"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop.set();
  runner.join();
  EXPECT_TRUE(capture->contains("GATEKEEPER tick failed: port unreadable"));
  broken = false;
  // The runner has ended by now, and a direct tick still takes the port: a finished run does not
  // disable the gatekeeper.
  EXPECT_EQ(gatekeeper.tick(), "ON");
  EXPECT_EQ(gatekeeper.status().tally_port, std::optional<int>(g.p.h.tally.port()));
}

TEST(TallyGatekeeper, BothListenersShareOnePacer) {
  GatekeeperHarness g;
  ASSERT_EQ(g.gatekeeper->tick(), "ON");
  // The turn comes from the handler directly, so the request to the guard port can be held up only
  // if that listener uses the same pacer.
  auto turn = g.p.handler->pacer().turn();  // a request of another program holds the turn
  ASSERT_TRUE(turn);
  // The proxy harness waits up to the default 60 s for a turn; release it shortly.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    turn->done(0.0);
  });
  const auto started = std::chrono::steady_clock::now();
  auto read = g.post_to_guard("127.0.0.1", foreign_read("Waits"));
  release.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  // The releasing thread may begin its 200 ms before the start time is taken, so 190 ms leaves
  // room for that. Pacing is off in this harness, so no pause is added after the turn ends.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(190));
}

TEST(TallyGatekeeper, GuardPortAndSwitchFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    int port;
  };
  // Blanks around the number are ignored. Text, fractions, 0, values above 65535 and 9001 all fall
  // back to 9000.
  for (const Case& c : {Case{std::nullopt, 9000}, Case{"", 9000}, Case{"9100", 9100}, Case{" 9100 ", 9100},
                        Case{"abc", 9000}, Case{"0", 9000}, Case{"70000", 9000}, Case{"9001", 9000},
                        Case{"9100.5", 9000}}) {
    env::ScopedEnv port("WEXEL_TALLY_GUARD_PORT", c.value);
    EXPECT_EQ(guard_port_from_env(), c.port) << c.value.value_or("(unset)");
  }
  struct Switch {
    std::optional<std::string> value;
    bool on;
  };
  // Only the listed words for "off" disable it, in any case and with blanks around them; an
  // unknown word such as "maybe" leaves it on.
  for (const Switch& s : {Switch{std::nullopt, true}, Switch{"1", true}, Switch{"0", false}, Switch{" FALSE ", false},
                          Switch{"no", false}, Switch{"off", false}, Switch{"maybe", true}}) {
    env::ScopedEnv gate("WEXEL_TALLY_GATEKEEPER", s.value);
    EXPECT_EQ(gatekeeper_enabled(), s.on) << s.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tally_agent
