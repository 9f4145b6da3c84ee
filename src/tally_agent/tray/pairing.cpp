/*
 * Links this PC to a firm by obtaining a code from the cloud, sending the user to an approval page
 * and polling for the result. The background worker and the menu action both go through
 * pair_if_needed, which publishes the code and link in PairState while it waits and removes them
 * if the attempt fails. The callers, not pair_if_needed, mark the state as paired. Requests share
 * one abort flag, so stop can interrupt an exchange as well as a sleep before it joins the worker.
 */
#include "tally_agent/tray/pairing.hpp"

#include <algorithm>

#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/tray/state/firm_rules.hpp"

namespace tally_agent::tray {

// The getters return copies made under the lock. Separate calls to code() and url() can straddle
// an update, so the two values may come from different attempts.
std::string PairState::code() const {
  std::lock_guard<std::mutex> lock(mu_);
  return code_;
}

std::string PairState::url() const {
  std::lock_guard<std::mutex> lock(mu_);
  return url_;
}

bool PairState::paired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return paired_;
}

// Both strings change under one lock, so a new code is never stored beside the previous link.
void PairState::set_pending(std::string code, std::string url) {
  std::lock_guard<std::mutex> lock(mu_);
  code_ = std::move(code);
  url_ = std::move(url);
}

// Comparing first matters when attempts overlap: if code A times out after code B was stored, the
// call for A changes nothing.
void PairState::clear_pending(const std::string& code) {
  std::lock_guard<std::mutex> lock(mu_);
  if (code_ != code) return;
  code_.clear();
  url_.clear();
}

void PairState::set_paired() {
  std::lock_guard<std::mutex> lock(mu_);
  paired_ = true;
  code_.clear();
}

namespace {

// Checks the transport, then the HTTP status, then the body, and stops at the first failure with
// the reason in why, which must not be null. Status 299 passes and 300 fails; a valid JSON array
// is refused too, because callers look up fields by name.
std::optional<ordered_json> answer_object(const HttpResponse& response, std::string* why) {
  if (!response.answered()) {
    *why = response.error.empty() ? std::string("no answer") : response.error;
    return std::nullopt;
  }
  if (response.status < 200 || response.status >= 300) {
    *why = "HTTP " + std::to_string(response.status);
    return std::nullopt;
  }
  std::string error;
  auto parsed = parse_ordered_json(response.body, &error);
  if (!parsed || !parsed->is_object()) {
    *why = "answer is not a JSON object" + (error.empty() ? std::string() : " (" + error + ")");
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

// Missing collaborators are filled in here so that the other methods can use them without null
// checks. The state is held by reference and must outlive this object.
Pairing::Pairing(PairState& state, PairingOptions options) : state_(state), options_(std::move(options)) {
  if (!options_.http) options_.http = std::make_shared<HttpClient>();
  if (!options_.open_browser) options_.open_browser = desktop_browser();
  if (!options_.sleeper) options_.sleeper = std::make_shared<InterruptibleSleeper>();
  if (options_.host_name.empty()) options_.host_name = host_label();
}

// The worker's lambda captures this, so the thread has to be joined before the members go away.
Pairing::~Pairing() { stop(); }

std::string Pairing::user_agent() const { return "VedivUvaveviza/" + options_.version; }

std::string Pairing::base_url(const ordered_json& settings) const {
  std::string base = saved_wexel_url(settings);
  return base.empty() ? clean_url(default_wexel_url()) : base;
}

// The request carries the same shared flag that stop() raises. Nothing here lowers it again, so
// exchanges made after a stop also start with it raised.
HttpResponse Pairing::exchange(HttpRequest request) {
  request.headers.emplace_back("User-Agent", user_agent());
  request.abort = abort_;
  return options_.http->send(request);
}

// Works on its own copy of the settings, so the edits below do not reach the caller's object. A
// false result covers failed requests, expiry, timeout and stop alike; the worker treats them all
// as a reason to retry.
bool Pairing::pair_if_needed(ordered_json settings) {
  try {
    if (!settings.is_object()) settings = ordered_json::object();
    const std::string firm = settings_firm(settings);
    if (is_valid_firm_id(firm)) return true;
    if (!firm.empty()) {
      tray_logger().warning("PAIR: stored firm_id %r is invalid \u2014 clearing and re-pairing", firm);
      // Both keys are dropped from the working copy and from the file, since wait_for_approval
      // writes them as a pair.
      settings.erase("firm_id");
      settings.erase("tenant_id");
      SettingsChange change;
      change.remove = {"firm_id", "tenant_id"};
      save_config(options_.place, change);
    }

    std::string device_id = trim_text(settings_text(settings, "device_id"));
    if (device_id.empty()) {
      const auto hex = random_hex(12);
      if (!hex) {
        tray_logger().warning("PAIR: could not start pairing: %s", "no secure random bytes for a device id");
        return false;
      }
      // The id is saved before the first request so that later attempts, which reload the
      // settings, can present the same device instead of a new one.
      device_id = "dev-" + *hex;
      settings["device_id"] = device_id;
      SettingsChange change;
      change.set["device_id"] = device_id;
      save_config(options_.place, change);
    }
    std::string host = trim_text(settings_text(settings, "node_label"));
    if (host.empty()) host = options_.host_name;

    const std::string base = base_url(settings);
    ordered_json body = ordered_json::object();
    body["device_id"] = device_id;
    body["hostname"] = host;
    HttpRequest start;
    start.method = "POST";
    start.url = base + "/api/connector/pair/start";
    start.headers = {{"Content-Type", "application/json"}};
    start.body = json_text::compact(body);
    start.timeout_s = 10;
    std::string why;
    const auto started = answer_object(exchange(start), &why);
    if (!started) {
      tray_logger().warning("PAIR: could not start pairing: %s", why);
      return false;
    }
    const std::string code = trim_text(settings_text(*started, "code"));
    // Without a code there is nothing to poll for, so the attempt ends before any link is opened
    // or published.
    if (code.empty()) return false;

    std::string link = trim_text(settings_text(*started, "pair_url"));
    if (!link.empty() && !is_browser_safe_url(link)) {
      // The page a person is sent to must be the cloud's own web page, never a local file
      // or a script.
      tray_logger().warning("PAIR: not opening the pairing link %r - only http and https addresses are opened", link);
      link.clear();
    }
    if (link.empty()) link = base + "/pair?code=" + percent_encode(code);
    // A browser that fails to open does not end the attempt: the link is published and logged
    // next, and the user can still follow it.
    open_link(options_.open_browser, link);
    state_.set_pending(code, link);
    tray_logger().warning("PAIR: this PC is NOT linked to a firm. Code %s - authorize at %s", code, link);
    tray_logger().info("PAIR: waiting for approval of code %s ...", code);
    if (wait_for_approval(base, code)) return true;
    // A dead code is neither shown nor reopened: the next try or click asks for a new one.
    state_.clear_pending(code);
    return false;
  } catch (const std::exception& e) {
    tray_logger().warning("PAIR: could not start pairing: %s", e.what());
    return false;
  }
}

// The deadline uses a monotonic clock, so changing the system time neither shortens nor extends
// it. With the defaults, 600 seconds at one poll every 3 seconds allows about 200 polls, fewer
// when requests are slow. The deadline is tested only before a poll, so one begun at 599 seconds
// may still succeed later.
bool Pairing::wait_for_approval(const std::string& base, const std::string& code) {
  const double until = options_.monotonic->now() + options_.approval_window_s;
  while (!stopping_.load() && options_.monotonic->now() < until) {
    HttpRequest poll;
    poll.url = base + "/api/connector/pair/poll?code=" + percent_encode(code);
    poll.timeout_s = 8;
    std::string poll_error;
    if (const auto answer = answer_object(exchange(poll), &poll_error)) {
      const std::string status = settings_text(*answer, "status");
      const std::string firm_id = trim_text(settings_text(*answer, "firm_id"));
      // A paired status without a firm id is not accepted; the loop goes on polling as if approval
      // were still pending.
      if (status == "paired" && !firm_id.empty()) {
        SettingsChange change;
        change.set["firm_id"] = firm_id;
        change.set["tenant_id"] = firm_id;
        std::string error;
        // A failed save does not turn the result into a failure, because the cloud has already
        // named the firm.
        if (!save_config(options_.place, change, &error)) {
          tray_logger().warning("PAIR: linked to firm %s, but the settings could not be saved: %s", firm_id, error);
        }
        tray_logger().info("PAIR: linked this PC to firm %s", firm_id);
        return true;
      }
      if (status == "expired") {
        tray_logger().warning("PAIR: code expired before approval");
        return false;
      }
    } else {
      // One failed poll is not final: the code stays pending and is asked about again after the
      // usual pause.
      tray_logger().debug("PAIR: poll error: %s", poll_error);
    }
    if (options_.sleeper->sleep_for(options_.poll_every_s) || stopping_.load()) return false;
  }
  // A stop also ends the loop, and it must not be reported as a timeout.
  if (!stopping_.load()) tray_logger().warning("PAIR: timed out waiting for approval");
  return false;
}

void Pairing::worker() {
  double delay = options_.first_retry_s;
  while (!stopping_.load()) {
    try {
      // Settings are reloaded on every round, so a firm stored meanwhile by the menu action ends
      // the loop without another pairing request.
      const ordered_json settings = load_config(options_.place);
      if (firm_counts_as_linked(settings_firm(settings))) {
        state_.set_paired();
        return;
      }
      if (pair_if_needed(settings)) {
        state_.set_paired();
        tray_logger().info("PAIR: this PC is now linked");
        return;
      }
    } catch (const std::exception& e) {
      tray_logger().debug("PAIR: retry after error: %s", e.what());
    }
    if (stopping_.load() || options_.sleeper->sleep_for(delay) || stopping_.load()) return;
    // Doubling happens after the sleep, so the default waits are 20, 40, 80, 160 and then 300
    // seconds, where the cap holds.
    delay = std::min(2 * delay, options_.max_retry_s);
  }
}

bool Pairing::start_worker(std::string* error) {
  std::lock_guard<std::mutex> lock(worker_mu_);
  // A thread that has finished but was not joined is still joinable, so a repeated call does not
  // start a second worker even after the first has linked the PC.
  if (worker_.joinable()) return true;
  try {
    worker_ = start_named_thread("wexel-pairing", [this] { worker(); });
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

// The flags go up before the wake, so a worker roused from its sleep finds them set and leaves.
// The worker never takes worker_mu_, so holding it during the join cannot block that thread. A
// second call finds nothing to join.
void Pairing::stop() {
  stopping_.store(true);
  abort_->store(true);
  options_.sleeper->wake();
  std::lock_guard<std::mutex> lock(worker_mu_);
  if (worker_.joinable()) worker_.join();
}

void Pairing::pair_this_pc() {
  // With a link already pending, the click just reopens it. Otherwise the attempt runs on the
  // calling thread and can block for the whole approval window; if it fails, the link is empty
  // again and the warning below is logged.
  if (state_.url().empty()) {
    try {
      if (pair_if_needed(load_config(options_.place))) state_.set_paired();
    } catch (const std::exception& e) {
      tray_logger().warning("TRAY: could not start pairing: %s", e.what());
    }
  }
  const std::string link = state_.url();
  if (link.empty()) {
    tray_logger().warning("TRAY: no pairing code yet - the server could not be reached");
    return;
  }
  if (const auto error = open_link(options_.open_browser, link)) {
    tray_logger().warning("TRAY: could not open the pairing page: %s", *error);
  }
}

}  // namespace tally_agent::tray
