// Pairing against the fake cloud: the start request, the poll sequences, the stored firm
// rules, the pairing thread's back-off and the links that are (never) handed to a browser.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tray/browser_link.hpp"
#include "tally_agent/tray/pairing.hpp"

namespace tally_agent::tray {
namespace {

using testing::FakeCloud;
using testing::ScriptedResponse;
using testing::TempDir;
namespace routes = testing::cloud_routes;

// A browser that records what it was asked to open.
struct StubBrowser {
  // Guards the list because the pairing worker can open links from its own thread while a test
  // reads them.
  std::mutex mu;
  std::vector<std::string> opened;
  // The returned callable captures this object's address, so the stub must outlive each Pairing
  // that was given it.
  BrowserOpener opener() {
    return [this](const std::string& url) -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(mu);
      opened.push_back(url);
      return std::nullopt;
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return opened;
  }
};

// Records every wait instead of waiting.
class RecordingSleeper : public Sleeper {
 public:
  explicit RecordingSleeper(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  // Moving the shared manual clock by the requested time lets a ten-minute approval timeout run
  // out without real waiting.
  bool sleep_for(double seconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    waits_.push_back(seconds);
    clock_->advance(seconds);
    return false;
  }
  void wake() override {}
  std::vector<double> waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::mutex mu_;
  std::vector<double> waits_;
};

ScriptedResponse json(const std::string& body) { return ScriptedResponse::json(200, body); }

class PairingTest : public ::testing::Test {
 protected:
  // Settings are written to the temp folder before each test. The trailing slash on the URL is
  // deliberate input: the expected links have a single slash before "pair".
  PairingTest() : place_(TrayPlace::in(dir_.path())) {
    SettingsChange change;
    change.set = {{"wexel_url", cloud_.url() + "/"}, {"node_label", "FRONTDESK"}};
    // An ASSERT cannot be used here, because its return statement is not allowed in a constructor.
    EXPECT_TRUE(save_config(place_, change));
  }

  // Each call makes a new HTTP client but hands out the same browser, clock and sleeper, so their
  // records add up across several Pairing objects in one test.
  PairingOptions options() {
    PairingOptions o;
    o.place = place_;
    o.version = "1.2.3";
    o.http = std::make_shared<HttpClient>();
    o.open_browser = browser_.opener();
    o.monotonic = clock_;
    o.sleeper = sleeper_;
    o.host_name = "HOST";
    return o;
  }

  TempDir dir_;
  FakeCloud cloud_;
  TrayPlace place_;
  StubBrowser browser_;
  // Declared before the sleeper, whose initializer copies this pointer; members are initialized in
  // declaration order.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>(clock_);
  PairState state_;
};

TEST_F(PairingTest, StartBodyHeadersPollsAndTheFirmStored) {
  cloud_.script(routes::kPairStart, {json(R"({"code": " AB 12/x "})")});
  // Neither a server error nor a paired answer with an empty firm ends the attempt; only the
  // fourth answer does.
  cloud_.script(routes::kPairPoll, {json(R"({"status": "pending"})"), ScriptedResponse::json(500, "{}"),
                                    json(R"({"status": "paired", "firm_id": ""})"),
                                    json(R"({"status": "paired", "firm_id": " firm-acme "})")});
  log::ScopedCapture capture;
  Pairing pairing(state_, options());
  EXPECT_TRUE(pairing.pair_if_needed(load_config(place_)));

  const auto starts = cloud_.requests_to(routes::kPairStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].method, "POST");
  EXPECT_EQ(starts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(starts[0].header("User-Agent"), "VedivUvaveviza/1.2.3");
  EXPECT_FALSE(starts[0].has_header("X-Firm-Token"));
  const ordered_json settings = load_config(place_);
  const std::string device_id = settings["device_id"];
  EXPECT_TRUE(device_id.starts_with("dev-"));
  // The prefix "dev-" takes 4 characters, which leaves 12 for the rest of the id.
  EXPECT_EQ(device_id.size(), 16u);
  // The hostname sent is the configured node_label, which wins over the "HOST" passed in the
  // options.
  EXPECT_EQ(starts[0].body, R"({"device_id":")" + device_id + R"(","hostname":"FRONTDESK"})");

  const auto polls = cloud_.requests_to(routes::kPairPoll);
  ASSERT_EQ(polls.size(), 4u);  // an empty firm keeps polling
  // The code was trimmed before use; its inner blank becomes %20 while the slash stays.
  EXPECT_EQ(polls[0].query, "code=AB%2012/x");
  // Four polls have three waits between them: the first poll goes out at once and nothing is
  // waited after the last.
  EXPECT_EQ(sleeper_->waits(), (std::vector<double>{3, 3, 3}));
  EXPECT_EQ(settings["firm_id"], "firm-acme");
  EXPECT_EQ(settings["tenant_id"], "firm-acme");
  EXPECT_EQ(browser_.seen(), (std::vector<std::string>{cloud_.url() + "/pair?code=AB%2012/x"}));
  // A direct successful call leaves the code in the state, whereas the worker test finds it
  // cleared once linked.
  EXPECT_EQ(state_.code(), "AB 12/x");
  EXPECT_TRUE(capture->contains("PAIR: this PC is NOT linked to a firm. Code AB 12/x - authorize at "));
  EXPECT_TRUE(capture->contains("PAIR: linked this PC to firm firm-acme"));
}

TEST_F(PairingTest, ExpiredAndTimedOutAttemptsFail) {
  // The first answer brings its own pair_url, which is opened as given; the second has none, so
  // the link is built from the configured server.
  cloud_.script(routes::kPairStart, {json(R"({"code": "C1", "pair_url": "https://app.example.test/pair/C1"})"),
                                     json(R"({"code": "C2"})")});
  cloud_.script(routes::kPairPoll, {json(R"({"status": "expired"})")});
  log::ScopedCapture capture;
  Pairing pairing(state_, options());
  EXPECT_FALSE(pairing.pair_if_needed(load_config(place_)));
  EXPECT_TRUE(capture->contains("PAIR: code expired before approval"));
  EXPECT_EQ(browser_.seen(), (std::vector<std::string>{"https://app.example.test/pair/C1"}));
  // The dead code is neither shown nor kept as the page to reopen.
  EXPECT_EQ(state_.code(), "");
  EXPECT_EQ(state_.url(), "");

  cloud_.set_answer(routes::kPairPoll, json(R"({"status": "pending"})"));
  EXPECT_FALSE(pairing.pair_if_needed(load_config(place_)));
  EXPECT_TRUE(capture->contains("PAIR: timed out waiting for approval"));
  // One poll belongs to the expired attempt. The other 200 come from polling at 0, 3, 6 and so on
  // up to 597 seconds; at 600 the attempt gives up.
  EXPECT_EQ(cloud_.count(routes::kPairPoll), 1u + 200u);  // every 3 s for 600 s
  EXPECT_FALSE(load_config(place_).contains("firm_id"));
  EXPECT_EQ(state_.code(), "");
  EXPECT_EQ(state_.url(), "");
}

TEST_F(PairingTest, PairThisPcAfterTheCodeEndedAsksForANewCode) {
  cloud_.script(routes::kPairStart, {json(R"({"code": "OLD-1"})"), json(R"({"code": "NEW-2"})")});
  cloud_.script(routes::kPairPoll, {json(R"({"status": "expired"})"), json(R"({"status": "expired"})")});
  Pairing pairing(state_, options());
  EXPECT_FALSE(pairing.pair_if_needed(load_config(place_)));
  // The expired attempt left no link behind, so this call has to start a new attempt instead of
  // reopening the page for OLD-1.
  pairing.pair_this_pc();
  EXPECT_EQ(cloud_.count(routes::kPairStart), 2u);
  EXPECT_EQ(browser_.seen(), (std::vector<std::string>{cloud_.url() + "/pair?code=OLD-1",
                                                       cloud_.url() + "/pair?code=NEW-2"}));
  // An attempt that ends does not take away a newer code that another attempt left pending.
  state_.set_pending("NEWER-3", cloud_.url() + "/pair?code=NEWER-3");
  // Clearing names the code it ends: NEW-2 does not match the pending NEWER-3, so nothing changes.
  // The matching call below removes the link as well.
  state_.clear_pending("NEW-2");
  EXPECT_EQ(state_.code(), "NEWER-3");
  state_.clear_pending("NEWER-3");
  EXPECT_EQ(state_.url(), "");
}

TEST_F(PairingTest, StartFailuresAndAnAnswerWithoutCode) {
  log::ScopedCapture capture;
  Pairing pairing(state_, options());
  // Three unusable starts: an HTTP error, an empty code, and valid JSON that is not an object.
  // Each must fail before any poll or browser call.
  cloud_.script(routes::kPairStart, {ScriptedResponse::json(503, "{}"), json(R"({"code": ""})"), json("[1]")});
  EXPECT_FALSE(pairing.pair_if_needed(load_config(place_)));
  EXPECT_TRUE(capture->contains("PAIR: could not start pairing: HTTP 503"));
  EXPECT_FALSE(pairing.pair_if_needed(load_config(place_)));
  EXPECT_FALSE(pairing.pair_if_needed(load_config(place_)));
  EXPECT_EQ(cloud_.count(routes::kPairPoll), 0u);
  EXPECT_TRUE(browser_.seen().empty());
}

TEST_F(PairingTest, UnsafePairUrlIsNeverOpened) {
  for (const std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "  FILE:///etc/shadow",
                                "-new-window http://x", "https://ok.test/\nX: y", "data:text/html,hi"}) {
    // Building the body through the JSON library keeps the newline in one of the links properly
    // escaped, so the link itself is tested and not a parse error.
    cloud_.script(routes::kPairStart, {json(ordered_json{{"code", "K9"}, {"pair_url", bad}}.dump())});
    cloud_.script(routes::kPairPoll, {json(R"({"status": "expired"})")});
    Pairing pairing(state_, options());
    const std::size_t opened_before = browser_.seen().size();
    EXPECT_FALSE(pairing.pair_if_needed(load_config(place_)));
    // A refused link does not cancel the attempt: exactly one page is still opened, the one built
    // from the configured server and the code.
    ASSERT_EQ(browser_.seen().size(), opened_before + 1) << bad;
    EXPECT_EQ(browser_.seen().back(), cloud_.url() + "/pair?code=K9") << bad;
  }
  for (const auto& url : browser_.seen()) EXPECT_EQ(url, cloud_.url() + "/pair?code=K9");
  // A scheme without a host is refused, while the scheme's letter case does not matter.
  EXPECT_FALSE(is_browser_safe_url("http://"));
  EXPECT_TRUE(is_browser_safe_url("HTTPS://app.example.test/pair?code=1"));
}

TEST_F(PairingTest, ValidFirmEndsAtOnceInvalidFirmIsCleared) {
  SettingsChange change;
  // The firm prefix is accepted in upper case too, so no start request is sent.
  change.set = {{"firm_id", "FIRM-Acme"}};
  ASSERT_TRUE(save_config(place_, change));
  Pairing pairing(state_, options());
  EXPECT_TRUE(pairing.pair_if_needed(load_config(place_)));
  EXPECT_EQ(cloud_.count(routes::kPairStart), 0u);

  // A prefix with nothing after it is not a firm. The start request is scripted to fail, which
  // shows that both keys are removed even when pairing again does not succeed, and that other
  // settings survive.
  change.set = {{"firm_id", "firm-"}, {"tenant_id", "firm-"}};
  ASSERT_TRUE(save_config(place_, change));
  cloud_.script(routes::kPairStart, {ScriptedResponse::json(500, "{}")});
  log::ScopedCapture capture;
  EXPECT_FALSE(pairing.pair_if_needed(load_config(place_)));
  EXPECT_TRUE(capture->contains("PAIR: stored firm_id 'firm-' is invalid \u2014 clearing and re-pairing"));
  const ordered_json after = load_config(place_);
  EXPECT_FALSE(after.contains("firm_id"));
  EXPECT_FALSE(after.contains("tenant_id"));
  EXPECT_EQ(after["node_label"], "FRONTDESK");
}

TEST_F(PairingTest, WorkerBacksOffUntilLinkedAndABareNumberCountsAsLinked) {
  cloud_.script(routes::kPairStart, {ScriptedResponse::json(500, "{}"), ScriptedResponse::json(500, "{}"),
                                     ScriptedResponse::json(500, "{}"), ScriptedResponse::json(500, "{}"),
                                     ScriptedResponse::json(500, "{}"), ScriptedResponse::json(500, "{}"),
                                     json(R"({"code": "OK1"})")});
  cloud_.script(routes::kPairPoll, {json(R"({"status": "paired", "firm_id": "firm-z"})")});
  {
    Pairing pairing(state_, options());
    ASSERT_TRUE(pairing.start_worker());
    // The worker runs on a real thread, so the test polls in real time for about 10 seconds at
    // least before giving up, although the back-off itself costs none.
    for (int i = 0; i < 5000 && !state_.paired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pairing.stop();
  }
  EXPECT_TRUE(state_.paired());
  EXPECT_EQ(state_.code(), "");
  // Six failed starts double the wait from 20 seconds: 20, 40, 80, 160, then 320 capped at 300,
  // and 300 again. The seventh start succeeds and its first poll is already paired, so no 3-second
  // wait appears.
  EXPECT_EQ(sleeper_->waits(), (std::vector<double>{20, 40, 80, 160, 300, 300}));
  EXPECT_EQ(load_config(place_)["firm_id"], "firm-z");

  // A fresh state is needed because the first one is already marked paired and would end the wait
  // loop at once.
  PairState other;
  SettingsChange number;
  number.set = {{"firm_id", "12345"}};
  ASSERT_TRUE(save_config(place_, number));
  // Drops the seven earlier start requests, so the zero count below speaks for the second worker
  // alone.
  cloud_.clear_requests();
  Pairing second(other, options());
  ASSERT_TRUE(second.start_worker());
  for (int i = 0; i < 5000 && !other.paired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  second.stop();
  EXPECT_TRUE(other.paired());
  EXPECT_EQ(cloud_.count(routes::kPairStart), 0u);
}

TEST_F(PairingTest, PairThisPcOpensTheKnownLinkOrRunsAnAttempt) {
  log::ScopedCapture capture;
  Pairing pairing(state_, options());
  cloud_.script(routes::kPairStart, {ScriptedResponse::json(500, "{}")});
  // With no link known, the call runs an attempt itself; when that fails it only logs and opens
  // nothing.
  pairing.pair_this_pc();
  EXPECT_TRUE(capture->contains("TRAY: no pairing code yet - the server could not be reached"));
  EXPECT_TRUE(browser_.seen().empty());

  state_.set_pending("P1", "https://app.example.test/pair?code=P1");
  pairing.pair_this_pc();
  EXPECT_EQ(browser_.seen(), (std::vector<std::string>{"https://app.example.test/pair?code=P1"}));
  // The count is still the one from the failed attempt, so opening the pending link sent no new
  // start request.
  EXPECT_EQ(cloud_.count(routes::kPairStart), 1u);
}

TEST(BrowserLink, PercentEncodingKeepsUnreservedAndSlash) {
  // Encoding works byte by byte with upper-case hex digits: the two UTF-8 bytes C3 A9 become
  // %C3%A9, and a space becomes %20, not a plus sign.
  EXPECT_EQ(percent_encode("aZ09-._~/ +&?=%\xc3\xa9"), "aZ09-._~/%20%2B%26%3F%3D%25%C3%A9");
}

}  // namespace
}  // namespace tally_agent::tray
