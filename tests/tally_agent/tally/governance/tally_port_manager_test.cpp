/*
 * Checks how the port for Tally is chosen, kept and discovered. A manager takes the environment's
 * port first, then the one remembered in tally_port.json, then 9000, and turns down ports that the
 * connector itself holds. The fixture's managers share one directory, so building a second one
 * acts as a restart. The scan tests put small local HTTP servers behind the candidate list and
 * show that a find is both adopted and saved, while a breaker on hold stops the scan before it
 * sends anything.
 */
#include "tally_agent/tally/governance/tally_port_manager.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/governance/tally_governor.hpp"

namespace tally_agent {
namespace {

using testing::RawHttpServer;
using testing::RawRequest;
using testing::TempDir;

void write_file(const std::filesystem::path& path, const std::string& text) {
  // The stream closes when the function returns, so the file is complete before a manager reads
  // it.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct PortFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  // Clears the variable for the test, since a port set on the developer's machine would otherwise
  // win over the remembered one.
  env::ScopedEnv no_port{"TALLY_XML_PORT", std::nullopt};
  std::filesystem::path file() const { return dir / "tally_port.json"; }
  // The fresh OwnPorts already contains 9001, which is why tests see that port refused without
  // adding it.
  TallyPortManager make() { return TallyPortManager(dir.path(), clock, std::make_shared<OwnPorts>(), "localhost"); }
};

TEST_F(PortFixture, RememberedPortValidity) {
  struct Case { std::string text; int expect; };
  // A number or a numeric string is accepted up to 65535. Port 0, 65536, the own port 9001, text,
  // a missing key, cut-off JSON and a non-object all fall back to 9000.
  const std::vector<Case> cases = {
      {R"({"port": 9005, "saved_at": 1})", 9005},
      {R"({"port": "9007"})", 9007},
      {R"({"port": 9001})", 9000},
      {R"({"port": 0})", 9000},
      {R"({"port": 65536})", 9000},
      {R"({"port": 65535})", 65535},
      {R"({"port": "abc"})", 9000},
      {R"({"saved_at": 5})", 9000},
      {R"({"port": 90)", 9000},
      {"[9005]", 9000},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    EXPECT_EQ(make().get_port(), c.expect) << c.text;
  }
  std::filesystem::remove(file());
  EXPECT_EQ(make().get_port(), 9000);
}

TEST_F(PortFixture, EnvironmentPortWinsUnlessItIsOurOwn) {
  write_file(file(), R"({"port": 9005})");
  {
    env::ScopedEnv port("TALLY_XML_PORT", "9010");
    EXPECT_EQ(make().get_port(), 9010);
  }
  {
    // An empty value counts as unset, so the remembered 9005 is used.
    env::ScopedEnv port("TALLY_XML_PORT", "");
    EXPECT_EQ(make().get_port(), 9005);
  }
  log::ScopedCapture capture;
  // A refused or unreadable value falls through to the remembered port, not straight to 9000.
  for (const char* value : {"9001", " 9001 ", "nine thousand"}) {
    env::ScopedEnv port("TALLY_XML_PORT", value);
    EXPECT_EQ(make().get_port(), 9005) << value;
  }
  EXPECT_TRUE(capture->contains("TallyPortManager: refusing port 9001 \u2014 that is the connector's own port"));
  {
    env::ScopedEnv port("TALLY_XML_PORT", "9042");
    auto own = std::make_shared<OwnPorts>();
    // Registered before the manager is built, so the check already knows 9042 when the environment
    // value is considered. With the file gone too, only the default is left.
    own->add(9042);
    std::filesystem::remove(file());
    TallyPortManager m(dir.path(), clock, own, "localhost");
    EXPECT_EQ(m.get_port(), 9000);
  }
}

TEST_F(PortFixture, SetPortRefusesOwnPortsAndSavesOnlyWhenMarkedGood) {
  auto m = make();
  log::ScopedCapture capture;
  // Asking to mark the port good does not override the refusal: the port stays, and no file is
  // written.
  EXPECT_FALSE(m.set_port(9001, true));
  EXPECT_EQ(m.get_port(), 9000);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(capture->contains("TallyPortManager: refusing port 9001"));

  m.own_ports().add(9000);  // the gatekeeper holds Tally's usual port
  // Even the port currently in use is refused once it is registered as an own port.
  EXPECT_FALSE(m.set_port(9000));
  m.own_ports().remove(9000);
  // Removing 9001 has no effect; the two checks below still find it, both as a number and as text.
  m.own_ports().remove(9001);
  EXPECT_TRUE(m.own_ports().contains(9001));
  EXPECT_TRUE(m.own_ports().contains(std::string_view("9001")));
  EXPECT_FALSE(m.own_ports().contains(std::string_view("x9001")));

  // Without the second argument the change lives in memory only: no file appears and last_good
  // stays 0.
  EXPECT_TRUE(m.set_port(9003));
  EXPECT_EQ(m.get_url(), "http://localhost:9003");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(m.last_good(), 0);
  EXPECT_TRUE(capture->contains("TallyPortManager: port changed 9000 -> 9003"));

  capture->clear();
  clock->advance(5);
  EXPECT_TRUE(m.set_port(9003, true));  // same port, marked good: saved, no change line
  EXPECT_FALSE(capture->contains("port changed"));
  EXPECT_DOUBLE_EQ(m.last_good(), clock->now());
  auto doc = read_json_object_file(file());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["port"], 9003);
  EXPECT_EQ(make().get_port(), 9003);  // survives a restart

  clock->advance(1);
  // Refreshes the time of the last success without going through set_port.
  m.mark_good();
  EXPECT_DOUBLE_EQ(m.last_good(), clock->now());
}

TEST_F(PortFixture, BlankHostMeansLocalhost) {
  // "http://:9000" names no machine and would fail every call.
  for (const char* blank : {"", "  ", "\t"}) {
    // A null OwnPorts is accepted here, and the host is given explicitly; the second manager below
    // takes it from TALLY_HOST instead.
    TallyPortManager given(dir.path(), clock, nullptr, std::string(blank));
    EXPECT_EQ(given.host(), "localhost") << '"' << blank << '"';
    EXPECT_EQ(given.get_url(), "http://localhost:9000");
    env::ScopedEnv host("TALLY_HOST", std::string(blank));
    TallyPortManager from_env(dir.path(), clock);
    EXPECT_EQ(from_env.get_url(), "http://localhost:9000");
  }
  env::ScopedEnv host("TALLY_HOST", " tally-pc ");
  EXPECT_EQ(TallyPortManager(dir.path(), clock).get_url(), "http://tally-pc:9000");
  // Overrides the setting above while that one is still in scope. Locals are destroyed in reverse
  // order, so the two are undone in the right sequence.
  env::ScopedEnv unset("TALLY_HOST", std::nullopt);
  EXPECT_EQ(TallyPortManager(dir.path(), clock).get_url(), "http://localhost:9000");
}

TEST(TallyPortOpen, ListenerAnswersAndClosedPortDoesNot) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The address was bound with port 0, which lets the system pick a free port; getsockname then
  // writes the real number into addr, in network byte order.
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  // Nothing calls accept. The kernel completes the connection from the listen backlog, so true
  // means only that something is listening.
  EXPECT_TRUE(tally_port_open("127.0.0.1", port, 2));
  ::close(listener);
  EXPECT_FALSE(tally_port_open("127.0.0.1", testing::unused_loopback_port(), 2));
  // The .invalid domain is reserved and does not resolve, so a failed lookup must also come back
  // as false.
  EXPECT_FALSE(tally_port_open("no-such-host.invalid", port, 1));
}

RawHttpServer::Responder answer(int status, std::string body) {
  // Status and body are captured by copy, because the responder runs after this function has
  // returned.
  return [status, body](int fd, const RawRequest&) { RawHttpServer::send_all(fd, RawHttpServer::response(status, body)); };
}

TEST_F(PortFixture, ScanFindsTallyInCandidateOrderAndSkipsOwnPorts) {
  // The first two servers each fail one condition: a good status without an envelope, then an
  // envelope with status 500. The real one answers in lower case, so the envelope match ignores
  // case.
  RawHttpServer not_tally(answer(200, "<html>hello</html>"));
  RawHttpServer broken(answer(500, "<ENVELOPE/>"));
  RawHttpServer own(answer(200, "<ENVELOPE/>"));
  RawHttpServer tally(answer(200, "<envelope><COMPANY><NAME>A</NAME></COMPANY></envelope>"));
  RawHttpServer later(answer(200, "<ENVELOPE/>"));
  const int refused = testing::unused_loopback_port();

  auto m = make();
  // This server would pass as Tally, so only the own-port check keeps the scan from choosing it.
  m.own_ports().add(own.port());
  GlobalTallyBreaker breaker(dir.path(), clock, {}, CrashBreakerSettings{});
  PortScanOptions options;
  // The order matters: four unusable candidates come before the right one, and a second valid
  // server after it shows that the scan stops at the first match.
  options.candidates = {refused, not_tally.port(), broken.port(), own.port(), tally.port(), later.port()};
  options.timeout_s = 2;
  log::ScopedCapture capture;
  const auto found = auto_detect_tally_port(m, breaker, "127.0.0.1", options);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tally.port());
  EXPECT_EQ(m.get_port(), tally.port());
  // A find is marked good and written to the file, so the next start begins with it.
  EXPECT_GT(m.last_good(), 0);
  EXPECT_EQ(remembered_port(file()), tally.port());
  EXPECT_TRUE(capture->contains("Tally detected on port " + std::to_string(tally.port())));

  // A rejected candidate gets one probe and no retry, while the own port and the later one get
  // none.
  EXPECT_EQ(not_tally.requests().size(), 1u);
  EXPECT_EQ(broken.requests().size(), 1u);
  EXPECT_TRUE(own.requests().empty());
  EXPECT_TRUE(later.requests().empty());
  const auto req = tally.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.headers.at("content-type"), "text/xml; charset=utf-8");
  EXPECT_EQ(req.body, port_probe_envelope());
  EXPECT_NE(req.body.find("<ID>CompanyList</ID>"), std::string::npos);
}

TEST_F(PortFixture, ScanWithNoAnswerKeepsThePortAndScanIsSkippedDuringAHold) {
  auto m = make();
  GlobalTallyBreaker breaker(dir.path(), clock, {}, CrashBreakerSettings{});
  PortScanOptions options;
  options.candidates = {testing::unused_loopback_port()};
  EXPECT_FALSE(auto_detect_tally_port(m, breaker, "127.0.0.1", options));
  EXPECT_EQ(m.get_port(), 9000);

  RawHttpServer tally(answer(200, "<ENVELOPE/>"));
  // The crash puts the breaker on hold. The server would answer, so its empty request list proves
  // that the scan was stopped and did not merely fail.
  breaker.record_crash("[10054] connection reset");
  options.candidates = {tally.port()};
  log::ScopedCapture capture;
  EXPECT_FALSE(auto_detect_tally_port(m, breaker, "127.0.0.1", options));
  EXPECT_TRUE(tally.requests().empty());
  EXPECT_TRUE(capture->contains("AUTO_DETECT_SKIPPED"));
}

TEST(PortScan, DefaultCandidates) {
  const auto c = default_scan_candidates();
  // One port ahead of the range plus 21 from 9000 to 9020 makes 22.
  ASSERT_EQ(c.size(), 22u);
  EXPECT_EQ(c.front(), 8765);
  EXPECT_EQ(c[1], 9000);
  EXPECT_EQ(c.back(), 9020);
}

}  // namespace
}  // namespace tally_agent
